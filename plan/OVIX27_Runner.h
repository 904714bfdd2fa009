// Runs a plan: each step is one measurement run (open, configure,
// calibrate, start, receive, stop, close), its settle blocks received and
// not judged, its judged blocks accumulated per check, and its checks judged
// when its blocks are in. The runner is pieces a caller drives from the
// thread the run lives on (prepare a step, judge a block, end a step, end
// the run): the command-line tool from its one thread, the window from its
// worker. RunStep drives one step's pieces for a caller that has nothing
// else to do meanwhile. No Qt.
#pragma once

#include "OVIX27_Measurement.h"
#include "OVIX27_Plan.h"
#include "OVIX27_Result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ovix::plan {

// The bounds a check's limits give for one channel (fullScale: the
// channel's range, for a tolerance in % of full scale).
void Bounds(const Limits &limits, double fullScale, std::optional<double> *low, std::optional<double> *high);
// Judges value against the bounds: *verdict PASS when every bound that is
// set holds (a value on a bound passes), FAIL otherwise and for NaN; *margin
// the distance to the nearer bound, positive inside, negative outside, NaN
// for NaN.
void Judge(double value, const std::optional<double> &low, const std::optional<double> &high, Verdict *verdict,
           double *margin);

// How a step ended, for EndStep.
struct StepEnding {
    enum Kind { kComplete, kError, kAborted };
    Kind kind = kComplete;
    std::string call;     // kError: the operation that failed; empty for the program's own failure
    int32_t status = 0;   // kError: its status
    std::string text;     // kError, kAborted: why, in words
};

class PlanRunner {
public:
    explicit PlanRunner(Plan plan);

    const Plan &GetPlan() const { return plan_; }
    const PlanRun &Run() const { return run_; }
    PlanRun &Run() { return run_; }

    // Starts the record: a new UUID, the plan's name, version, path and
    // SHA-256, the program version, the host name, the start time, every
    // step PENDING and the verdict INCOMPLETE.
    void BeginRun(std::vector<std::pair<std::string, std::string>> unit, std::string crate, int32_t slot,
                  std::vector<LoadedLibrary> libraries);

    // Makes step index the current one: its settings with the run's crate,
    // slot and the time now, its check results (one per check and channel)
    // with their bounds, its accumulators empty. The settings to open the
    // module with.
    const RunSettings &PrepareStep(std::size_t index);
    // One block of the current step, in order. The first settleBlocks are
    // counted and left out; the next judgeBlocks are accumulated; later
    // ones are ignored. true when the block was judged.
    bool JudgeBlock(const BlockStats &stats, const BlockValues &values);
    // Every block the step asks for has come.
    bool StepComplete() const;
    // Ends the current step. kComplete judges every check from what the
    // judged blocks gave and the step gets the worst of them; kError and
    // kAborted give the step and each of its checks that verdict, with the
    // call, status and text. The step's end time is now.
    void EndStep(const StepEnding &ending);
    // Ends the run: its verdict the worst of its steps' (INCOMPLETE never
    // remains), the end time now.
    void EndRun();

    std::size_t CurrentStep() const { return current_; }

private:
    // A channel's judged values, summed relative to a shift (its first
    // value), so that one pass of additions serves mean and deviation.
    struct Accumulator {
        int64_t count = 0;  // values seen, NaN included
        int64_t finite = 0;
        bool sawNaN = false;
        bool shifted = false;
        double shift = 0, sum = 0, sumSquares = 0, min = 0, max = 0;
        int64_t overRange = 0;
        std::vector<double> blockMeans;
    };
    void AccumulateBlock(const BlockValues &values, const Step &step);
    void AccumulateTherm(const BlockValues &values);
    double Value(const CheckResult &result) const;

    Plan plan_;
    PlanRun run_;
    std::size_t current_ = 0;
    std::array<Accumulator, kMaxRunChannels> channels_{};
    Accumulator therm_;
};

// What RunStep asks of its caller, on the run's thread.
class StepHooks {
public:
    virtual ~StepHooks() = default;
    // false ends the step as ABORTED, with AbortText() as the reason.
    virtual bool Continue() = 0;
    virtual std::string AbortText() { return "stopped"; }
    // After every block, judged or not (processing's failures included).
    virtual void OnBlock(const BlockStats &, const BlockValues &, bool /*judged*/) {}
};

struct StepOptions {
    // No block for this long (and for three times the block's own time, if
    // that is longer) ends the step as ERROR.
    double noDataSeconds = 5.0;
    // The step's per-block recording, in the report folder; empty: none.
    std::string recordingPath;
    std::string recordingName;  // as the record names it, relative to the report folder
};

// Runs step index of runner on the calling thread: PrepareStep, the session's
// open-and-configure (closed again on a failure), RunMeasurement with the
// blocks going to JudgeBlock and the hooks, EndStep with how it ended. The
// module is closed when it returns.
void RunStep(PlanRunner &runner, std::size_t index, StepHooks &hooks, const StepOptions &options,
             MeasurementBuffers &buffers);

// "  PASS  mean ch1 (input 1): 1.00012 V, limits 0.99 .. 1.01, margin 0.0099"
std::string CheckLine(const CheckResult &result);
// "step 1/3 "DC levels": PASS (2 judged blocks)"; for ERROR and ABORTED the reason.
std::string StepLine(const StepResult &step, std::size_t index, std::size_t count);

}  // namespace ovix::plan
