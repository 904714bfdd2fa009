// Records a run to a file: a header of "#" lines with the run's settings and
// rates, a row of column names, one CSV row per block, and a last "#" line
// saying how the run ended. Rows go to a writer thread of the recorder's
// own, so the caller never waits for the disk. Every write is of whole
// lines: one that fails part way is cut back to the last whole line. On a
// regular file the writer syncs (fdatasync) after each block, at most once
// a second. The decimal point in the file is always ".". No Qt.
#pragma once

#include "OVIX27_BlockStats.h"
#include "OVIX27_OutputFile.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ovix {

// What a run delivered per second: the module's words, and the values each
// logical channel and the thermometer got (one of each per frame). Known
// from the first block; 0 before.
struct RunRates {
    double wordRate = 0;      // 8000 / divider
    int32_t frameLength = 0;  // words per frame
    double channelValuesPerSecond = 0;
    double thermValuesPerSecond = 0;
};

// A raw value file in a format of its own (HDF5), written on the recorder's
// thread. Each call returns false with *error naming the file when it
// cannot be written; the recorder calls nothing more but Close then.
class RawValueFile {
public:
    virtual ~RawValueFile() = default;
    virtual bool BeginRun(const RunSettings &settings, const RunRates &rates, const std::string &version,
                          std::string *error) = 0;
    // values: frame f of channel i at f * stride + i.
    virtual bool Append(const BlockStats &stats, const std::vector<double> &values, int32_t stride,
                        const std::vector<double> &therm, std::string *error) = 0;
    virtual bool EndRun(const std::string &outcome, std::chrono::system_clock::time_point time,
                        std::string *error) = 0;
    // The descriptor the writer syncs after each block (-1: none).
    virtual int SyncDescriptor() const = 0;
    virtual bool Close(std::string *error) = 0;
};
// Makes the raw value file on fd, a regular file the recorder opened (empty,
// checked); the maker owns fd from then on, also when it fails.
using RawValueFileMaker =
    std::function<std::unique_ptr<RawValueFile>(int fd, const std::string &path, std::string *error)>;

class Recorder {
public:
    enum class Format { kCsv, kJsonLines };
    enum class OpenProblem { kNone, kFile, kSameFile };

    // A file to write: a path, or an open descriptor (standard output),
    // written through a duplicate and named `path`.
    struct Target {
        std::string path;
        int fd = -1;
        PathCheck expected;  // what the path was when the operator was asked
    };
    struct Files {
        Target main;
        Target raw;  // the raw values as text in `format`; path empty: none
        Format format = Format::kCsv;
        // The raw values in a format of the maker's (HDF5); path empty: none.
        // Either raw file, or both.
        Target rawData;
        RawValueFileMaker rawDataMaker;
    };

    Recorder();
    ~Recorder();  // as Close("the recording was abandoned") if still open
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens (creates) the files (OpenForWriting: regular files only, never
    // truncated first). When any cannot be opened, or two are one file (the
    // same device and inode, through any link), none is changed and the
    // files this call created are removed again; false with *error and
    // *problem. Then cuts each regular file to zero. No header yet: BeginRun.
    bool OpenFiles(const Files &files, const std::string &programVersion, std::string *error,
                   OpenProblem *problem = nullptr);
    // OpenFiles with one path (and rawPath, in `format`), then BeginRun.
    bool Open(const std::string &path, const RunSettings &settings, const std::string &programVersion,
              std::string *error, Format format = Format::kCsv, const std::string &rawPath = {});
    // As Open, on a descriptor that is already open (standard output).
    bool OpenDescriptor(int fd, const std::string &name, const RunSettings &settings,
                        const std::string &programVersion, std::string *error, Format format = Format::kCsv,
                        const std::string &rawPath = {});
    // Starts a run in the file that is open: its header block (written with
    // the first block, which gives the rates), column row and rows follow the
    // previous run's closing line (written here as "ended" if EndRun was not
    // called).
    void BeginRun(const RunSettings &settings);
    // Queues the closing "#" line of the current run and keeps the file
    // open for a further BeginRun.
    void EndRun(const std::string &outcome);
    // Queues one block's row. Never blocks and never fails: a write error
    // shows in Error(), and from then on rows are dropped.
    void Append(const BlockStats &stats, const BlockValues &values);
    // Queues the closing "#" line of the current run ("stopped", "failed:
    // <text>", ...) unless EndRun wrote it, lets the writer finish and
    // closes the files. Waits for the writer.
    void Close(const std::string &outcome);

    bool IsOpen() const;
    // Empty while every row so far has been written; else the first error,
    // naming the file and the system's reason (also a failed Open, and a
    // writer so far behind that rows were left out). Still readable after
    // Close. Safe from any thread, except against a concurrent Open.
    std::string Error() const;
    // The system's error number behind Error() (EPIPE: the reader of a pipe
    // left), 0 when there is none or it was not a system call's.
    int ErrorNumber() const;
    // Blocks queued and not yet written (for tests and benchmarks).
    std::size_t Pending() const;

    // The writer's syncs so far (for the benchmark).
    struct SyncFigures {
        int64_t count = 0;
        double seconds = 0, longest = 0;
    };
    SyncFigures Syncs() const;

private:
    struct Writer;
    std::unique_ptr<Writer> writer_;
};

}  // namespace ovix
