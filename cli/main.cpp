// ovix27-cli: finds OVIX27 modules and records measurement runs without a
// window, through the same crate and module libraries as the test window.
#include "CliOptions.h"
#include "TestCommand.h"
#include "OVIX27_Codes.h"
#include "OVIX27_Hdf5RawFile.h"
#include "OVIX27_Measurement.h"
#include "OVIX27_Recorder.h"
#include "OVIX27_SafeText.h"
#include "OVIX27_Session.h"
#include "OVIX27_Text.h"
#include "ResultsCommand.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace ovixcli;

// Returned to the shell. The test command gives 3 to 6 for the same kinds of failure, from its own
// enum in TestCommand.cpp.
enum Exit {
    kExitOk = 0,
    kExitUsage = 2,
    kExitNotFound = 3,
    kExitModule = 4,
    kExitRunFailed = 5,
    kExitOutput = 6,
    kExitPipeClosed = 128 + SIGPIPE,  // 141, as a shell reports a pipeline's writer
};

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores without a lock");

// Only the store: the run checks the flag between receives and stops the
// module itself, so a second signal changes nothing.
extern "C" void OnStopSignal(int sig)
{
    // The expected value must be 0 on each call: the exchange then stores sig only if no signal
    // came before.
    int none = 0;
    stopSignal.compare_exchange_strong(none, sig);
}

void InstallSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking call can return early with EINTR, so the stop flag is looked
    // at sooner.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader leaving the pipe on standard output ends the run as a stop
    // does (EPIPE from the writer), with the module stopped and closed.
    signal(SIGPIPE, SIG_IGN);
}

std::string CodeText(int32_t status) { return ovix::StatusText(status) + " (code " + std::to_string(status) + ")"; }

// The singular is for exactly 1: "0 blocks", "1 block", "2 blocks".
std::string Blocks(int64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// A number for the progress line, "." whatever the locale.
std::string Short(double value, std::chars_format format, int precision)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return std::string(buffer, result.ptr);
}

void Say(const std::string &text) { std::fprintf(stderr, "ovix27-cli: %s\n", text.c_str()); }

using Crate = ovix::CrateSlots;

// As the window's "Find Ovix": the crate list, then each crate's slots. Every
// open attempt is followed by OVIX_Close. false with *error when the crate
// server cannot be asked.
bool Discover(std::vector<Crate> *crates, std::string *error, const std::string &only = {})
{
    std::vector<std::string> serials;
    ovix::SessionResult result = ovix::ReadCrates(&serials);
    if (!result.Ok()) {
        *error = "cannot read the crate list from the crate server on 127.0.0.1:11111: " + CodeText(result.status);
        return false;
    }
    // One crate whose slots cannot be read fails the whole search, though crates read before it
    // stay in *crates. With only set, the other crates are not asked, so their faults cannot stop
    // the run. An unknown serial is no error here: the list just stays empty.
    for (const std::string &serial : serials) {
        if (!only.empty() && serial != only)
            continue;
        Crate crate{serial, {}};
        result = ovix::ReadOvixSlots(serial, &crate.modules);
        if (!result.Ok()) {
            *error = "cannot read the slots of crate " + serial + ": " + CodeText(result.status);
            return false;
        }
        crates->push_back(crate);
    }
    return true;
}

// Builds the whole output before writing, so that a failed search prints nothing on standard
// output. Finding no crates is a success with an empty list.
int Scan(const Options &options)
{
    std::vector<Crate> crates;
    std::string error;
    if (!Discover(&crates, &error)) {
        Say(error);
        return kExitNotFound;
    }
    std::string out;
    if (options.json) {
        // Two crates, the second without modules, give
        // {"crates":[{"serial":"A","ovix27_slots":[3,5]},{"serial":"B","ovix27_slots":[]}]}.
        out = "{\"crates\":[";
        for (std::size_t i = 0; i < crates.size(); ++i) {
            out += i ? ",{\"serial\":" : "{\"serial\":";
            ovix::AppendJsonString(out, crates[i].serial);
            out += ",\"ovix27_slots\":[";
            for (std::size_t s = 0; s < crates[i].modules.size(); ++s)
                out += (s ? "," : "") + std::to_string(crates[i].modules[s]);
            out += "]}";
        }
        out += "]}\n";
    } else {
        // A serial is the server's text: escaped, so that it stays one word
        // on one line.
        for (const Crate &crate : crates) {
            const std::string serial = ovix::EscapedText(crate.serial);
            // A crate without modules still gets a line, with its serial alone. One with slots 3
            // and 5 gets two lines, serial first.
            if (crate.modules.empty())
                out += serial + '\n';
            for (int slot : crate.modules)
                out += serial + ' ' + std::to_string(slot) + '\n';
        }
    }
    // Standard output may be buffered, so a full disk can show up only at the flush; both results
    // are checked.
    if (std::fputs(out.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        Say(std::string("cannot write to standard output: ") + std::strerror(errno));
        return kExitOutput;
    }
    return kExitOk;
}

// Connects the measurement to the recorder: OnStarted sets the clocks, OnBlock stores each good
// block, and Running decides whether to go on. It borrows its three arguments, which must outlive
// it.
class CliRun : public ovix::MeasurementHooks {
public:
    CliRun(const Options &options, ovix::Recorder &recorder, const ModuleDescriptor &module)
        : options_(options), recorder_(recorder), module_(module)
    {
    }

    bool Running() override
    {
        // A recorder error ends the run as a signal does, so the module is not left measuring into
        // a file that takes no more data.
        if (stopSignal.load() != 0 || !recorder_.Error().empty())
            return false;
        // Counts recorded blocks only, so a block that could not be processed does not use up the
        // number asked for.
        if (options_.blocks && recorded_ >= *options_.blocks)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (options_.seconds && std::chrono::duration<double>(now - started_).count() >= *options_.seconds)
            return false;
        // Tested last: when the time or block limit is reached in the same call, the run counts as
        // ended normally and noData_ stays false.
        if (std::chrono::duration<double>(now - lastBlock_).count() >= noDataLimit_) {
            noData_ = true;
            return false;
        }
        return true;
    }

    void OnStarted() override
    {
        // Both clocks restart here, so the time spent opening and configuring the module counts
        // neither as run time nor as waiting for data.
        started_ = lastBlock_ = std::chrono::steady_clock::now();
        // The default limit of a run with --time or --blocks: the larger of
        // 10 s and three blocks' time (a block takes about 19 s at divider
        // 8000). A run until Ctrl-C waits for data unless --no-data is given.
        const double wordRate = 8000.0 / std::max(options_.divider, 1);
        // Words per block divided by words per second. A block of 19 s gives a limit of 3 * 19 =
        // 57 s, while one of 0.5 s gives the floor of 10 s. The inner max keeps a frame length of
        // 0 from reaching BlockWords.
        const double blockSeconds = ovix::BlockWords(options_.divider, std::max(module_.FrameLength, 1)) / wordRate;
        if (options_.noData)
            noDataLimit_ = *options_.noData;
        else if (options_.seconds || options_.blocks)
            noDataLimit_ = std::max(10.0, 3 * blockSeconds);
        else
            noDataLimit_ = std::numeric_limits<double>::infinity();
        Progress();
    }

    void OnBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values) override
    {
        // A block with a processing error is not recorded and does not restart the no-data clock,
        // so a run that gets nothing else still ends at its limit.
        if (stats.processStatus != 0)
            return;
        recorder_.Append(stats, values);
        ++recorded_;
        lastBlock_ = std::chrono::steady_clock::now();
        last_ = stats;
        Progress();
    }

    int64_t Recorded() const { return recorded_; }
    // The run gave up: no block came for the no-data limit.
    bool NoData() const { return noData_; }
    // In seconds, as OnStarted set it; infinite for an open-ended run without a limit of its own.
    double NoDataLimit() const { return noDataLimit_; }
    // Moves off the progress line, which has no newline, so that the next message does not run
    // into it.
    void EndProgress()
    {
        if (terminal_)
            std::fputs("\n", stderr);
    }

private:
    void Progress()
    {
        if (!terminal_)
            return;
        // The carriage return goes back to the start of the line, so each call overwrites the last
        // one.
        std::string line = "\r" + Blocks(recorded_);
        if (recorded_ > 0) {
            line += ", " + Short(last_.secondsSinceStart, std::chars_format::fixed, 1) + " s";
            // The values are the first ones of the latest recorded block, not means. They are
            // shown for at most four channels, each with the unit of its mode.
            for (int i = 0; i < last_.channelCount && i < 4; ++i) {
                line += i ? "  " : ", ";
                line += "ch" + std::to_string(i + 1) + ' ' +
                        Short(last_.channels[std::size_t(i)].first, std::chars_format::general, 6) + ' ' +
                        ovix::UnitText(options_.channels[std::size_t(i)].modeCode);
            }
            if (last_.thermCount > 0)
                line += "  therm " + Short(last_.thermFirst, std::chars_format::general, 5) + " \u00B0C";
        }
        // Erases to the end of the line, otherwise the tail of a longer earlier text would remain.
        line += "\033[K";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    const Options &options_;
    ovix::Recorder &recorder_;
    const ModuleDescriptor &module_;
    double noDataLimit_ = 10;
    bool noData_ = false;
    std::chrono::steady_clock::time_point lastBlock_ = std::chrono::steady_clock::now();
    // Tested on standard error, where progress goes: it is shown even when standard output is a
    // pipe, and stays out of a log file.
    const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int64_t recorded_ = 0;
    ovix::BlockStats last_;
};

// Goes from search to outputs to module to measurement, so that a wrong slot or an unusable file
// is reported before the module is touched. Once the recorder has begun a run, each return path
// closes it with a text saying how the run ended.
int Run(const Options &options)
{
    std::vector<Crate> crates;
    std::string error;
    if (!Discover(&crates, &error, options.crate)) {
        Say(error);
        return kExitNotFound;
    }
    if (crates.empty()) {
        Say(options.crate.empty() ? "the crate server knows no crate"
                                  : "the crate server knows no crate " + options.crate);
        return kExitNotFound;
    }
    // The first crate is used: the one asked for, as the search was limited to it, or else the
    // first in the server's list.
    const Crate &crate = crates.front();
    int32_t slot = 0;
    if (options.slot) {
        slot = *options.slot;
        bool found = false;
        for (int s : crate.modules)
            found = found || s == slot;
        if (!found) {
            Say("slot " + std::to_string(slot) + " of crate " + crate.serial + " holds no OVIX27");
            return kExitNotFound;
        }
    } else if (!crate.modules.empty()) {
        slot = crate.modules.front();
    } else {
        Say("crate " + crate.serial + " has no OVIX27");
        return kExitNotFound;
    }

    ovix::RunSettings settings;
    settings.crate = crate.serial;
    settings.slot = slot;
    settings.channelCount = options.channelCount;
    settings.channels = options.channels;
    settings.syncCode = options.syncCode;
    settings.calibrationMode = options.calibrationMode;
    settings.interval = options.interval;
    settings.divider = options.divider;
    settings.thermometer = options.thermometer;
    // Taken before the module is opened, so it is slightly earlier than the first data.
    settings.start = std::chrono::system_clock::now();

    // The outputs are opened (created) and checked before the module: only
    // regular files (or the null device), never through a link, never
    // blocking on a FIFO, and two names for one file are refused; only then
    // are they cut to zero.
    ovix::Recorder recorder;
    const bool toStdout = options.output == "-";
    ovix::Recorder::Files files;
    files.main.path = toStdout ? std::string("standard output") : options.output;
    files.main.fd = toStdout ? STDOUT_FILENO : -1;
    files.raw.path = options.raw;
    files.format = options.format;
    files.rawData.path = options.rawData;
    if (!options.rawData.empty())
        files.rawDataMaker = ovix::MakeHdf5RawFile;
    ovix::Recorder::OpenProblem problem = ovix::Recorder::OpenProblem::kNone;
    if (!recorder.OpenFiles(files, ovix::ProgramVersion(), &error, &problem)) {
        Say(error);
        // Two names for one file are a mistake on the command line (2); other problems with the
        // outputs give 6.
        return problem == ovix::Recorder::OpenProblem::kSameFile ? kExitUsage : kExitOutput;
    }
    // Begun before the module is opened, so that a failure to open or configure it can be recorded
    // through Close as well.
    recorder.BeginRun(settings);

    ModuleDescriptor module{};
    const ovix::SessionResult session = ovix::OpenAndConfigure(&module, settings, {true, /*closeOnFailure=*/true, {}});
    if (!session.Ok()) {
        // opened tells the two failures apart: the module did not open, or it opened and then
        // refused its settings.
        const std::string what = session.opened ? "configure" : "open";
        Say("cannot " + what + " slot " + std::to_string(slot) + " of crate " + crate.serial + ": " +
            CodeText(session.status));
        recorder.Close("failed: the module could not be " + std::string(session.opened ? "configured" : "opened") +
                       ": " + CodeText(session.status));
        return kExitModule;
    }

    Say("recording crate " + crate.serial + " slot " + std::to_string(slot) + ", " +
        std::to_string(options.channelCount) + (options.channelCount == 1 ? " channel, " : " channels, ") +
        ovix::NumberText(8000.0 / options.divider) + " words/s, to " +
        (toStdout ? std::string("standard output") : options.output));
    // RunMeasurement works through these hooks until Running returns false or the measurement
    // fails.
    CliRun hooks(options, recorder, module);
    ovix::MeasurementBuffers buffers;
    const ovix::RunOutcome outcome =
        ovix::RunMeasurement(&module, options.calibrationMode, settings, hooks, buffers);
    hooks.EndProgress();

    // Read once, so that the ending text and the exit status below agree even if a signal arrives
    // in between.
    const int sig = stopSignal.load();
    const std::string recordError = recorder.Error();
    // The reader of standard output left: the normal end of a pipeline.
    const bool pipeClosed = toStdout && recorder.ErrorNumber() == EPIPE;
    std::string ending;
    int exitCode = kExitOk;
    // The order matters, as several causes can hold at once. A failed measurement goes first, then
    // a closed pipe, an output error, a signal and missing data; what remains is a normal end.
    if (outcome.failed) {
        const std::string text = outcome.status != 0 ? CodeText(outcome.status) : outcome.failure;
        ending = "failed: " + text;
        Say("the run failed: " + text);
        exitCode = kExitRunFailed;
    } else if (pipeClosed) {
        recorder.Close("stopped: the reader of standard output left");
        return kExitPipeClosed;
    } else if (!recordError.empty()) {
        // exitCode stays at 0 here; the check of the recorder's error after Close turns it into
        // kExitOutput.
        ending = "stopped: " + recordError;
    } else if (sig != 0) {
        // A stop by signal is tested before missing data, so Ctrl-C ahead of the first block is
        // reported as a stop, not as a failure.
        ending = sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM";
    } else if (hooks.Recorded() == 0 || hooks.NoData()) {
        // Rounded to a tenth of a second for the message: 57.04 becomes 57.
        const std::string seconds = ovix::NumberText(std::round(hooks.NoDataLimit() * 10) / 10);
        // A run that recorded blocks and then went silent also ends up here and fails, though its
        // blocks stay recorded.
        ending = hooks.NoData() ? "no data for " + seconds + " s" : std::string("no data");
        Say((hooks.NoData() ? "no data for " + seconds + " s: no block came" : std::string("no data: the module sent no words")) +
            (options.syncCode == 4 ? " (a slave runs only while a master in its crate runs)" : ""));
        exitCode = kExitRunFailed;
    } else {
        ending = "ended after " + Blocks(hooks.Recorded());
    }
    recorder.Close(ending);
    // Asked again because closing writes too, and an error can first appear there.
    const std::string finalError = recorder.Error();
    if (!finalError.empty()) {
        if (toStdout && recorder.ErrorNumber() == EPIPE)
            return outcome.failed ? exitCode : kExitPipeClosed;
        Say(finalError);
        // An output error outranks missing data and a signal, but not a failed measurement, whose
        // own status is returned further down.
        if (!outcome.failed)
            return kExitOutput;
    }
    // Only an otherwise good run gets the signal's status: 130 for SIGINT, 143 for SIGTERM.
    if (exitCode == kExitOk && sig != 0)
        exitCode = 128 + sig;
    Say(ending + " (" + Blocks(hooks.Recorded()) + ", " + std::to_string(outcome.wordsTotal) + " words)");
    return exitCode;
}

// Help and version text: a write that fails (a full disk, a closed pipe) is
// reported, not taken for success.
int WriteStdout(const std::string &text)
{
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        Say(std::string("cannot write to standard output: ") + std::strerror(errno));
        return kExitOutput;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Taken before ParseOptions, as this command has its own command line. It gets the arguments
    // without the word "results".
    if (!args.empty() && args[0] == "results")
        return ovixcli::ResultsCommand({args.begin() + 1, args.end()});
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        Say(error);
        std::fputs("Try \"ovix27-cli --help\".\n", stderr);
        return kExitUsage;
    }
    switch (options.command) {
    case Command::kHelp:
        return WriteStdout(kUsage);
    case Command::kVersion:
        return WriteStdout(std::string("ovix27-cli ") + ovix::ProgramVersion() + "\n");
    case Command::kScan:
        return Scan(options);
    case Command::kRun:
        // Only the recording run installs these handlers. Scan keeps the default, where Ctrl-C
        // simply ends the program, and RunTest installs its own.
        InstallSignals();
        return Run(options);
    case Command::kTest:
        return RunTest(options);
    }
    // Reached only if command holds a value that no case names.
    return kExitUsage;
}
