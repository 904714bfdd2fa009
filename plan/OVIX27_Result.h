// What a plan run found: the verdict of every check, step and of the whole
// run, with the measured values, the limits they were judged against and
// the traceability of the unit, the plan, the station and the libraries.
// The runner fills it as the run goes; the report writers and the results
// store read it. A plain value. No Qt.
#pragma once

#include "OVIX27_Plan.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovix::plan {

// The worst wins, in the order kPass < kFail < kError < kAborted.
// kPending: not judged yet (a check whose blocks have not come, a step not
// run). kIncomplete: the overall verdict of a run that has not ended (a
// record written part way never reads as a pass).
enum class Verdict { kPending, kPass, kFail, kError, kAborted, kIncomplete };

// "PENDING", "PASS", "FAIL", "ERROR", "ABORTED", "INCOMPLETE".
const char *VerdictName(Verdict verdict);
std::optional<Verdict> VerdictFromName(std::string_view name);
// The worse of the two of kPass, kFail, kError, kAborted (kPending and
// kIncomplete count as nothing: Worse(kPending, v) is v).
Verdict Worse(Verdict a, Verdict b);

// One check judged on one channel (a check that names several channels gives
// one result for each, in the order it names them) or on the thermometer.
struct CheckResult {
    std::string check;   // the check's name in the plan
    int channel = 0;     // logical channel 1 to 16; 0 for the thermometer
    int input = 0;       // the channel's physical input 1 to 16; 0 for the thermometer
    Quantity quantity = Quantity::kMean;
    std::string unit;    // "V", "Ω", "°C", or "" for a count (UTF-8)
    Limits limits;       // as the plan gave them
    // The bounds the value is judged against, derived from the limits (a
    // side without a bound is empty). A value equal to a bound passes.
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> value;  // empty until judged; NaN fails
    // Distance from the value to the nearer bound that applies: positive
    // inside the limits, negative outside; NaN when the value is NaN.
    double margin = 0;
    Verdict verdict = Verdict::kPending;
    int32_t blocksJudged = 0;
    // The channel's block means (the thermometer's, for kThermMean) of the
    // judged blocks, in order: the report's trend.
    std::vector<double> blockMeans;
};

struct StepResult {
    std::string name;
    RunSettings settings;  // as the step ran: crate, slot and start filled
    std::chrono::system_clock::time_point start{};
    std::chrono::system_clock::time_point end{};
    Verdict verdict = Verdict::kPending;
    // For kError: the call that failed ("OVIX27_Open", ...; empty for the
    // program's own failure, such as no data), its status (0 for the
    // program's own) and the text (the library's, or the program's own).
    std::string failedCall;
    int32_t status = 0;
    std::string failure;
    int64_t blocksSettled = 0;
    int64_t blocksJudged = 0;
    std::string recording;  // the step's per-block CSV, relative to the report folder; empty: none
    std::vector<CheckResult> checks;
};

// A library the process actually loaded: its file and SONAME.
struct LoadedLibrary {
    std::string name;  // "libovixapi", "libovix27api"
    std::string path;
    std::string soname;
};

struct PlanRun {
    std::string uuid;  // made when the run begins, RFC 4122 version 4, lower-case
    std::string planName;
    std::string planVersion;
    std::string planPath;
    std::string planSha256;
    std::string programVersion;
    std::vector<LoadedLibrary> libraries;
    // The unit fields the operator gave, in the plan's order; "serial" and
    // "operator" first.
    std::vector<std::pair<std::string, std::string>> unit;
    std::string station;  // the host name
    std::string crate;
    int32_t slot = 0;
    std::chrono::system_clock::time_point start{};
    std::chrono::system_clock::time_point end{};  // unset (epoch) until the run ends
    Verdict verdict = Verdict::kIncomplete;  // kIncomplete until the run ends
    std::vector<StepResult> steps;           // every step of the plan, in order; kPending until run
    std::string reportDir;                   // where the report is written; empty: none
};

// The value of a unit field ("" when the run has none of that key).
std::string UnitValue(const PlanRun &run, std::string_view key);

}  // namespace ovix::plan
