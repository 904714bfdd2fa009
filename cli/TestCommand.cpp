/*
 * Runs a test plan against one OVIX27 and turns the outcome into a process exit status. RunTest
 * first settles what can be refused early (the plan, prompts without a terminal, the results
 * store, the unit fields) and then hands a PlanRunner to Test. Test::Run looks for the module,
 * begins the run, makes the report folder and goes through the steps; Test::Finish ends the run
 * and picks the status. The report, the store and the printed lines all read the run held by the
 * PlanRunner, so it is updated before any of them. The signal handler's flag ends both prompts and
 * steps.
 */
#include "TestCommand.h"

#include "OVIX27_Measurement.h"
#include "OVIX27_PlanReader.h"
#include "OVIX27_Runner.h"
#include "OVIX27_Session.h"
#include "OVIX27_Text.h"
#include "ResultsCommand.h"
#ifndef OVIX_CLI_NO_REPORT
#include "OVIX27_Report.h"
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovixcli {

namespace {

using namespace ovix::plan;

// Scripts depend on these values. 3 to 6 match the statuses main.cpp returns for a plain run, so
// the two enums have to change together. A signal is reported outside this list, as 128 plus its
// number.
enum Exit {
    kPass = 0,
    kFail = 1,
    kBadPlan = 2,
    kNotFound = 3,
    kModule = 4,
    kRunFailed = 5,
    kOutput = 6,
    kDeclined = 7,
};

// 0 means no signal yet. Nothing sets it back to 0, so once a signal is in, each later prompt and
// hook call sees it.
std::atomic<int> testSignal{0};

extern "C" void OnTestSignal(int sig)
{
    int none = 0;
    // The exchange succeeds only while the flag still holds 0, so the first signal is the one
    // kept: SIGINT followed by SIGTERM still exits 130.
    testSignal.compare_exchange_strong(none, sig);
}

void InstallSignals()
{
    struct sigaction action {};
    action.sa_handler = OnTestSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a wait at a prompt ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a closed pipe then fails with an error instead of killing the process before the
    // run is ended and its report written.
    signal(SIGPIPE, SIG_IGN);
}

// Anything but SIGINT reads as SIGTERM, which holds because only these two are caught. Call it
// only once the flag is set.
std::string SignalText(int sig) { return sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"; }

void Say(const std::string &text) { std::fprintf(stderr, "ovix27-cli: %s\n", text.c_str()); }
void Line(const std::string &text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// kEof also stands for a failed poll or read: no answer can come any more. kSignal leaves the
// signal's number in testSignal.
enum class Answer { kLine, kEof, kSignal };

// One line from the terminal, waiting in poll so that a signal ends the wait
// (the handlers do not restart calls).
Answer ReadTerminalLine(std::string *line)
{
    line->clear();
    for (;;) {
        if (testSignal.load() != 0)
            return Answer::kSignal;
        // A signal landing between the check above and this call does not interrupt poll. The 200
        // ms timeout brings the loop back to the check, so the signal is still noticed shortly
        // after.
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&fd, 1, 200);
        if (ready < 0 && errno != EINTR)
            return Answer::kEof;
        if (ready <= 0)
            continue;
        char c = 0;
        // One byte at a time, so that nothing behind the newline is taken: text typed ahead stays
        // there for the next question.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Answer::kEof;
        if (c == '\n')
            return Answer::kLine;
        // The rest of an overlong line is read up to its newline but dropped, so it cannot become
        // the answer to the next question.
        if (line->size() < 4096)
            *line += c;
    }
}

// Lets a running step learn of a signal. Continue only reads the flag; stopping the module and
// ending the step are left to whoever asks.
class CliStepHooks : public StepHooks {
public:
    bool Continue() override { return testSignal.load() == 0; }
    std::string AbortText() override { return SignalText(testSignal.load()); }
};

// The exit status of a step's ERROR, as run gives for the same failure.
int ErrorExit(const StepResult &step)
{
    // Both texts are matched by prefix: rfind(x, 0) == 0 is true only when x stands at the very
    // start. "OVIX27_Open" does not match "OVIX_", as its fifth character is a 2, so module calls
    // fall through to the test for kModule. The failure texts matched here are a contract with the
    // places that write them, such as the "not found:" text in Test::Run.
    const std::string &call = step.failedCall;
    if (call.rfind("OVIX_", 0) == 0 || step.failure.rfind("not found:", 0) == 0)
        return kNotFound;
    if (call == "OVIX27_Open" || call == "OVIX27_GetConfig" || call == "OVIX27_SetADC")
        return kModule;
    if (call.empty() && step.failure.rfind("the step's recording", 0) == 0)
        return kOutput;
    return kRunFailed;
}

// An existing folder is accepted as it is, so a run can be written into a folder made beforehand.
bool MakeFolder(const std::string &dir, std::string *error)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = dir + ": not a folder";
        return false;
    }
    // Makes the last part of the path only: with "a/b" and no folder "a" this fails and *error
    // names the path.
    if (mkdir(dir.c_str(), 0777) != 0) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string SafeComponent(const std::string &text)
{
#ifndef OVIX_CLI_NO_REPORT
    return ovix::report::SafeName(text);
#else
    // Works byte by byte: "Gain 1/2" becomes "Gain_1_2", and a UTF-8 letter of two bytes becomes
    // two underscores. The result is never empty, so it can stand as a part of a file name.
    std::string out;
    for (const char c : text)
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
                   ? c
                   : '_';
    return out.empty() ? "_" : out;
#endif
}

// One run of the plan, used once: Run calls Finish itself on the paths that reach a verdict. It
// borrows the options, the runner and the store, which must outlive it.
class Test {
public:
    Test(const Options &options, PlanRunner &runner, ovix::results::Store *store)
        : options_(options), runner_(runner), store_(store)
    {
    }

    int Run();

private:
    // Writes the run as it stands now, so it can be called again after each step. One failure
    // marks reportFailed_ for good, even if a later write succeeds. Without report support it does
    // nothing and returns true.
    bool Write()
    {
#ifndef OVIX_CLI_NO_REPORT
        std::string error;
        if (!report_.Write(runner_.Run(), &error)) {
            Say("the report could not be written: " + error);
            reportFailed_ = true;
            return false;
        }
#endif
        return true;
    }
    // The first step gets a failure that comes before any step runs.
    void FailBeforeSteps(const std::string &call, int32_t status, const std::string &text)
    {
        // Preparing step 0 gives the error a step to live in, so report, store and exit status
        // treat it like an error met while measuring. The plan must have at least one step.
        runner_.PrepareStep(0);
        runner_.EndStep({StepEnding::kError, call, status, text});
        Line(StepLine(runner_.Run().steps[0], 0, runner_.Run().steps.size()));
    }
    // The station's results store takes each step as it ends; a store that
    // cannot take it leaves the run in its report folder, said once.
    void Stored(bool ok, const std::string &error)
    {
        // Only the first failure is said; the calls to the store go on, but later errors stay
        // silent.
        if (ok || storeFailed_)
            return;
        storeFailed_ = true;
        Say(error + "; the run is kept in its report folder (ovix27-cli results import " + dir_ +
            " brings it into the store)");
    }
    bool Prompt(std::size_t index, const std::string &text);
    int Finish();

    const Options &options_;
    PlanRunner &runner_;
    ovix::results::Store *store_;  // null: the run is kept in its report folder only
    bool storeFailed_ = false;
    std::string dir_;
#ifndef OVIX_CLI_NO_REPORT
    ovix::report::ReportWriter report_;
#endif
    bool reportFailed_ = false;
    // Set when the operator answers q or input ends. It keeps a refusal (exit 7) apart from a
    // signal, as both end in an aborted run.
    bool declined_ = false;
};

bool Test::Prompt(std::size_t index, const std::string &text)
{
    const std::size_t count = runner_.GetPlan().steps.size();
    // index counts from 0 and the operator sees it from 1: index 0 of 5 steps is shown as "step
    // 1/5".
    std::fprintf(stderr, "step %zu/%zu \"%s\": %s\n  Return continues, q aborts: ", index + 1, count,
                 runner_.GetPlan().steps[index].name.c_str(), text.c_str());
    std::fflush(stderr);
    std::string line;
    const Answer answer = ReadTerminalLine(&line);
    if (answer == Answer::kSignal) {
        std::fputs("\n", stderr);
        return false;
    }
    // The whole line has to be q or Q; any other text, an empty line included, continues.
    if (answer == Answer::kEof || line == "q" || line == "Q") {
        declined_ = true;
        if (answer == Answer::kEof)
            std::fputs("\n", stderr);
        return false;
    }
    return true;
}

int Test::Finish()
{
    // The run is ended first, so that the final report, the store and the summary line all see the
    // finished verdict.
    runner_.EndRun();
    Write();
    const PlanRun &run = runner_.Run();
    if (store_) {
        std::string error;
        const bool kept = store_->EndRun(run, &error);
        Stored(kept, error);
        SayStoreNotice(*store_);
        if (kept)
            Say("run " + run.uuid + " kept in " + store_->Station().Describe() +
                (store_->Shared() ? " and on " + store_->Shared()->Describe() : ""));
    }
    Line(std::string("plan \"") + run.planName + "\" " + run.planVersion + ": " + VerdictName(run.verdict) +
         (dir_.empty() ? std::string() : ", report in " + dir_));
    int code = kPass;
    switch (run.verdict) {
    case Verdict::kPass: code = kPass; break;
    case Verdict::kFail: code = kFail; break;
    case Verdict::kAborted: {
        const int sig = testSignal.load();
        // A refusal goes before a signal that arrives later. Otherwise SIGINT gives 128 + 2 = 130
        // and SIGTERM 128 + 15 = 143.
        code = declined_ ? kDeclined : sig != 0 ? 128 + sig : kDeclined;
        break;
    }
    default:
        code = kRunFailed;
        // The first step with an error decides the status.
        for (const StepResult &step : run.steps)
            if (step.verdict == Verdict::kError) {
                code = ErrorExit(step);
                break;
            }
        break;
    }
    // A lost report replaces only PASS and FAIL. An error or an abort keeps its own status, which
    // says more about why the run ended.
    if (reportFailed_ && (code == kPass || code == kFail))
        code = kOutput;
    return code;
}

int Test::Run()
{
    const Plan &plan = runner_.GetPlan();
    std::vector<ovix::CrateSlots> crates;
    // A failed search does not return here: the run is begun all the same, so that the failure
    // ends up in the report and the store.
    const ovix::SessionResult found = ovix::Discover(&crates, options_.crate);
    std::string crate = options_.crate;
    int32_t slot = options_.slot.value_or(0);
    std::string notFound;
    if (found.Ok()) {
        if (crates.empty()) {
            notFound = options_.crate.empty() ? "the crate server knows no crate"
                                              : "the crate server knows no crate " + options_.crate;
        } else {
            // Without a crate on the command line the first one listed is taken, and without a
            // slot its first OVIX27. A slot that was asked for must be in the list; it is not
            // replaced by another.
            crate = crates.front().serial;
            const std::vector<int> &slots = crates.front().modules;
            bool has = false;
            for (int s : slots)
                has = has || s == slot;
            if (options_.slot && !has)
                notFound = "slot " + std::to_string(slot) + " of crate " + crate + " holds no OVIX27";
            else if (!options_.slot && slots.empty())
                notFound = "crate " + crate + " has no OVIX27";
            else if (!options_.slot)
                slot = slots.front();
        }
    }

    std::vector<ovix::plan::LoadedLibrary> libraries;
#ifndef OVIX_CLI_NO_REPORT
    libraries = ovix::report::LoadedLibraries();
#endif
    runner_.BeginRun(options_.unit, crate, slot, libraries);
#ifndef OVIX_CLI_NO_REPORT
    dir_ = options_.reportDir.empty() ? ovix::report::DefaultReportFolder(runner_.Run()) : options_.reportDir;
#else
    dir_ = options_.reportDir.empty() ? "report-" + SafeComponent(crate) + "-" + std::to_string(slot)
                                      : options_.reportDir;
#endif
    std::string error;
    // This return skips Finish. The store has not heard of the run yet, so no half-open run is
    // left there.
    if (!MakeFolder(dir_, &error)) {
        Say("cannot make the report folder " + error);
        return kOutput;
    }
    // Set before the first write and before the store's BeginRun, as both are given this run.
    runner_.Run().reportDir = dir_;
#ifndef OVIX_CLI_NO_REPORT
    report_.Open(dir_, &error);  // a folder it cannot open: the first write says so
#endif
    Write();
    if (store_) {
        std::string error;
        Stored(store_->BeginRun(runner_.Run(), &error), error);
    }

    if (!found.Ok()) {
        FailBeforeSteps(found.call, found.status, ovix::StatusText(found.status));
        return Finish();
    }
    if (!notFound.empty()) {
        FailBeforeSteps("", 0, "not found: " + notFound);
        return Finish();
    }
    Line("testing crate " + crate + " slot " + std::to_string(slot) + " with plan \"" + plan.name + "\" " +
         plan.version + ", report in " + dir_);

    CliStepHooks hooks;
    ovix::MeasurementBuffers buffers;
    const std::size_t count = plan.steps.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Step &step = plan.steps[i];
        if (!step.prompt.empty() && !options_.yes && !Prompt(i, step.prompt)) {
            // A refused step never reaches RunStep, so it is prepared and ended here to carry its
            // abort into the report.
            runner_.PrepareStep(i);
            runner_.EndStep({StepEnding::kAborted, "", 0,
                             declined_ ? "the operator declined the prompt" : SignalText(testSignal.load())});
            Line(StepLine(runner_.Run().steps[i], i, count));
            break;
        }
        Line("step " + std::to_string(i + 1) + "/" + std::to_string(count) + " \"" + step.name + "\": " +
             std::to_string(step.settleBlocks) + " settle and " + std::to_string(step.judgeBlocks) +
             " judged blocks");
        StepOptions stepOptions;
        // The step number keeps the files apart even when two step names reduce to the same text.
        // The report gets the bare name, the path includes the folder.
        stepOptions.recordingName = "step-" + std::to_string(i + 1) + "-" + SafeComponent(step.name) + ".csv";
        stepOptions.recordingPath = dir_ + "/" + stepOptions.recordingName;
        RunStep(runner_, i, hooks, stepOptions, buffers);
        const StepResult &result = runner_.Run().steps[i];
        for (const CheckResult &check : result.checks)
            if (check.verdict == Verdict::kPass || check.verdict == Verdict::kFail)
                Line(CheckLine(check));
        Line(StepLine(result, i, count));
        if (store_) {
            std::string error;
            Stored(store_->SaveStep(runner_.Run(), i, &error), error);
        }
        // A step that fails its checks does not end the run; only an error or an abort does, and
        // then the remaining steps are not started.
        const bool last = i + 1 == count || result.verdict == Verdict::kError ||
                          result.verdict == Verdict::kAborted;
        // After the last step the run's end writes it at once.
        if (last)
            break;
        Write();
    }
    return Finish();
}

}  // namespace

int RunTest(const Options &options)
{
    PlanError planError;
    // Refusals up to the store cost nothing: no module is opened and no folder made.
    std::optional<Plan> plan = ReadPlanFile(options.plan, &planError);
    if (!plan) {
        Say("the plan cannot be used: " + PlanErrorText(planError));
        return kBadPlan;
    }
    const bool terminal = isatty(STDIN_FILENO) == 1;
    bool prompts = false;
    for (const Step &step : plan->steps)
        prompts = prompts || !step.prompt.empty();
    if (prompts && !options.yes && !terminal) {
        Say("the plan has operator prompts and standard input is not a terminal: run it on a terminal, or "
            "give --yes to run every step without waiting");
        return kBadPlan;
    }
    // Before the store is opened and the questions are asked, so that a signal during either is
    // kept in the flag.
    InstallSignals();

    // The results store before anything is asked or opened: a malformed
    // address or a refused login ends here (exit 2); a server that cannot be
    // reached is said and the run waits on the station.
    int storeExit = 0;
    std::unique_ptr<ovix::results::Store> store = OpenRunStore(options.db, &storeExit);
    // Status 2 is a mistake in what was asked for and ends here. With status 3 the test still
    // runs, without a store.
    if (!store && storeExit == kBadPlan)
        return kBadPlan;
    if (!store)
        Say("the run is kept in its report folder only (ovix27-cli results import DIR brings it into the store)");

    // The unit fields, in the plan's order: from the command line, else
    // asked on the terminal.
    std::vector<std::pair<std::string, std::string>> unit;
    for (const UnitField &field : plan->unitFields) {
        std::string value;
        bool given = false;
        // If a key is given twice the last value wins. An empty value on the command line counts
        // as given, so it is not asked for again.
        for (const auto &[key, text] : options.unit)
            if (key == field.key) {
                value = text;
                given = true;
            }
        if (!given && field.required) {
            if (!terminal || options.yes) {
                Say("the plan asks for " + field.label + ": give --" +
                    (field.key == "serial" || field.key == "operator" ? field.key + " VALUE"
                                                                      : "field " + field.key + "=VALUE"));
                return kBadPlan;
            }
            // An empty answer repeats the question, so a required field asked here never stays
            // empty.
            while (value.empty()) {
                std::fprintf(stderr, "%s: ", field.label.c_str());
                std::fflush(stderr);
                const Answer answer = ReadTerminalLine(&value);
                if (answer == Answer::kSignal)
                    return 128 + testSignal.load();
                if (answer == Answer::kEof) {
                    Say("no " + field.label + " given");
                    return kBadPlan;
                }
            }
        }
        // Optional fields that were not given are kept too, with an empty value, so the list has
        // one entry for each field of the plan.
        unit.emplace_back(field.key, value);
    }
    // A key the plan does not know is refused rather than dropped, so that a mistyped field name
    // is noticed before the run.
    for (const auto &[key, text] : options.unit) {
        bool known = false;
        for (const UnitField &field : plan->unitFields)
            known = known || field.key == key;
        if (!known) {
            Say("the plan asks no unit field \"" + key + "\"");
            return kBadPlan;
        }
    }

    // The plan is moved out here; from now on it is read through the runner.
    PlanRunner runner(std::move(*plan));
    // Test holds a reference to this copy, so it has to live until Run returns.
    Options withUnit = options;
    withUnit.unit = unit;
    Test test(withUnit, runner, store.get());
    return test.Run();
}

}  // namespace ovixcli
