// The plan reader (what it reads, and each refusal by its line, column and
// words) and the runner's judging of blocks, without a module.
#include "OVIX27_PlanReader.h"
#include "OVIX27_Runner.h"
#include "OVIX27_Sha256.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace ovix::plan;
using ovix::Sha256Hex;

namespace {

// A plan that reads; the refusal cases change one line of it.
const char *const kGood = R"([plan]
name = "P"
version = "2"

[[unit]]
key = "batch"
label = "Batch"
required = false

[[step]]
name = "S1"
prompt = "Connect"
settle = 2
judge = 3
sync = "master"
autocal = "auto"
interval = 4
divider = 80
thermometer = true
lch = [
  { input = 16, mode = "R-", range = "0.4V" },
  { input = 2 },
]

  [[step.check]]
  name = "c1"
  channels = [1, 2]
  quantity = "stddev"
  max = 0.5

  [[step.check]]
  name = "c2"
  channel = 2
  quantity = "mean"
  nominal = 1
  tolerance_percent_of_scale = 2

  [[step.check]]
  name = "t"
  thermometer = true
  nominal = 23
  tolerance = 5
)";

TEST(PlanReader, ReadsEveryField)
{
    PlanError error;
    const auto plan = ReadPlanText(kGood, "good.toml", &error);
    ASSERT_TRUE(plan) << PlanErrorText(error);
    EXPECT_EQ(plan->name, "P");
    EXPECT_EQ(plan->version, "2");
    EXPECT_EQ(plan->sha256, Sha256Hex(kGood));
    ASSERT_EQ(plan->unitFields.size(), 3u);
    EXPECT_EQ(plan->unitFields[0].key, "serial");
    EXPECT_EQ(plan->unitFields[1].key, "operator");
    EXPECT_EQ(plan->unitFields[2].key, "batch");
    EXPECT_FALSE(plan->unitFields[2].required);
    ASSERT_EQ(plan->steps.size(), 1u);
    const Step &s = plan->steps[0];
    EXPECT_EQ(s.prompt, "Connect");
    EXPECT_EQ(s.settleBlocks, 2);
    EXPECT_EQ(s.judgeBlocks, 3);
    EXPECT_EQ(s.settings.channelCount, 2);
    // Inputs count from 1 in the plan and from 0 in the settings, so 16 is stored as 15. "R-"
    // becomes mode code 40 and "0.4V" range code 2.
    EXPECT_EQ(s.settings.channels[0].input, 15);
    EXPECT_EQ(s.settings.channels[0].modeCode, 40);
    EXPECT_EQ(s.settings.channels[0].rangeCode, 2);
    // The second entry names just its input, so mode and range take code 0 by default.
    EXPECT_EQ(s.settings.channels[1].input, 1);
    EXPECT_EQ(s.settings.channels[1].modeCode, 0);
    EXPECT_EQ(s.settings.channels[1].rangeCode, 0);
    EXPECT_EQ(s.settings.syncCode, 2);
    EXPECT_EQ(s.settings.calibrationMode, 2);
    EXPECT_EQ(s.settings.interval, 4);
    EXPECT_EQ(s.settings.divider, 80);
    EXPECT_TRUE(s.settings.thermometer);
    ASSERT_EQ(s.checks.size(), 3u);
    EXPECT_EQ(s.checks[0].channels, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.checks[0].quantity, Quantity::kStddev);
    EXPECT_EQ(s.checks[0].limits.form, LimitForm::kMinMax);
    EXPECT_FALSE(s.checks[0].limits.min);
    EXPECT_EQ(*s.checks[0].limits.max, 0.5);
    EXPECT_EQ(s.checks[0].position.line, 25);
    EXPECT_EQ(s.checks[1].limits.form, LimitForm::kNominalPercentOfScale);
    EXPECT_EQ(s.checks[1].limits.tolerance, 2);
    EXPECT_TRUE(s.checks[2].thermometer);
    EXPECT_EQ(s.checks[2].quantity, Quantity::kThermMean);
}

// One way to spoil kGood and the refusal it must bring. line and column count from 1 in the text
// after the replacement, so one that adds or removes a line moves the places below it.
struct Refusal {
    const char *name;
    const char *from;  // a text of kGood, replaced by `to`
    const char *to;
    int line;
    int column;
    const char *words;  // a part of the message
};

class PlanRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PlanRefusal, NamesThePlaceAndWhatIsWrong)
{
    const Refusal &r = GetParam();
    std::string text = kGood;
    // The first match is replaced, so `from` must be long enough to single out its place. If kGood
    // changes and the text is gone, the ASSERT stops before replace gets npos, which would throw.
    const auto at = text.find(r.from);
    ASSERT_NE(at, std::string::npos) << r.from;
    text.replace(at, std::string(r.from).size(), r.to);
    PlanError error;
    EXPECT_FALSE(ReadPlanText(text, "bad.toml", &error));
    EXPECT_EQ(error.file, "bad.toml");
    EXPECT_EQ(error.line, r.line) << error.message;
    EXPECT_EQ(error.column, r.column) << error.message;
    EXPECT_NE(error.message.find(r.words), std::string::npos) << error.message;
    EXPECT_EQ(PlanErrorText(error).rfind("bad.toml:" + std::to_string(r.line) + ":", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRefusal,
    ::testing::Values(
        Refusal{"syntax", "version = \"2\"", "version = \"2", 3, 13, "not valid TOML"},
        Refusal{"unknown_top", "[plan]", "colour = 1\n[plan]", 1, 1, "unknown key \"colour\""},
        Refusal{"unknown_step_key", "settle = 2", "setle = 2", 13, 1, "unknown key \"setle\""},
        Refusal{"unknown_check_key", "quantity = \"stddev\"", "quantity = \"stddev\"\n  limit = 3", 29, 3,
                "unknown key \"limit\""},
        Refusal{"no_name", "name = \"P\"", "", 1, 1, "needs \"name\""},
        Refusal{"judge_zero", "judge = 3", "judge = 0", 14, 9, "1 to 100000"},
        Refusal{"divider", "divider = 80", "divider = 1", 18, 11, "2 to 8000"},
        Refusal{"sync", "sync = \"master\"", "sync = \"Master\"", 15, 8, "internal, master, slave"},
        Refusal{"input_high", "input = 16", "input = 17", 21, 13, "1 to 16"},
        Refusal{"range", "range = \"0.4V\"", "range = \"5V\"", 21, 38, "10V, 2V, 0.4V"},
        Refusal{"mode", "mode = \"R-\"", "mode = \"I\"", 21, 24, "U, R+, R-"},
        Refusal{"count_mismatch", "thermometer = true\nlch", "thermometer = true\nchannels = 3\nlch", 20, 12,
                "\"lch\" lists 2"},
        Refusal{"channel_out", "channels = [1, 2]", "channels = [1, 3]", 27, 18, "not one of the step's 2"},
        Refusal{"quantity", "quantity = \"stddev\"", "quantity = \"rms\"", 28, 14, "quantity \"rms\""},
        Refusal{"no_bound", "  max = 0.5\n", "", 25, 3, "has no limit"},
        Refusal{"tolerance_no_nominal", "  nominal = 1\n", "", 35, 32, "needs a nominal"},
        Refusal{"both_forms", "  max = 0.5\n", "  max = 0.5\n  nominal = 0\n", 30, 13, "not both"},
        Refusal{"min_above_max", "  max = 0.5\n", "  max = 0.5\n  min = 0.6\n", 29, 9, "max is below min"},
        Refusal{"negative_tolerance", "tolerance = 5", "tolerance = -5", 42, 15, "not be negative"},
        Refusal{"therm_off", "thermometer = true\nlch", "thermometer = false\nlch", 40, 17,
                "thermometer = false"},
        Refusal{"percent_of_scale_therm", "tolerance = 5", "tolerance_percent_of_scale = 5", 42, 32,
                "percentage of full scale"},
        Refusal{"string_for_number", "max = 0.5", "max = \"0.5\"", 29, 9, "must be a number"},
        Refusal{"duplicate_check", "name = \"c2\"", "name = \"c1\"", 32, 10, "another check"},
        Refusal{"unit_key", "key = \"batch\"", "key = \"Batch no\"", 6, 7, "a-z, 0-9 and _"},
        Refusal{"unit_serial_again", "key = \"batch\"", "key = \"serial\"", 6, 7, "asked already"},
        // Outside a string and a comment no character outside ASCII may stand.
        Refusal{"non_ascii", "judge = 3", "judge = 3 \u00A0\u00E9", 14, 11, "outside ASCII"},
        Refusal{"non_ascii_after_strings", "version = \"2\"",
                "version = \"\u00E9\\\"\" # \u00E9\nx = '''\n\u00E9'''\n\u00E9", 6, 1, "outside ASCII"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// The string holds escaped quotes and the comment after it a lone one, so a scan that took either
// for the end or start of a string would lose track of what is inside. The byte order mark in
// front must not count as a character outside ASCII.
TEST(PlanReader, TextOutsideAsciiInStringsAndComments)
{
    std::string text = kGood;
    const std::string prompt = "prompt = \"Connect\"";
    text.replace(text.find(prompt), prompt.size(),
                 "prompt = \"Pr\u00FCfe \u03A9 \\\"\u00E9\\\"\" # \u00B0C \"\n# \u00E9");
    PlanError error;
    const auto plan = ReadPlanText("\xEF\xBB\xBF" + text, "utf8.toml", &error);
    ASSERT_TRUE(plan) << PlanErrorText(error);
    EXPECT_EQ(plan->steps[0].prompt, "Pr\u00FCfe \u03A9 \"\u00E9\"");
}

TEST(PlanReader, RefusesAFileWithoutSteps)
{
    PlanError error;
    EXPECT_FALSE(ReadPlanText("[plan]\nname = \"x\"\nversion = \"1\"\n", "empty.toml", &error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.message.find("no step"), std::string::npos);
    // The same PlanError is used again, so its file must be overwritten with the path that could
    // not be read.
    EXPECT_FALSE(ReadPlanFile("/nonexistent/plan.toml", &error));
    EXPECT_EQ(error.file, "/nonexistent/plan.toml");
    EXPECT_NE(error.message.find("cannot read"), std::string::npos);
}

// Both ways of computing it: with the processor's SHA instructions where
// this machine has them, and without.
TEST(Sha256, KnownDigests)
{
    for (auto *digest : {&Sha256Hex, &ovix::Sha256HexPortable}) {
        EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // 56 bytes: the length needs a second block.
        EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        // A million bytes are exactly 15625 blocks of 64, so the padding takes one more block by
        // itself.
        EXPECT_EQ(digest(std::string(1000000, 'a')),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }
}

TEST(Sha256, BothWaysAgreeAtEveryBlockBoundary)
{
    std::string bytes;
    uint32_t x = 12345;
    for (int i = 0; i < 70000; ++i) {
        // The fixed seed gives the same bytes on each run. Unsigned arithmetic wraps around by
        // definition, and the top byte is taken because the low bits of such a generator repeat
        // after short periods.
        x = x * 1103515245u + 12345u;
        bytes += char(x >> 24);
    }
    // The padding needs at least one byte and an 8-byte length: 55 bytes just fill a block of 64
    // and 56 need a second, as 119 fill two and 120 need a third.
    for (const std::size_t n : {1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 65600, 70000})
        EXPECT_EQ(Sha256Hex(std::string_view(bytes).substr(0, n)),
                  ovix::Sha256HexPortable(std::string_view(bytes).substr(0, n)))
            << n << " bytes";
}

// Judging: bounds, the value on a bound, NaN, the margin.
TEST(Judging, BoundsAndMargins)
{
    std::optional<double> low, high;
    Limits l;
    l.form = LimitForm::kNominalPercent;
    l.nominal = -200;
    l.tolerance = 5;
    // 5 percent is taken of the nominal's magnitude, 10 for -200, so low stays below high with a
    // negative nominal. The full scale of 10 plays no part in this form.
    Bounds(l, 10, &low, &high);
    EXPECT_DOUBLE_EQ(*low, -210);
    EXPECT_DOUBLE_EQ(*high, -190);
    l.form = LimitForm::kNominalPercentOfScale;
    l.nominal = 1;
    l.tolerance = 1;
    // 1 percent of the full scale 400 is 4, so the bounds are 1 - 4 and 1 + 4.
    Bounds(l, 400, &low, &high);
    EXPECT_DOUBLE_EQ(*low, -3);
    EXPECT_DOUBLE_EQ(*high, 5);

    Verdict v;
    double margin;
    Judge(0.5, std::nullopt, 0.5, &v, &margin);
    EXPECT_EQ(v, Verdict::kPass);  // on the limit
    EXPECT_EQ(margin, 0);
    Judge(std::nextafter(0.5, 1.0), std::nullopt, 0.5, &v, &margin);
    EXPECT_EQ(v, Verdict::kFail);
    EXPECT_LT(margin, 0);
    // The margin is the distance to the nearer limit, here 1 to the lower against 8 to the upper.
    // Outside it turns negative: -1 - 1 = -2 in the next case.
    Judge(2, 1.0, 10.0, &v, &margin);
    EXPECT_EQ(v, Verdict::kPass);
    EXPECT_EQ(margin, 1);
    Judge(-1, 1.0, 10.0, &v, &margin);
    EXPECT_EQ(v, Verdict::kFail);
    EXPECT_EQ(margin, -2);
    // Comparisons with NaN are false, so merely asking whether the value is below low or above
    // high would pass it. Judge fails it, and the margin is NaN too.
    Judge(std::numeric_limits<double>::quiet_NaN(), 1.0, 10.0, &v, &margin);
    EXPECT_EQ(v, Verdict::kFail);
    EXPECT_TRUE(std::isnan(margin));
}

Plan OneStep(const char *checks, int settle = 1, int judge = 2)
{
    // settle and judge go in before the checks, because in TOML a key after a [[step.check]]
    // header belongs to that check.
    std::string text = std::string(R"([plan]
name = "J"
version = "1"
[[step]]
name = "s"
thermometer = true
lch = [ { input = 1, range = "0.4V" }, { input = 2 } ]
)") + "settle = " + std::to_string(settle) + "\njudge = " + std::to_string(judge) + "\n" + checks;
    PlanError error;
    auto plan = ReadPlanText(text, "j.toml", &error);
    EXPECT_TRUE(plan) << PlanErrorText(error);
    // An ASSERT cannot be used in a function that returns a value, so after a failed EXPECT an
    // empty plan is returned and the test goes on.
    return plan ? *plan : Plan{};
}

// Feeds blocks of two channels: each block's values of channel 1, channel 2
// interleaved, and its thermometer values.
void Feed(PlanRunner &runner, const std::vector<std::vector<double>> &ch1,
          const std::vector<std::vector<double>> &ch2, const std::vector<std::vector<double>> &therm)
{
    for (std::size_t b = 0; b < ch1.size(); ++b) {
        std::vector<double> values;
        // {0.1, 0.3} and {1, 1} become 0.1, 1, 0.3, 1. ch2 needs as many values as ch1 in a block,
        // and therm an entry for each block, since both are indexed without a check.
        for (std::size_t k = 0; k < ch1[b].size(); ++k) {
            values.push_back(ch1[b][k]);
            values.push_back(ch2[b][k]);
        }
        const ovix::BlockValues block{values.data(), int32_t(values.size()), 2, therm[b].data(),
                                      int32_t(therm[b].size())};
        // Only the index is filled in, so the quantities tested below come from the raw values and
        // not from ready-made statistics.
        ovix::BlockStats stats;
        stats.index = int64_t(b);
        runner.JudgeBlock(stats, block);
    }
}

// Looks in the first step alone. A thermometer result has channel 0 and must be asked for with 0,
// as the default of 1 would not find it.
const CheckResult &Find(const PlanRun &run, const std::string &check, int channel = 1)
{
    for (const CheckResult &r : run.steps[0].checks)
        if (r.check == check && r.channel == channel)
            return r;
    ADD_FAILURE() << check;
    static CheckResult none;
    return none;
}

TEST(Judging, QuantitiesOverTheJudgedBlocks)
{
    PlanRunner runner(OneStep(R"(
[[step.check]]
name = "mean"
channels = [1, 2]
quantity = "mean"
min = -100
[[step.check]]
name = "min"
channel = 1
quantity = "min"
min = -100
[[step.check]]
name = "max"
channel = 1
quantity = "max"
min = -100
[[step.check]]
name = "sd"
channel = 1
quantity = "stddev"
max = 1
[[step.check]]
name = "p2p"
channel = 1
quantity = "p2p"
max = 10
[[step.check]]
name = "drift"
channel = 1
quantity = "drift"
min = -1
max = 1
[[step.check]]
name = "over"
channel = 1
quantity = "over_range"
max = 0
[[step.check]]
name = "t"
thermometer = true
min = 20
max = 30
)"));
    runner.BeginRun({{"serial", "S"}, {"operator", "O"}}, "C", 3, {});
    // The run counts as incomplete until EndRun, after which the same call gives the pass at the
    // end of this test.
    EXPECT_EQ(runner.Run().verdict, Verdict::kIncomplete);
    const ovix::RunSettings settings = runner.PrepareStep(0);
    EXPECT_EQ(settings.crate, "C");
    EXPECT_EQ(settings.slot, 3);
    // The settle block (wild values) is left out; a third judged block too.
    Feed(runner, {{99, 99}, {0.1, 0.3}, {0.2, 0.36}, {50, 50}}, {{9, 9}, {1, 1}, {1, 3}, {7, 7}},
         {{99}, {24, 26}, {23}, {0}});
    // One settle block and two judged ones complete the step; the fourth must change nothing, so
    // its 50 is not the maximum below.
    EXPECT_TRUE(runner.StepComplete());
    runner.EndStep({});
    const PlanRun &run = runner.Run();
    EXPECT_EQ(run.steps[0].blocksSettled, 1);
    EXPECT_EQ(run.steps[0].blocksJudged, 2);
    EXPECT_DOUBLE_EQ(*Find(run, "mean").value, 0.24);
    EXPECT_DOUBLE_EQ(*Find(run, "mean", 2).value, 1.5);
    EXPECT_EQ(Find(run, "mean", 2).input, 2);
    EXPECT_EQ(Find(run, "mean").unit, "V");
    EXPECT_DOUBLE_EQ(*Find(run, "min").value, 0.1);
    EXPECT_DOUBLE_EQ(*Find(run, "max").value, 0.36);
    // Pooled over all judged values (0.1 0.3 0.2 0.36), not from the
    // blocks' own deviations (0.1 and 0.08).
    EXPECT_NEAR(*Find(run, "sd").value, std::sqrt(0.0098), 1e-12);
    EXPECT_NEAR(*Find(run, "p2p").value, 0.26, 1e-12);
    // Last block mean minus the first, signed.
    EXPECT_NEAR(*Find(run, "drift").value, 0.08, 1e-12);
    EXPECT_EQ(Find(run, "drift").blockMeans.size(), 2u);
    EXPECT_EQ(*Find(run, "over").value, 0);
    EXPECT_EQ(Find(run, "over").unit, "");
    // The mean of the three readings 24, 26 and 23, not of the block means 25 and 23, which would
    // give 24.
    EXPECT_DOUBLE_EQ(*Find(run, "t", 0).value, 73.0 / 3);
    EXPECT_EQ(Find(run, "t", 0).unit, "\u00B0C");
    EXPECT_EQ(run.steps[0].verdict, Verdict::kPass);
    runner.EndRun();
    EXPECT_EQ(runner.Run().verdict, Verdict::kPass);
}

TEST(Judging, NaNAndOverRangeFailTheirChecks)
{
    PlanRunner runner(OneStep(R"(
[[step.check]]
name = "mean"
channels = [1, 2]
quantity = "mean"
nominal = 0.2
tolerance = 1
[[step.check]]
name = "over"
channel = 1
quantity = "over_range"
max = 0
)",
                              0, 1));
    runner.BeginRun({}, "C", 3, {});
    runner.PrepareStep(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Channel 1 is on the 0.4 V range: 0.4 is at its full scale.
    Feed(runner, {{0.1, 0.4}}, {{0.2, nan}}, {{23}});
    runner.EndStep({});
    const PlanRun &run = runner.Run();
    // The mean 0.25 passes because this tolerance is absolute, from -0.8 to 1.2; 1 percent of the
    // nominal would have failed it.
    EXPECT_EQ(Find(run, "mean").verdict, Verdict::kPass);
    EXPECT_EQ(Find(run, "mean", 2).verdict, Verdict::kFail);
    // The NaN is kept as the result's value, unlike a check that was never judged, whose value is
    // empty.
    EXPECT_TRUE(std::isnan(*Find(run, "mean", 2).value));
    // 0.4 counts although it only reaches full scale; 0.1 does not.
    EXPECT_EQ(*Find(run, "over").value, 1);
    EXPECT_EQ(Find(run, "over").verdict, Verdict::kFail);
    EXPECT_EQ(run.steps[0].verdict, Verdict::kFail);
}

TEST(Judging, AnErrorOrAbortGivesEveryCheckItsVerdict)
{
    for (auto kind : {StepEnding::kError, StepEnding::kAborted}) {
        // OneStep settles one block by default, so the single block fed below is used up by
        // settling and the check has no value when the step ends early.
        Plan plan = OneStep("[[step.check]]\nname = \"m\"\nchannel = 1\nquantity = \"mean\"\nmax = 1\n");
        // A second step that is never prepared shows what a break leaves behind: it stays pending,
        // while the run takes the first step's verdict.
        plan.steps.push_back(plan.steps[0]);
        plan.steps[1].name = "s2";
        PlanRunner runner(plan);
        runner.BeginRun({}, "C", 3, {});
        runner.PrepareStep(0);
        Feed(runner, {{0.1}}, {{0.1}}, {{23}});
        runner.EndStep({kind, "OVIX27_Recv", -2005, "lost"});
        runner.EndRun();
        const PlanRun &run = runner.Run();
        const Verdict expected = kind == StepEnding::kError ? Verdict::kError : Verdict::kAborted;
        EXPECT_EQ(run.steps[0].verdict, expected);
        EXPECT_EQ(run.steps[0].failedCall, "OVIX27_Recv");
        EXPECT_EQ(run.steps[0].status, -2005);
        EXPECT_EQ(run.steps[0].checks[0].verdict, expected);
        EXPECT_FALSE(run.steps[0].checks[0].value);
        EXPECT_EQ(run.steps[1].verdict, Verdict::kPending);
        EXPECT_EQ(run.verdict, expected);
        EXPECT_NE(StepLine(run.steps[0], 0, 2).find("OVIX27_Recv: lost (code -2005)"), std::string::npos);
    }
}

}  // namespace
