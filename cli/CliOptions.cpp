/*
 * Turns the words of the command line into an Options value and holds the help text that describes
 * them. The first word picks the command: the flags of scan and run are read in one loop, while
 * test goes to a second parser with a loop of its own, and both parsers share the helpers for
 * crate and slot. Single values are checked as their flag is read; rules that tie flags together
 * wait until the loop has ended, so flags may come in any order. Parsing stops at the first
 * problem and returns false, which can leave the options partly filled.
 */
#include "CliOptions.h"

#include "FlagReader.h"
#include "OVIX27_Codes.h"
#include "OVIX27_Hdf5RawFile.h"

#include <algorithm>

namespace ovixcli {

// The extern declaration in the header gives this const pointer external linkage; without that
// include it would be private to this file. The ranges are written out here by hand, so a changed
// limit in the parsers, such as 2 to 8000 for the divider, has to be changed in this text too.
const char *const kUsage =
    R"(Usage:
  ovix27-cli scan [--json]
  ovix27-cli run [--crate SERIAL] [--slot N] [settings] [--time SECONDS | --blocks N]
                 [--no-data SEC] [--output FILE] [--raw FILE] [--format csv|jsonl]
  ovix27-cli test PLAN [--serial S] [--operator NAME] [--field KEY=VALUE] [--report DIR]
                  [--crate SERIAL] [--slot N] [--yes] [--db ADDRESS]
  ovix27-cli results COMMAND ...   (the results store: ovix27-cli results --help)
  ovix27-cli --help | --version

scan    lists the crates the crate server on 127.0.0.1:11111 knows and, for
        each, the slots that hold an OVIX27, one line per slot ("OVX-0001 3");
        a crate without one is a line with its serial alone. --json prints
        one JSON document instead.
run     opens the module, sends the settings, calibrates, starts and records
        one row per block (about one second) until the time or the block
        count is reached, or Ctrl-C / SIGTERM; then stops and closes it.
test    runs the test plan PLAN (a TOML file, see docs/plans.md) step by
        step, each step one run, judges every check and writes the report
        (result.json, junit.xml, report.html and each step's recording) into
        --report DIR or report-<crate>-<slot>-<time>/. A line per step and
        check goes to standard error as it is judged.

Where:
  --crate SERIAL    the crate (default: the first the server lists)
  --slot N          1-16 (default: the crate's lowest slot with an OVIX27)
  --output FILE     the recording, "-" for standard output (the default);
                    a regular file (or /dev/null), never a link, FIFO or device
  --raw FILE        also every converted value, one row per frame; FILE.h5
                    (or .hdf5) writes HDF5 instead; give --raw twice for
                    both a text and an HDF5 file
  --format F        csv (default) or jsonl
  --time SECONDS    stop at the first block boundary after SECONDS (> 0)
  --blocks N        stop after N blocks (>= 1)
  --no-data SEC     give up (exit 5) when no block has come for SEC seconds
                    (default with --time or --blocks: the larger of 10 s and
                    three blocks' time; without them: wait)

For test:
  --serial S        the unit's serial number (asked on a terminal when missing)
  --operator NAME   who tests it (asked on a terminal when missing)
  --field KEY=VALUE a further unit field the plan asks (repeatable)
  --report DIR      the report folder (created when missing)
  --db ADDRESS      also send the run to this PostgreSQL server (default:
                    OVIX27_DB); every run is kept in the station's own
                    results file (ovix27-cli results --help)
  --yes             run every step without waiting at its prompt; without
                    it a step's prompt waits for Return on the terminal (q
                    aborts), and a plan with prompts is refused when
                    standard input is not a terminal

Settings (the test window's initial values are the defaults):
  --channels N          logical channels, 1-16 (default 1)
  --lch K=INPUT:MODE:RANGE
                        logical channel K (1-16, at most --channels) reads
                        input INPUT (1-16) in MODE U, R+ or R- on RANGE 10V,
                        2V or 0.4V (ohm modes: 400, 1200, 4000 ohm); repeatable.
                        Channels without --lch: input 1, U, 10V
  --sync MODE           internal (default), master or slave
  --autocal MODE        init (default: calibrated once) or auto
  --interval N          0-65535 (default 0)
  --divider N           2-8000 (default 2): 8000/N words per second
  --therm               the thermometer on

Progress and the outcome go to standard error (one updating line on a
terminal); the recording is written and flushed block by block, and a
regular file is synced to the disk after each block (at most once a
second). A reader of standard output that leaves (| head) ends the run as
a stop does.

Exit status:
  0    the run ended as asked (time, blocks), or scan listed the crates
  2    bad usage: nothing was opened (also: --output and --raw name one file)
  3    no crate server, or the crate or the slot was not found
  4    the module could not be opened or configured
  5    the run failed (the library's text and code on standard error), or
       no data came (a slave without a running master; --no-data)
  6    the output could not be written, or is not a regular file
  141  the reader of standard output left: module stopped and closed
  130  stopped by Ctrl-C (SIGINT), 143 by SIGTERM: module stopped and closed,
       the recording closed

Exit status of test (the report is written in every case but 2):
  0    every check passed     1  a check failed
  2    the plan or the command line cannot be used: nothing was opened
  3-6  a step ended in ERROR, as run gives for that failure
  7    the operator declined a prompt
  130, 143  stopped by SIGINT, SIGTERM
)";

namespace {

// Splits K=INPUT:MODE:RANGE at its separators and converts the four parts. For "3=5:R+:2V" the '='
// is at 1 and the colons at 3 and 6, which gives index 2 and input 4 with the codes of R+ and 2V.
// Both outputs are written only once all parts have passed, so a refused text leaves them
// untouched. The caller words the error.
bool ParseLch(const std::string &text, int *index, ovix::ChannelSetting *setting)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    // The search starts behind the '=', so a colon inside K is not taken for a separator but stays
    // in the text that is read as a number.
    const auto c1 = text.find(':', eq + 1);
    // With no first colon, npos is passed on instead of searching again: npos + 1 wraps to 0, and
    // the search would start over at the front of the text.
    const auto c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    // Exactly two colons are accepted. Testing c2 first also covers a missing first colon and
    // keeps c2 + 1 from wrapping.
    if (c2 == std::string::npos || text.find(':', c2 + 1) != std::string::npos)
        return false;
    int64_t k = 0, input = 0;
    // The upper limit for K is the size of the channels array in Options, so the index handed back
    // can be used there without a further check. In the example above the input text has length 3
    // - 1 - 1 = 1.
    if (!ParseInteger(text.substr(0, eq), 1, ovix::kMaxRunChannels, &k) ||
        !ParseInteger(text.substr(eq + 1, c1 - eq - 1), 1, 16, &input))
        return false;
    const std::string mode = text.substr(c1 + 1, c2 - c1 - 1);
    const std::string range = text.substr(c2 + 1);
    const ovix::ModeEntry *modeEntry = ovix::ModeByName(mode);
    const ovix::RangeEntry *rangeEntry = ovix::RangeByName(range);
    // A name missing from its table comes back as null, so this test has to stand before the codes
    // are read from the entries.
    if (!modeEntry || !rangeEntry)
        return false;
    // The command line counts channels and inputs from 1, the settings from 0, hence the two
    // subtractions below.
    const int32_t modeCode = modeEntry->code, rangeCode = rangeEntry->code;
    *index = int(k) - 1;
    *setting = {int32_t(input - 1), modeCode, rangeCode};
    return true;
}

// --crate and --slot, as run and test take them.
bool ReadCrate(FlagReader &flags, std::string *crate, std::string *error)
{
    // No text is set here: the reader was built with the caller's error pointer, and a failed read
    // returns as it is.
    if (!flags.Value(crate))
        return false;
    // The size counts bytes: a serial of 15 passes, one of 16 is refused. An empty value must not
    // get through, because an empty crate in Options stands for the first one the server lists.
    if (crate->empty() || crate->size() > 15) {
        *error = "--crate \"" + *crate + "\": a crate serial of 1 to 15 characters";
        return false;
    }
    return true;
}

// Needs no error parameter, since the reader gets the wording of the allowed range. The optional
// is set only after a good read; left unset it means the lowest slot with an OVIX27, which no
// number from 1 to 16 could express.
bool ReadSlot(FlagReader &flags, std::optional<int32_t> *slot)
{
    int64_t n = 0;
    if (!flags.Integer(1, 16, &n, "a slot number from 1 to 16"))
        return false;
    *slot = int32_t(n);
    return true;
}

}  // namespace

// Expects the command word in args[0], without the program's name before it. The options are reset
// first, so values from an earlier call do not survive.
bool ParseOptions(const std::vector<std::string> &args, Options *o, std::string *error)
{
    *o = Options{};
    // Has to come before args[0] is touched, which does not exist in an empty vector.
    if (args.empty()) {
        *error = "a command is needed: scan, run or test (see --help)";
        return false;
    }
    const std::string &command = args[0];
    // As the first word, a help or version request returns at once, and whatever follows it is not
    // looked at.
    if (command == "--help" || command == "-h" || command == "help") {
        o->command = Command::kHelp;
        return true;
    }
    if (command == "--version") {
        o->command = Command::kVersion;
        return true;
    }
    // The command is stored before the loop because the loop and the checks after it branch on it.
    // For test this function ends here: the other parser reads the same args from the start, and
    // the checks at the bottom do not apply to it.
    if (command == "scan")
        o->command = Command::kScan;
    else if (command == "run")
        o->command = Command::kRun;
    else if (command == "test")
        return ParseTest(args, o, error);
    else {
        *error = "unknown command \"" + command + "\": scan, run or test (see --help)";
        return false;
    }

    // Highest K named by --lch, counted from 1; 0 means there was none, which passes the
    // comparison with any channel count.
    int highestLch = 0;
    FlagReader flags(args, error);
    while (flags.Next()) {
        const std::string &flag = flags.Flag();
        int64_t n = 0;
        std::string text;
        // Help among the flags turns the whole request into help and skips the checks after the
        // loop. A bad flag in front of it still fails first: "run --slot 99 --help" stops at the
        // slot.
        if (flag == "--help" || flag == "-h") {
            o->command = Command::kHelp;
            return true;
        }
        // Each path through this block continues or returns, so the flags below it are reached for
        // run alone. A new scan flag belongs in here, before the error.
        if (o->command == Command::kScan) {
            if (flag == "--json") {
                if (!flags.NoValue())
                    return false;
                o->json = true;
                continue;
            }
            *error = "unknown flag \"" + flags.Argument() + "\" for scan: --json";
            return false;
        }
        if (flag == "--crate") {
            if (!ReadCrate(flags, &o->crate, error))
                return false;
        } else if (flag == "--slot") {
            if (!ReadSlot(flags, &o->slot))
                return false;
        } else if (flag == "--channels") {
            if (!flags.Integer(1, 16, &n, "a channel count from 1 to 16"))
                return false;
            o->channelCount = int32_t(n);
        } else if (flag == "--lch") {
            if (!flags.Value(&text))
                return false;
            int k = 0;
            ovix::ChannelSetting setting;
            if (!ParseLch(text, &k, &setting)) {
                *error = "--lch \"" + text +
                         "\": K=INPUT:MODE:RANGE with K 1-16, INPUT 1-16, MODE U, R+ or R-, RANGE 10V, 2V or 0.4V";
                return false;
            }
            // A repeated K overwrites the earlier setting, and channels without a --lch keep their
            // default. The index is in range because ParseLch has limited K.
            o->channels[std::size_t(k)] = setting;
            // For K = 3 the index k is 2, so k + 1 restores the number the user typed. Whether it
            // fits --channels cannot be judged yet, as that flag may still follow.
            highestLch = std::max(highestLch, k + 1);
        } else if (flag == "--sync") {
            if (!flags.Value(&text))
                return false;
            const ovix::SyncEntry *entry = ovix::SyncModeByName(text);
            // The null test guards the read of the entry's code below; the stored value is the
            // table's code, not the word.
            if (!entry) {
                *error = "--sync \"" + text + "\": internal, master or slave";
                return false;
            }
            o->syncCode = entry->code;
        } else if (flag == "--autocal") {
            if (!flags.Value(&text))
                return false;
            const ovix::CalibrationEntry *entry = ovix::CalibrationModeByName(text);
            if (!entry) {
                *error = "--autocal \"" + text + "\": init or auto";
                return false;
            }
            o->calibrationMode = entry->code;
        } else if (flag == "--interval") {
            if (!flags.Integer(0, 65535, &n, "an interval from 0 to 65535"))
                return false;
            // The narrowing cannot lose anything, since the range check has already limited n to
            // 65535.
            o->interval = int32_t(n);
        } else if (flag == "--divider") {
            if (!flags.Integer(2, 8000, &n, "a divider from 2 to 8000"))
                return false;
            o->divider = int32_t(n);
        } else if (flag == "--therm") {
            if (!flags.NoValue())
                return false;
            o->thermometer = true;
        } else if (flag == "--time" || flag == "--no-data") {
            // Both flags take seconds and differ just in the optional they fill. Setting it also
            // records that the flag was given, which the check of --time against --blocks relies
            // on.
            double s = 0;
            if (!flags.Seconds(&s))
                return false;
            (flag == "--time" ? o->seconds : o->noData) = s;
        } else if (flag == "--blocks") {
            // INT64_MAX as upper limit leaves the lower one as the only real restriction.
            if (!flags.Integer(1, INT64_MAX, &n, "a block count of at least 1"))
                return false;
            o->blocks = n;
        } else if (flag == "--output") {
            if (!flags.Value(&o->output))
                return false;
            if (o->output.empty()) {
                *error = "--output needs a file name, or \"-\" for standard output";
                return false;
            }
        } else if (flag == "--raw") {
            if (!flags.Value(&text))
                return false;
            // Unlike --output, this flag does not take "-": raw values go to a named file.
            if (text.empty() || text == "-") {
                *error = "--raw needs a file name";
                return false;
            }
            // Once as text, once as HDF5 (FILE.h5), or one of them.
            std::string &raw = ovix::IsHdf5Name(text) ? o->rawData : o->raw;
            // The name decides which of the two fields is filled, and each can be filled once.
            // "--raw a.csv --raw b.h5" is accepted, "--raw a.csv --raw b.csv" is refused rather
            // than letting the second replace the first, as repeated --slot or --divider flags do.
            if (!raw.empty()) {
                *error = "--raw \"" + text + "\": one text and one HDF5 raw value file at most";
                return false;
            }
            raw = text;
        } else if (flag == "--format") {
            if (!flags.Value(&text))
                return false;
            if (text == "csv")
                o->format = ovix::Recorder::Format::kCsv;
            else if (text == "jsonl")
                o->format = ovix::Recorder::Format::kJsonLines;
            else {
                *error = "--format \"" + text + "\": csv or jsonl";
                return false;
            }
        } else {
            *error = "unknown flag \"" + flags.Argument() + "\" for run (see --help)";
            return false;
        }
    }
    // Checks that need more than one flag; scan passes them by.
    if (o->command == Command::kRun) {
        if (o->seconds && o->blocks) {
            *error = "--time and --blocks: give one of them";
            return false;
        }
        // With "--lch 3=1:U:10V --channels 2" this compares 3 with 2 and refuses. Without
        // --channels the count is 1, so a --lch for channel 2 needs the flag as well.
        if (highestLch > o->channelCount) {
            *error = "--lch " + std::to_string(highestLch) + " names a channel beyond --channels " +
                     std::to_string(o->channelCount);
            return false;
        }
        // An empty name means that kind of raw file was not asked for and is skipped. The names
        // are compared as typed. The default output "-" cannot match, because --raw has refused
        // that name.
        for (const std::string *raw : {&o->raw, &o->rawData})
            if (!raw->empty() && *raw == o->output) {
                *error = "--raw and --output name the same file";
                return false;
            }
    }
    return true;
}

// test PLAN [--serial S] [--operator NAME] [--field KEY=VALUE] [--report DIR]
// [--crate SERIAL] [--slot N] [--yes]
bool ParseTest(const std::vector<std::string> &args, Options *o, std::string *error)
{
    // Nothing is reset here. The plan and unit checks below rely on ParseOptions having cleared
    // the options before the call.
    o->command = Command::kTest;
    // Keeps one entry per key: a later value replaces the earlier one in its old place, a new key
    // goes to the end. "--serial A --field serial=B" therefore leaves a single entry, serial with
    // B.
    auto setUnit = [o](const std::string &key, const std::string &value) {
        for (auto &entry : o->unit)
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        o->unit.emplace_back(key, value);
    };
    FlagReader flags(args, error);
    while (flags.Next()) {
        const std::string &flag = flags.Flag();
        std::string text;
        if (flag == "--help" || flag == "-h") {
            o->command = Command::kHelp;
            return true;
        }
        // rfind with position 0 can match only at the start, so this asks whether the word lacks a
        // leading dash. Such a word, or a lone "-", is taken as the plan, which may stand before,
        // between or after the flags.
        if (flag.rfind("-", 0) != 0 || flag == "-") {
            if (!o->plan.empty()) {
                *error = "test takes one plan file; \"" + flags.Argument() + "\" is a second";
                return false;
            }
            o->plan = flags.Argument();
        } else if (flag == "--serial" || flag == "--operator") {
            if (!flags.Value(&text))
                return false;
            if (text.empty()) {
                *error = flag + " needs a value";
                return false;
            }
            // Dropping the two dashes makes the flag's name the key, "--serial" becoming "serial",
            // so these values share one list with --field.
            setUnit(flag.substr(2), text);
        } else if (flag == "--field") {
            if (!flags.Value(&text))
                return false;
            // The first '=' separates: "note=a=b" gives the key note and the value a=b. An empty
            // value as in "note=" is accepted, an empty key is not.
            const auto eq = text.find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "--field \"" + text + "\": KEY=VALUE";
                return false;
            }
            setUnit(text.substr(0, eq), text.substr(eq + 1));
        } else if (flag == "--db") {
            // An empty address is let through; in Options it has the same meaning as no flag,
            // namely OVIX27_DB.
            if (!flags.Value(&o->db))
                return false;
        } else if (flag == "--report") {
            if (!flags.Value(&o->reportDir))
                return false;
            // Refused because an empty folder in Options stands for the default report folder,
            // which would hide that the flag came without a usable value.
            if (o->reportDir.empty()) {
                *error = "--report needs a folder";
                return false;
            }
        } else if (flag == "--crate") {
            if (!ReadCrate(flags, &o->crate, error))
                return false;
        } else if (flag == "--slot") {
            if (!ReadSlot(flags, &o->slot))
                return false;
        } else if (flag == "--yes") {
            if (!flags.NoValue())
                return false;
            o->yes = true;
        } else {
            *error = "unknown flag \"" + flags.Argument() + "\" for test (see --help)";
            return false;
        }
    }
    // Can be judged only after the loop, since the plan may be the last word.
    if (o->plan.empty()) {
        *error = "test needs a plan file: ovix27-cli test PLAN";
        return false;
    }
    return true;
}

}  // namespace ovixcli
