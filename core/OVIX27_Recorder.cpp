#include "OVIX27_Recorder.h"

#include "OVIX27_Text.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace ovix {

namespace {

// How far the writer may fall behind before rows are dropped: a stalled disk
// must not hold up the run, nor grow the queue without bound.
constexpr std::size_t kMaxQueuedRows = 1000;
constexpr std::size_t kMaxQueuedBytes = std::size_t(64) << 20;

std::string SystemReason(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

std::string FileError(const char *what, const std::string &path, int error)
{
    return std::string(what) + " \"" + path + "\": " + SystemReason(error);
}

// Writes all of text; false with errno set on failure.
bool WriteAll(int fd, const std::string &text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

void AppendJsonString(std::string &out, const std::string &text)
{
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// JSON has no NaN or infinity: those become null.
void AppendJsonNumber(std::string &out, double value)
{
    if (value != value || value - value != 0)
        out += "null";
    else
        AppendNumber(out, value);
}

int ChannelCount(const RunSettings &settings)
{
    return settings.channelCount < 0 ? 0 : settings.channelCount > kMaxRunChannels ? kMaxRunChannels
                                                                                   : settings.channelCount;
}

// The settings as "name: value" pairs, in the order of the header.
std::vector<std::pair<std::string, std::string>> SettingLines(const RunSettings &settings,
                                                              const std::string &version)
{
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("program version", version);
    lines.emplace_back("start", IsoTime(settings.start));
    lines.emplace_back("crate", settings.crate);
    lines.emplace_back("slot", std::to_string(settings.slot));
    lines.emplace_back("channel count", std::to_string(settings.channelCount));
    for (int i = 0; i < ChannelCount(settings); ++i) {
        const ChannelSetting &c = settings.channels[std::size_t(i)];
        lines.emplace_back("channel " + std::to_string(i + 1),
                           "input " + std::to_string(c.input + 1) + ", " + ModeText(c.modeCode) + ", range " +
                               RangeText(c.rangeCode) + ", full scale " +
                               NumberText(FullScale(c.modeCode, c.rangeCode)) + " " + UnitText(c.modeCode));
    }
    lines.emplace_back("sync mode", SyncModeText(settings.syncCode));
    lines.emplace_back("autocalibration mode", AutocalibrationText(settings.calibrationMode));
    lines.emplace_back("interval", std::to_string(settings.interval));
    lines.emplace_back("divider", std::to_string(settings.divider));
    lines.emplace_back("frequency",
                       settings.divider > 0 ? NumberText(8000.0 / settings.divider) + " Hz" : std::string("-"));
    lines.emplace_back("thermometer", settings.thermometer ? "on" : "off");
    return lines;
}

}  // namespace

struct Recorder::Writer {
    struct Item {
        enum Kind { kHeader, kRow, kEnd } kind = kRow;
        BlockStats stats;
        std::vector<double> values;  // the raw file only
        std::vector<double> therm;
        int32_t valueChannels = 0;
        RunSettings settings;
        std::string text;
        std::chrono::system_clock::time_point time{};
        std::size_t Bytes() const { return sizeof(Item) + (values.size() + therm.size()) * sizeof(double); }
    };

    Format format = Format::kCsv;
    std::string path, rawPath, version;
    int fd = -1, rawFd = -1;
    bool open = false;     // changed by the owner's thread only
    bool runOpen = false;  // a header without its closing line yet; owner's thread

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::size_t queuedBytes = 0;
    bool writing = false;  // the writer holds an item taken off the queue
    bool closing = false;
    bool failed = false;   // a write failed: nothing more is written
    std::string error;
    int64_t dropped = 0;
    std::thread thread;

    // The writer thread's own.
    RunSettings run;
    std::string line;

    void Push(Item item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queuedBytes += item.Bytes();
        queue.push_back(std::move(item));
        wake.notify_one();
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !queue.empty() || closing; });
            if (queue.empty())
                return;
            Item item = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= item.Bytes();
            writing = true;
            const bool skip = failed;
            const int64_t droppedSoFar = dropped;
            lock.unlock();
            if (!skip)
                Write(item, droppedSoFar);
            lock.lock();
            writing = false;
        }
    }

    void Fail(const std::string &file, int errorCode)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        if (error.empty())
            error = FileError("Cannot write the recording file", file, errorCode);
    }

    void Write(const Item &item, int64_t droppedSoFar)
    {
        if (item.kind == Item::kHeader)
            run = item.settings;
        line.clear();
        switch (item.kind) {
        case Item::kHeader: HeaderText(line); break;
        case Item::kRow: RowText(item, line); break;
        case Item::kEnd: EndText(item, droppedSoFar, line); break;
        }
        if (!WriteAll(fd, line)) {
            Fail(path, errno);
            return;
        }
        if (rawFd < 0)
            return;
        line.clear();
        switch (item.kind) {
        case Item::kHeader: RawHeaderText(line); break;
        case Item::kRow: RawRowsText(item, line); break;
        case Item::kEnd: EndText(item, droppedSoFar, line); break;
        }
        if (!WriteAll(rawFd, line))
            Fail(rawPath, errno);
    }

    void HeaderComment(std::string &out, const char *kind)
    {
        if (format == Format::kJsonLines) {
            out += "{\"type\":\"settings\",\"file\":";
            AppendJsonString(out, kind);
            out += ",\"program_version\":";
            AppendJsonString(out, version);
            out += ",\"start\":\"" + IsoTime(run.start) + "\",\"crate\":";
            AppendJsonString(out, run.crate);
            out += ",\"slot\":" + std::to_string(run.slot) + ",\"channel_count\":" +
                   std::to_string(run.channelCount) + ",\"sync_mode\":";
            AppendJsonString(out, SyncModeText(run.syncCode));
            out += ",\"autocalibration_mode\":";
            AppendJsonString(out, AutocalibrationText(run.calibrationMode));
            out += ",\"interval\":" + std::to_string(run.interval) + ",\"divider\":" +
                   std::to_string(run.divider) + ",\"frequency_hz\":";
            if (run.divider > 0)
                AppendJsonNumber(out, 8000.0 / run.divider);
            else
                out += "null";
            out += std::string(",\"thermometer\":") + (run.thermometer ? "true" : "false");
            out += ",\"channels\":[";
            for (int i = 0; i < ChannelCount(run); ++i) {
                const ChannelSetting &c = run.channels[std::size_t(i)];
                if (i > 0)
                    out += ',';
                out += "{\"input\":" + std::to_string(c.input + 1) + ",\"mode\":";
                AppendJsonString(out, ModeText(c.modeCode));
                out += ",\"range\":";
                AppendJsonString(out, RangeText(c.rangeCode));
                out += ",\"full_scale\":";
                AppendJsonNumber(out, FullScale(c.modeCode, c.rangeCode));
                out += ",\"unit\":";
                AppendJsonString(out, UnitText(c.modeCode));
                out += '}';
            }
            out += "]}\n";
            return;
        }
        out += "# OVIX27 Test ";
        out += kind;
        out += '\n';
        for (const auto &[name, value] : SettingLines(run, version))
            out += "# " + name + ": " + value + '\n';
    }

    void HeaderText(std::string &out)
    {
        HeaderComment(out, "recording");
        if (format == Format::kJsonLines)
            return;
        out += "time,seconds,block,words";
        for (int i = 1; i <= ChannelCount(run); ++i) {
            const std::string ch = ",ch" + std::to_string(i) + '_';
            for (const char *column : {"first", "mean", "min", "max", "stddev", "over_range"})
                out += ch + column;
        }
        out += ",therm_first,therm_mean\n";
    }

    void RawHeaderText(std::string &out)
    {
        HeaderComment(out, "raw values");
        if (format == Format::kJsonLines)
            return;
        out += "block,frame";
        for (int i = 1; i <= ChannelCount(run); ++i)
            out += ",ch" + std::to_string(i);
        out += ",therm\n";
    }

    void RowText(const Item &item, std::string &out)
    {
        const BlockStats &s = item.stats;
        const int channels = ChannelCount(run);
        const bool therm = run.thermometer && s.thermCount > 0;
        if (format == Format::kJsonLines) {
            out += "{\"type\":\"block\",\"time\":\"" + IsoTime(s.arrival) + "\",\"seconds\":";
            AppendJsonNumber(out, s.secondsSinceStart);
            out += ",\"block\":" + std::to_string(s.index) + ",\"words\":" + std::to_string(s.wordsReceived) +
                   ",\"channels\":[";
            for (int i = 0; i < channels; ++i) {
                const ChannelStats &c = s.channels[std::size_t(i)];
                out += i > 0 ? ",{\"first\":" : "{\"first\":";
                AppendJsonNumber(out, c.first);
                out += ",\"mean\":";
                AppendJsonNumber(out, c.mean);
                out += ",\"min\":";
                AppendJsonNumber(out, c.min);
                out += ",\"max\":";
                AppendJsonNumber(out, c.max);
                out += ",\"stddev\":";
                AppendJsonNumber(out, c.stddev);
                out += ",\"over_range\":" + std::to_string(c.overRange) + ",\"count\":" + std::to_string(c.count) +
                       '}';
            }
            out += "],\"therm\":";
            if (therm) {
                out += "{\"first\":";
                AppendJsonNumber(out, s.thermFirst);
                out += ",\"mean\":";
                AppendJsonNumber(out, s.thermMean);
                out += ",\"count\":" + std::to_string(s.thermCount) + '}';
            } else {
                out += "null";
            }
            out += "}\n";
            return;
        }
        out += IsoTime(s.arrival);
        out += ',';
        AppendNumber(out, s.secondsSinceStart);
        out += ',' + std::to_string(s.index) + ',' + std::to_string(s.wordsReceived);
        for (int i = 0; i < channels; ++i) {
            const ChannelStats &c = s.channels[std::size_t(i)];
            for (double v : {c.first, c.mean, c.min, c.max, c.stddev}) {
                out += ',';
                AppendNumber(out, v);
            }
            out += ',' + std::to_string(c.overRange);
        }
        out += ',';
        if (therm) {
            AppendNumber(out, s.thermFirst);
            out += ',';
            AppendNumber(out, s.thermMean);
        } else {
            out += ',';
        }
        out += '\n';
    }

    // CSV: one row per frame (block, frame, each channel's value, and
    // thermometer value k of the block on frame row k). JSON Lines: one
    // object per block with the frames as arrays.
    void RawRowsText(const Item &item, std::string &out)
    {
        const int stride = item.valueChannels > 0 ? item.valueChannels : 1;
        const int channels = ChannelCount(run);
        const std::size_t frames = (item.values.size() + std::size_t(stride) - 1) / std::size_t(stride);
        const std::size_t rows = std::max(frames, item.therm.size());
        const std::string block = std::to_string(item.stats.index);
        if (format == Format::kJsonLines) {
            out += "{\"type\":\"raw\",\"block\":" + block + ",\"frames\":[";
            for (std::size_t f = 0; f < frames; ++f) {
                out += f > 0 ? ",[" : "[";
                for (int i = 0; i < channels && i < stride; ++i) {
                    const std::size_t k = f * std::size_t(stride) + std::size_t(i);
                    if (i > 0)
                        out += ',';
                    if (k < item.values.size())
                        AppendJsonNumber(out, item.values[k]);
                    else
                        out += "null";
                }
                out += ']';
            }
            out += "],\"therm\":[";
            for (std::size_t k = 0; k < item.therm.size(); ++k) {
                if (k > 0)
                    out += ',';
                AppendJsonNumber(out, item.therm[k]);
            }
            out += "]}\n";
            return;
        }
        for (std::size_t f = 0; f < rows; ++f) {
            out += block;
            out += ',' + std::to_string(f);
            for (int i = 0; i < channels; ++i) {
                out += ',';
                const std::size_t k = f * std::size_t(stride) + std::size_t(i);
                if (i < stride && k < item.values.size())
                    AppendNumber(out, item.values[k]);
            }
            out += ',';
            if (f < item.therm.size())
                AppendNumber(out, item.therm[f]);
            out += '\n';
        }
    }

    void EndText(const Item &item, int64_t droppedSoFar, std::string &out)
    {
        std::string outcome = item.text.empty() ? std::string("ended") : item.text;
        if (droppedSoFar > 0)
            outcome += "; " + std::to_string(droppedSoFar) + " blocks not recorded (the file fell behind)";
        if (format == Format::kJsonLines) {
            out += "{\"type\":\"end\",\"time\":\"" + IsoTime(item.time) + "\",\"outcome\":";
            AppendJsonString(out, outcome);
            out += ",\"dropped\":" + std::to_string(droppedSoFar) + "}\n";
            return;
        }
        out += "# end " + IsoTime(item.time) + ": ";
        for (const char c : outcome)
            out += c == '\n' || c == '\r' ? ' ' : c;
        out += '\n';
    }
};

Recorder::Recorder() = default;

Recorder::~Recorder()
{
    if (IsOpen())
        Close("the recording was abandoned");
}

bool Recorder::Open(const std::string &path, const RunSettings &settings, const std::string &programVersion,
                    std::string *error, Format format, const std::string &rawPath)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int openError = errno;
    if (fd < 0) {
        if (IsOpen())
            Close("the recording was abandoned");
        writer_ = std::make_unique<Writer>();
        writer_->failed = true;
        writer_->error = FileError("Cannot create the recording file", path, openError);
        if (error)
            *error = writer_->error;
        return false;
    }
    return Start(fd, path, settings, programVersion, error, format, rawPath);
}

bool Recorder::OpenDescriptor(int fd, const std::string &name, const RunSettings &settings,
                              const std::string &programVersion, std::string *error, Format format,
                              const std::string &rawPath)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int dupError = errno;
    if (copy < 0) {
        if (IsOpen())
            Close("the recording was abandoned");
        writer_ = std::make_unique<Writer>();
        writer_->failed = true;
        writer_->error = FileError("Cannot write the recording file", name, dupError);
        if (error)
            *error = writer_->error;
        return false;
    }
    return Start(copy, name, settings, programVersion, error, format, rawPath);
}

bool Recorder::Start(int fd, const std::string &path, const RunSettings &settings,
                     const std::string &programVersion, std::string *error, Format format,
                     const std::string &rawPath)
{
    if (IsOpen())
        Close("the recording was abandoned");
    auto w = std::make_unique<Writer>();
    w->format = format;
    w->path = path;
    w->rawPath = rawPath;
    w->version = programVersion;
    w->fd = fd;
    if (!rawPath.empty()) {
        w->rawFd = ::open(rawPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (w->rawFd < 0) {
            w->error = FileError("Cannot create the raw value file", rawPath, errno);
            ::close(w->fd);
            w->fd = -1;
            if (error)
                *error = w->error;
            w->failed = true;
            writer_ = std::move(w);  // closed, keeping the error for Error()
            return false;
        }
    }

    // A file-size limit must give the writer EFBIG, not end the process: the
    // writer thread starts with SIGXFSZ blocked, so the signal the kernel
    // aims at it stays pending and dies with the thread.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    Writer *raw = w.get();
    w->thread = std::thread([raw] { raw->Run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    w->open = true;
    writer_ = std::move(w);
    BeginRun(settings);
    return true;
}

void Recorder::BeginRun(const RunSettings &settings)
{
    if (!IsOpen())
        return;
    if (writer_->runOpen)
        EndRun("ended");
    Writer::Item item;
    item.kind = Writer::Item::kHeader;
    item.settings = settings;
    writer_->Push(std::move(item));
    writer_->runOpen = true;
}

void Recorder::EndRun(const std::string &outcome)
{
    if (!IsOpen() || !writer_->runOpen)
        return;
    Writer::Item item;
    item.kind = Writer::Item::kEnd;
    item.text = outcome;
    item.time = std::chrono::system_clock::now();
    writer_->Push(std::move(item));
    writer_->runOpen = false;
}

void Recorder::Append(const BlockStats &stats, const BlockValues &values)
{
    Writer *w = writer_.get();
    if (!w || !w->open)
        return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        if (w->failed)
            return;
        if (w->queue.size() >= kMaxQueuedRows || w->queuedBytes >= kMaxQueuedBytes) {
            ++w->dropped;
            if (w->error.empty())
                w->error = "The recording file \"" + w->path +
                           "\" fell behind the measurement: blocks are being left out.";
            return;
        }
    }
    Writer::Item item;
    item.kind = Writer::Item::kRow;
    item.stats = stats;
    if (w->rawFd >= 0) {
        if (values.values && values.count > 0)
            item.values.assign(values.values, values.values + values.count);
        if (values.therm && values.thermCount > 0)
            item.therm.assign(values.therm, values.therm + values.thermCount);
        item.valueChannels = values.channelCount;
    }
    w->Push(std::move(item));
}

void Recorder::Close(const std::string &outcome)
{
    Writer *w = writer_.get();
    if (!w || !w->open)
        return;
    EndRun(outcome);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->closing = true;
        w->wake.notify_one();
    }
    w->thread.join();
    if (::close(w->fd) != 0 && errno != EINTR)
        w->Fail(w->path, errno);
    if (w->rawFd >= 0 && ::close(w->rawFd) != 0 && errno != EINTR)
        w->Fail(w->rawPath, errno);
    w->fd = w->rawFd = -1;
    // The writer stays, closed, so that Error() still tells how it went.
    w->open = false;
}

bool Recorder::IsOpen() const { return writer_ && writer_->open; }

std::string Recorder::Error() const
{
    if (!writer_)
        return {};
    std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->error;
}

std::size_t Recorder::Pending() const
{
    if (!writer_)
        return 0;
    std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->queue.size() + (writer_->writing ? 1 : 0);
}

}  // namespace ovix
