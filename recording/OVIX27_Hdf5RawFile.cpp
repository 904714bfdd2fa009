/*
 * Streams the raw values of measurement runs into one HDF5 file, with a group run1, run2 and so on
 * for each run. Create truncates the file and leaves it open for the first run. BeginRun writes
 * the settings as attributes, creates three growing datasets and switches the file to
 * single-writer/multiple-reader mode. Append then adds the values, the thermometer values and one
 * block-table row, and flushes. EndRun closes that session, reopens the file to add the outcome
 * and leaves it closed, so the next BeginRun opens it again. The public methods that call HDF5
 * hold one process-wide mutex, and the private helpers rely on their caller holding it.
 */
#include "OVIX27_Hdf5RawFile.h"

#include "OVIX27_Measurement.h"
#include "OVIX27_SafeText.h"
#include "OVIX27_Text.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ovix {

namespace {

// The serial HDF5 library is not thread-safe: one call at a time in the
// process.
std::mutex &Hdf5Mutex()
{
    // Not recursive: a helper that took this lock again while a public method holds it would
    // deadlock.
    static std::mutex mutex;
    return mutex;
}

// One row of the block table, written straight from memory. The compound type in BeginRun mirrors
// this layout by offset, so a field added or retyped here needs its H5Tinsert changed too.
// firstRow and firstTherm index the values and therm datasets of the same run.
struct BlockRecord {
    int64_t index;
    int64_t firstRow;
    int64_t rows;
    int64_t firstTherm;
    int64_t thermRows;
    double seconds;  // since the start of the run
    double time;     // POSIX time of the block's arrival
    int32_t words;
};

// Closes an HDF5 handle when it leaves scope.
class Handle {
public:
    // The close function must match the kind of id, since HDF5 has one per kind. A negative id,
    // which is how HDF5 reports failure, is kept but not closed. In the methods that take the
    // lock, handles are declared after it, so they are destroyed first, while it is still held.
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle()
    {
        if (id_ >= 0)
            close_(id_);
    }
    // A copy would close the same id twice.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator hid_t() const { return id_; }
    bool Ok() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// Bounds the loop over settings.channels and the width of the values dataset. The channel_count
// attribute still records the setting as it was given.
int ChannelCount(const RunSettings &settings)
{
    return std::clamp(settings.channelCount, 0, kMaxRunChannels);
}

class Hdf5RawFile : public RawValueFile {
public:
    Hdf5RawFile(int fd, std::string path) : fd_(fd), path_(std::move(path))
    {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        // HDF5 opens by name: through /proc the name is the descriptor's own
        // file whatever the path has become; the inode is checked after.
        name_ = ::access(proc.c_str(), F_OK) == 0 ? proc : path_;
        // The identity of the file behind the descriptor, which SameFile compares with whatever
        // HDF5 opens by name.
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
        }
    }
    ~Hdf5RawFile() override
    {
        std::string ignored;
        Close(&ignored);
    }

    // Leaves the file open in an ordinary session without SWMR, because the first BeginRun still
    // has to create a group, attributes and datasets in it.
    bool Create(std::string *error)
    {
        std::lock_guard<std::mutex> lock(Hdf5Mutex());
        // Stops HDF5 printing its error stack by itself; failures are reported through Failed
        // instead.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        Handle fapl(Access(), H5Pclose);
        // Failed appends the reason for a nonzero errno, so it is cleared first to keep an
        // unrelated earlier error out of the message.
        errno = 0;
        file_ = H5Fcreate(name_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
        if (file_ < 0)
            return Failed("cannot create it as HDF5", error);
        return SameFile(error);
    }

    bool BeginRun(const RunSettings &settings, const RunRates &rates, const std::string &version,
                  std::string *error) override
    {
        std::lock_guard<std::mutex> lock(Hdf5Mutex());
        errno = 0;
        if (file_ < 0) {
            // A further run: the file reopened, for a session of its own.
            Handle fapl(Access(), H5Pclose);
            file_ = H5Fopen(name_.c_str(), H5F_ACC_RDWR, fapl);
            if (file_ < 0)
                return Failed("cannot reopen it", error);
            if (!SameFile(error))
                return false;
        }
        // Counted before anything is created, so a run that fails below keeps its number and the
        // next one gets a new group name. Handles already opened stay in the members until
        // CloseRun releases them.
        ++run_;
        channels_ = ChannelCount(settings);
        rows_ = thermRows_ = blocks_ = 0;
        const std::string group = "run" + std::to_string(run_);
        group_ = H5Gcreate2(file_, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (group_ < 0)
            return Failed("cannot create the group " + group, error);

        // The chain stops at the first attribute that cannot be written. The attributes belong
        // here, before the switch to SWMR, after which HDF5 lets no new ones be added.
        bool ok = StringAttribute("program_version", EscapedText(version)) &&
                  StringAttribute("start", IsoTime(settings.start)) &&
                  StringAttribute("crate", EscapedText(settings.crate)) &&
                  IntAttribute("slot", settings.slot) && IntAttribute("channel_count", settings.channelCount) &&
                  StringAttribute("sync_mode", SyncModeText(settings.syncCode)) &&
                  StringAttribute("autocalibration_mode", AutocalibrationText(settings.calibrationMode)) &&
                  IntAttribute("interval", settings.interval) && IntAttribute("divider", settings.divider) &&
                  DoubleAttribute("word_rate", rates.wordRate) &&
                  IntAttribute("frame_length", rates.frameLength) &&
                  DoubleAttribute("channel_values_per_second", rates.channelValuesPerSecond) &&
                  IntAttribute("thermometer", settings.thermometer ? 1 : 0) &&
                  DoubleAttribute("therm_values_per_second", settings.thermometer ? rates.thermValuesPerSecond : 0);
        std::vector<int64_t> inputs;
        std::vector<double> fullScales;
        std::vector<std::string> modes, ranges, units;
        for (int i = 0; i < channels_; ++i) {
            const ChannelSetting &c = settings.channels[std::size_t(i)];
            // Inputs are counted from 0 in the settings and from 1 in the file: input 0 is
            // recorded as 1.
            inputs.push_back(c.input + 1);
            fullScales.push_back(FullScale(c.modeCode, c.rangeCode));
            modes.emplace_back(ModeText(c.modeCode));
            ranges.emplace_back(RangeText(c.rangeCode));
            units.emplace_back(UnitText(c.modeCode));
        }
        ok = ok && ArrayAttribute("channel_inputs", H5T_NATIVE_INT64, inputs.data(), inputs.size()) &&
             ArrayAttribute("channel_full_scales", H5T_NATIVE_DOUBLE, fullScales.data(), fullScales.size()) &&
             StringsAttribute("channel_modes", modes) && StringsAttribute("channel_ranges", ranges) &&
             StringsAttribute("channel_units", units);
        if (!ok)
            return Failed("cannot write the settings of " + group, error);

        // A chunk of values holds one block: each is written once, when its
        // block is flushed (a chunk larger than a block would be written
        // again with every block, and the space of each earlier copy lost).
        const hsize_t columns = hsize_t(std::max(channels_, 1));
        hsize_t chunkRows = 1024;
        if (rates.frameLength > 0)
            chunkRows = hsize_t(BlockWords(settings.divider, rates.frameLength) / rates.frameLength);
        // Without a frame length the chunk stays at 1024 rows. A block of 20000 rows is limited to
        // chunks of 8192 and so spans several of them.
        chunkRows = std::clamp<hsize_t>(chunkRows, 1, 8192);
        values_ = Dataset("values", H5T_NATIVE_DOUBLE, 2, columns, chunkRows, true);
        therm_ = Dataset("therm", H5T_NATIVE_DOUBLE, 1, 0, 64, true);
        // sizeof includes the padding at the end of the struct, so file rows match memory. Append
        // passes the same type as its memory type, so it stays open until CloseRun.
        blockType_ = H5Tcreate(H5T_COMPOUND, sizeof(BlockRecord));
        H5Tinsert(blockType_, "index", HOFFSET(BlockRecord, index), H5T_NATIVE_INT64);
        H5Tinsert(blockType_, "first_row", HOFFSET(BlockRecord, firstRow), H5T_NATIVE_INT64);
        H5Tinsert(blockType_, "rows", HOFFSET(BlockRecord, rows), H5T_NATIVE_INT64);
        H5Tinsert(blockType_, "first_therm", HOFFSET(BlockRecord, firstTherm), H5T_NATIVE_INT64);
        H5Tinsert(blockType_, "therm_rows", HOFFSET(BlockRecord, thermRows), H5T_NATIVE_INT64);
        H5Tinsert(blockType_, "seconds", HOFFSET(BlockRecord, seconds), H5T_NATIVE_DOUBLE);
        H5Tinsert(blockType_, "time", HOFFSET(BlockRecord, time), H5T_NATIVE_DOUBLE);
        H5Tinsert(blockType_, "words", HOFFSET(BlockRecord, words), H5T_NATIVE_INT32);
        blocksSet_ = Dataset("blocks", blockType_, 1, 0, 16, false);
        if (values_ < 0 || therm_ < 0 || blocksSet_ < 0)
            return Failed("cannot create the datasets of " + group, error);
        // From here on nothing new is created in this session.
        if (H5Fstart_swmr_write(file_) < 0)
            return Failed("cannot start writing it for readers (SWMR)", error);
        return true;
    }

    // Adds one block at the current row counters. A null or unusual stride is handled here: stride
    // is the distance between frames in values, and zero or less means the frames are packed to
    // the run's own width.
    bool Append(const BlockStats &stats, const std::vector<double> &values, int32_t stride,
                const std::vector<double> &therm, std::string *error) override
    {
        std::lock_guard<std::mutex> lock(Hdf5Mutex());
        if (file_ < 0 || values_ < 0)
            return Failed("no run is open", error);
        errno = 0;
        const std::size_t columns = std::size_t(std::max(channels_, 1));
        const std::size_t step = stride > 0 ? std::size_t(stride) : columns;
        // Rounded up, so a partial last frame counts as a row. With 10 values, stride 4 and 3
        // channels there are 3 frames: row 0 takes values 0 to 2, row 1 takes 4 to 6, row 2 takes
        // 8, 9 and a NaN. Data already packed in whole rows is written without this copy.
        const std::size_t frames = (values.size() + step - 1) / step;
        const double *rows = values.data();
        if (step != columns || values.size() != frames * columns) {
            // The channels of the run, in whole rows; what is missing is NaN.
            buffer_.assign(frames * columns, std::nan(""));
            for (std::size_t f = 0; f < frames; ++f)
                for (std::size_t i = 0; i < columns && i < step; ++i)
                    if (f * step + i < values.size())
                        buffer_[f * columns + i] = values[f * step + i];
            rows = buffer_.data();
        }
        if (frames > 0 && !Extend(values_, rows_, frames, columns, H5T_NATIVE_DOUBLE, rows))
            return Failed("cannot add the values of block " + std::to_string(stats.index), error);
        if (!therm.empty() && !Extend(therm_, thermRows_, therm.size(), 0, H5T_NATIVE_DOUBLE, therm.data()))
            return Failed("cannot add the thermometer values of block " + std::to_string(stats.index), error);
        BlockRecord record{};
        record.index = stats.index;
        // The counters have not moved yet, so they are where this block starts: after two blocks
        // of 1000 rows the third records first_row 2000. A block without thermometer values
        // records therm_rows 0 and the position where the next ones would go.
        record.firstRow = int64_t(rows_);
        record.rows = int64_t(frames);
        record.firstTherm = int64_t(thermRows_);
        record.thermRows = int64_t(therm.size());
        record.seconds = stats.secondsSinceStart;
        record.time = std::chrono::duration<double>(stats.arrival.time_since_epoch()).count();
        record.words = stats.wordsReceived;
        if (!Extend(blocksSet_, blocks_, 1, 0, blockType_, &record))
            return Failed("cannot add block " + std::to_string(stats.index) + " to the block table", error);
        // Moved only once all parts of the block are written, so a failure above leaves the
        // counters at the end of the last complete block.
        rows_ += frames;
        thermRows_ += therm.size();
        ++blocks_;
        // Pushes the block out of HDF5's buffers so that a concurrent SWMR reader can see it.
        if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0)
            return Failed("cannot flush block " + std::to_string(stats.index), error);
        return true;
    }

    bool EndRun(const std::string &outcome, std::chrono::system_clock::time_point time, std::string *error) override
    {
        std::lock_guard<std::mutex> lock(Hdf5Mutex());
        // With no file open there is no session to end, as on a second call in a row.
        if (file_ < 0)
            return true;
        errno = 0;
        // Must come before H5Fclose: by default HDF5 keeps a file open internally while handles to
        // its objects remain, so the SWMR session would not really end.
        CloseRun();
        // The session ends; the outcome goes in as attributes of the run,
        // which only a new session may create.
        if (H5Fclose(file_) < 0) {
            file_ = -1;
            return Failed("cannot close it", error);
        }
        Handle fapl(Access(), H5Pclose);
        file_ = H5Fopen(name_.c_str(), H5F_ACC_RDWR, fapl);
        if (file_ < 0)
            return Failed("cannot reopen it", error);
        if (!SameFile(error))
            return false;
        const std::string group = "run" + std::to_string(run_);
        group_ = H5Gopen2(file_, group.c_str(), H5P_DEFAULT);
        const bool ok = group_ >= 0 && StringAttribute("outcome", EscapedText(outcome)) &&
                        StringAttribute("end", IsoTime(time));
        H5Gclose(group_);
        group_ = -1;
        const bool closed = H5Fclose(file_) >= 0;
        file_ = -1;
        if (!ok || !closed)
            return Failed("cannot write the outcome of " + group, error);
        return true;
    }

    // Still owned by this object, and -1 after Close. It refers to the same file HDF5 writes, as
    // SameFile has checked.
    int SyncDescriptor() const override { return fd_; }

    // Can be called repeatedly: both handles become -1 once closed, and a further call returns
    // true. The descriptor is closed even when HDF5 fails to close its file. Until then it has to
    // stay open, because name_ may lead through it whenever the file is reopened.
    bool Close(std::string *error) override
    {
        bool ok = true;
        {
            std::lock_guard<std::mutex> lock(Hdf5Mutex());
            CloseRun();
            if (file_ >= 0) {
                errno = 0;
                ok = H5Fclose(file_) >= 0;
                file_ = -1;
                if (!ok)
                    Failed("cannot close it", error);
            }
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return ok;
    }

private:
    // The caller owns the returned list and closes it through a Handle.
    static hid_t Access()
    {
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        // The latest file format: what single-writer/multiple-reader needs.
        H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
        return fapl;
    }

    bool Failed(const std::string &what, std::string *error) const
    {
        // Read before any other call, since clearing the HDF5 error stack or building the text
        // could change errno.
        const int e = errno;
        H5Eclear2(H5E_DEFAULT);  // the library's own record of the failure
        std::string text = "Cannot write the raw value file \"" + path_ + "\": " + what;
        if (e != 0)
            text += ": " + SystemReason(e);
        if (error)
            *error = text;
        return false;
    }

    // The file HDF5 has open is the one the recorder checked.
    bool SameFile(std::string *error)
    {
        void *handle = nullptr;
        struct stat st {};
        // With the default file driver, which Access leaves in place, the driver handle points to
        // HDF5's own int descriptor. On a mismatch the file is closed and file_ set to -1, so
        // Append refuses further blocks.
        if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) < 0 || !handle ||
            ::fstat(*static_cast<int *>(handle), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
            H5Fclose(file_);
            file_ = -1;
            errno = 0;
            return Failed("the file HDF5 opened is not the one that was checked", error);
        }
        return true;
    }

    // Releases what BeginRun opened but leaves the file open. Each id goes back to -1, so calling
    // it again, or after a BeginRun that stopped halfway, does no harm.
    void CloseRun()
    {
        for (hid_t *id : {&values_, &therm_, &blocksSet_}) {
            if (*id >= 0)
                H5Dclose(*id);
            *id = -1;
        }
        if (blockType_ >= 0)
            H5Tclose(blockType_);
        blockType_ = -1;
        if (group_ >= 0)
            H5Gclose(group_);
        group_ = -1;
    }

    hid_t Dataset(const char *name, hid_t type, int rank, hsize_t columns, hsize_t chunkRows, bool compress)
    {
        // Starts with no rows and can grow without limit, which HDF5 allows only for chunked
        // datasets. For rank 1 just the first element of each array is read, so columns is
        // ignored.
        const hsize_t dims[2] = {0, columns};
        const hsize_t max[2] = {H5S_UNLIMITED, columns};
        const hsize_t chunk[2] = {chunkRows, columns};
        Handle space(H5Screate_simple(rank, dims, max), H5Sclose);
        Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (!space.Ok() || !dcpl.Ok() || H5Pset_chunk(dcpl, rank, chunk) < 0)
            return -1;
        // Filters run in the order they are set: shuffle groups bytes of equal significance first,
        // which helps deflate compress numeric data.
        if (compress && (H5Pset_shuffle(dcpl) < 0 || H5Pset_deflate(dcpl, 1) < 0))
            return -1;
        return H5Dcreate2(group_, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    }

    // Appends `count` rows (of `columns` values, 0: a 1-D dataset) at `at`.
    static bool Extend(hid_t set, hsize_t at, std::size_t count, std::size_t columns, hid_t type, const void *data)
    {
        const int rank = columns > 0 ? 2 : 1;
        // At row 2000 with 1000 rows of 3 columns, the dataset grows to 3000 by 3 and the
        // selection starts at {2000, 0} with size {1000, 3}.
        const hsize_t size[2] = {at + count, columns};
        if (H5Dset_extent(set, size) < 0)
            return false;
        // Fetched after the resize, because a dataspace taken earlier would keep the old size and
        // the new rows would lie outside it.
        Handle space(H5Dget_space(set), H5Sclose);
        const hsize_t start[2] = {at, 0};
        const hsize_t length[2] = {count, columns};
        Handle memory(H5Screate_simple(rank, length, nullptr), H5Sclose);
        if (!space.Ok() || !memory.Ok() ||
            H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, length, nullptr) < 0)
            return false;
        return H5Dwrite(set, type, memory, space, H5P_DEFAULT, data) >= 0;
    }

    // Attaches to group_, which must be open. Creation fails if the group already has an attribute
    // of that name.
    bool WriteAttribute(const char *name, hid_t type, hid_t space, const void *data)
    {
        Handle attribute(H5Acreate2(group_, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        return attribute.Ok() && H5Awrite(attribute, type, data) >= 0;
    }
    bool IntAttribute(const char *name, int64_t value)
    {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        return WriteAttribute(name, H5T_NATIVE_INT64, space, &value);
    }
    bool DoubleAttribute(const char *name, double value)
    {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        return WriteAttribute(name, H5T_NATIVE_DOUBLE, space, &value);
    }
    bool ArrayAttribute(const char *name, hid_t type, const void *data, std::size_t count)
    {
        const hsize_t dims[1] = {count};
        Handle space(H5Screate_simple(1, dims, nullptr), H5Sclose);
        return WriteAttribute(name, type, space, data);
    }
    static hid_t StringType()
    {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        return type;
    }
    bool StringAttribute(const char *name, const std::string &value)
    {
        Handle type(StringType(), H5Tclose);
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        // For a variable-length string HDF5 expects the address of a char pointer, not the
        // characters themselves.
        const char *text = value.c_str();
        return WriteAttribute(name, type, space, &text);
    }
    bool StringsAttribute(const char *name, const std::vector<std::string> &values)
    {
        // Holds pointers into values, which must stay unchanged until the write returns.
        std::vector<const char *> texts;
        for (const std::string &value : values)
            texts.push_back(value.c_str());
        Handle type(StringType(), H5Tclose);
        const hsize_t dims[1] = {texts.size()};
        Handle space(H5Screate_simple(1, dims, nullptr), H5Sclose);
        return WriteAttribute(name, type, space, texts.data());
    }

    int fd_ = -1;
    // path_ appears in messages; name_ is what HDF5 opens.
    std::string path_, name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    hid_t file_ = -1, group_ = -1, values_ = -1, therm_ = -1, blocksSet_ = -1, blockType_ = -1;
    int run_ = 0;
    int channels_ = 0;
    // The rows written so far in the current run, and so the offset of the next write in each
    // dataset.
    hsize_t rows_ = 0, thermRows_ = 0, blocks_ = 0;
    // Kept between blocks so its memory is reused.
    std::vector<double> buffer_;
};

}  // namespace

bool IsHdf5Name(const std::string &path)
{
    // Only the path is lowered, so the suffix must be given in lower case: "Run.H5" matches ".h5".
    // The cast matters because tolower is undefined for negative char values.
    auto endsWith = [&](const char *suffix) {
        const std::string s(suffix);
        if (path.size() < s.size())
            return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(path[path.size() - s.size() + i])) != s[i])
                return false;
        return true;
    };
    return endsWith(".h5") || endsWith(".hdf5");
}

// Takes over fd in either case: if Create fails, destroying the object closes it, so the caller
// must not close it again.
std::unique_ptr<RawValueFile> MakeHdf5RawFile(int fd, const std::string &path, std::string *error)
{
    auto file = std::make_unique<Hdf5RawFile>(fd, path);
    if (!file->Create(error))
        return nullptr;
    return file;
}

}  // namespace ovix
