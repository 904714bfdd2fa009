/*
 * Runs the steps of a plan and turns the measured blocks into verdicts. BeginRun lays out the run
 * record and must come first; RunStep then takes one step through PrepareStep, the opening of the
 * module and the measurement, whose blocks reach JudgeBlock through StepRun, and closes it with
 * EndStep. EndRun folds the step verdicts into one. The current index and the accumulators belong
 * to one step at a time and are reset by PrepareStep, so steps cannot overlap.
 */
#include "OVIX27_Runner.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Recorder.h"
#include "OVIX27_Session.h"
#include "OVIX27_Text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <unistd.h>

namespace ovix::plan {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string NewUuid()
{
    std::random_device device;
    std::array<uint8_t, 16> bytes{};
    // Four 32-bit words fill the 16 bytes, the low byte of each word first.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k)
            bytes[i + k] = uint8_t(word >> (8 * k));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string HostName()
{
    // The buffer is zeroed and its last byte is withheld from the call, so the name is terminated
    // even when it is cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// A number for the verdict lines: six significant digits, "." always.
std::string Short(double value)
{
    if (std::isnan(value))
        return "NaN";
    char buffer[64];
    // to_chars ignores the locale, which keeps the decimal point a "."; six digits fit easily in
    // the buffer, so its error code is not looked at. 1234567 becomes "1.23457e+06".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace

// Works out the band a value must lie in. With nominal 5 and tolerance 1, kNominalTolerance gives
// 4 to 6, kNominalPercent gives 4.95 to 5.05, and kNominalPercentOfScale with a full scale of 10
// gives 4.9 to 5.1. fullScale matters only to the last form.
void Bounds(const Limits &limits, double fullScale, std::optional<double> *low, std::optional<double> *high)
{
    double width = limits.tolerance;
    switch (limits.form) {
    case LimitForm::kMinMax:
        *low = limits.min;
        *high = limits.max;
        return;
    case LimitForm::kNominalTolerance: break;
    // The magnitude of the nominal is used, since a negative nominal would otherwise give a
    // negative width and swap low and high.
    case LimitForm::kNominalPercent: width = limits.tolerance / 100.0 * std::fabs(limits.nominal); break;
    case LimitForm::kNominalPercentOfScale: width = limits.tolerance / 100.0 * fullScale; break;
    }
    *low = limits.nominal - width;
    *high = limits.nominal + width;
}

// The margin is the smaller of the distances to the bounds present. For 4.95 to 5.05, a value of
// 4.97 passes with margin 0.02 and 5.06 fails with margin -0.01. With no bound at all, any number
// passes with an infinite margin.
void Judge(double value, const std::optional<double> &low, const std::optional<double> &high, Verdict *verdict,
           double *margin)
{
    // NaN has to be caught first: without bounds no comparison would reject it, and std::min would
    // leave the margin infinite.
    if (std::isnan(value)) {
        *verdict = Verdict::kFail;
        *margin = kNaN;
        return;
    }
    double m = std::numeric_limits<double>::infinity();
    bool inside = true;
    if (low) {
        m = std::min(m, value - *low);
        inside = inside && value >= *low;
    }
    if (high) {
        m = std::min(m, *high - value);
        inside = inside && value <= *high;
    }
    *verdict = inside ? Verdict::kPass : Verdict::kFail;
    *margin = m;
}

PlanRunner::PlanRunner(Plan plan) : plan_(std::move(plan)) {}

void PlanRunner::BeginRun(std::vector<std::pair<std::string, std::string>> unit, std::string crate, int32_t slot,
                          std::vector<LoadedLibrary> libraries)
{
    run_ = PlanRun{};
    run_.uuid = NewUuid();
    run_.planName = plan_.name;
    run_.planVersion = plan_.version;
    run_.planPath = plan_.path;
    run_.planSha256 = plan_.sha256;
    run_.programVersion = ProgramVersion();
    run_.libraries = std::move(libraries);
    run_.unit = std::move(unit);
    run_.station = HostName();
    run_.crate = std::move(crate);
    run_.slot = slot;
    run_.start = std::chrono::system_clock::now();
    run_.verdict = Verdict::kIncomplete;
    run_.steps.clear();
    // Each step gets its entry now, still kPending, so the record also shows steps that never run
    // and its indexes match those of the plan.
    for (const Step &step : plan_.steps) {
        StepResult result;
        result.name = step.name;
        result.settings = step.settings;
        result.settings.crate = run_.crate;
        result.settings.slot = run_.slot;
        run_.steps.push_back(std::move(result));
    }
}

// Makes the step current and replaces its result with a fresh one. index must be valid for the
// plan, and BeginRun must have made the entries. The returned reference points into the run
// record.
const RunSettings &PlanRunner::PrepareStep(std::size_t index)
{
    current_ = index;
    const Step &step = plan_.steps[index];
    StepResult &result = run_.steps[index];
    result = StepResult{};
    result.name = step.name;
    result.settings = step.settings;
    result.settings.crate = run_.crate;
    result.settings.slot = run_.slot;
    result.start = std::chrono::system_clock::now();
    result.settings.start = result.start;
    for (const Check &check : step.checks) {
        auto add = [&](int channel) {
            CheckResult r;
            r.check = check.name;
            r.quantity = check.quantity;
            r.limits = check.limits;
            r.channel = channel;
            double fullScale = 0;
            if (channel > 0) {
                const ChannelSetting &c = step.settings.channels[std::size_t(channel - 1)];
                // The setting counts inputs from 0, the result from 1.
                r.input = c.input + 1;
                r.unit = check.quantity == Quantity::kOverRange ? "" : UnitText(c.modeCode);
                fullScale = FullScale(c.modeCode, c.rangeCode);
            } else {
                r.unit = "\u00B0C";
            }
            Bounds(check.limits, fullScale, &r.low, &r.high);
            result.checks.push_back(std::move(r));
        };
        if (check.thermometer)
            add(0);
        for (int channel : check.channels)
            add(channel);
    }
    // Sums, extremes and block means left from the step before would otherwise flow into this one.
    channels_.fill(Accumulator{});
    therm_ = Accumulator{};
    return result.settings;
}

// Adds one judged block to the channel accumulators. Samples are interleaved, so with a stride of
// 4 sample 6 belongs to the third channel. The block is summed on its own first and merged
// afterwards, which lets a block containing NaN be kept out of the running sums.
void PlanRunner::AccumulateBlock(const BlockValues &values, const Step &step)
{
    const int channels = std::min(step.settings.channelCount, kMaxRunChannels);
    const int stride = values.channelCount;
    // This block's sums, per channel, relative to each channel's shift, as
    // arrays that one frame updates side by side, without a branch: a NaN
    // turns the sums NaN and is counted, and no comparison takes it.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::array<double, kMaxRunChannels> shift{}, clip{}, sum{}, squares{}, lo{}, hi{};
    std::array<int64_t, kMaxRunChannels> count{}, nans{}, over{};
    lo.fill(kInf);
    hi.fill(-kInf);
    for (int c = 0; c < channels; ++c) {
        const ChannelSetting &setting = step.settings.channels[std::size_t(c)];
        // The threshold sits a hair under full scale, so a reading at the limit still counts when
        // rounding leaves it slightly below: for a full scale of 10 it is 9.99999999.
        clip[std::size_t(c)] = FullScale(setting.modeCode, setting.rangeCode) * (1.0 - 1e-9);
        Accumulator &a = channels_[std::size_t(c)];
        // The shift is the channel's first value in the step that is not NaN. Summing differences
        // from it keeps the digits that squaring a large offset would lose. It must not change
        // once set, because sums of later blocks are added to those taken with it.
        if (!a.shifted && values.values && stride > c) {
            for (int64_t k = c; k < values.count; k += stride)
                if (!std::isnan(values.values[k])) {
                    a.shift = values.values[k];
                    a.shifted = true;
                    break;
                }
        }
        shift[std::size_t(c)] = a.shift;
    }
    if (values.values && stride > 0) {
        const int used = std::min(channels, stride);
        const int64_t frames = values.count / stride;
        auto add = [&](const double *frame, int n) {
            for (int c = 0; c < n; ++c) {
                const double v = frame[c];
                const std::size_t k = std::size_t(c);
                nans[k] += v != v;
                over[k] += std::fabs(v) >= clip[k];
                const double d = v - shift[k];
                sum[k] += d;
                squares[k] += d * d;
                // A comparison with NaN is false, so lo and hi keep their earlier value.
                lo[k] = v < lo[k] ? v : lo[k];
                hi[k] = v > hi[k] ? v : hi[k];
            }
        };
        for (int64_t f = 0; f < frames; ++f)
            add(values.values + f * stride, used);
        // Samples after the last whole frame belong to the first channels. With 10 values and a
        // stride of 4 there are 2 frames and 2 left over, so two channels have 3 values and the
        // others 2.
        const int rest = int(std::min<int64_t>(used, values.count - frames * stride));
        add(values.values + frames * stride, rest);
        for (int c = 0; c < used; ++c)
            count[std::size_t(c)] = frames + (c < rest ? 1 : 0);
    }
    for (int c = 0; c < channels; ++c) {
        const std::size_t k = std::size_t(c);
        Accumulator &a = channels_[k];
        const int64_t finite = count[k] - nans[k];
        a.count += count[k];
        a.sawNaN = a.sawNaN || nans[k] > 0;
        a.overRange += over[k];
        // A block with a NaN adds nothing to the sums or extremes though its finite count still
        // grows below. That mismatch does no harm, as sawNaN stays set and Value then returns NaN
        // for whatever is built from them.
        if (finite > 0 && nans[k] == 0) {
            a.min = a.finite == 0 ? lo[k] : std::min(a.min, lo[k]);
            a.max = a.finite == 0 ? hi[k] : std::max(a.max, hi[k]);
            a.sum += sum[k];
            a.sumSquares += squares[k];
        }
        a.finite += finite;
        // One entry is added per judged block even when there is no mean, so positions in
        // blockMeans stay in step with the blocks.
        a.blockMeans.push_back(nans[k] > 0 || finite == 0 ? kNaN : a.shift + sum[k] / double(finite));
    }
}

// Sums the readings without a shift, as only their mean is wanted. A block without readings adds a
// NaN block mean but does not set sawNaN, so the step's mean still comes from the other blocks.
void PlanRunner::AccumulateTherm(const BlockValues &values)
{
    Accumulator &a = therm_;
    double blockSum = 0;
    int64_t blockCount = 0;
    bool blockNaN = false;
    for (int32_t k = 0; values.therm && k < values.thermCount; ++k) {
        const double v = values.therm[k];
        ++a.count;
        if (std::isnan(v)) {
            a.sawNaN = blockNaN = true;
            continue;
        }
        ++a.finite;
        a.sum += v;
        blockSum += v;
        ++blockCount;
    }
    a.blockMeans.push_back(blockNaN || blockCount == 0 ? kNaN : blockSum / double(blockCount));
}

// Counts a block towards settling first, then towards judging, and tells the caller whether it was
// judged. With 2 settle and 3 judge blocks, the first two return false, the next three true and
// later ones false.
bool PlanRunner::JudgeBlock(const BlockStats &stats, const BlockValues &values)
{
    (void)stats;
    const Step &step = plan_.steps[current_];
    StepResult &result = run_.steps[current_];
    if (result.blocksSettled < step.settleBlocks) {
        ++result.blocksSettled;
        return false;
    }
    if (result.blocksJudged >= step.judgeBlocks)
        return false;
    ++result.blocksJudged;
    AccumulateBlock(values, step);
    if (step.settings.thermometer)
        AccumulateTherm(values);
    return true;
}

bool PlanRunner::StepComplete() const
{
    const Step &step = plan_.steps[current_];
    const StepResult &result = run_.steps[current_];
    return result.blocksSettled >= step.settleBlocks && result.blocksJudged >= step.judgeBlocks;
}

double PlanRunner::Value(const CheckResult &r) const
{
    const Accumulator &a = r.channel > 0 ? channels_[std::size_t(r.channel - 1)] : therm_;
    // Over-range and drift are answered before the NaN test below. The count stays meaningful
    // beside NaN samples, and drift looks only at the first and last block means, so a NaN in a
    // block between them does not spoil it; a single block has drift 0.
    switch (r.quantity) {
    case Quantity::kOverRange: return double(a.overRange);
    case Quantity::kDrift:
        if (a.blockMeans.empty())
            return kNaN;
        return a.blockMeans.back() - a.blockMeans.front();
    default: break;
    }
    if (a.sawNaN || a.finite == 0)
        return kNaN;
    const double n = double(a.finite);
    if (r.quantity == Quantity::kThermMean)
        return a.sum / n;
    const double meanShifted = a.sum / n;
    switch (r.quantity) {
    case Quantity::kMean: return a.shift + meanShifted;
    case Quantity::kMin: return a.min;
    case Quantity::kMax: return a.max;
    // This divides by n, not n - 1. Values 5.000001 and 5.000003 are summed as 0 and 2e-6: the
    // mean square 2e-12 less the squared mean 1e-12 leaves 1e-12, so the result is 1e-6. The max
    // keeps a tiny negative rounding error out of the root.
    case Quantity::kStddev: return std::sqrt(std::max(0.0, a.sumSquares / n - meanShifted * meanShifted));
    case Quantity::kPeakToPeak: return a.max - a.min;
    default: return kNaN;
    }
}

// Closes the current step. Only a complete step has its checks judged; after an error or abort
// they take the step's verdict and lose their value, while the block means gathered so far are
// kept for the trend.
void PlanRunner::EndStep(const StepEnding &ending)
{
    StepResult &result = run_.steps[current_];
    result.end = std::chrono::system_clock::now();
    if (ending.kind == StepEnding::kComplete) {
        Verdict verdict = Verdict::kPending;
        for (CheckResult &r : result.checks) {
            const Accumulator &a = r.channel > 0 ? channels_[std::size_t(r.channel - 1)] : therm_;
            const double value = Value(r);
            r.value = value;
            Judge(value, r.low, r.high, &r.verdict, &r.margin);
            r.blocksJudged = int32_t(result.blocksJudged);
            r.blockMeans = a.blockMeans;
            verdict = Worse(verdict, r.verdict);
        }
        // Judge yields only pass or fail, so pending here means the step has no checks; having run
        // through its blocks, it passes.
        result.verdict = verdict == Verdict::kPending ? Verdict::kPass : verdict;
        return;
    }
    const Verdict verdict = ending.kind == StepEnding::kError ? Verdict::kError : Verdict::kAborted;
    result.verdict = verdict;
    result.failedCall = ending.call;
    result.status = ending.status;
    result.failure = ending.text;
    for (CheckResult &r : result.checks) {
        r.verdict = verdict;
        r.value.reset();
        r.margin = kNaN;
        r.blocksJudged = int32_t(result.blocksJudged);
        const Accumulator &a = r.channel > 0 ? channels_[std::size_t(r.channel - 1)] : therm_;
        r.blockMeans = a.blockMeans;
    }
}

// Judges a copy, so a look at the state midway leaves the run record untouched. Until a block has
// been judged the checks stay pending.
std::vector<CheckResult> PlanRunner::ChecksSoFar() const
{
    const StepResult &result = run_.steps[current_];
    std::vector<CheckResult> checks = result.checks;
    if (result.blocksJudged == 0)
        return checks;
    for (CheckResult &r : checks) {
        const Accumulator &a = r.channel > 0 ? channels_[std::size_t(r.channel - 1)] : therm_;
        const double value = Value(r);
        r.value = value;
        Judge(value, r.low, r.high, &r.verdict, &r.margin);
        r.blocksJudged = int32_t(result.blocksJudged);
        r.blockMeans = a.blockMeans;
    }
    return checks;
}

void PlanRunner::EndRun()
{
    Verdict verdict = Verdict::kPending;
    for (const StepResult &step : run_.steps)
        verdict = Worse(verdict, step.verdict);
    // A run whose steps did not all end (a step left PENDING without an
    // error or abort before it) is not a pass.
    bool allRun = true;
    for (const StepResult &step : run_.steps)
        allRun = allRun && step.verdict != Verdict::kPending;
    // PASS and PENDING give ERROR, while ABORTED and PENDING stay ABORTED, because the abort
    // already accounts for the steps not run.
    if (!allRun && (verdict == Verdict::kPass || verdict == Verdict::kFail || verdict == Verdict::kPending))
        verdict = Worse(verdict, Verdict::kError);
    run_.verdict = verdict;
    run_.end = std::chrono::system_clock::now();
}

namespace {

// Links the measurement to the runner, the recorder and the caller's hooks. When Running returns
// false, the public fields hold the reason, or none if the step is complete, and RunStep reads
// them afterwards. It keeps references, so what it is given must outlive it.
class StepRun : public MeasurementHooks {
public:
    StepRun(PlanRunner &runner, StepHooks &hooks, const StepOptions &options, ModuleDescriptor &module,
            Recorder *recorder)
        : runner_(runner), hooks_(hooks), options_(options), module_(module), recorder_(recorder)
    {
    }

    bool Running() override
    {
        // The order of the tests decides the outcome: a stop asked for as the last block arrives
        // still aborts the step, while a step that has its blocks is not failed for silence.
        if (!hooks_.Continue()) {
            aborted_ = true;
            return false;
        }
        if (runner_.StepComplete())
            return false;
        if (recorder_ && !recorder_->Error().empty()) {
            recordingFailed_ = true;
            return false;
        }
        const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastBlock_).count();
        if (quiet >= NoDataLimit()) {
            noData_ = quiet;
            return false;
        }
        return true;
    }

    // Restarts the silence clock, so time spent before the start is not taken for missing data.
    void OnStarted() override { lastBlock_ = std::chrono::steady_clock::now(); }

    void OnBlock(const BlockStats &stats, const BlockValues &values) override
    {
        lastBlock_ = std::chrono::steady_clock::now();
        bool judged = false;
        // A block with a nonzero status is neither judged nor recorded, yet it resets the silence
        // clock and is still passed to the hooks.
        if (stats.processStatus == 0) {
            judged = runner_.JudgeBlock(stats, values);
            if (recorder_)
                recorder_->Append(stats, values);
        }
        hooks_.OnBlock(stats, values, judged);
    }

    // The allowed silence is at least three block times, since slow settings can need longer than
    // the option allows for one block: with an option of 5 s and blocks of 10 s it is 30 s.
    double NoDataLimit() const
    {
        const int32_t divider = module_.FreqDivider > 0 ? module_.FreqDivider : 2;
        const int32_t frame = module_.FrameLength > 0 ? module_.FrameLength : 1;
        const double blockSeconds = BlockWords(divider, std::min(frame, kMaxFrameLength)) / (8000.0 / divider);
        return std::max(options_.noDataSeconds, 3 * blockSeconds);
    }

    bool aborted_ = false;
    bool recordingFailed_ = false;
    double noData_ = 0;

private:
    PlanRunner &runner_;
    StepHooks &hooks_;
    const StepOptions &options_;
    ModuleDescriptor &module_;
    Recorder *recorder_;
    std::chrono::steady_clock::time_point lastBlock_ = std::chrono::steady_clock::now();
};

}  // namespace

// Runs one step from start to end. Each way out after PrepareStep calls EndStep exactly once, so
// the step is never left pending.
void RunStep(PlanRunner &runner, std::size_t index, StepHooks &hooks, const StepOptions &options,
             MeasurementBuffers &buffers)
{
    const RunSettings settings = runner.PrepareStep(index);
    // Asked before the recording and the module are opened, so a stopped run touches neither.
    if (!hooks.Continue()) {
        runner.EndStep({StepEnding::kAborted, "", 0, hooks.AbortText()});
        return;
    }
    Recorder recorder;
    Recorder *recording = nullptr;
    if (!options.recordingPath.empty()) {
        std::string error;
        if (!recorder.Open(options.recordingPath, settings, ProgramVersion(), &error)) {
            runner.EndStep({StepEnding::kError, "", 0, "the step's recording could not be written: " + error});
            return;
        }
        // Set only once the file is open; a null pointer means no recording in everything that
        // follows.
        recording = &recorder;
        runner.Run().steps[index].recording = options.recordingName;
    }
    ModuleDescriptor module{};
    const SessionResult session = OpenAndConfigure(&module, settings, {true, /*closeOnFailure=*/true, {}});
    if (!session.Ok()) {
        const std::string text = StatusText(session.status);
        if (recording)
            recorder.Close("failed: " + std::string(session.call) + ": " + text);
        runner.EndStep({StepEnding::kError, session.call, session.status, text});
        return;
    }
    StepRun run(runner, hooks, options, module, recording);
    const RunOutcome outcome = RunMeasurement(&module, settings.calibrationMode, settings, run, buffers);

    StepEnding ending;
    // The abort is tested first, so a failure reported while the measurement was stopping does not
    // hide it. If no branch applies, ending keeps its initial state and the step is judged as
    // complete.
    if (run.aborted_) {
        ending = {StepEnding::kAborted, "", 0, hooks.AbortText()};
    } else if (outcome.failed) {
        ending = {StepEnding::kError, outcome.call, outcome.status, outcome.failure};
    } else if (run.recordingFailed_) {
        ending = {StepEnding::kError, "", 0, "the step's recording could not be written: " + recorder.Error()};
    } else if (run.noData_ > 0) {
        ending = {StepEnding::kError, "", 0,
                  "no data: no block came for " + Short(run.noData_) + " s" +
                      (settings.syncCode == 4 ? " (a slave runs only while a master in its crate runs)" : "")};
    } else if (!runner.StepComplete()) {
        ending = {StepEnding::kError, "", 0, "the run ended before the step's blocks had come"};
    }
    if (recording) {
        std::string closing = ending.kind == StepEnding::kComplete ? "ended after the step's blocks"
                              : ending.kind == StepEnding::kAborted ? "stopped: " + ending.text
                                                                    : "failed: " + ending.text;
        recorder.Close(closing);
        // A write error may show only when the file is closed. It replaces a complete ending
        // alone, so an earlier cause of failure is not overwritten.
        if (ending.kind == StepEnding::kComplete && !recorder.Error().empty())
            ending = {StepEnding::kError, "", 0, "the step's recording could not be written: " + recorder.Error()};
    }
    runner.EndStep(ending);
}

// Builds a line such as "  PASS  offset ch1 (input 3): 0.002 V, limits -0.01 .. 0.01, margin
// 0.008". A missing bound is shown as infinite, and without a value the margin is left out, as it
// would mean nothing.
std::string CheckLine(const CheckResult &r)
{
    std::string line = std::string("  ") + VerdictName(r.verdict) + "  " + r.check + " ";
    line += r.channel > 0 ? "ch" + std::to_string(r.channel) + " (input " + std::to_string(r.input) + ")"
                          : std::string("thermometer");
    line += ": ";
    line += r.value ? Short(*r.value) + (r.unit.empty() ? "" : " " + r.unit) : std::string("not measured");
    line += ", limits " + (r.low ? Short(*r.low) : std::string("-inf")) + " .. " +
            (r.high ? Short(*r.high) : std::string("+inf"));
    if (r.value)
        line += ", margin " + Short(r.margin);
    return line;
}

// index counts from 0, so index 0 of 3 is shown as "step 1/3".
std::string StepLine(const StepResult &step, std::size_t index, std::size_t count)
{
    std::string line = "step " + std::to_string(index + 1) + "/" + std::to_string(count) + " \"" + step.name +
                       "\": " + VerdictName(step.verdict);
    if (step.verdict == Verdict::kError || step.verdict == Verdict::kAborted) {
        line += ": ";
        if (!step.failedCall.empty())
            line += step.failedCall + ": ";
        line += step.failure;
        // Status 0 marks a failure of the program's own, which has no code to show.
        if (step.status != 0)
            line += " (code " + std::to_string(step.status) + ")";
    } else {
        line += " (" + std::to_string(step.blocksJudged) + " judged blocks)";
    }
    return line;
}

}  // namespace ovix::plan
