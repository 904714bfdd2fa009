/*
 * Writes a measurement's settings, block statistics and, if wanted, its single values to files as
 * CSV-style text or JSON lines, on a thread of its own so that the disk does not hold up the run.
 * Opening checks each target before it cuts existing files to zero, then starts the thread. The
 * owner's calls put header, row and end items on one queue under a mutex, and the thread takes
 * them off in that order, formats, writes and syncs them about once a second. A run must be begun
 * before blocks are appended, and beginning another or closing the files ends it. The first write
 * that fails stops further writing, but the queue is still emptied, and the first error text stays
 * readable after closing.
 */
#include "OVIX27_Recorder.h"

#include "OVIX27_SafeText.h"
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
#include <sys/stat.h>
#include <unistd.h>

namespace ovix {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How far the writer may fall behind before rows are dropped: a stalled disk
// must not hold up the run, nor grow the queue without bound.
constexpr std::size_t kMaxQueuedRows = 1000;
// 64 << 20 is 67108864 bytes. A block with 8000 values and 8000 thermometer values carries 128000
// bytes of them, so at most 525 such blocks reach this limit, well before the row limit. Without
// copied values the items are small and the row limit is the one that usually counts.
constexpr std::size_t kMaxQueuedBytes = std::size_t(64) << 20;
// Syncs at most this often; a block's rows reach the disk within it.
constexpr auto kSyncInterval = std::chrono::seconds(1);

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
        // A write may take fewer bytes than asked, so the loop goes on with the rest: of 300
        // bytes, a return of 120 leaves 180 from p + 120.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // A return of 0 sets no errno and makes no progress. Giving it EIO ends what could be
            // an endless loop and hands the caller a reason to report.
            errno = EIO;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

// JSON has no NaN or infinity: those become null.
void AppendJsonNumber(std::string &out, double value)
{
    // NaN differs from itself, and infinity minus infinity is NaN, which differs from 0; a finite
    // value minus itself is 0. The two tests together therefore catch exactly the values JSON
    // cannot hold.
    if (value != value || value - value != 0)
        out += "null";
    else
        AppendNumber(out, value);
}

// The channel count as a loop bound: below 0 becomes 0, above kMaxRunChannels becomes
// kMaxRunChannels. Loops that index the channel arrays use this and not settings.channelCount,
// which the header still shows as it was given.
int ChannelCount(const RunSettings &settings)
{
    return settings.channelCount < 0 ? 0 : settings.channelCount > kMaxRunChannels ? kMaxRunChannels
                                                                                   : settings.channelCount;
}

// A rate of 0 or less stands for unknown and shows as "-".
std::string RateText(double rate) { return rate > 0 ? NumberText(rate) : std::string("-"); }

// The settings as "name: value" pairs, in the order of the header.
std::vector<std::pair<std::string, std::string>> SettingLines(const RunSettings &settings, const RunRates &rates,
                                                              const std::string &version)
{
    // These lines serve the text format. HeaderComment writes the JSON form field by field, so a
    // setting added here has to be added there too.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("program version", version);
    lines.emplace_back("start", IsoTime(settings.start));
    lines.emplace_back("crate", settings.crate);
    lines.emplace_back("slot", std::to_string(settings.slot));
    lines.emplace_back("channel count", std::to_string(settings.channelCount));
    for (int i = 0; i < ChannelCount(settings); ++i) {
        const ChannelSetting &c = settings.channels[std::size_t(i)];
        // Channels and inputs are stored counting from 0 and shown counting from 1: index 0 with
        // input 2 reads "channel 1: input 3, ...".
        lines.emplace_back("channel " + std::to_string(i + 1),
                           "input " + std::to_string(c.input + 1) + ", " + ModeText(c.modeCode) + ", range " +
                               RangeText(c.rangeCode) + ", full scale " +
                               NumberText(FullScale(c.modeCode, c.rangeCode)) + " " + UnitText(c.modeCode));
    }
    lines.emplace_back("sync mode", SyncModeText(settings.syncCode));
    lines.emplace_back("autocalibration mode", AutocalibrationText(settings.calibrationMode));
    lines.emplace_back("interval", std::to_string(settings.interval));
    lines.emplace_back("divider", std::to_string(settings.divider));
    lines.emplace_back("word rate", settings.divider > 0 ? NumberText(rates.wordRate) + " words/s" : std::string("-"));
    lines.emplace_back("frame length",
                       rates.frameLength > 0 ? std::to_string(rates.frameLength) + " words" : std::string("-"));
    lines.emplace_back("values per second", rates.channelValuesPerSecond > 0
                                                ? RateText(rates.channelValuesPerSecond) + " per channel"
                                                : std::string("-"));
    lines.emplace_back("thermometer", settings.thermometer ? "on" : "off");
    lines.emplace_back("thermometer values per second",
                       settings.thermometer ? RateText(rates.thermValuesPerSecond) : std::string("-"));
    return lines;
}

// The rates of a run, from its first block.
RunRates RatesOf(const RunSettings &settings, const BlockStats *first)
{
    // Without a usable first block just the word rate is known; the other rates stay as RunRates
    // sets them up. They are measured from what arrived, not taken from the settings.
    RunRates rates;
    rates.wordRate = settings.divider > 0 ? 8000.0 / settings.divider : 0;
    if (!first || first->wordsReceived <= 0 || first->channelCount <= 0)
        return rates;
    const int32_t frames = first->channels[0].count;
    if (frames <= 0)
        return rates;
    // Channel 1 gets one value per frame, so its count is the number of frames. With divider 4 the
    // word rate is 8000 / 4 = 2000; a block of 2000 words with 500 values then gives a frame
    // length of 2000 / 500 = 4 and 2000 * 500 / 2000 = 500 values per second per channel.
    rates.frameLength = first->wordsReceived / frames;
    rates.channelValuesPerSecond = rates.wordRate * frames / first->wordsReceived;
    rates.thermValuesPerSecond = rates.wordRate * first->thermCount / first->wordsReceived;
    return rates;
}

// One text file of the recording, on the writer's thread.
struct TextFile {
    int fd = -1;
    std::string name;
    bool regular = false;  // a regular file: cut back and synced
    off_t committed = 0;   // the end of the last whole write
    bool dirty = false;    // written since the last sync

    // Takes over a descriptor and finds the offset where its first write will land, which Write
    // needs for cutting back. There is no destructor: whoever holds the descriptor has to close
    // it, here through CloseFiles or the undo step of OpenFiles.
    void Adopt(int descriptor, const std::string &fileName)
    {
        fd = descriptor;
        name = fileName;
        struct stat st {};
        regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) {
            // With O_APPEND the kernel writes at the end of the file whatever the offset says, so
            // the start is the size. Otherwise it is the current offset, which need not be 0 for a
            // descriptor handed in by the caller.
            const int flags = ::fcntl(fd, F_GETFL);
            committed = flags >= 0 && (flags & O_APPEND) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
            if (committed < 0)
                committed = st.st_size;
        }
    }

    // Writes text whole or not at all: a write that fails part way is cut
    // back to where it began. false with errno.
    bool Write(const std::string &text)
    {
        if (text.empty())
            return true;
        if (WriteAll(fd, text)) {
            // The mark moves on after a whole write, so it stands at the end of a complete piece
            // of text.
            if (regular)
                committed += off_t(text.size());
            dirty = true;
            return true;
        }
        // The calls below may overwrite errno, and the caller needs the reason of the write that
        // failed.
        const int e = errno;
        if (regular) {
            // If 120 of 300 bytes were written from offset 1000, the file is cut back to 1000 and
            // the offset returns there, so no half line is left. Pipes and devices cannot be cut
            // and are skipped.
            while (::ftruncate(fd, committed) != 0 && errno == EINTR) {
            }
            ::lseek(fd, committed, SEEK_SET);
        }
        errno = e;
        return false;
    }
};

}  // namespace

// The state shared by the owner's thread and the writer thread. The members from queue to syncs
// are guarded by mutex. The files, run, headerPending, line and lastSync belong to the writer
// thread from its start until Close has joined it. Format, paths and version are set before the
// thread starts and stay unchanged, so both threads may read them without the lock.
struct Recorder::Writer {
    // One entry of the queue. A header uses settings; a row uses stats, values, therm and
    // valueChannels; an end uses text and time. They share one queue so that a run's header, rows
    // and closing line keep their order.
    struct Item {
        enum Kind { kHeader, kRow, kEnd } kind = kRow;
        BlockStats stats;
        std::vector<double> values;  // the raw file only
        std::vector<double> therm;
        int32_t valueChannels = 0;
        RunSettings settings;
        std::string text;
        std::chrono::system_clock::time_point time{};
        // The cost counted against kMaxQueuedBytes. Push adds it and Run subtracts it again, so
        // the two vectors must keep their sizes in between, or queuedBytes drifts.
        std::size_t Bytes() const { return sizeof(Item) + (values.size() + therm.size()) * sizeof(double); }
    };

    Format format = Format::kCsv;
    std::string path, rawPath, rawDataPath, version;
    TextFile main, raw;                      // raw.fd -1: none, or rawFile
    std::unique_ptr<RawValueFile> rawFile;   // the raw values in a format of its own
    bool rawFailed = false;                  // writer thread: rawFile is not written any more
    bool open = false;     // changed by the owner's thread only
    bool runOpen = false;  // a header without its closing line yet; owner's thread

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::size_t queuedBytes = 0;
    bool writing = false;  // the writer holds an item taken off the queue
    bool closing = false;
    bool failed = false;   // a write failed: nothing more is written
    // Holds the first message. It can be set while failed is false: blocks left out because the
    // queue was full are reported here, yet recording goes on.
    std::string error;
    int errorNumber = 0;
    int64_t dropped = 0;
    SyncFigures syncs;
    std::thread thread;

    // The writer thread's own.
    RunSettings run;
    bool headerPending = false;  // the run's header waits for its first block
    std::string line;
    SteadyClock::time_point lastSync{};

    bool WantsValues() const { return raw.fd >= 0 || rawFile != nullptr; }

    // Queues the item without looking at the limits. Append checks them for rows beforehand, so
    // headers and closing lines get in even when the queue is full.
    void Push(Item item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queuedBytes += item.Bytes();
        queue.push_back(std::move(item));
        wake.notify_one();
    }

    // The writer thread's loop. The mutex is held while it looks at the queue and flags and
    // released around Write and Sync, so a slow disk does not block Append.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        bool dirty = false;
        for (;;) {
            if (dirty) {
                // Unsynced data puts a limit on the wait. If the last sync ended at 10.0 s and a
                // block is written at 10.4 s, the thread sleeps until 11.0 s at the latest; blocks
                // that come earlier are written without a sync of their own.
                const auto due = lastSync + kSyncInterval;
                wake.wait_until(lock, due, [this] { return !queue.empty() || closing; });
                // The time is tested as well as the queue, so a steady stream of blocks cannot put
                // off the sync. On closing, an empty queue triggers the last sync at once instead
                // of waiting out the interval.
                if (SteadyClock::now() >= due || (queue.empty() && closing)) {
                    const bool skip = failed;
                    lock.unlock();
                    if (!skip)
                        Sync();
                    lock.lock();
                    dirty = false;
                }
            } else {
                wake.wait(lock, [this] { return !queue.empty() || closing; });
            }
            if (queue.empty()) {
                // The thread ends when it has been told to close, the queue is empty and nothing
                // is left to sync, so what was queued before Close is still handled.
                if (closing && !dirty)
                    return;
                continue;
            }
            // The item is moved out and popped under the lock, then written without it. Its bytes
            // are counted after the move, on the item that now owns the vectors.
            Item item = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= item.Bytes();
            writing = true;
            // After a failure items are still taken off but not written. This frees their memory
            // and lets Close finish.
            const bool skip = failed;
            // Read under the lock together with the item, so a closing line reports the count as
            // it stood when the writer reached it.
            const int64_t droppedSoFar = dropped;
            lock.unlock();
            if (!skip)
                Write(item, droppedSoFar);
            lock.lock();
            writing = false;
            dirty = dirty || !skip;
        }
    }

    // Stops further writing and keeps the first message, since later failures tend to follow from
    // the first.
    void Fail(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        if (error.empty())
            error = text;
    }
    // Stores the number under the same condition as the text, so the two describe the same
    // failure. The inner block gives up the lock before the other Fail takes it; std::mutex cannot
    // be locked twice by one thread.
    void Fail(const std::string &file, int errorCode)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (error.empty())
                errorNumber = errorCode;
        }
        Fail(FileError("Cannot write the recording file", file, errorCode));
    }

    // fdatasync of every regular file written since the last one. Not for
    // the null device, pipes or terminals (EINVAL there).
    void Sync()
    {
        const auto begin = SteadyClock::now();
        bool any = false;
        for (TextFile *file : {&main, &raw}) {
            if (file->fd < 0 || !file->dirty || !file->regular)
                continue;
            file->dirty = false;
            any = true;
            if (::fdatasync(file->fd) != 0 && errno != EINTR) {
                Fail(file->name, errno);
                return;
            }
        }
        // The raw value file keeps no dirty flag here, so it is synced on each pass as long as it
        // offers a descriptor and has not failed.
        if (rawFile && !rawFailed && rawFile->SyncDescriptor() >= 0) {
            any = true;
            if (::fdatasync(rawFile->SyncDescriptor()) != 0 && errno != EINTR) {
                Fail(rawDataPath, errno);
                return;
            }
        }
        // The loop skips files that are not regular, so their flags are cleared here.
        main.dirty = raw.dirty = false;
        const auto end = SteadyClock::now();
        // Set even if nothing needed a sync, so that the next one is due a full interval from now.
        lastSync = end;
        if (!any)
            return;
        // One pass counts as one sync, however many files it covered; a pass that failed has
        // returned before this.
        const double seconds = std::chrono::duration<double>(end - begin).count();
        std::lock_guard<std::mutex> lock(mutex);
        ++syncs.count;
        syncs.seconds += seconds;
        syncs.longest = std::max(syncs.longest, seconds);
    }

    // Writes one item to the recording first, then to the raw value file, then to the raw text. If
    // the recording fails, the other two do not get the item.
    void Write(const Item &item, int64_t droppedSoFar)
    {
        if (item.kind == Item::kHeader) {
            // The header shows the frame length and the rates, which come from the first block, so
            // it is kept back until the next item.
            run = item.settings;
            headerPending = true;
            return;
        }
        const bool withHeader = headerPending;
        headerPending = false;
        // If the run ends without a block, the end item brings out the header, with just the word
        // rate known. For later items the rates are computed but no longer used.
        const RunRates rates = RatesOf(run, item.kind == Item::kRow ? &item.stats : nullptr);
        line.clear();
        if (withHeader)
            HeaderText(line, rates);
        if (item.kind == Item::kRow)
            RowText(item, line);
        else
            EndText(item, droppedSoFar, line);
        // The header and the first row go out in one write, so if it fails in a regular file both
        // are cut back together.
        if (!main.Write(line)) {
            Fail(path, errno);
            return;
        }
        if (rawFile)
            WriteRawFile(item, withHeader, rates, droppedSoFar);
        if (raw.fd < 0)
            return;
        // The buffer is used again for the raw text, which is possible because the recording's
        // text has already been written.
        line.clear();
        if (withHeader)
            RawHeaderText(line, rates);
        if (item.kind == Item::kRow)
            RawRowsText(item, line);
        else
            EndText(item, droppedSoFar, line);
        if (!raw.Write(line))
            Fail(rawPath, errno);
    }

    // Hands the item to a raw value file in a format of its own: BeginRun before the first item of
    // a run, then Append for a row or EndRun for an end. After one failure it gets no more calls
    // but Close.
    void WriteRawFile(const Item &item, bool withHeader, const RunRates &rates, int64_t droppedSoFar)
    {
        if (rawFailed)
            return;
        std::string text;
        bool ok = true;
        if (withHeader)
            ok = rawFile->BeginRun(run, rates, version, &text);
        if (ok && item.kind == Item::kRow)
            ok = rawFile->Append(item.stats, item.values, item.valueChannels, item.therm, &text);
        if (ok && item.kind == Item::kEnd) {
            std::string outcome;
            EndOutcome(item, droppedSoFar, outcome);
            ok = rawFile->EndRun(outcome, item.time, &text);
        }
        if (!ok) {
            rawFailed = true;
            Fail(text.empty() ? "Cannot write the raw value file \"" + rawDataPath + "\"" : text);
        }
    }

    // Writes the settings at the top of a run, as one JSON object or as "#" lines. kind tells the
    // recording from the raw values, since both files start with the same settings.
    void HeaderComment(std::string &out, const char *kind, const RunRates &rates)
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
                   std::to_string(run.divider) + ",\"word_rate\":";
            if (run.divider > 0)
                AppendJsonNumber(out, rates.wordRate);
            else
                out += "null";
            out += ",\"frame_length\":";
            out += rates.frameLength > 0 ? std::to_string(rates.frameLength) : std::string("null");
            out += ",\"channel_values_per_second\":";
            if (rates.channelValuesPerSecond > 0)
                AppendJsonNumber(out, rates.channelValuesPerSecond);
            else
                out += "null";
            out += std::string(",\"thermometer\":") + (run.thermometer ? "true" : "false");
            out += ",\"therm_values_per_second\":";
            // A known frame length means that a block was seen. A thermometer that is on but
            // delivered nothing then gives 0, while null means that it is off or that there is no
            // block to tell.
            if (run.thermometer && rates.frameLength > 0)
                AppendJsonNumber(out, rates.thermValuesPerSecond);
            else
                out += "null";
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
        // Server texts (the crate serial) are escaped: one line each, UTF-8.
        for (const auto &[name, value] : SettingLines(run, rates, version))
            out += "# " + name + ": " + EscapedText(value) + '\n';
    }

    void HeaderText(std::string &out, const RunRates &rates)
    {
        HeaderComment(out, "recording", rates);
        // A JSON line names its fields itself, so the settings object is the whole header. The
        // text format also needs a line of column names.
        if (format == Format::kJsonLines)
            return;
        out += "time,seconds,block,words";
        for (int i = 1; i <= ChannelCount(run); ++i) {
            const std::string ch = ",ch" + std::to_string(i) + '_';
            // The order must match RowText. Two channels give 4 + 2 * 6 + 2 = 18 columns.
            for (const char *column : {"first", "mean", "min", "max", "stddev", "over_range"})
                out += ch + column;
        }
        out += ",therm_first,therm_mean\n";
    }

    void RawHeaderText(std::string &out, const RunRates &rates)
    {
        HeaderComment(out, "raw values", rates);
        if (format == Format::kJsonLines)
            return;
        out += "block,frame";
        for (int i = 1; i <= ChannelCount(run); ++i)
            out += ",ch" + std::to_string(i);
        out += ",therm\n";
    }

    void RowText(const Item &item, std::string &out)
    {
        // One line for each block. The number of channels comes from the run's settings, as in the
        // header, so the columns agree.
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
            // Together with the comma above this leaves therm_first and therm_mean empty, so the
            // row keeps its number of columns.
            out += ',';
        }
        out += '\n';
    }

    void RawRowsText(const Item &item, std::string &out)
    {
        // Values lie frame by frame, valueChannels to a frame. A count of 0 or less becomes 1,
        // because the stride is a divisor below.
        const int stride = item.valueChannels > 0 ? item.valueChannels : 1;
        const int channels = ChannelCount(run);
        // Rounded up so that an incomplete last frame is kept: 10 values with stride 4 give (10 +
        // 3) / 4 = 3 frames. The third holds values 8 and 9, and its other two places become null
        // in JSON and empty in the text format.
        const std::size_t frames = (item.values.size() + std::size_t(stride) - 1) / std::size_t(stride);
        // There may be more thermometer values than frames, or fewer. The text format runs to the
        // longer of the two and leaves the missing side empty; JSON keeps them in separate arrays.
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
                // A channel the block does not carry still gets its comma, so the thermometer
                // value stays in the last column. Without the test against stride, its index would
                // reach into the next frame.
                if (i < stride && k < item.values.size())
                    AppendNumber(out, item.values[k]);
            }
            out += ',';
            if (f < item.therm.size())
                AppendNumber(out, item.therm[f]);
            out += '\n';
        }
    }

    void EndOutcome(const Item &item, int64_t droppedSoFar, std::string &outcome)
    {
        // Shared by the text files and the raw value file so that they close with the same words.
        // The dropped blocks are counted since the files were opened, across runs.
        outcome = item.text.empty() ? std::string("ended") : item.text;
        if (droppedSoFar > 0)
            outcome += "; " + std::to_string(droppedSoFar) + " blocks not recorded (the file fell behind)";
    }

    void EndText(const Item &item, int64_t droppedSoFar, std::string &out)
    {
        std::string outcome;
        EndOutcome(item, droppedSoFar, outcome);
        if (format == Format::kJsonLines) {
            out += "{\"type\":\"end\",\"time\":\"" + IsoTime(item.time) + "\",\"outcome\":";
            AppendJsonString(out, outcome);
            out += ",\"dropped\":" + std::to_string(droppedSoFar) + "}\n";
            return;
        }
        out += "# end " + IsoTime(item.time) + ": " + EscapedText(outcome) + '\n';
    }

    // Called on the owner's thread after the writer has been joined, so the files have no other
    // user. A failed close is reported like a failed write, because some file systems report a
    // write error only then.
    void CloseFiles()
    {
        for (TextFile *file : {&main, &raw}) {
            if (file->fd >= 0 && ::close(file->fd) != 0 && errno != EINTR)
                Fail(file->name, errno);
            file->fd = -1;
        }
        if (rawFile) {
            std::string text;
            if (!rawFile->Close(&text) && !rawFailed)
                Fail(text);
            rawFile.reset();
        }
    }
};

Recorder::Recorder() = default;

Recorder::~Recorder()
{
    // A std::thread destroyed while still joinable ends the program, so an open recording has to
    // be closed, which joins it.
    if (IsOpen())
        Close("the recording was abandoned");
}

bool Recorder::OpenFiles(const Files &files, const std::string &programVersion, std::string *error,
                         OpenProblem *problem)
{
    if (IsOpen())
        Close("the recording was abandoned");
    // Replaces the writer by one that was never opened and just carries the text, so Error() tells
    // why even if the caller passed no error pointer.
    auto fail = [&](const std::string &text, OpenProblem kind) {
        writer_ = std::make_unique<Writer>();
        writer_->failed = true;
        writer_->error = text;
        if (error)
            *error = text;
        if (problem)
            *problem = kind;
        return false;
    };
    struct Opened {
        OpenedFile file;
        std::string path;
        bool descriptor = false;
        int role = 0;  // 0 the recording, 1 the raw text, 2 the raw data
    };
    std::vector<Opened> opened;
    // Takes back a failed attempt: files it created are removed, files that were there before
    // stay, and the descriptors are closed. Descriptors handed in by the caller are held as
    // duplicates with created false, so the caller's own stay open and their files are not
    // removed.
    auto undo = [&] {
        for (Opened &o : opened) {
            if (o.file.created)
                ::unlink(o.path.c_str());
            if (o.file.fd >= 0)
                ::close(o.file.fd);
        }
    };
    for (const Target *target : {&files.main, &files.raw, &files.rawData}) {
        // The two raw files are optional and skipped without a path or descriptor. The recording
        // is not, so an empty path for it goes on to the open.
        if (target != &files.main && target->path.empty() && target->fd < 0)
            continue;
        if (target == &files.rawData && !files.rawDataMaker)
            continue;
        Opened o;
        o.role = target == &files.main ? 0 : target == &files.raw ? 1 : 2;
        o.path = target->path;
        std::string text;
        if (target->fd >= 0) {
            o.descriptor = true;
            // Works on a duplicate, so the caller keeps its own descriptor and closes it itself.
            // Both share one file offset, so what is written here moves the caller's position too.
            o.file.fd = ::fcntl(target->fd, F_DUPFD_CLOEXEC, 0);
            struct stat st {};
            if (o.file.fd < 0 || ::fstat(o.file.fd, &st) != 0) {
                const int e = errno;
                if (o.file.fd >= 0)
                    ::close(o.file.fd);
                undo();
                return fail(FileError("Cannot write the recording file", target->path, e), OpenProblem::kFile);
            }
            o.file.regular = S_ISREG(st.st_mode);
            o.file.device = st.st_dev;
            o.file.inode = st.st_ino;
        } else if (!OpenForWriting(target->path, &target->expected, &o.file, &text)) {
            // The target that failed is not in the list yet, so this takes back the ones opened
            // before it.
            undo();
            return fail(text, OpenProblem::kFile);
        }
        opened.push_back(o);
    }
    // Compares device and inode, not names, so hard links and different spellings of a path are
    // found too. Files that are not regular are left out: two outputs may both go to the null
    // device.
    for (std::size_t a = 0; a < opened.size(); ++a) {
        for (std::size_t b = a + 1; b < opened.size(); ++b) {
            const OpenedFile &x = opened[a].file, &y = opened[b].file;
            if (!x.regular || !y.regular || x.device != y.device || x.inode != y.inode)
                continue;
            const std::string text = "\"" + opened[a].path + "\" and \"" + opened[b].path +
                                     "\" are the same file; the recording and each raw value file need one each";
            undo();
            return fail(text, OpenProblem::kSameFile);
        }
    }
    // Every check has passed: only now is an existing file cut to zero.
    for (Opened &o : opened) {
        // A descriptor from the caller is not cut: its file may already hold content, and writing
        // goes on after it.
        if (o.descriptor || !o.file.regular)
            continue;
        if (::ftruncate(o.file.fd, 0) != 0) {
            const std::string text = FileError("Cannot write the recording file", o.path, errno);
            undo();
            return fail(text, OpenProblem::kFile);
        }
    }

    auto w = std::make_unique<Writer>();
    w->format = files.format;
    w->path = files.main.path;
    w->version = programVersion;
    for (Opened &o : opened) {
        if (o.role == 0) {
            w->main.Adopt(o.file.fd, o.path);
        } else if (o.role == 1) {
            w->rawPath = o.path;
            w->raw.Adopt(o.file.fd, o.path);
        } else {
            w->rawDataPath = o.path;
            std::string text;
            const int fd = o.file.fd;
            o.file.fd = -1;  // the maker's from here
            w->rawFile = files.rawDataMaker(fd, o.path, &text);
            if (!w->rawFile) {
                w->main.fd = w->raw.fd = -1;  // still in `opened`: closed by undo
                undo();
                return fail(text.empty() ? "Cannot create the raw value file \"" + o.path + "\"" : text,
                            OpenProblem::kFile);
            }
        }
    }

    // A file-size limit must give the writer EFBIG, not end the process: the
    // writer thread starts with SIGXFSZ blocked, so the signal the kernel
    // aims at it stays pending and dies with the thread.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    // The thread gets a plain pointer. Moving the unique_ptr into writer_ below does not move the
    // Writer itself, so the pointer stays valid until Close has joined the thread.
    Writer *raw = w.get();
    w->thread = std::thread([raw] { raw->Run(); });
    // A new thread inherits the signal mask of the one that starts it, so the caller's mask can be
    // put back as soon as the thread exists.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    w->open = true;
    writer_ = std::move(w);
    if (problem)
        *problem = OpenProblem::kNone;
    return true;
}

bool Recorder::Open(const std::string &path, const RunSettings &settings, const std::string &programVersion,
                    std::string *error, Format format, const std::string &rawPath)
{
    Files files;
    files.main.path = path;
    files.raw.path = rawPath;
    files.format = format;
    if (!OpenFiles(files, programVersion, error))
        return false;
    // Recording starts with the run already begun, so the caller can append blocks at once. The
    // header itself waits for the first of them.
    BeginRun(settings);
    return true;
}

bool Recorder::OpenDescriptor(int fd, const std::string &name, const RunSettings &settings,
                              const std::string &programVersion, std::string *error, Format format,
                              const std::string &rawPath)
{
    Files files;
    files.main.path = name;
    // With a descriptor set, the name is not opened; it serves in messages.
    files.main.fd = fd;
    files.raw.path = rawPath;
    files.format = format;
    if (!OpenFiles(files, programVersion, error))
        return false;
    BeginRun(settings);
    return true;
}

void Recorder::BeginRun(const RunSettings &settings)
{
    if (!IsOpen())
        return;
    // A run still open gets its closing line first, so two headers do not follow each other
    // without one.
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
    // Without an open run nothing is queued, so Close after EndRun adds no second closing line.
    if (!IsOpen() || !writer_->runOpen)
        return;
    Writer::Item item;
    item.kind = Writer::Item::kEnd;
    item.text = outcome;
    // Taken when the run ends, not when the writer gets to it, which may be later if it has fallen
    // behind.
    item.time = std::chrono::system_clock::now();
    writer_->Push(std::move(item));
    writer_->runOpen = false;
}

void Recorder::Append(const BlockStats &stats, const BlockValues &values)
{
    Writer *w = writer_.get();
    if (!w || !w->open || !w->runOpen)
        return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        // After a failure blocks are ignored before their values are copied, and they do not count
        // as dropped.
        if (w->failed)
            return;
        // Tested before the block is added, so the queue may pass the byte limit by one block. The
        // lock is released before Push; in between the writer can only shorten the queue, as long
        // as items come from the owner's thread alone.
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
    // The values are borrowed for the call, while the writer reads them later, so they are copied.
    // The copy is left out when there is no raw file to use it.
    if (w->WantsValues()) {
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
    // The closing line must be queued before closing is set, because the thread may end as soon as
    // it finds the queue empty.
    EndRun(outcome);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->closing = true;
        w->wake.notify_one();
    }
    // Waits until the queue is empty and the last sync is done, which can take a while on a slow
    // disk. The files may be closed only after this, since the thread uses them until it ends.
    w->thread.join();
    w->CloseFiles();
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
    // Counts the item being written too, so 0 means that what was queued has been handled; it may
    // not be synced yet.
    return writer_->queue.size() + (writer_->writing ? 1 : 0);
}

// The errno that belongs to the text of Error(). It is 0 if that text came without one: a failed
// opening, blocks left out, or a message from the raw value file itself.
int Recorder::ErrorNumber() const
{
    if (!writer_)
        return 0;
    std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->errorNumber;
}

Recorder::SyncFigures Recorder::Syncs() const
{
    if (!writer_)
        return {};
    std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->syncs;
}

}  // namespace ovix
