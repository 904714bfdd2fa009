/*
 * Builds plan runs with fixed contents in memory, so the same values come back at every call.
 * SampleRuns starts each run from BaseRun, fills its steps from DcStep, ResistanceStep or
 * MeanStep, and then overwrites single fields to give the run its ending. The step builders take
 * their settings from Settings and their checks from Check. NotRun turns a finished step back into
 * a planned one, so the fields a failed step shows must be set after it. Verdicts are given, not
 * computed: a changed value needs its margin, verdict and block means changed by hand.
 */
#include "SampleRuns.h"
#include "RunParts.h"

#include <cmath>
#include <limits>

namespace ovixtest {

using namespace ovix::plan;
using Clock = std::chrono::system_clock;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Milliseconds since the Unix epoch, the unit of kStart and of every offset added to it.
Clock::time_point At(int64_t millis) { return Clock::time_point(std::chrono::milliseconds(millis)); }

// 2026-12-24T17:10:00.123Z and on.
constexpr int64_t kStart = 1798132200123;

// Fills what the samples share and leaves the steps and the overall verdict to the caller. The end
// is 61.456 s after the start, so a run that ends otherwise must set it again. The folder name
// holds 18:10:00, the start of 17:10:00 UTC as a zone one hour east shows it.
PlanRun BaseRun(const std::string &uuid)
{
    PlanRun run;
    run.uuid = uuid;
    run.planName = "OVIX27 acceptance";
    run.planVersion = "1.2";
    run.planPath = "/home/lab/plans/acceptance.toml";
    run.planSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    run.programVersion = "1.0.0";
    run.libraries = {{"libovixapi", "/usr/lib/x86_64-linux-gnu/libovixapi.so.1.0.0", "libovixapi.so.1"},
                     {"libovix27api", "/usr/lib/x86_64-linux-gnu/libovix27api.so.1.0.0", "libovix27api.so.1"}};
    run.unit = {{"serial", "SN-000123"}, {"operator", "A. Tester"}, {"fixture", "F-7"}};
    run.station = "lab-station-3";
    run.crate = "CR0042";
    run.slot = 3;
    run.start = At(kStart);
    run.end = At(kStart + 61456);
    run.reportDir = "report-CR0042-3-20261224T181000";
    return run;
}

// channelCount must not exceed the size of s.channels, which is indexed unchecked. The inputs are
// codes from 0: four channels get 0, 5, 10 and 15, which the checks of DcStep call inputs 1, 6, 11
// and 16. As 5 and 16 share no factor, even 16 channels all get different inputs.
ovix::RunSettings Settings(int channelCount, int modeCode, int rangeCode)
{
    ovix::RunSettings s;
    s.crate = "CR0042";
    s.slot = 3;
    s.channelCount = channelCount;
    for (int i = 0; i < channelCount; ++i)
        s.channels[std::size_t(i)] = {int32_t((i * 5) % 16), modeCode, rangeCode};
    s.syncCode = 1;
    s.calibrationMode = 1;
    s.interval = 0;
    s.divider = 2;
    s.thermometer = false;
    // Two seconds into the run unless the step builder sets its own start; MeanStep keeps this
    // one.
    s.start = At(kStart + 2000);
    return s;
}

// A check with the verdict given (a value's margin as the runner gives it).
CheckResult Check(const std::string &name, int channel, int input, Quantity quantity, const std::string &unit,
                  Limits limits, std::optional<double> low, std::optional<double> high, std::optional<double> value,
                  Verdict verdict, std::vector<double> means)
{
    CheckResult c = PendingCheck(name, channel, low, high, unit);
    c.input = input;
    c.quantity = quantity;
    c.limits = limits;
    c.value = value;
    c.verdict = verdict;
    // Without a value there is nothing to measure against the limits, and the margin stays as
    // PendingCheck left it.
    if (value)
        c.margin = Margin(*value, low, high);
    // Counted before the move below, after which the size of means is no longer to be relied on.
    c.blocksJudged = int32_t(means.size());
    c.blockMeans = std::move(means);
    return c;
}

// The verdict goes to the step alone; its four checks pass whatever is given, so a failing caller
// changes them itself. The step lasts 5.011 s from startOffset, which is in milliseconds after the
// run's start.
StepResult DcStep(Verdict verdict, int64_t startOffset)
{
    StepResult step;
    step.name = "DC levels, 10 V range";
    step.settings = Settings(4, 0, 0);
    step.settings.start = At(kStart + startOffset);
    step.start = At(kStart + startOffset);
    step.end = At(kStart + startOffset + 5011);
    step.verdict = verdict;
    step.blocksSettled = 1;
    step.blocksJudged = 3;
    step.recording = "step-1.csv";
    // The low and high limits are worked out by hand from the form beside them: 0.5 % of 3.5 is
    // 0.0175, which gives -3.5175 to -3.4825. The values of the two level checks are the averages
    // of their three block means. Noise and span judge another quantity, so their values do not
    // follow from the means listed.
    step.checks = {
        Check("level", 1, 1, Quantity::kMean, "V", Nominal(LimitForm::kNominalTolerance, 1.0, 0.01), 0.99, 1.01,
              1.000214, Verdict::kPass, {1.00021, 1.00019, 1.000242}),
        Check("level", 2, 6, Quantity::kMean, "V", Nominal(LimitForm::kNominalPercent, -3.5, 0.5), -3.5175, -3.4825,
              -3.506012, Verdict::kPass, {-3.50599, -3.50602, -3.506026}),
        Check("noise", 3, 11, Quantity::kStddev, "V", MinMax(std::nullopt, 0.002), std::nullopt, 0.002, 0.00031,
              Verdict::kPass, {5.0001, 5.0003, 4.9998}),
        Check("span", 4, 16, Quantity::kPeakToPeak, "V", Nominal(LimitForm::kNominalPercentOfScale, 0, 0.1),
              -0.01, 0.01, 0.0042, Verdict::kPass, {0.01, 0.012, 0.009}),
    };
    return step;
}

// Differs from DcStep in every setting that a report could mix up, has two judged blocks and no
// recording. As there, the verdict reaches only the step and not its checks.
StepResult ResistanceStep(Verdict verdict, int64_t startOffset)
{
    StepResult step;
    step.name = "Resistance, R (I+), 4000 \u03A9";
    step.settings = Settings(2, 32, 2);
    step.settings.thermometer = true;
    step.settings.calibrationMode = 2;
    step.settings.syncCode = 2;
    step.settings.interval = 5;
    step.settings.divider = 4;
    step.settings.start = At(kStart + startOffset);
    step.start = At(kStart + startOffset);
    step.end = At(kStart + startOffset + 4002);
    step.verdict = verdict;
    step.blocksSettled = 2;
    step.blocksJudged = 2;
    // Covers the checks DcStep lacks: a thermometer check, which has channel and input 0, and a
    // count with an empty unit. Two checks share the name r1k2, so only the channel tells them
    // apart.
    step.checks = {
        Check("r1k2", 1, 1, Quantity::kMean, "\u03A9", MinMax(1190.0, 1210.0), 1190.0, 1210.0, 1200.0034,
              Verdict::kPass, {1200.001, 1200.0058}),
        Check("r1k2", 2, 6, Quantity::kMean, "\u03A9", MinMax(1190.0, 1210.0), 1190.0, 1210.0, 1199.9964,
              Verdict::kPass, {1199.996, 1199.9968}),
        Check("therm", 0, 0, Quantity::kThermMean, "\u00B0C", MinMax(10.0, 60.0), 10.0, 60.0, 31.4159,
              Verdict::kPass, {31.41, 31.4218}),
        Check("clip", 1, 1, Quantity::kOverRange, "", MinMax(std::nullopt, 0.0), std::nullopt, 0.0, 0.0,
              Verdict::kPass, {1200.001, 1200.0058}),
    };
    return step;
}

// A step that has not run: settings from the plan, checks pending.
StepResult NotRun(StepResult step)
{
    step.verdict = Verdict::kPending;
    // A default time point, the clock's epoch, stands for a time that is not there.
    step.start = {};
    step.end = {};
    step.settings.start = {};
    step.blocksSettled = 0;
    step.blocksJudged = 0;
    step.recording.clear();
    for (CheckResult &c : step.checks) {
        c.value.reset();
        c.margin = 0;
        c.verdict = Verdict::kPending;
        c.blocksJudged = 0;
        c.blockMeans.clear();
    }
    return step;
}

}  // namespace

// Every value follows from the channel and block numbers, without random numbers, so two calls
// give equal steps. The verdict is put on the step and on each check without a look at the values.
// blocks must be at least 1, as the value is a sum divided by it.
StepResult MeanStep(const std::string &name, int channelCount, int blocks, double level, Verdict verdict)
{
    StepResult step;
    step.name = name;
    step.settings = Settings(channelCount, 0, 0);
    step.start = At(kStart);
    step.end = At(kStart + int64_t(blocks) * 1000);
    step.verdict = verdict;
    step.blocksSettled = 5;
    step.blocksJudged = blocks;
    step.recording = "step-1.csv";
    // The sine adds at most 0.0001 and the remainder, 0 to 12 less 6, at most 6 * 0.00002 =
    // 0.00012. Each mean thus stays within 0.00022 of level, well inside the limits of 0.001. The
    // product b * 7919 fits a 32-bit int up to b = 271181.
    for (int ch = 1; ch <= channelCount; ++ch) {
        std::vector<double> means(static_cast<std::size_t>(blocks));
        for (int b = 0; b < blocks; ++b)
            means[std::size_t(b)] = level + 1e-4 * std::sin(b * 0.01 + ch) + 2e-5 * ((b * 7919 + ch) % 13 - 6);
        // Summed up here because the vector itself is moved into the check below.
        double sum = 0;
        for (double m : means)
            sum += m;
        step.checks.push_back(Check("level", ch, ch, Quantity::kMean, "V",
                                    Nominal(LimitForm::kNominalTolerance, level, 0.001), level - 0.001,
                                    level + 0.001, sum / blocks, verdict, std::move(means)));
    }
    return step;
}

std::vector<SampleRun> SampleRuns()
{
    std::vector<SampleRun> samples;

    PlanRun pass = BaseRun("0b7e2a4c-6f1d-4c3a-9e58-2d1f0a9b8c71");
    pass.steps = {DcStep(Verdict::kPass, 1000), ResistanceStep(Verdict::kPass, 30000)};
    pass.verdict = Verdict::kPass;
    samples.push_back({"pass", pass});

    PlanRun fail = BaseRun("1c8f3b5d-7a2e-4d4b-8f69-3e2a1bac9d82");
    fail.steps = {DcStep(Verdict::kFail, 1000), ResistanceStep(Verdict::kPass, 30000)};
    {
        // Both references point into the step's vector of checks, so no check may be added while
        // they are in use.
        CheckResult &off = fail.steps[0].checks[1];  // -3.5 V ± 0.5 %: measured well outside
        off.value = -3.60125;
        // Value less the low limit: -3.60125 + 3.5175 = -0.08375, negative because the value lies
        // outside.
        off.margin = -3.60125 - -3.5175;
        off.verdict = Verdict::kFail;
        off.blockMeans = {-3.6012, -3.6013, -3.60125};
        CheckResult &nan = fail.steps[0].checks[2];  // no value came: NaN fails
        nan.value = kNaN;
        nan.margin = kNaN;
        nan.verdict = Verdict::kFail;
        nan.blockMeans = {kNaN, 5.0, kNaN};
    }
    fail.verdict = Verdict::kFail;
    samples.push_back({"fail", fail});

    // The module refused to start in the second step: its checks were never
    // judged; the third step did not run.
    PlanRun errorStart = BaseRun("2d904c6e-8b3f-4e5c-9a7a-4f3b2cbdae93");
    errorStart.steps = {DcStep(Verdict::kPass, 1000), NotRun(ResistanceStep(Verdict::kPass, 30000)),
                        NotRun(DcStep(Verdict::kPass, 60000))};
    // Set after NotRun, which would have cleared the verdict and the times. The step lasted 420
    // ms, and its checks stay pending.
    errorStart.steps[1].verdict = Verdict::kError;
    errorStart.steps[1].start = At(kStart + 30000);
    errorStart.steps[1].end = At(kStart + 30420);
    errorStart.steps[1].failedCall = "OVIX27_Start";
    errorStart.steps[1].status = -2005;
    errorStart.steps[1].failure = "module not configured";
    errorStart.verdict = Verdict::kError;
    samples.push_back({"error_start", errorStart});

    // The program's own failure in a step without checks: the blocks
    // stopped coming.
    PlanRun errorNoData = BaseRun("3ea15d7f-9c40-4f6d-8b8b-50c43dcebfa4");
    // Two blocks settled, none was judged, and the step spans 12 s, enough for the 10 s wait named
    // in the failure. No failed call or status is set, which tells this ending from a refused
    // start.
    StepResult warmUp = NotRun(DcStep(Verdict::kPass, 1000));
    warmUp.name = "Warm-up";
    warmUp.checks.clear();
    warmUp.verdict = Verdict::kError;
    warmUp.start = At(kStart + 1000);
    warmUp.end = At(kStart + 13000);
    warmUp.blocksSettled = 2;
    warmUp.failure = "no block came for 10 s";
    errorNoData.steps = {warmUp, NotRun(DcStep(Verdict::kPass, 20000))};
    errorNoData.verdict = Verdict::kError;
    samples.push_back({"error_no_data", errorNoData});

    // SIGTERM in the second step's judged blocks: two checks judged, two not.
    PlanRun aborted = BaseRun("4fb26e80-ad51-4a7e-9c9c-61d54edfc0b5");
    aborted.steps = {DcStep(Verdict::kPass, 1000), ResistanceStep(Verdict::kAborted, 30000),
                     NotRun(DcStep(Verdict::kPass, 60000))};
    // The third check was cut off halfway: it has no value but keeps its block means. The fourth
    // loses its means too. The first two keep the passes from ResistanceStep.
    aborted.steps[1].checks[2].verdict = Verdict::kAborted;
    aborted.steps[1].checks[2].value.reset();
    aborted.steps[1].checks[3].verdict = Verdict::kPending;
    aborted.steps[1].checks[3].value.reset();
    aborted.steps[1].checks[3].blockMeans.clear();
    aborted.steps[1].failure = "stopped by SIGTERM";
    aborted.verdict = Verdict::kAborted;
    samples.push_back({"aborted", aborted});

    // Written after the first step of a run that has not ended (or was
    // killed): no end time, the overall verdict INCOMPLETE.
    PlanRun incomplete = BaseRun("5ac37f91-be62-4b8f-8dad-72e65fe0d1c6");
    incomplete.steps = {DcStep(Verdict::kPass, 1000), NotRun(ResistanceStep(Verdict::kPass, 30000))};
    incomplete.end = {};
    incomplete.verdict = Verdict::kIncomplete;
    samples.push_back({"incomplete", incomplete});

    // Text from the operator, the plan and the server that tries every way
    // to break out of where it lands.
    PlanRun hostile = BaseRun("6bd48aa2-cf73-4c90-9ebe-83f760f1e2d7");
    const std::string sql = "'; DROP TABLE run; --";
    const std::string markup = "</td></tr></table><script>alert(\"x\")</script><img src=\"http://example.invalid/x.png\">";
    // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would
    // be the one byte 0x1B and not 0x01 and a "b".
    static const char kControls[] = "a\x01" "b\x1f" "c\x7f" "d\x00" "e\tf\ng\rh";
    // The length is given because a string made from the pointer alone would end at the NUL after
    // "d"; the 1 taken off is the closing NUL.
    const std::string controls(kControls, sizeof kControls - 1);  // the NUL inside kept
    // One kind of bad UTF-8 in each group: bytes that never occur, a lead byte without its
    // continuation, a sequence cut short, a surrogate, a code point above U+10FFFF, and an
    // overlong form.
    const std::string invalid = "\xff\xfe \xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf";
    hostile.planName = "Plan \"quoted\" & <tagged> " + sql;
    hostile.planVersion = "v1\u2028v2\u2029";
    hostile.planPath = "/tmp/pl\xe4n/\\x41\\\\.toml";  // Latin-1 byte, literal "\x41" and "\\"
    hostile.unit = {{"serial", sql}, {"operator", "O'Brien \"Bob\"\n" + markup}, {"fixture", controls},
                    {"Pr\u00FCfplatz \u03A9", "\u691C\u67FB \u00B5 \U0001F600 \uFFFE"}, {"raw", invalid}};
    hostile.station = "st\u00E4tion\x02";
    hostile.crate = "../../etc";
    hostile.libraries[0].path = "/opt/lib with space/\"q\"/libovixapi.so.1";
    hostile.libraries[1].soname = "";
    hostile.reportDir = "";
    hostile.end = At(kStart + 999);
    StepResult odd = DcStep(Verdict::kFail, 1000);
    odd.name = markup;
    odd.settings.crate = invalid;
    odd.failedCall = "OVIX27_Receive";
    // The lowest 32-bit integer, written as a difference because 2147483648 by itself does not fit
    // an int.
    odd.status = -2147483647 - 1;
    odd.failure = controls + invalid;
    odd.recording = "../" + sql + ".csv";
    odd.checks[0].check = sql;
    odd.checks[1].check = markup;
    odd.checks[1].value = kInf;
    odd.checks[1].margin = -kInf;
    odd.checks[1].verdict = Verdict::kFail;
    // Numbers that JSON cannot spell, a zero whose sign must survive, a very small one and the
    // lowest finite double.
    odd.checks[1].blockMeans = {kInf, -kInf, kNaN, -0.0, 1e-300, -1.7976931348623157e308};
    odd.checks[2].check = controls;
    odd.checks[2].limits = MinMax(-kInf, kNaN);
    odd.checks[2].low = -kInf;
    odd.checks[2].high.reset();
    odd.checks[2].unit = invalid;
    odd.checks[3].check = invalid;
    odd.checks[3].verdict = Verdict::kError;
    odd.checks[3].value.reset();
    // 1099511627776, which a 32-bit count would cut to 0.
    odd.blocksJudged = int64_t(1) << 40;
    hostile.steps = {odd};
    hostile.verdict = Verdict::kFail;
    samples.push_back({"hostile", hostile});

    // One hour of 1-second blocks on 16 channels.
    PlanRun longRun = BaseRun("7ce59bb3-d084-4da1-8fcf-94f871020ae8");
    // 16 channels of 3600 blocks make 57600 block means, by far the largest of the samples.
    longRun.steps = {MeanStep("One hour at 5 V", 16, 3600, 5.0, Verdict::kPass)};
    longRun.end = At(kStart + 3605000);
    longRun.verdict = Verdict::kPass;
    samples.push_back({"long", longRun});

    return samples;
}

}  // namespace ovixtest
