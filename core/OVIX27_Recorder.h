// Records a run to a file: a header of "#" lines with the run's settings, a
// row of column names, one CSV row per block, and a last "#" line saying how
// the run ended. Rows go to a writer thread of the recorder's own, so the
// caller never waits for the disk; each row is written and flushed before
// the next one. The decimal point in the file is always ".". No Qt.
#pragma once

#include "OVIX27_BlockStats.h"

#include <memory>
#include <string>

namespace ovix {

class Recorder {
public:
    enum class Format { kCsv, kJsonLines };

    Recorder();
    ~Recorder();  // as Close("the recording was abandoned") if still open
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Creates (or truncates) path and writes the run's header. With rawPath
    // not empty, every block's converted values also go to that second file,
    // under the same format rules. false, with *error naming the file and
    // the system's reason, when a file cannot be created; nothing is open then.
    bool Open(const std::string &path, const RunSettings &settings, const std::string &programVersion,
              std::string *error, Format format = Format::kCsv, const std::string &rawPath = {});
    // As Open, on a descriptor that is already open (standard output): the
    // recorder writes to a duplicate of fd and names the file `name`.
    bool OpenDescriptor(int fd, const std::string &name, const RunSettings &settings,
                        const std::string &programVersion, std::string *error, Format format = Format::kCsv,
                        const std::string &rawPath = {});
    // Starts a further run in the file that is open: its own header block,
    // column row and rows follow the previous run's closing line (written
    // here as "ended" if EndRun was not called).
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
    // Blocks queued and not yet written (for tests and benchmarks).
    std::size_t Pending() const;

private:
    bool Start(int fd, const std::string &name, const RunSettings &settings, const std::string &programVersion,
               std::string *error, Format format, const std::string &rawPath);
    struct Writer;
    std::unique_ptr<Writer> writer_;
};

}  // namespace ovix
