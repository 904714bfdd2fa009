// The report of a plan run, written into a folder: result.json (the whole
// record, valid against docs/result.schema.json), junit.xml (a test suite a
// step, a test case a check) and report.html (one self-contained page). The
// runner writes it when each step ends and when the run ends; each file is
// replaced through a temporary file and rename, so a reader never sees half
// of one. No Qt.
#pragma once

#include "OVIX27_Result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::report {

struct StepParts;

// The three documents of a run, as text.
std::string ResultJson(const plan::PlanRun &run);
std::string JUnitXml(const plan::PlanRun &run);
std::string ReportHtml(const plan::PlanRun &run);

// Writes one run's report into its folder, again at each step's end and at
// the run's end. Each document is replaced whole: its new bytes go into a
// file beside it, which is synced (fdatasync) and renamed over it, and the
// folder is synced once a write, so after a crash or a power cut each name
// holds one complete version. The writer keeps the folder open, clears
// what killed writers left in it once, when it opens, and keeps the file a
// document's replace frees (swapped out with RENAME_EXCHANGE where the
// filesystem has it) as the spare for that document's next replace, after
// the folder's sync has made the swap last; so a run creates two files a
// document rather than one a write. A record whose steps are all still
// PENDING (the run has just begun) is written as result.json alone,
// INCOMPLETE, and an earlier run's junit.xml or report.html in the folder
// is removed: nothing there reads as another run's pass. Writing the ended
// run removes the spares. A step's parts of junit.xml and report.html are
// made once and used again while the step's record (and the run's lines
// they show) stays the same. One thread at a time.
class ReportWriter {
public:
    ReportWriter();
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // Opens dir (which exists). false with *error when it cannot.
    bool Open(const std::string &dir, std::string *error);
    // false with *error naming each file that could not be replaced and
    // why; such a file keeps its earlier content.
    bool Write(const plan::PlanRun &run, std::string *error);
    // Removes the spares and lets the folder go; Write opens it again.
    void Close();

private:
    struct Document {
        const char *name;
        unsigned long long ino;  // the file this writer last put at name; 0 for none
        std::string spare;       // the spare's name in the folder; empty for none
        unsigned long long spareIno;
    };
    friend bool WriteReport(const plan::PlanRun &, const std::string &, std::string *);
    bool Write(const plan::PlanRun &run, bool whole, std::string *error);
    bool Replace(Document &document, const std::string &text, std::string *error);
    void RemoveSpares();

    std::string dir_;
    int dirFd_ = -1;
    bool exchange_ = true;  // the filesystem swaps two names (RENAME_EXCHANGE)
    Document documents_[3] = {{"junit.xml", 0, {}, 0}, {"report.html", 0, {}, 0}, {"result.json", 0, {}, 0}};
    std::vector<std::unique_ptr<StepParts>> parts_;  // each step's, as last made
};

// Writes the three documents of run into dir (which exists) once, whatever
// the run's state, each replaced as ReportWriter replaces it. false with
// *error naming the file and why; a file that could not be replaced keeps
// its earlier content.
bool WriteReport(const plan::PlanRun &run, const std::string &dir, std::string *error);

// Reads a result.json back (the results store imports report folders with
// it). false with *error saying what is wrong; *run is then unspecified.
// Every field the writer wrote comes back as it was: texts byte for byte,
// NaN and infinities, empty optionals; times to the millisecond.
bool ReadResultJson(std::string_view text, plan::PlanRun *run, std::string *error);

// A text as one safe component of a folder name: letters, digits, '.', '-'
// and '_' kept, every other byte made '_', never "." or ".." or empty.
// At most the first 64 bytes of text are used.
std::string SafeName(std::string_view text);
// "report-<crate>-<slot>-<start time>", each part through SafeName.
std::string DefaultReportFolder(const plan::PlanRun &run);

// The crate and module libraries this process has loaded (path and SONAME),
// found from the address of one of their operations. A library linked into
// the program itself is named by the program's file, with an empty SONAME.
std::vector<plan::LoadedLibrary> LoadedLibraries();

}  // namespace ovix::report
