// The report writers: result.json read back field by field, what the reader
// refuses, the safe names, the atomic replacement of the files and the
// libraries found from the loaded objects. The documents' own formats are
// checked by the Python readers and the browser (see CMakeLists.txt).
#include "OVIX27_Report.h"
#include "ReportText.h"
#include "SampleRuns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ovix;
using ovix::plan::PlanRun;

namespace {

// Same double, NaN equal to NaN and -0 apart from 0.
bool SameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Two empty ones are the same, and one empty and one filled are not. The test of a comes before
// the dereference: once both sides agree on having a value, a filled a means a filled b. The == of
// std::optional would not do, as it finds NaN unequal to itself and -0 equal to 0.
bool SameOptional(const std::optional<double> &a, const std::optional<double> &b)
{
    return a.has_value() == b.has_value() && (!a || SameNumber(*a, *b));
}

// Only EXPECT is used, so one call reports every member that differs. The text in where leads back
// to the run, step and check, as a line number here says nothing about which one failed.
void ExpectSameLimits(const plan::Limits &a, const plan::Limits &b, const std::string &where)
{
    EXPECT_EQ(a.form, b.form) << where;
    EXPECT_TRUE(SameOptional(a.min, b.min)) << where;
    EXPECT_TRUE(SameOptional(a.max, b.max)) << where;
    EXPECT_TRUE(SameNumber(a.nominal, b.nominal)) << where;
    EXPECT_TRUE(SameNumber(a.tolerance, b.tolerance)) << where;
}

void ExpectSameSettings(const RunSettings &a, const RunSettings &b, const std::string &where)
{
    EXPECT_EQ(a.crate, b.crate) << where;
    EXPECT_EQ(a.slot, b.slot) << where;
    EXPECT_EQ(a.channelCount, b.channelCount) << where;
    // Goes over the whole array and not just the first channelCount entries, so the unused
    // channels must also come back with the values they had.
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        EXPECT_EQ(a.channels[i].input, b.channels[i].input) << where << " channel " << i + 1;
        EXPECT_EQ(a.channels[i].modeCode, b.channels[i].modeCode) << where << " channel " << i + 1;
        EXPECT_EQ(a.channels[i].rangeCode, b.channels[i].rangeCode) << where << " channel " << i + 1;
    }
    EXPECT_EQ(a.syncCode, b.syncCode) << where;
    EXPECT_EQ(a.calibrationMode, b.calibrationMode) << where;
    EXPECT_EQ(a.interval, b.interval) << where;
    EXPECT_EQ(a.divider, b.divider) << where;
    EXPECT_EQ(a.thermometer, b.thermometer) << where;
    EXPECT_EQ(a.start, b.start) << where;
}

// a is the run as it was written and b the one read back. The function must return void, because
// the ASSERT macros leave it with a plain return; they end only this comparison, and the calling
// test goes on. Each comparison of sizes stands before the loop that indexes both sides, since a
// shorter b would otherwise be read past its end.
void ExpectSameRun(const PlanRun &a, const PlanRun &b, const std::string &name)
{
    EXPECT_EQ(a.uuid, b.uuid) << name;
    EXPECT_EQ(a.planName, b.planName) << name;
    EXPECT_EQ(a.planVersion, b.planVersion) << name;
    EXPECT_EQ(a.planPath, b.planPath) << name;
    EXPECT_EQ(a.planSha256, b.planSha256) << name;
    EXPECT_EQ(a.programVersion, b.programVersion) << name;
    ASSERT_EQ(a.libraries.size(), b.libraries.size()) << name;
    for (std::size_t i = 0; i < a.libraries.size(); ++i) {
        EXPECT_EQ(a.libraries[i].name, b.libraries[i].name) << name;
        EXPECT_EQ(a.libraries[i].path, b.libraries[i].path) << name;
        EXPECT_EQ(a.libraries[i].soname, b.libraries[i].soname) << name;
    }
    // Compared as a whole, so the order of the entries counts as well as their names and values.
    EXPECT_EQ(a.unit, b.unit) << name;
    EXPECT_EQ(a.station, b.station) << name;
    EXPECT_EQ(a.crate, b.crate) << name;
    EXPECT_EQ(a.slot, b.slot) << name;
    EXPECT_EQ(a.start, b.start) << name;
    EXPECT_EQ(a.end, b.end) << name;
    EXPECT_EQ(a.verdict, b.verdict) << name;
    EXPECT_EQ(a.reportDir, b.reportDir) << name;
    ASSERT_EQ(a.steps.size(), b.steps.size()) << name;
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
        const plan::StepResult &x = a.steps[s], &y = b.steps[s];
        const std::string where = name + " step " + std::to_string(s + 1);
        EXPECT_EQ(x.name, y.name) << where;
        ExpectSameSettings(x.settings, y.settings, where);
        EXPECT_EQ(x.start, y.start) << where;
        EXPECT_EQ(x.end, y.end) << where;
        EXPECT_EQ(x.verdict, y.verdict) << where;
        EXPECT_EQ(x.failedCall, y.failedCall) << where;
        EXPECT_EQ(x.status, y.status) << where;
        EXPECT_EQ(x.failure, y.failure) << where;
        EXPECT_EQ(x.blocksSettled, y.blocksSettled) << where;
        EXPECT_EQ(x.blocksJudged, y.blocksJudged) << where;
        EXPECT_EQ(x.recording, y.recording) << where;
        ASSERT_EQ(x.checks.size(), y.checks.size()) << where;
        for (std::size_t c = 0; c < x.checks.size(); ++c) {
            const plan::CheckResult &p = x.checks[c], &q = y.checks[c];
            const std::string at = where + " check " + std::to_string(c + 1);
            EXPECT_EQ(p.check, q.check) << at;
            EXPECT_EQ(p.channel, q.channel) << at;
            EXPECT_EQ(p.input, q.input) << at;
            EXPECT_EQ(p.quantity, q.quantity) << at;
            EXPECT_EQ(p.unit, q.unit) << at;
            ExpectSameLimits(p.limits, q.limits, at);
            EXPECT_TRUE(SameOptional(p.low, q.low)) << at;
            EXPECT_TRUE(SameOptional(p.high, q.high)) << at;
            EXPECT_TRUE(SameOptional(p.value, q.value)) << at;
            EXPECT_TRUE(SameNumber(p.margin, q.margin)) << at;
            EXPECT_EQ(p.verdict, q.verdict) << at;
            // Compared apart from the number of means, because a sample may hold a count that does
            // not match them: the hostile one has six means where three blocks were judged.
            EXPECT_EQ(p.blocksJudged, q.blocksJudged) << at;
            ASSERT_EQ(p.blockMeans.size(), q.blockMeans.size()) << at;
            for (std::size_t m = 0; m < p.blockMeans.size(); ++m)
                EXPECT_TRUE(SameNumber(p.blockMeans[m], q.blockMeans[m])) << at << " mean " << m;
        }
    }
}

// A file that cannot be opened gives an empty string and no failure of its own; the comparison in
// the caller then fails. Binary mode keeps every byte as it is on disk.
std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of the statement and a ReadFile after it sees the whole text.
void WriteFile(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A new, empty folder for one test, removed with all its contents when the object goes, even when
// an ASSERT leaves the test early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X in place, so it needs a string of its own
        // that may be changed.
        std::string pattern = (fs::temp_directory_path() / "ovix27-report-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        // The overloads with an error code do not throw, which a destructor must not do.
        std::error_code ignored;
        // A test may leave the folder read-only, as AReadOnlyFolderKeepsTheEarlierReport does, and
        // the entries of such a folder cannot be removed until its owner may write again.
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Builds all the samples anew at each call and returns a copy, so a test may change its run
// without touching another's. An unknown name uses ADD_FAILURE because ASSERT cannot stand in a
// function that returns a value; the test is marked as failed and goes on with an empty run.
PlanRun Sample(const std::string &name)
{
    for (auto &sample : ovixtest::SampleRuns())
        if (sample.name == name)
            return sample.run;
    ADD_FAILURE() << "no sample " << name;
    return {};
}

}  // namespace

// Sets TZ for the life of the object.
class Zone {
public:
    // The old value is copied before setenv, which may overwrite or free the text getenv points
    // to. tzset makes the C library take up the new zone at once. TZ belongs to the whole process,
    // so two of these must not overlap in different threads.
    explicit Zone(const char *zone)
    {
        if (const char *saved = std::getenv("TZ"))
            saved_ = saved;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back exactly what was there: a variable that was not set is removed again and not left
    // as an empty one, which would be a setting of its own.
    ~Zone()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is different from TZ set to an empty text.
    std::optional<std::string> saved_;
};

// Each of the eight samples goes through the record in each of three zones, 24 round trips in all.
// The comparison covers the structure field by field and then the text, so a value that reads back
// equal but would be written differently is also caught.
TEST(ResultJson, EveryFieldReadsBack)
{
    // The times are local with their offset: east, west and on UTC.
    for (const char *zone : {"UTC0", "<+0530>-5:30", "<-03>3"}) {
        // POSIX counts these offsets westward, so the signs look reversed: "-5:30" lies east of
        // Greenwich and shows 17:10 UTC as 22:40, while "3" lies west and shows it as 14:10. The
        // zone holds for both the writing and the reading.
        Zone local(zone);
        for (const ovixtest::SampleRun &sample : ovixtest::SampleRuns()) {
            const std::string text = report::ResultJson(sample.run);
            PlanRun back;
            std::string error;
            ASSERT_TRUE(report::ReadResultJson(text, &back, &error)) << sample.name << ": " << error;
            ExpectSameRun(sample.run, back, sample.name + " in " + zone);
            // Written again, the record is the same text.
            EXPECT_TRUE(report::ResultJson(back) == text) << sample.name;
        }
    }
}

// A value with a unit has six significant digits and a prefix where one fits: 1200 ohms read
// 1.20000 k. An empty unit means a count, and a whole one is written without decimals, 3 as "3".
// The minus is the character U+2212 and not the hyphen, so a search for "-2" does not find it. NaN
// has no unit after it.
TEST(FormatValue, InstrumentStyleAndCountsWhole)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        const char *unit;
        const char *text;
    };
    const Case cases[] = {
        {-3.506012, "V", "\u22123.50601 V"},
        {1200.0, "\u03A9", "1.20000 k\u03A9"},
        {31.41592, "\u00B0C", "31.4159 \u00B0C"},
        {3.0, "", "3"},
        {-2.0, "", "\u22122"},
        {0.5, "", "500.000 m"},  // not a whole count: as any other value
        {nan, "V", "NaN"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(report::FormatValue(c.value, c.unit), c.text) << c.value;
}

TEST(ResultJson, KeepsByteStringsApartThatLookAlike)
{
    // A serial holding the byte 0xFF and one holding the text "\xFF" (and
    // "\\") must stay two serials in the record and in the store.
    const std::string serials[] = {"A\xff", "A\\xFF", "A\\\\xFF", "A\\", "A\\\\", std::string("A\0", 2), "A"};
    std::vector<std::string> texts;
    for (const std::string &serial : serials) {
        PlanRun run = Sample("pass");
        // The first entry of the unit is its serial, as BaseRun sets it; the record repeats it in
        // a member of its own, which is read below.
        run.unit[0].second = serial;
        const std::string text = report::ResultJson(run);
        // The parser undoes JSON's own escapes, so what is kept here is the record's spelling of
        // the bytes: still text, with a backslash form for a byte that is not valid UTF-8.
        texts.push_back(nlohmann::json::parse(text)["serial"].get<std::string>());
        PlanRun back;
        std::string error;
        ASSERT_TRUE(report::ReadResultJson(text, &back, &error)) << error;
        EXPECT_EQ(plan::UnitValue(back, "serial"), serial);
    }
    // Every pair is compared once, 21 for the seven serials. Reading each one back is not enough
    // for a store that compares the texts as they stand, so these must differ too.
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j)
            EXPECT_NE(texts[i], texts[j]) << i << " " << j;
    // The byte 0xFF becomes a backslash and "xFF". The serial that already reads so has its
    // backslash doubled, which keeps the two apart.
    EXPECT_EQ(texts[0], "A\\xFF");
    EXPECT_EQ(texts[1], "A\\\\xFF");
}

TEST(ResultJson, ReadsBackTheBytesOfTheRecordingsJson)
{
    // The record and the recording's JSON spell some bytes differently
    // (hex case, "\b", U+2028), but both keep every byte string apart the
    // same way: each decoded text gives back the very bytes.
    const std::string texts[] = {"A\xff\xfe\xc3", "A\\xFF", "A\\\\", std::string("n\0\x01\x7f\b\f", 6),
                                 "q\"t\r\n\t", "\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80", "\xe2\x80\xa8 \xce\xa9"};
    for (const std::string &text : texts) {
        std::string record, recording;
        report::AppendJsonString(record, text);
        // Not the function called above but the one of the same name in the outer namespace, which
        // spells strings for the recording's JSON.
        ovix::AppendJsonString(recording, text);
        const auto recordText = nlohmann::json::parse(record).get<std::string>();
        const auto recordingText = nlohmann::json::parse(recording).get<std::string>();
        // Two layers are undone in turn: the parser takes off JSON's escapes, then RecordTextBytes
        // turns the backslash forms left in the text into bytes.
        EXPECT_EQ(report::RecordTextBytes(recordText), text) << record;
        EXPECT_EQ(report::RecordTextBytes(recordingText), text) << recording;
    }
}

// Most cases make a single change to a record that reads well, so the refusal can only come from
// that change. The error must also name the place, as in "steps[0].checks[1].value", since a
// refusal for some other reason would otherwise pass unseen.
TEST(ResultJson, RefusesWhatIsNotARecord)
{
    const nlohmann::ordered_json good = nlohmann::ordered_json::parse(report::ResultJson(Sample("pass")));
    struct Case {
        const char *name;
        std::string text;      // the document, when not a change of the good one
        const char *pointer;   // JSON pointer of the member to change
        nlohmann::ordered_json value;
        bool remove;
        const char *expected;  // in the error
    };
    using J = nlohmann::ordered_json;
    // Some of these would slip through a careless reader. 2^40 as the slot becomes 0 when cut to
    // 32 bits. The 200000 nested brackets would exhaust the stack of a parser that calls itself at
    // each level. A system clock that counts nanoseconds in 64 bits ends in the year 2262, so 4053
    // would wrap around to a wrong date. A time without an offset could mean any zone.
    const Case cases[] = {
        {"not JSON", "{\"schema_version\": 1,", "", {}, false, "not JSON"},
        {"invalid UTF-8 in the document", "{\"uuid\": \"\xff\"}", "", {}, false, "not JSON"},
        {"not an object", "[1, 2]", "", {}, false, "expected an object"},
        {"nesting without end", std::string(200000, '[') + std::string(200000, ']'), "", {}, false,
         "expected an object"},
        {"no schema version", "", "/schema_version", {}, true, "schema_version: missing"},
        {"a newer schema", "", "/schema_version", 2, false, "schema_version: version 2"},
        {"verdict unknown", "", "/verdict", "MAYBE", false, "verdict: not a verdict"},
        {"value as lower-case nan", "", "/steps/0/checks/1/value", "nan", false, "steps[0].checks[1].value"},
        {"a mean that is an object", "", "/steps/1/checks/0/block_means/1", J::object(), false,
         "steps[1].checks[0].block_means[1]"},
        {"slot that does not fit", "", "/slot", int64_t(1) << 40, false, "slot: expected a whole number"},
        {"slot as text", "", "/slot", "3", false, "slot: expected a whole number"},
        {"time without offset", "", "/start", "2026-12-24T18:10:00.123", false, "start: expected null or a time"},
        {"month 13", "", "/steps/0/start", "2026-13-24T18:10:00.123+01:00", false, "steps[0].start"},
        {"a year the clock cannot hold", "", "/end", "4053-01-01T00:00:00.000+00:00", false, "end: expected"},
        {"input 0", "", "/steps/0/settings/channels/0/input", 0, false, "steps[0].settings.channels[0].input"},
        {"17 channels", "", "/steps/0/settings/channels", J::array({J::object(), J::object(), J::object(),
         J::object(), J::object(), J::object(), J::object(), J::object(), J::object(), J::object(), J::object(),
         J::object(), J::object(), J::object(), J::object(), J::object(), J::object()}), false,
         "more than 16 channels"},
        {"unknown quantity", "", "/steps/0/checks/0/quantity", "median", false, "not a quantity"},
        {"unknown form of limits", "", "/steps/0/checks/0/limits/form", "about", false, "not a form of limits"},
        {"unit value not text", "", "/unit/serial", 5, false, "unit.serial: expected a string"},
        {"no steps", "", "/steps", {}, true, "steps: missing"},
        {"check missing its margin", "", "/steps/0/checks/2/margin", {}, true, "steps[0].checks[2].margin: missing"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        // An empty text means that the case changes the good record; an empty document can
        // therefore not be a case of this table.
        if (text.empty()) {
            J doc = good;
            const J::json_pointer pointer(c.pointer);
            // A member is erased through its parent, because a JSON pointer can reach a value but
            // not take it out. This works for members of objects, which are what the cases remove.
            if (c.remove)
                doc[pointer.parent_pointer()].erase(pointer.back());
            else
                doc[pointer] = c.value;
            text = doc.dump();
        }
        PlanRun run;
        std::string error;
        EXPECT_FALSE(report::ReadResultJson(text, &run, &error)) << c.name;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
    // Two keys that are one field once decoded ("A\\" written, and a lone
    // "A\" of a record made by hand).
    J doc = good;
    doc["unit"]["A\\\\"] = "x";
    doc["unit"]["A\\"] = "y";
    PlanRun run;
    std::string error;
    EXPECT_FALSE(report::ReadResultJson(doc.dump(), &run, &error));
    EXPECT_NE(error.find("given twice"), std::string::npos) << error;
}

// The rule works byte by byte: letters, digits, dot, hyphen and underscore stay, any other byte
// becomes one underscore. The letter U+00FC takes two bytes in UTF-8 and so gives two underscores.
// An empty name, "." and ".." are replaced because they name no folder of their own, while "..."
// is an ordinary name. Long names are cut at 64.
TEST(SafeName, KeepsOnlyWhatAFolderNameMayHold)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"SN-0042_a.b", "SN-0042_a.b"},
        {"", "_"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"/", "_"},
        {"a/../b", "a_.._b"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {std::string("a\0b", 3), "a_b"},
        {"Pr\u00FCf \u03A9", "Pr__f___"},
        {"'; DROP TABLE run; --", "___DROP_TABLE_run__--"},
        {"tab\there\nnew", "tab_here_new"},
        {std::string(300, 'x'), std::string(64, 'x')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(report::SafeName(c.text), c.expected) << c.text;
}

TEST(SafeName, DefaultFolderNamesCrateSlotAndLocalStart)
{
    // One hour east of UTC, so the run that starts at 17:10:00.123 UTC gives 181000 in the name;
    // the milliseconds are dropped.
    Zone local("<+01>-1");
    PlanRun run = Sample("pass");  // starts 17:10:00.123 UTC
    EXPECT_EQ(report::DefaultReportFolder(run), "report-CR0042-3-20261224T181000");
    // The crate comes from outside and passes through the same replacement as SafeName: no slash
    // is left, and the result stays one folder name.
    run.crate = "../../etc";
    run.slot = 16;
    EXPECT_EQ(report::DefaultReportFolder(run), "report-.._.._etc-16-20261224T181000");
    run.crate = "";
    EXPECT_EQ(report::DefaultReportFolder(run), "report-_-16-20261224T181000");
}

// The folder already holds a result.json, so one document is replaced and two are new.
TEST(WriteReport, WritesTheThreeDocumentsAndLeavesNothingElse)
{
    TempDir dir;
    const PlanRun run = Sample("fail");
    WriteFile(dir.path() / "result.json", "an earlier version");
    std::string error;
    ASSERT_TRUE(report::WriteReport(run, dir.path().string(), &error)) << error;
    EXPECT_EQ(ReadFile(dir.path() / "result.json"), report::ResultJson(run));
    EXPECT_EQ(ReadFile(dir.path() / "junit.xml"), report::JUnitXml(run));
    EXPECT_EQ(ReadFile(dir.path() / "report.html"), report::ReportHtml(run));
    // Hidden entries are listed too, so a temporary file left behind makes the comparison fail.
    // The names are sorted because a directory is listed in no fixed order.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"junit.xml", "report.html", "result.json"}));
}

// Each obstacle stands where one document should go, or the folder is not there at all.
// WriteReport must fail, leave the obstacle as it was, and name it in the error.
TEST(WriteReport, LeavesWhatItMayNotReplace)
{
    enum class Obstacle { kSymlink, kFolder, kNoFolder };
    struct Case {
        const char *name;
        Obstacle obstacle;
        const char *target;
    };
    const Case cases[] = {
        {"a symlink at result.json", Obstacle::kSymlink, "result.json"},
        {"a symlink at junit.xml", Obstacle::kSymlink, "junit.xml"},
        {"a folder named report.html", Obstacle::kFolder, "report.html"},
        {"no report folder", Obstacle::kNoFolder, ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const fs::path folder = dir.path() / "report";
        // Lies beside the report folder and not in it, so it does not count among the files there.
        // A writer that followed the symlink would change its text.
        const fs::path victim = dir.path() / "victim";
        WriteFile(victim, "not to be touched");
        if (c.obstacle != Obstacle::kNoFolder)
            fs::create_directory(folder);
        if (c.obstacle == Obstacle::kSymlink)
            fs::create_symlink(victim, folder / c.target);
        if (c.obstacle == Obstacle::kFolder)
            fs::create_directory(folder / c.target);
        std::string error;
        EXPECT_FALSE(report::WriteReport(Sample("pass"), folder.string(), &error)) << c.name;
        EXPECT_EQ(ReadFile(victim), "not to be touched") << c.name;
        if (c.obstacle == Obstacle::kNoFolder) {
            EXPECT_NE(error.find("cannot open the report folder"), std::string::npos) << error;
            // Without the folder there is nothing more to look at; the checks below would list a
            // folder that does not exist.
            continue;
        }
        EXPECT_NE(error.find((folder / c.target).string()), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(fs::is_symlink(folder / c.target), c.obstacle == Obstacle::kSymlink) << c.name;
        // symlink_status looks at the entry itself. Plain is_directory would follow a link and
        // answer for its target.
        EXPECT_EQ(fs::is_directory(fs::symlink_status(folder / c.target)), c.obstacle == Obstacle::kFolder);
        // The other documents are written all the same, and no temporary
        // file is left.
        int files = 0;
        for (const auto &entry : fs::directory_iterator(folder)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
            ++files;
        }
        // The obstacle and the two documents beside it.
        EXPECT_EQ(files, 3) << c.name;
        for (const char *name : {"result.json", "junit.xml", "report.html"}) {
            // Made a std::string so that the texts are compared; two char pointers would compare
            // as addresses.
            if (std::string(name) != c.target) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << c.name << " " << name;
            }
        }
    }
}

TEST(WriteReport, AReadOnlyFolderKeepsTheEarlierReport)
{
    // Mode 0555 lets everyone list and enter the folder but not create or rename in it. The child
    // below needs this when it has given up root, as mkdtemp makes a folder that only its owner
    // may enter.
    TempDir dir;
    for (const char *name : {"result.json", "junit.xml", "report.html"})
        WriteFile(dir.path() / name, std::string("earlier ") + name);
    ::chmod(dir.path().c_str(), 0555);
    // Root writes anywhere: the write is then made by an unprivileged child.
    int pipeFds[2];
    // The child has its own copy of the memory after fork, so the error text comes back through
    // this pipe and the result through the exit status.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once the user is no longer root, setgid would be refused. Status 3
        // means that the rights could not be given up, so the test does not take a write made as
        // root for a wrong result.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string error;
        const bool ok = report::WriteReport(Sample("pass"), dir.path().string(), &error);
        // The child leaves through _exit, which runs no destructors and no exit handlers;
        // otherwise its copy of dir would remove the folder while the parent still checks it.
        // Status 0 means that the report was written, 1 that it failed as it should, and 2 that
        // the error could not be sent.
        const ssize_t written = ::write(pipeFds[1], error.data(), error.size());
        ::_exit(ok ? 0 : written >= 0 ? 1 : 2);
    }
    ::close(pipeFds[1]);
    // The loop ends when read returns 0, which happens only after every write end is closed, the
    // parent's own included. The pipe is emptied before the wait, because a child blocked on a
    // full pipe would never exit.
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the write should fail";
    // All three names must be in the one error: the writer goes on to the next document after a
    // failure and gathers what went wrong.
    for (const char *name : {"result.json", "junit.xml", "report.html"}) {
        EXPECT_EQ(ReadFile(dir.path() / name), std::string("earlier ") + name);
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
}

// The names in dir, sorted; the hidden ones (temporary files, spares) apart.
std::vector<std::string> Names(const fs::path &dir, std::vector<std::string> *hidden = nullptr)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.front() != '.')
            names.push_back(name);
        else if (hidden)
            hidden->push_back(name);
    }
    // Only the visible names are sorted; the hidden ones stay in the order the directory gave
    // them. A caller that passes no list for them does not learn of them.
    std::sort(names.begin(), names.end());
    return names;
}

// The expected texts are made anew from the run by the functions that keep nothing between calls.
// For a ReportWriter this means that the parts it uses again must give the same bytes as a
// document made from nothing.
void ExpectDocumentsOf(const PlanRun &run, const fs::path &dir, const std::string &where)
{
    EXPECT_EQ(ReadFile(dir / "result.json"), report::ResultJson(run)) << where;
    EXPECT_EQ(ReadFile(dir / "junit.xml"), report::JUnitXml(run)) << where;
    EXPECT_EQ(ReadFile(dir / "report.html"), report::ReportHtml(run)) << where;
}

// A run as its writer sees it: begun (every step PENDING), after each step,
// ended. Each write leaves every document whole and of that state, the
// spare it keeps between writes never shows, and the end leaves only the
// documents.
TEST(ReportWriter, EachWriteOfARunLeavesItsStateAndTheEndOnlyTheDocuments)
{
    TempDir dir;
    // A folder an earlier run wrote: nothing of it may read as this run's.
    for (const char *name : {"result.json", "junit.xml", "report.html"})
        WriteFile(dir.path() / name, std::string("an earlier run's ") + name);
    const PlanRun ended = Sample("pass");
    ASSERT_GE(ended.steps.size(), 2u);
    std::vector<PlanRun> stages;
    // done counts the finished steps. The two steps of this sample give three stages, with none,
    // one and both done, and the last of them is still INCOMPLETE. The ended run added after the
    // loop differs from it only in the verdict and the end time.
    for (std::size_t done = 0; done <= ended.steps.size(); ++done) {
        PlanRun stage = ended;
        stage.verdict = plan::Verdict::kIncomplete;
        stage.end = {};
        for (std::size_t k = done; k < stage.steps.size(); ++k) {
            // A new step has its default verdict and neither times nor checks; only the name and
            // the settings are taken over.
            plan::StepResult pending;
            pending.name = stage.steps[k].name;
            pending.settings = stage.steps[k].settings;
            stage.steps[k] = pending;
        }
        stages.push_back(stage);
    }
    stages.push_back(ended);
    report::ReportWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir.path().string(), &error)) << error;
    ASSERT_TRUE(writer.Write(stages[0], &error)) << error;
    // The first write leaves result.json alone: the earlier run's junit.xml and report.html are
    // gone, and their new versions come with the second write.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"result.json"});
    EXPECT_EQ(ReadFile(dir.path() / "result.json"), report::ResultJson(stages[0]));
    const std::vector<std::string> documents{"junit.xml", "report.html", "result.json"};
    for (std::size_t k = 1; k < stages.size(); ++k) {
        ASSERT_TRUE(writer.Write(stages[k], &error)) << "write " << k << ": " << error;
        std::vector<std::string> hidden;
        EXPECT_EQ(Names(dir.path(), &hidden), documents) << "write " << k;
        EXPECT_LE(hidden.size(), 3u) << "write " << k;  // a spare a document at most
        ExpectDocumentsOf(stages[k], dir.path(), "write " + std::to_string(k));
    }
    std::vector<std::string> hidden;
    Names(dir.path(), &hidden);
    // The text after << is evaluated only when the check fails, so front is not called on an empty
    // list.
    EXPECT_TRUE(hidden.empty()) << hidden.front();
    // Once more after the end (the window's closing does): still whole.
    ASSERT_TRUE(writer.Write(ended, &error)) << error;
    ExpectDocumentsOf(ended, dir.path(), "after the end");
}

// A step's parts made for one write are used again only while the step and
// the run's lines they show are the same: each change below shows in the
// next write.
TEST(ReportWriter, AStepThatChangedIsMadeAgain)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(PlanRun &);
    };
    // Four cases change the first step itself, two change lines of the run that the step's parts
    // show as well, the unit and the station. The block mean moves by only 1e-9, which a
    // comparison of rounded values would miss.
    const Case cases[] = {
        {"a step's failure text", [](PlanRun &r) { r.steps[0].failure = "a text written later"; }},
        {"a check's block mean", [](PlanRun &r) { r.steps[0].checks[0].blockMeans.back() += 1e-9; }},
        {"a check's verdict", [](PlanRun &r) { r.steps[0].checks[0].verdict = plan::Verdict::kFail; }},
        {"the unit's serial", [](PlanRun &r) { r.unit[0].second += "-2"; }},
        {"the station", [](PlanRun &r) { r.station = "another station"; }},
        {"the step's end", [](PlanRun &r) { r.steps[0].end += std::chrono::milliseconds(1); }},
    };
    for (const Case &c : cases) {
        TempDir dir;
        PlanRun run = Sample("pass");
        ASSERT_FALSE(run.unit.empty());
        ASSERT_FALSE(run.steps[0].checks.empty());
        ASSERT_FALSE(run.steps[0].checks[0].blockMeans.empty());
        report::ReportWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(dir.path().string(), &error)) << error;
        // This write makes the parts that the next one could use again; without it the second
        // write would have nothing old to show.
        ASSERT_TRUE(writer.Write(run, &error)) << error;
        c.change(run);
        ASSERT_TRUE(writer.Write(run, &error)) << error;
        ExpectDocumentsOf(run, dir.path(), c.name);
    }
}

// The spare is written over in place only while it is the writer's file
// alone: one linked elsewhere meanwhile keeps its bytes.
TEST(ReportWriter, ASpareLinkedElsewhereKeepsItsBytes)
{
    TempDir dir;
    // A hard link cannot cross file systems; this folder is made under the same temporary
    // directory as dir.
    TempDir elsewhere;
    PlanRun run = Sample("fail");
    // An ended run leaves no spares, and then there would be nothing to link.
    run.verdict = plan::Verdict::kIncomplete;
    report::ReportWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir.path().string(), &error)) << error;
    ASSERT_TRUE(writer.Write(run, &error)) << error;
    run.steps[0].failure = "the second write";
    ASSERT_TRUE(writer.Write(run, &error)) << error;
    std::vector<std::string> hidden;
    Names(dir.path(), &hidden);
    // Two writes are needed before each of the three documents has a spare.
    ASSERT_EQ(hidden.size(), 3u);
    std::vector<std::string> kept;
    for (const std::string &name : hidden) {
        kept.push_back(ReadFile(dir.path() / name));
        // From here on each spare has two names for the same bytes. A writer that still wrote over
        // it in place would change the file seen from elsewhere too.
        fs::create_hard_link(dir.path() / name, elsewhere.path() / name);
    }
    // Writes twice, so a spare that is passed over in one write gets its turn in the next. The
    // documents must be right each time, whatever the writer does about the linked files.
    for (const char *text : {"the third write", "the fourth write"}) {
        run.steps[0].failure = text;
        ASSERT_TRUE(writer.Write(run, &error)) << error;
        ExpectDocumentsOf(run, dir.path(), text);
    }
    for (std::size_t k = 0; k < hidden.size(); ++k)
        EXPECT_EQ(ReadFile(elsewhere.path() / hidden[k]), kept[k]) << hidden[k];
}

// Killed at any point of a write, whether each write stands alone or one
// writer keeps its spare between writes, every document holds one
// complete version, and the next writer clears what the killed one left.
void KillWritersAndLook(bool held)
{
    TempDir dir;
    PlanRun first = Sample("long");
    first.verdict = plan::Verdict::kIncomplete;  // a writer keeps its spare until the run ends
    // The two versions differ only in their uuid, which tells afterwards which of them a kill left
    // in place. The large sample makes a write last longer, so that more kills fall within one.
    PlanRun second = first;
    second.uuid = "ffffffff-0000-4000-8000-000000000000";
    std::string error;
    ASSERT_TRUE(report::WriteReport(first, dir.path().string(), &error)) << error;
    // The waits grow from 3 ms to 30.5 ms over the 12 rounds, so that the kills fall at different
    // points of a write. The folder is not cleaned between the rounds: each new writer meets what
    // the killed one left.
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this block, as its loop has no end; only the signal stops it. It
        // therefore does not come to the checks below or to the removal of dir.
        if (child == 0) {
            report::ReportWriter writer;
            std::string ignored;
            writer.Open(dir.path().string(), &ignored);
            for (int i = 0;; ++i) {
                if (held)
                    writer.Write(i % 2 ? first : second, &ignored);
                else
                    report::WriteReport(i % 2 ? first : second, dir.path().string(), &ignored);
            }
        }
        ::usleep(useconds_t(3000 + round * 2500));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        PlanRun back;
        ASSERT_TRUE(report::ReadResultJson(ReadFile(dir.path() / "result.json"), &back, &error))
            << "round " << round << ": " << error;
        // Either version will do, the old or the new; a mixture or a part of one would not have
        // been read.
        EXPECT_TRUE(back.uuid == first.uuid || back.uuid == second.uuid);
        const std::string html = ReadFile(dir.path() / "report.html");
        // The closing tag and its newline are 8 characters. A document cut short would not end
        // with them.
        EXPECT_EQ(html.substr(html.size() - 8), "</html>\n") << "round " << round;
    }
    // The next write clears what the killed writers left behind.
    ASSERT_TRUE(report::WriteReport(first, dir.path().string(), &error)) << error;
    int files = 0;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        // Counts hidden entries as well, so a leftover shows twice: by its leading dot and in the
        // total below.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3);
}

TEST(WriteReport, AKilledWriterLeavesACompleteVersion)
{
    for (const bool held : {false, true}) {
        // Added to each failure inside the helper, where the line alone would not tell which of
        // the two modes was running.
        SCOPED_TRACE(held ? "one writer for every write" : "each write on its own");
        KillWritersAndLook(held);
    }
}

TEST(ReportHtml, ATrendKeepsEachBucketsExtremesInAFewHundredPoints)
{
    PlanRun run = Sample("pass");
    run.steps = {ovixtest::MeanStep("One hour", 1, 3600, 5.0, plan::Verdict::kPass)};
    plan::CheckResult &check = run.steps[0].checks[0];
    check.quantity = plan::Quantity::kStddev;  // no limits drawn: the means alone set the scale
    // Flattens the small waves that MeanStep adds, so the two blocks changed below are the only
    // extremes. They lie at different places in the hour and go opposite ways, 0.5 to each side.
    std::fill(check.blockMeans.begin(), check.blockMeans.end(), 5.0);
    check.blockMeans[1234] = 5.5;  // one block each way, as a spike and a dip
    check.blockMeans[2345] = 4.5;
    const std::string html = report::ReportHtml(run);
    const std::size_t start = html.find("<polyline");
    ASSERT_NE(start, std::string::npos);
    // A second line would mean that the trend was broken into pieces, although every block here
    // has a value.
    EXPECT_EQ(html.find("<polyline", start + 1), std::string::npos) << "one line: no gaps";
    // The 8 skips the length of points=" so that begin stands on the first coordinate; the text
    // then runs to the closing quote.
    const std::size_t begin = html.find("points=\"", start) + 8;
    std::istringstream points(html.substr(begin, html.find('"', begin) - begin));
    int count = 0;
    // In SVG y grows downward, so the top of the plot is the smallest y and the bottom the
    // largest. Both start beyond the far side, so the first point sets them.
    double top = 1e9, bottom = -1e9;
    for (std::string point; points >> point; ++count) {
        const double y = std::stod(point.substr(point.find(',') + 1));
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    // 3600 block means must come down to between 240 and 480 points: few enough for a small
    // drawing, yet enough to keep its shape.
    EXPECT_LE(count, 480);
    EXPECT_GE(count, 240);
    // The plot spans y 8 to 100 with 5 % margins: the spike near the top,
    // the dip near the bottom, as they would not be if buckets were averaged.
    EXPECT_LT(top, 13.0);
    // The plot is 92 high and 5 % of that is 4.6, so the extremes are expected near y 12.6 and y
    // 95.4; the two bounds leave a little room for how the margin is reckoned.
    EXPECT_GT(bottom, 95.0);
}
