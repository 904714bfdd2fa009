/*
 * Checks that what ovix::Recorder writes, as CSV or as JSON lines, reads back exactly, and that a
 * write that fails or stalls ends in an error text rather than in a crash or a blocked caller.
 * TwoChannelRun gives the settings, StatsOf turns one of the fixed kBlocks into values and
 * statistics, and Append hands them to the recorder. Writing goes on behind Append, so a test
 * waits until Pending() is 0, or calls Close, before it looks at the file. ReadBack then has
 * Python parse it. Files in the shared TempDir folder have names that no other test here uses.
 */
#include "OVIX27_Recorder.h"
#include "OVIX27_Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used with regex_match, so the whole text has to fit: milliseconds have exactly three digits and
// the offset is numeric, as in +02:00. A trailing "Z" would fail.
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// The folder is made on the first call and then shared by the whole process, because the static is
// set up once.
std::string TempDir()
{
    static std::string dir = [] {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ovix-core-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers check
// the size or the content themselves.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls done() about once a millisecond. The condition is tested before the deadline, so one that
// already holds gives true even with a bound of zero. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds bound = 5000ms)
{
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The file as Python's csv or json module reads it: one record per line,
// fields split at the unit separator.
std::vector<std::vector<std::string>> ReadBack(const std::string &mode, const std::string &path)
{
    // OVIX_READ_RECORDS has to be a string literal, since it is joined to its neighbours at
    // compile time. The single quotes let the paths hold spaces but not a single quote. The result
    // goes to a file beside the one read, so that folder needs room for it.
    const std::string command =
        "python3 '" OVIX_READ_RECORDS "' " + mode + " '" + path + "' > '" + path + ".read'";
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller still gets whatever was printed.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(ReadFile(path + ".read"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Splits by hand so that empty cells survive, the last one included: n separators give n +
        // 1 fields. A line of "a", two separators and "b" gives "a", "" and "b", and an empty line
        // gives one empty field.
        for (;;) {
            const std::size_t at = line.find('\x1f', from);
            fields.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos)
                break;
            from = at + 1;
        }
        records.push_back(fields);
    }
    return records;
}

// The settings whose header text the tests spell out, so a change here has to be followed in the
// expected header lines, the JSON fields and the record counts.
ovix::RunSettings TwoChannelRun()
{
    ovix::RunSettings s;
    s.crate = "OVX-0001";
    s.slot = 3;
    s.channelCount = 2;
    // The first number counts inputs from 0, so 2 is written to the file as input 3 and 15 as
    // input 16.
    s.channels[0] = {2, 0, 0};    // input 3, U, 10 V
    s.channels[1] = {15, 32, 1};  // input 16, R (I+), 1200 ohm
    // Codes, not counts: the header shows this pair as "Master" and "Auto".
    s.syncCode = 2;
    s.calibrationMode = 2;
    s.interval = 16;
    s.divider = 3;
    s.thermometer = true;
    // Differs from call to call. A test that compares times must keep one settings object for both
    // the recorder and StatsOf.
    s.start = std::chrono::system_clock::now();
    return s;
}

struct Block {
    // Channel 1 and channel 2 alternate, so the size is even and the number of frames is half of
    // it: 6 values are 3 frames.
    std::vector<double> values;  // frames of two channels
    // May hold fewer readings than there are frames. Empty stands for a block without a
    // thermometer reading.
    std::vector<double> therm;
};

// Three blocks: one with a thermometer reading, one without, one with a
// value of channel 2 that processing could not convert.
const std::vector<Block> kBlocks = {
    {{-3.5, 401.25, -3.25, 399.75, -3.75, 400.0}, {23.5, 23.75}},
    {{0.1, 1200.0, 0.2, 1200.0}, {}},
    {{1e-7, std::nan(""), 2.5e-7, 1100.5}, {24.0}},
};

// Builds what Append needs for block b of kBlocks. Both the view in *values and the statistics
// come from the same numbers, so a test can compare a written row with either. There is no range
// check: b must be 0, 1 or 2, which is why longer runs pass a remainder of 3.
ovix::BlockStats StatsOf(const ovix::RunSettings &settings, std::size_t b, ovix::BlockValues *values)
{
    // A reference, not a copy: *values keeps pointers into this block, and they stay valid after
    // the return because kBlocks lives as long as the program.
    const Block &block = kBlocks[b];
    *values = {block.values.data(), int32_t(block.values.size()), 2,
               block.therm.empty() ? nullptr : block.therm.data(), int32_t(block.therm.size())};
    ovix::BlockStats stats;
    stats.index = int64_t(b);
    // Arrival and secondsSinceStart describe the same moment: block 2 arrives 2001 ms after the
    // start and gets 2.001 s.
    stats.arrival = settings.start + std::chrono::milliseconds(1000 * int(b) + 1);
    stats.secondsSinceStart = 1.0 * double(b) + 0.001;
    // Five words for each value, which makes a frame of two channels 10 words long: block 0 has 6
    // values, so 30 words in 3 frames.
    stats.wordsReceived = int32_t(block.values.size()) * 5;
    ovix::ComputeBlockStats(*values, settings, &stats);
    return stats;
}

// Reads a cell as a double and fails the test if anything is left over. strtod accepts "nan" but
// also follows the C locale, so the locale test compares text instead.
double Number(const std::string &cell)
{
    char *end = nullptr;
    const double v = std::strtod(cell.c_str(), &end);
    // The test for an empty cell is needed as well: strtod on "" stops at once at the terminator,
    // which looks like a complete number with the value 0.
    EXPECT_TRUE(end && *end == 0 && !cell.empty()) << "not a number: '" << cell << "'";
    return v;
}

void ExpectSame(double expected, const std::string &cell, const std::string &what)
{
    // NaN is not equal to itself, so EXPECT_EQ would fail even on a correct cell.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(Number(cell))) << what << ": " << cell;
    else
        EXPECT_EQ(Number(cell), expected) << what << ": " << cell;  // shortest round trip: exact
}

}  // namespace

// Follows three blocks through both CSV files. The main file has 22 records: 17 header lines (0 to
// 16), the column names (17), one row for each block (18 to 20) and the end line (21).
TEST(RecorderCsv, HeaderAndRowsReadBackByPythonsCsvModule)
{
    const std::string path = TempDir() + "/three-blocks.csv";
    const std::string rawPath = TempDir() + "/three-blocks-raw.csv";
    const ovix::RunSettings settings = TwoChannelRun();
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, settings, "9.8.7", &error, ovix::Recorder::Format::kCsv, rawPath)) << error;

    std::vector<ovix::BlockStats> stats;
    // Must grow with each block, which shows that the row reached the file before Close.
    std::size_t lastSize = 0;
    for (std::size_t b = 0; b < kBlocks.size(); ++b) {
        ovix::BlockValues values;
        stats.push_back(StatsOf(settings, b, &values));
        recorder.Append(stats.back(), values);
        // Written and flushed before the next row: readable while still open.
        ASSERT_TRUE(WaitUntil([&] { return recorder.Pending() == 0; }));
        const std::string text = ReadFile(path);
        EXPECT_GT(text.size(), lastSize);
        EXPECT_EQ(text.back(), '\n');
        lastSize = text.size();
    }
    recorder.Close("stopped");
    EXPECT_FALSE(recorder.IsOpen());
    EXPECT_EQ(recorder.Error(), "");

    const auto records = ReadBack("csv", path);
    ASSERT_EQ(records.size(), 22u);
    // The rates at the end follow from the first block: 30 words / 3 frames = 10 words a frame,
    // 2666.67 / 10 = 266.67 frames a second, and 2 thermometer values in 3 frames give 266.67 * 2
    // / 3 = 177.78.
    const std::vector<std::string> header = {
        "# OVIX27 Test recording",
        "# program version: 9.8.7",
        "",  // start time
        "# crate: OVX-0001",
        "# slot: 3",
        "# channel count: 2",
        "# channel 1: input 3, U, range 10V, full scale 10 V",
        "# channel 2: input 16, R (I+), range 2V, full scale 1200 \u03A9",
        "# sync mode: Master",
        "# autocalibration mode: Auto",
        "# interval: 16",
        "# divider: 3",
        "# word rate: 2666.6666666666665 words/s",
        // The first block: 3 frames of 2 channels in 30 words, 2 thermometer values.
        "# frame length: 10 words",
        "# values per second: 266.6666666666667 per channel",
        "# thermometer: on",
        "# thermometer values per second: 177.77777777777777",
    };
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The channel lines contain commas, so a single field also shows that they were written in
        // a way the csv module does not split.
        ASSERT_EQ(records[i].size(), 1u) << i;
        // The start time is not known in advance, so here only its form is checked; the exact text
        // is compared after the loop.
        if (i == 2)
            EXPECT_TRUE(std::regex_match(records[i][0], std::regex("# start: " + std::string(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))))
                << records[i][0];
        else
            EXPECT_EQ(records[i][0], header[i]);
    }
    EXPECT_EQ(records[2][0], "# start: " + ovix::IsoTime(settings.start));
    // 4 general columns, 6 for each of the two channels and 2 for the thermometer, 18 in all. The
    // cell numbers below depend on this order.
    const std::vector<std::string> columns = {
        "time", "seconds", "block", "words",
        "ch1_first", "ch1_mean", "ch1_min", "ch1_max", "ch1_stddev", "ch1_over_range",
        "ch2_first", "ch2_mean", "ch2_min", "ch2_max", "ch2_stddev", "ch2_over_range",
        "therm_first", "therm_mean"};
    EXPECT_EQ(records[17], columns);

    for (std::size_t b = 0; b < kBlocks.size(); ++b) {
        // Skips the 17 header lines and the line of column names.
        const auto &row = records[18 + b];
        const ovix::BlockStats &s = stats[b];
        ASSERT_EQ(row.size(), columns.size()) << b;
        EXPECT_EQ(row[0], ovix::IsoTime(s.arrival));
        EXPECT_TRUE(std::regex_match(row[0], kIsoTime)) << row[0];
        ExpectSame(s.secondsSinceStart, row[1], "seconds");
        EXPECT_EQ(row[2], std::to_string(b));
        EXPECT_EQ(row[3], std::to_string(kBlocks[b].values.size() * 5));
        for (int c = 0; c < 2; ++c) {
            const ovix::ChannelStats &cs = s.channels[std::size_t(c)];
            // Start of the channel's six cells: 4 for channel 1 and 10 for channel 2, which leaves
            // 16 and 17 for the thermometer.
            const std::size_t at = 4 + 6 * std::size_t(c);
            ExpectSame(cs.first, row[at], "first");
            ExpectSame(cs.mean, row[at + 1], "mean");
            ExpectSame(cs.min, row[at + 2], "min");
            ExpectSame(cs.max, row[at + 3], "max");
            ExpectSame(cs.stddev, row[at + 4], "stddev");
            EXPECT_EQ(row[at + 5], std::to_string(cs.overRange));
        }
        // Without a reading the two cells are still there but empty, so that the row keeps its 18
        // fields. A 0 would look like a measured temperature.
        if (kBlocks[b].therm.empty()) {
            EXPECT_EQ(row[16], "");
            EXPECT_EQ(row[17], "");
        } else {
            ExpectSame(kBlocks[b].therm[0], row[16], "therm first");
            ExpectSame(s.thermMean, row[17], "therm mean");
        }
    }
    // The values themselves, as the statistics computed them.
    EXPECT_EQ(records[18][4], "-3.5");
    // Mean of channel 1 in block 0: (-3.5 - 3.25 - 3.75) / 3 = -3.5, which happens to equal the
    // first value.
    EXPECT_EQ(records[18][5], "-3.5");
    EXPECT_EQ(records[19][10], "1200");
    EXPECT_EQ(records[19][15], "2");  // both at the 1200 ohm full scale
    // The first value stays NaN, but the mean in the next cell is that of the remaining value
    // alone: NaN is left out, so 1100.5 / 1 = 1100.5.
    EXPECT_EQ(records[20][10], "nan");
    EXPECT_EQ(records[20][11], "1100.5");
    EXPECT_EQ(records[20][16], "24");
    ASSERT_EQ(records[21].size(), 1u);
    EXPECT_TRUE(std::regex_match(records[21][0], std::regex(R"(# end \S+: stopped)"))) << records[21][0];

    // The raw file: the same header, then one row per frame.
    const auto raw = ReadBack("csv", rawPath);
    // 17 header lines, the column names, 3 + 2 + 2 frames and the end line: 26 records, with the
    // frames at 18 to 24.
    ASSERT_EQ(raw.size(), 17u + 1 + 3 + 2 + 2 + 1);
    EXPECT_EQ(raw[0][0], "# OVIX27 Test raw values");
    EXPECT_EQ(raw[6][0], header[6]);
    EXPECT_EQ(raw[14][0], header[14]);
    EXPECT_EQ(raw[17], (std::vector<std::string>{"block", "frame", "ch1", "ch2", "therm"}));
    EXPECT_EQ(raw[18], (std::vector<std::string>{"0", "0", "-3.5", "401.25", "23.5"}));
    EXPECT_EQ(raw[19], (std::vector<std::string>{"0", "1", "-3.25", "399.75", "23.75"}));
    // Readings are matched to frames by position. Block 0 has two readings for three frames, so
    // the third frame gets an empty cell.
    EXPECT_EQ(raw[20], (std::vector<std::string>{"0", "2", "-3.75", "400", ""}));
    EXPECT_EQ(raw[21], (std::vector<std::string>{"1", "0", "0.1", "1200", ""}));
    EXPECT_EQ(raw[22], (std::vector<std::string>{"1", "1", "0.2", "1200", ""}));
    EXPECT_EQ(raw[23], (std::vector<std::string>{"2", "0", "1e-07", "nan", "24"}));
    EXPECT_EQ(raw[24], (std::vector<std::string>{"2", "1", "2.5e-07", "1100.5", ""}));
    EXPECT_TRUE(std::regex_match(raw[25][0], std::regex(R"(# end \S+: stopped)"))) << raw[25][0];
}

// Two runs in one file, each with its own header, column names, row and end line. With one channel
// the header is a line shorter, 16 instead of 17, so a run takes 19 records and the second one
// starts at record 19.
TEST(RecorderCsv, RunWithoutThermometerAndASecondRunInTheSameFile)
{
    const std::string path = TempDir() + "/two-runs.csv";
    ovix::RunSettings settings = TwoChannelRun();
    settings.thermometer = false;
    settings.channelCount = 1;
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, settings, "1.0.0", &error)) << error;
    ovix::BlockValues values;
    recorder.Append(StatsOf(settings, 0, &values), values);  // the block has thermometer values
    recorder.EndRun("stopped");
    // Only the slot differs, so finding slot 7 further down proves that BeginRun wrote the new
    // settings and did not repeat the first header.
    ovix::RunSettings second = settings;
    second.slot = 7;
    recorder.BeginRun(second);
    recorder.Append(StatsOf(second, 1, &values), values);
    recorder.Close("failed: the connection to the crate server was lost");

    const auto records = ReadBack("csv", path);
    ASSERT_EQ(records.size(), 2 * (16u + 1 + 1 + 1));
    EXPECT_EQ(records[14][0], "# thermometer: off");
    EXPECT_EQ(records[15][0], "# thermometer values per second: -");
    EXPECT_EQ(records[16].back(), "therm_mean");
    ASSERT_EQ(records[17].size(), 4u + 6 + 2);
    // Cells 10 and 11 are the thermometer columns here, after 4 general ones and 6 of the single
    // channel. The settings decide, not the block: block 0 does bring readings, and they are not
    // written.
    EXPECT_EQ(records[17][10], "");  // no thermometer in this run
    EXPECT_EQ(records[17][11], "");
    EXPECT_TRUE(std::regex_match(records[18][0], std::regex(R"(# end \S+: stopped)"))) << records[18][0];
    EXPECT_EQ(records[19][0], "# OVIX27 Test recording");
    // Record 19 + 4: the slot is the fifth header line.
    EXPECT_EQ(records[23][0], "# slot: 7");
    // Record 19 + 17 is the row of the second run, and cell 4 is the first value of channel 1, 0.1
    // in block 1.
    EXPECT_EQ(records[36][4], "0.1");
    EXPECT_TRUE(std::regex_match(records[37][0],
                                 std::regex(R"(# end \S+: failed: the connection to the crate server was lost)")))
        << records[37][0];
}

// The same three blocks as JSON lines: one object for the settings, one for each block and one for
// the outcome, so 5 records in either file.
TEST(RecorderJsonLines, SettingsBlocksAndOutcomeAsObjects)
{
    const std::string path = TempDir() + "/three-blocks.jsonl";
    const std::string rawPath = TempDir() + "/three-blocks-raw.jsonl";
    const ovix::RunSettings settings = TwoChannelRun();
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, settings, "9.8.7", &error, ovix::Recorder::Format::kJsonLines, rawPath))
        << error;
    // No wait between blocks, unlike in the CSV test: finding all five records afterwards shows
    // that Close writes out what is still queued.
    for (std::size_t b = 0; b < kBlocks.size(); ++b) {
        ovix::BlockValues values;
        recorder.Append(StatsOf(settings, b, &values), values);
    }
    // The quotation marks are there to be escaped; unescaped they would end the JSON string early
    // and the line would not parse.
    recorder.Close("stopped \"by the operator\"");

    const auto records = ReadBack("jsonl", path);
    ASSERT_EQ(records.size(), 5u);
    // ReadBack gives each object as flat "path=value" fields, such as channels[1].input=16, and a
    // list also as its length under "#len". A field must match in full, so the order of the keys
    // does not matter.
    auto has = [](const std::vector<std::string> &fields, const std::string &field) {
        return std::find(fields.begin(), fields.end(), field) != fields.end();
    };
    EXPECT_TRUE(has(records[0], "type=\"settings\""));
    EXPECT_TRUE(has(records[0], "program_version=\"9.8.7\""));
    EXPECT_TRUE(has(records[0], "crate=\"OVX-0001\""));
    EXPECT_TRUE(has(records[0], "divider=3"));
    EXPECT_TRUE(has(records[0], "word_rate=2666.6666666666665"));
    EXPECT_TRUE(has(records[0], "frame_length=10"));
    EXPECT_TRUE(has(records[0], "channel_values_per_second=266.6666666666667"));
    EXPECT_TRUE(has(records[0], "therm_values_per_second=177.77777777777777"));
    EXPECT_TRUE(has(records[0], "thermometer=true"));
    EXPECT_TRUE(has(records[0], "sync_mode=\"Master\""));
    EXPECT_TRUE(has(records[0], "channels#len=2"));
    EXPECT_TRUE(has(records[0], "channels[1].input=16"));
    EXPECT_TRUE(has(records[0], "channels[1].mode=\"R (I+)\""));
    EXPECT_TRUE(has(records[0], "channels[1].full_scale=1200"));
    EXPECT_TRUE(has(records[1], "type=\"block\""));
    EXPECT_TRUE(has(records[1], "block=0"));
    EXPECT_TRUE(has(records[1], "channels[0].first=-3.5"));
    EXPECT_TRUE(has(records[1], "therm.first=23.5"));
    EXPECT_TRUE(has(records[2], "therm=null"));
    EXPECT_TRUE(has(records[3], "channels[1].first=null"));  // NaN has no JSON form
    // The count takes in the value that is NaN, although the mean leaves it out.
    EXPECT_TRUE(has(records[3], "channels[1].count=2"));
    EXPECT_TRUE(has(records[4], "type=\"end\""));
    EXPECT_TRUE(has(records[4], "outcome=\"stopped \\\"by the operator\\\"\""));

    const auto raw = ReadBack("jsonl", rawPath);
    ASSERT_EQ(raw.size(), 5u);
    // In the raw file a block is one object with a list of frames, so frames[2][1] is channel 2 of
    // the third frame, 400 in block 0.
    EXPECT_TRUE(has(raw[1], "frames#len=3"));
    EXPECT_TRUE(has(raw[1], "frames[2][1]=400"));
    EXPECT_TRUE(has(raw[1], "therm#len=2"));
    EXPECT_TRUE(has(raw[3], "frames[0][1]=null"));
}

// Open must fail as a whole, whichever of the two files is at fault, and must name the path and
// the system's reason. The same text has to stay available from Error().
TEST(RecorderErrors, FileThatCannotBeCreated)
{
    struct Case {
        std::string path, rawPath, named;
    };
    const std::string good = TempDir() + "/good.csv";
    // Serves two cases: as a main path that can be opened while the raw path cannot, and as a file
    // used as if it were a folder, which gives ENOTDIR instead of ENOENT.
    std::ofstream(good) << "a file where a folder would be\n";
    for (const Case &c : {Case{"/nonexistent-ovix-dir/run.csv", "", "/nonexistent-ovix-dir/run.csv"},
                          Case{good, "/nonexistent-ovix-dir/raw.csv", "/nonexistent-ovix-dir/raw.csv"},
                          Case{TempDir() + "/good.csv/run.csv", "", "good.csv/run.csv"}}) {
        ovix::Recorder recorder;
        std::string error;
        EXPECT_FALSE(recorder.Open(c.path, TwoChannelRun(), "1.0.0", &error, ovix::Recorder::Format::kCsv,
                                   c.rawPath));
        EXPECT_FALSE(recorder.IsOpen());
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find(c.named == "good.csv/run.csv" ? std::strerror(ENOTDIR) : std::strerror(ENOENT)),
                  std::string::npos)
            << error;
        EXPECT_EQ(recorder.Error(), error);
        ovix::BlockValues values;
        recorder.Append(StatsOf(TwoChannelRun(), 0, &values), values);  // harmless
        recorder.Close("stopped");
    }
}

// A disk that fills mid-row: the file is cut back to its last whole line,
// so it parses with every block that was written whole. Needs a small file
// system of its own: ctest runs this in a mount namespace with a 64 KiB
// tmpfs at OVIX_SMALL_FS (unshare -m, as root); elsewhere it is skipped.
TEST(RecorderFullDisk, FileKeepsEveryWholeBlock)
{
    const char *small = std::getenv("OVIX_SMALL_FS");
    if (!small)
        GTEST_SKIP() << "OVIX_SMALL_FS is not set (ctest's core_full_disk sets it)";
    // Both formats go through the same steps, and the free space is measured again on each pass,
    // since an earlier pass may have left files behind.
    for (const auto format : {ovix::Recorder::Format::kCsv, ovix::Recorder::Format::kJsonLines}) {
        const bool csv = format == ovix::Recorder::Format::kCsv;
        const std::string path = std::string(small) + (csv ? "/full.csv" : "/full.jsonl");
        const std::string rawPath = std::string(small) + (csv ? "/full.raw.csv" : "/full.raw.jsonl");
        // What is left of the disk: three pages, filled within a few rows.
        ::unlink(path.c_str());
        ::unlink(rawPath.c_str());
        const std::string filler = std::string(small) + "/filler";
        ::unlink(filler.c_str());
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(small, &fs), 0);
        // f_bavail counts in units of f_frsize, so the product is in bytes. The filler then takes
        // all but 3 * 4096 = 12288 of them.
        const auto free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
        ASSERT_GT(free, 3 * 4096);
        // The stream is a temporary and closes at the end of the statement, so the space is taken
        // before the recorder opens its files.
        std::ofstream(filler, std::ios::binary) << std::string(std::size_t(free - 3 * 4096), 'x');
        ovix::RunSettings settings = TwoChannelRun();
        ovix::Recorder recorder;
        std::string error;
        ASSERT_TRUE(recorder.Open(path, settings, "1.0.0", &error, format, rawPath)) << error;
        int64_t appended = 0;
        // Ends at the first error. The limit of 2000 keeps the loop finite if none is ever
        // reported.
        for (; appended < 2000 && recorder.Error().empty(); ++appended) {
            ovix::BlockValues values;
            ovix::BlockStats stats = StatsOf(settings, std::size_t(appended % 3), &values);
            // StatsOf numbers blocks 0 to 2 over and over; the running number lets the read-back
            // tell which block was the last one written.
            stats.index = appended;
            recorder.Append(stats, values);
            // Lets the writer finish before the loop looks at Error() again, so the loop stops
            // close to the block that no longer fitted.
            ASSERT_TRUE(WaitUntil([&] { return recorder.Pending() == 0; }));
        }
        recorder.Close("stopped");
        EXPECT_NE(recorder.Error().find(std::strerror(ENOSPC)), std::string::npos) << recorder.Error();
        ::unlink(filler.c_str());  // room for the read-back
        for (const std::string &file : {path, rawPath}) {
            const std::string text = ReadFile(file);
            ASSERT_FALSE(text.empty()) << file;
            EXPECT_EQ(text.back(), '\n') << file << " ends in a cut line";
            // Python's readers take every line, and every row is whole.
            const auto records = ReadBack(csv ? "csv" : "jsonl", file);
            // For CSV this means that at least one record follows the header and the column names,
            // which are records 0 to 17. For JSON lines it simply asks for 18 whole lines.
            ASSERT_GT(records.size(), 17u) << file;
            if (!csv)
                continue;
            const std::size_t columns = records[17].size();
            int64_t lastBlock = -1;
            for (std::size_t r = 18; r < records.size(); ++r) {
                // Lines such as the end of the run are notes with a single field, not rows, and
                // would fail the column count.
                if (records[r].size() == 1 && records[r][0].rfind("#", 0) == 0)
                    continue;
                ASSERT_EQ(records[r].size(), columns) << file << " row " << r;
                // The block number is the third column of the main file but the first one of the
                // raw file.
                lastBlock = std::stoll(records[r][file == path ? 2 : 0]);
            }
            EXPECT_GE(lastBlock, 0) << file;
            EXPECT_LT(lastBlock, appended) << file;
        }
        ::unlink(path.c_str());
        ::unlink(rawPath.c_str());
        ::unlink(filler.c_str());
    }
}

// A file-size limit gives the writer EFBIG; without care the process would
// be ended by SIGXFSZ. Run in a child so the limit stays there.
TEST(RecorderErrors, FileSizeLimitGivesAnErrorNotAKill)
{
    // Set before the fork, so that the child writes to the very file the parent examines. TempDir
    // called first in the child would make a folder the parent does not know.
    const std::string path = TempDir() + "/limited.csv";
    // The child reports through its exit code: 0 if the error names the path and EFBIG, 3 if Open
    // failed, 4 for another error text. It leaves with _exit, which skips exit handlers and does
    // not flush output buffers copied from the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{3000, 3000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ovix::Recorder recorder;
        std::string error;
        if (!recorder.Open(path, TwoChannelRun(), "1.0.0", &error))
            ::_exit(3);
        // 200 rows are sure to pass the limit: the time stamp alone has 29 characters, and 200 *
        // 29 = 5800 bytes.
        for (int i = 0; i < 200; ++i) {
            ovix::BlockValues values;
            recorder.Append(StatsOf(TwoChannelRun(), std::size_t(i % 3), &values), values);
        }
        recorder.Close("stopped");
        // Read after Close, when the queued rows have been tried and a late write error is known.
        const std::string e = recorder.Error();
        ::_exit(e.find(path) != std::string::npos && e.find(std::strerror(EFBIG)) != std::string::npos ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the exit code, because WEXITSTATUS has a meaning only for a process that
    // exited by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 3000);
    EXPECT_GT(st.st_size, 0);
}

// A reader that never reads: the writer blocks in write(), the caller must not.
TEST(RecorderErrors, StalledWriterNeverHoldsUpAppend)
{
    // Nothing reads from the pipe until the drain thread starts, so once its buffer is full a
    // write to it blocks.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int reader = pipeEnds[0];
    ovix::RunSettings settings = TwoChannelRun();
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.OpenDescriptor(pipeEnds[1], "the pipe", settings, "1.0.0", &error)) << error;
    ::close(pipeEnds[1]);  // the recorder writes through its own duplicate

    constexpr int kRows = 1600;  // far beyond the pipe's 64 KiB and the queue
    const auto begin = Clock::now();
    for (int i = 0; i < kRows; ++i) {
        ovix::BlockValues values;
        ovix::BlockStats stats = StatsOf(settings, std::size_t(i % 3), &values);
        stats.index = i;
        recorder.Append(stats, values);
    }
    const auto spent = Clock::now() - begin;
    EXPECT_LT(spent, 3s);  // did not wait for the stalled writer
    // Rows are still waiting, which shows that the writer really was stuck while Append kept
    // returning.
    EXPECT_GT(recorder.Pending(), 0u);
    EXPECT_NE(recorder.Error().find("fell behind"), std::string::npos) << recorder.Error();

    // Drain the pipe so that Close can finish.
    std::string drained;
    // Only this thread touches drained until join, so no lock is needed. It ends when read returns
    // 0, which takes every write end to be closed: the one closed above and the recorder's
    // duplicate.
    std::thread drain([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0)
                break;
            drained.append(buffer, std::size_t(n));
        }
    });
    recorder.Close("stopped");
    drain.join();
    ::close(reader);
    // The gap is also noted in the output itself, so that a reader of the file learns that blocks
    // are missing.
    EXPECT_NE(drained.find("blocks not recorded (the file fell behind)\n"), std::string::npos);
    std::size_t rows = 0;
    // Counts data rows: they begin with the time stamp and so with the century, while header lines
    // begin with "#" and the column names with "time".
    for (std::size_t at = drained.find("\n20"); at != std::string::npos; at = drained.find("\n20", at + 1))
        ++rows;
    EXPECT_GT(rows, 500u);  // what the queue held was written
    EXPECT_LT(rows, std::size_t(kRows));
}

// Under a C locale with another decimal separator the file still has ".";
// the ctest cases run this binary with LC_ALL set.
TEST(RecorderLocale, DecimalPointIsAlwaysAFullStop)
{
    // Takes the locale from the environment. A program starts in the "C" locale, and without this
    // call LC_ALL would have no effect.
    std::setlocale(LC_ALL, "");
    // Guards against a test that passes for the wrong reason: if the locale is not installed,
    // setlocale changes nothing and the decimal point would be a full stop anyway.
    if (const char *expected = std::getenv("OVIX_EXPECT_DECIMAL_POINT")) {
        ASSERT_STREQ(std::localeconv()->decimal_point, expected) << "the locale was not made";
    }
    EXPECT_EQ(ovix::NumberText(2666.6666666666665), "2666.6666666666665");
    EXPECT_EQ(ovix::NumberText(-4.99302025698276e-6), "-4.99302025698276e-06");
    const std::string path = TempDir() + "/locale.csv";
    ovix::Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, TwoChannelRun(), "1.0.0", &error)) << error;
    ovix::BlockValues values;
    recorder.Append(StatsOf(TwoChannelRun(), 0, &values), values);
    recorder.Close("stopped");
    const auto records = ReadBack("csv", path);
    // 17 header lines, the column names, one row and the end line. The cells are compared as text,
    // since Number would read them by the rules of the locale under test.
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[12][0], "# word rate: 2666.6666666666665 words/s");
    EXPECT_EQ(records[18][4], "-3.5");
    EXPECT_EQ(records[18][10], "401.25");
    // Back to the locale a program starts in, so that strtod in Number reads a full stop again.
    std::setlocale(LC_ALL, "C");
}
