// junit.xml: the shape Jenkins' JUnit plugin, GitLab's test reports and
// pytest's --junitxml share: <testsuites>, a <testsuite> a step, a
// <testcase> a judged channel, <failure>, <error> and <skipped>.
#include "OVIX27_Report.h"
#include "ReportText.h"

#include "OVIX27_Text.h"

#include <chrono>
#include <cmath>

namespace ovix::report {

namespace {

using Counts = SuiteCounts;

// Writes one attribute with its leading space, so calls can follow an element's name or one
// another directly. The name goes out raw and must be a valid XML name; the value alone passes
// through AppendXmlText, with true here and false for element bodies.
void Attribute(std::string &out, const char *name, std::string_view value)
{
    out += ' ';
    out += name;
    out += "=\"";
    AppendXmlText(out, value, true);
    out += '"';
}

// The indent comes from the caller because properties sit at two depths: six spaces inside a
// suite, eight inside a test case.
void Property(std::string &out, const char *indent, std::string_view name, std::string_view value)
{
    out += indent;
    out += "<property";
    Attribute(out, "name", name);
    Attribute(out, "value", value);
    out += "/>\n";
}

// An empty optional becomes an empty text, so the property is still written and an absent value
// stays distinct from a measured 0.
std::string OptionalText(const std::optional<double> &value)
{
    return value ? NumberText(*value) : std::string();
}

// Gives 0 for a step without a start (time at the epoch) and for one whose end lies before its
// start, as when the end is still at the epoch while the step runs. The time attribute therefore
// never goes negative.
double Seconds(const plan::StepResult &step)
{
    if (step.start.time_since_epoch().count() == 0 || step.end < step.start)
        return 0;
    return std::chrono::duration<double>(step.end - step.start).count();
}

// What the library or the program said for a step that ended in ERROR.
std::string StepFailureText(const plan::StepResult &step)
{
    std::string text;
    // The call's part is put in front only when a call is named. With failedCall "Read", status -5
    // and no failure text the result is "Read failed with status -5: the step ended in an error".
    if (!step.failedCall.empty())
        text = step.failedCall + " failed with status " + std::to_string(step.status) + ": ";
    text += step.failure.empty() ? "the step ended in an error" : step.failure;
    return text;
}

// Channel 0 is the thermometer. The suffix keeps one check's cases apart across channels: "gain"
// gives "gain[ch3]" on channel 3 and "gain[therm]" on channel 0.
std::string CaseName(const plan::CheckResult &check)
{
    return check.check + (check.channel == 0 ? "[therm]" : "[ch" + std::to_string(check.channel) + "]");
}

std::string ValueText(const plan::CheckResult &check)
{
    return check.value ? FormatValue(*check.value, check.unit) : std::string("no value");
}

enum class Outcome { kPass, kFailure, kError, kSkipped };

// A check's outcome in JUnit terms. A check left pending counts by the
// step: an error when the step failed before judging it, skipped when the
// step was aborted or never ran.
Outcome CheckOutcome(const plan::CheckResult &check, const plan::StepResult &step)
{
    // There is no default label, so a compiler's switch warning can point here when a verdict is
    // added. The return after the switch serves a value that matches no case.
    switch (check.verdict) {
    case plan::Verdict::kPass: return Outcome::kPass;
    case plan::Verdict::kFail: return Outcome::kFailure;
    case plan::Verdict::kError: return Outcome::kError;
    case plan::Verdict::kAborted: return Outcome::kSkipped;
    case plan::Verdict::kPending:
    case plan::Verdict::kIncomplete:
        return step.verdict == plan::Verdict::kError ? Outcome::kError : Outcome::kSkipped;
    }
    return Outcome::kSkipped;
}

std::string SkipText(const plan::CheckResult &check, const plan::StepResult &step)
{
    // The abort is looked for first, on the check or its step, so it wins over the other two
    // reasons. "not judged" is what remains, for example a pending check in a step that has
    // started.
    if (check.verdict == plan::Verdict::kAborted || step.verdict == plan::Verdict::kAborted)
        return "aborted before it was judged";
    if (step.verdict == plan::Verdict::kPending)
        return "the step has not run";
    return "not judged";
}

// Appends one test case and adds one to tests, plus one to failures, errors or skipped unless the
// check passed. Passes have no counter of their own: they are tests less the other three.
void WriteCase(std::string &out, const std::string &className, const plan::CheckResult &check,
               const plan::StepResult &step, Counts *counts)
{
    const Outcome outcome = CheckOutcome(check, step);
    ++counts->tests;
    out += "    <testcase";
    Attribute(out, "name", CaseName(check));
    Attribute(out, "classname", className);
    out += " time=\"0\">\n";
    out += "      <properties>\n";
    const char *indent = "        ";
    Property(out, indent, "check", check.check);
    Property(out, indent, "channel", std::to_string(check.channel));
    Property(out, indent, "input", std::to_string(check.input));
    Property(out, indent, "quantity", plan::QuantityName(check.quantity));
    Property(out, indent, "unit", check.unit);
    Property(out, indent, "value", OptionalText(check.value));
    Property(out, indent, "low", OptionalText(check.low));
    Property(out, indent, "high", OptionalText(check.high));
    Property(out, indent, "limits", LimitsText(check.limits, check.unit));
    // The margin is not optional, so a number stands here even when the value property is empty.
    Property(out, indent, "margin", NumberText(check.margin));
    Property(out, indent, "verdict", plan::VerdictName(check.verdict));
    Property(out, indent, "blocks_judged", std::to_string(check.blocksJudged));
    out += "      </properties>\n";
    const std::string bounds = BoundsText(check.low, check.high, check.unit);
    switch (outcome) {
    // A test case without a failure, error or skipped child reads as passed in JUnit, so nothing
    // is added.
    case Outcome::kPass: break;
    case Outcome::kFailure: {
        ++counts->failures;
        const std::string message = "measured " + ValueText(check) + ", limits " + bounds + ", margin " +
                                    FormatValue(check.margin, check.unit);
        out += "      <failure";
        Attribute(out, "message", message);
        Attribute(out, "type", "FAIL");
        out += '>';
        AppendXmlText(out,
                      message + "\nlimits as given: " + LimitsText(check.limits, check.unit) + "\nquantity: " +
                          plan::QuantityName(check.quantity) + " over " + std::to_string(check.blocksJudged) +
                          " judged blocks",
                      false);
        out += "</failure>\n";
        break;
    }
    case Outcome::kError: {
        ++counts->errors;
        // The text comes from the step, not the check, so the checks that one failed step left
        // unjudged carry the same message.
        const std::string message = StepFailureText(step);
        out += "      <error";
        Attribute(out, "message", message);
        // Both arms become one temporary std::string, which lives until the call returns, so the
        // string_view parameter stays valid.
        Attribute(out, "type", step.failedCall.empty() ? "ERROR" : step.failedCall);
        out += '>';
        AppendXmlText(out, message + "\nstatus: " + std::to_string(step.status), false);
        out += "</error>\n";
        break;
    }
    case Outcome::kSkipped:
        ++counts->skipped;
        out += "      <skipped";
        Attribute(out, "message", SkipText(check, step));
        out += "/>\n";
        break;
    }
    out += "    </testcase>\n";
}

void WriteSuite(std::string &out, const plan::PlanRun &run, std::size_t index, const plan::StepResult &step,
                Counts *total)
{
    Counts counts;
    // The cases are rendered into their own string first, because the suite's opening tag carries
    // the counts that rendering them produces.
    std::string cases;
    const std::string className = run.planName + "." + step.name;
    for (const plan::CheckResult &check : step.checks)
        WriteCase(cases, className, check, step, &counts);
    // A step that ended in ERROR and gave no check the error (no checks, or
    // the failure came after they were judged) gets one test case of its own,
    // so the error is counted and shown.
    if (step.verdict == plan::Verdict::kError && counts.errors == 0) {
        // For example, two passed checks followed by an ERROR give tests 2 and errors 0, which
        // become 3 and 1 here. A check still pending in such a step was already counted as an
        // error by CheckOutcome, so this branch is not taken then.
        ++counts.tests;
        ++counts.errors;
        const std::string message = StepFailureText(step);
        cases += "    <testcase";
        // CaseName ends its names in "[therm]" or "[ch" with a number, so this name cannot collide
        // with a check's.
        Attribute(cases, "name", "[step]");
        Attribute(cases, "classname", className);
        cases += " time=\"0\">\n      <error";
        Attribute(cases, "message", message);
        Attribute(cases, "type", step.failedCall.empty() ? "ERROR" : step.failedCall);
        cases += '>';
        AppendXmlText(cases, message + "\nstatus: " + std::to_string(step.status), false);
        cases += "</error>\n    </testcase>\n";
    }
    out += "  <testsuite";
    Attribute(out, "name", step.name);
    Attribute(out, "id", std::to_string(index + 1));
    Attribute(out, "tests", std::to_string(counts.tests));
    Attribute(out, "failures", std::to_string(counts.failures));
    Attribute(out, "errors", std::to_string(counts.errors));
    Attribute(out, "skipped", std::to_string(counts.skipped));
    Attribute(out, "time", NumberText(Seconds(step)));
    // A step that has not started gets no timestamp at all; the epoch would read as a real date in
    // 1970.
    if (step.start.time_since_epoch().count() != 0)
        Attribute(out, "timestamp", IsoTime(step.start));
    Attribute(out, "hostname", run.station);
    out += ">\n    <properties>\n";
    const char *indent = "      ";
    Property(out, indent, "verdict", plan::VerdictName(step.verdict));
    Property(out, indent, "run_uuid", run.uuid);
    Property(out, indent, "plan", run.planName);
    Property(out, indent, "plan_version", run.planVersion);
    Property(out, indent, "plan_sha256", run.planSha256);
    // The prefix keeps the unit's own keys apart from the fixed names: a unit key "plan" becomes
    // "unit.plan".
    for (const auto &[key, value] : run.unit)
        Property(out, indent, "unit." + key, value);
    Property(out, indent, "crate", step.settings.crate);
    Property(out, indent, "slot", std::to_string(step.settings.slot));
    Property(out, indent, "channel_count", std::to_string(step.settings.channelCount));
    Property(out, indent, "sync", SyncModeText(step.settings.syncCode));
    Property(out, indent, "autocalibration", AutocalibrationText(step.settings.calibrationMode));
    Property(out, indent, "interval", std::to_string(step.settings.interval));
    Property(out, indent, "divider", std::to_string(step.settings.divider));
    Property(out, indent, "thermometer", step.settings.thermometer ? "on" : "off");
    Property(out, indent, "blocks_settled", std::to_string(step.blocksSettled));
    Property(out, indent, "blocks_judged", std::to_string(step.blocksJudged));
    // Either text brings in all three properties. The status alone does not, so a status without a
    // call or failure text is not shown.
    if (!step.failedCall.empty() || !step.failure.empty()) {
        Property(out, indent, "failed_call", step.failedCall);
        Property(out, indent, "status", std::to_string(step.status));
        Property(out, indent, "failure", step.failure);
    }
    if (!step.recording.empty())
        Property(out, indent, "recording", step.recording);
    out += "    </properties>\n";
    out += cases;
    out += "  </testsuite>\n";
    // Adds to the total rather than setting it, so the caller must have zeroed it, as StepSuite
    // does.
    total->tests += counts.tests;
    total->failures += counts.failures;
    total->errors += counts.errors;
    total->skipped += counts.skipped;
}

}  // namespace

// Renders one step so that its text and counts can be kept together and used again. The index must
// be below run.steps.size(), and counts must not be null; it is reset first and ends up holding
// this step's numbers alone.
std::string StepSuite(const plan::PlanRun &run, std::size_t index, SuiteCounts *counts)
{
    std::string out;
    *counts = {};
    WriteSuite(out, run, index, run.steps[index], counts);
    return out;
}

std::string JUnitXml(const plan::PlanRun &run)
{
    // Sized once up front: the pointers taken below refer to its elements and would dangle if the
    // vector grew.
    std::vector<StepParts> parts(run.steps.size());
    std::vector<const StepParts *> pointers;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].suite = StepSuite(run, i, &parts[i].counts);
        pointers.push_back(&parts[i]);
    }
    return JUnitXml(run, pointers);
}

// Joins suites already rendered. parts needs a non-null entry for each step, in the order of
// run.steps, with suite and counts filled; the loop indexes it without checking its size.
std::string JUnitXml(const plan::PlanRun &run, const std::vector<const StepParts *> &parts)
{
    std::string suites;
    Counts total;
    double seconds = 0;
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        suites += parts[i]->suite;
        total.tests += parts[i]->counts.tests;
        total.failures += parts[i]->counts.failures;
        total.errors += parts[i]->counts.errors;
        total.skipped += parts[i]->counts.skipped;
        // The time is taken from the run, as the parts keep counts but no duration. It sums the
        // steps' own durations, so pauses between steps are not in it.
        seconds += Seconds(run.steps[i]);
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    Attribute(out, "name", run.planName);
    Attribute(out, "tests", std::to_string(total.tests));
    Attribute(out, "failures", std::to_string(total.failures));
    Attribute(out, "errors", std::to_string(total.errors));
    Attribute(out, "skipped", std::to_string(total.skipped));
    Attribute(out, "time", NumberText(seconds));
    out += ">\n";
    out += suites;
    out += "</testsuites>\n";
    return out;
}

}  // namespace ovix::report
