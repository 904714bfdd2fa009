// The report of a plan run, written into a folder: result.json (the whole
// record, valid against docs/result.schema.json), junit.xml (a test suite a
// step, a test case a check) and report.html (one self-contained page). The
// runner writes it when each step ends and when the run ends; each file is
// replaced through a temporary file and rename, so a reader never sees half
// of one. No Qt.
#pragma once

#include "OVIX27_Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace ovix::report {

// The three documents of a run, as text.
std::string ResultJson(const plan::PlanRun &run);
std::string JUnitXml(const plan::PlanRun &run);
std::string ReportHtml(const plan::PlanRun &run);

// Writes the three documents of run into dir (which exists). false with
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
