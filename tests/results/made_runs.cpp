/*
 * Builds plan runs in memory for tests that need results without a module. MakeRun turns every
 * MadeStep into a StepResult, judges its values against 9.9 to 10.1, and folds the check verdicts
 * into the step's verdict and the steps' into the run's with Worse. MakePassingRun only makes
 * values and hands them to MakeRun. The uuid is the one random part; all times follow from the
 * caller's start, so a test can compute the times it expects.
 */
#include "made_runs.h"
#include "RunParts.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

namespace ovixtest {

using namespace ovix::plan;

std::string NewUuid()
{
    // One generator a thread, seeded once, so callers on several threads share no state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const uint64_t a = random(), b = random();
    char text[40];
    // 36 characters and the terminator fit in text. The fixed 4 is the UUID version, and 0x8000
    // over 14 random bits keeps the fourth group within 8000 to bfff, the standard variant.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | (b >> 48 & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

std::chrono::system_clock::time_point Day(int year, int month, int day, int hour)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

PlanRun MakeRun(const std::string &serial, const std::string &station, std::chrono::system_clock::time_point start,
                const std::vector<MadeStep> &steps, const std::string &planName)
{
    PlanRun run;
    run.uuid = NewUuid();
    run.planName = planName;
    run.planVersion = "1.2";
    run.planPath = "/plans/" + planName + ".toml";
    run.planSha256 = std::string(64, 'a');
    run.programVersion = "1.0.0";
    run.libraries = {{"libovixapi", "/usr/lib/libovixapi.so.1", "libovixapi.so.1"},
                     {"libovix27api", "/usr/lib/libovix27api.so.1", "libovix27api.so.1"}};
    run.unit = {{"serial", serial}, {"operator", "Operator A"}, {"batch", "B-7"}};
    run.station = station;
    run.crate = "OVX-0001";
    run.slot = 3;
    run.start = start;
    Verdict overall = Verdict::kPending;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        StepResult step;
        step.name = "step " + std::to_string(s + 1);
        step.settings.crate = run.crate;
        step.settings.slot = run.slot;
        step.settings.channelCount = 2;
        step.settings.channels[1] = {2, 32, 1};
        // Steps start 1 s apart and last 900 ms, so a run of three steps ends at start + 2.9 s.
        step.start = start + std::chrono::seconds(s);
        step.end = step.start + std::chrono::milliseconds(900);
        step.blocksSettled = 1;
        step.blocksJudged = 2;
        step.recording = "step-" + std::to_string(s + 1) + ".csv";
        Verdict verdict = Verdict::kPass;
        for (std::size_t k = 0; k < steps[s].values.size(); ++k) {
            CheckResult check = PendingCheck("dc" + std::to_string(k + 1), 1 + int(k % 2), 9.9, 10.1);
            check.limits = MinMax(9.9, 10.1);
            // For kError and kAborted the check is still added, but pending and without block
            // means.
            if (steps[s].verdict == Verdict::kPass || steps[s].verdict == Verdict::kFail) {
                const double v = steps[s].values[k];
                Judge(check, v, 2);
                check.blockMeans = {v, v};
                verdict = Worse(verdict, check.verdict);
            }
            step.checks.push_back(check);
        }
        if (steps[s].verdict == Verdict::kError) {
            verdict = Verdict::kError;
            step.failedCall = "OVIX27_Start";
            step.status = -7;
            step.failure = "the module did not start";
        } else if (steps[s].verdict == Verdict::kAborted) {
            verdict = Verdict::kAborted;
        }
        step.verdict = verdict;
        overall = Worse(overall, verdict);
        run.steps.push_back(step);
        run.end = step.end;
    }
    // With no steps overall is still pending, which becomes a pass.
    run.verdict = overall == Verdict::kPending ? Verdict::kPass : overall;
    return run;
}

PlanRun MakePassingRun(const std::string &serial, const std::string &station,
                       std::chrono::system_clock::time_point start, int steps, int checksPerStep)
{
    std::vector<MadeStep> made(static_cast<std::size_t>(steps));
    // The values rise by 0.001 from 10.0, so up to 100 checks a step stay below the limit of 10.1.
    for (MadeStep &step : made)
        for (int k = 0; k < checksPerStep; ++k)
            step.values.push_back(10.0 + 0.001 * k);
    return MakeRun(serial, station, start, made);
}

}  // namespace ovixtest
