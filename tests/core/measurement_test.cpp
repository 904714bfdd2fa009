// The shared loop without Qt, against the test double: what the command-line
// tool relies on beyond the worker's tests (hooks, outcome, buffers).
#include "OVIX27_Measurement.h"
#include "OvixDouble.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace d = ovixdouble;

namespace {

// Records what the loop reports and lets a test decide when to stop: running gets the number of
// blocks delivered so far. The default never stops, so a run using it must end by itself.
struct Hooks : ovix::MeasurementHooks {
    std::function<bool(int64_t)> running = [](int64_t) { return true; };
    int started = 0;
    std::vector<ovix::BlockStats> blocks;
    // Kept to compare addresses only; the loop reuses one buffer, so an old pointer shows the
    // newest block's values.
    std::vector<const double *> valuePointers;
    std::vector<int32_t> counts;
    bool Running() override { return running(int64_t(blocks.size())); }
    // Pins the order of calls: the hook comes after the one Start and before the first Recv.
    void OnStarted() override
    {
        ++started;
        EXPECT_EQ(d::Count("OVIX27_Start"), 1);
        EXPECT_EQ(d::Count("OVIX27_Recv"), 0);
    }
    void OnBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values) override
    {
        blocks.push_back(stats);
        valuePointers.push_back(values.values);
        counts.push_back(values.count);
    }
};

// The double keeps its scripts and call log outside the fixture, so they are reset on both sides
// of each test. The table tests also call SetUp per row; that renews the module but leaves buffers
// and hooks as they are, hence their local Hooks.
class Measurement : public ::testing::Test {
protected:
    void SetUp() override
    {
        d::Reset();
        std::memset(&module, 0, sizeof module);
        module.LChCount = 2;
        module.FreqDivider = 2;
        settings.channelCount = 2;
    }
    void TearDown() override { d::Reset(); }
    ModuleDescriptor module{};
    ovix::RunSettings settings;
    ovix::MeasurementBuffers buffers;
    Hooks hooks;
};

}  // namespace

// The expected sizes fit 8000 / divider rounded down to whole frames, with one frame as the least:
// divider 3 gives 2666, so 266 frames of 10 make 2660. A zero or negative divider also gives one
// frame.
TEST(BlockWords, FramesOfAboutOneSecond)
{
    struct Case {
        int32_t divider, frameLength, words;
    };
    for (const Case &c : {Case{2, 10, 4000}, Case{2, 12, 3996}, Case{3, 10, 2660}, Case{8000, 4000, 4000},
                          Case{287, 7982, 7982}, Case{0, 10, 10}, Case{-5, 10, 10}, Case{2, 8000, 8000}})
        EXPECT_EQ(ovix::BlockWords(c.divider, c.frameLength), c.words) << c.divider << " " << c.frameLength;
}

TEST_F(Measurement, BlocksUntilTheCallerStopsWithOneSetOfBuffers)
{
    // The second receive brings no words and must not become a block or reach processing: four
    // receives make three blocks and 12000 words.
    d::ScriptReceives({{4000, 0, false}, {0, 0, false}, {4000, 0, false}, {4000, 0, false}});
    d::ScriptProcessing({{0, {1, 2, 3, 4}, {}}, {0, {5, 6}, {}}, {0, {7, 8}, {}}});
    hooks.running = [](int64_t blocks) { return blocks < 3; };
    const ovix::RunOutcome outcome = ovix::RunMeasurement(&module, 2, settings, hooks, buffers);

    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.stopRequested);
    EXPECT_EQ(outcome.blocks, 3);
    EXPECT_EQ(outcome.wordsTotal, 12000);
    EXPECT_EQ(hooks.started, 1);
    ASSERT_EQ(hooks.blocks.size(), 3u);
    EXPECT_EQ(hooks.blocks[0].index, 0);
    EXPECT_EQ(hooks.blocks[2].index, 2);
    // Channel 1 holds the odd positions of {1, 2, 3, 4}, so its mean is (2 + 4) / 2 = 3.
    EXPECT_DOUBLE_EQ(hooks.blocks[0].channels[1].mean, 3);
    EXPECT_DOUBLE_EQ(hooks.blocks[2].channels[0].first, 7);
    EXPECT_LE(hooks.blocks[0].secondsSinceStart, hooks.blocks[2].secondsSinceStart);
    for (const double *p : hooks.valuePointers)
        EXPECT_EQ(p, buffers.values.data());  // never reallocated per block
    EXPECT_EQ(d::Count("OVIX27_Recv"), 4);
    EXPECT_EQ(d::Calls("OVIX27_ProcessData")[0].args[1], 2);
    EXPECT_EQ(d::Ops().back(), "OVIX27_Close");
}

TEST_F(Measurement, OutcomeOfAFailure)
{
    // stop is what the scripted OVIX27_Stop returns. The outcome must keep the first failure, so
    // the last row expects status 0 although Stop gives -30.
    struct Case {
        const char *name;
        std::vector<d::Receive> receives;
        std::vector<d::Processing> processing;
        int32_t stop;
        int32_t status;       // of the outcome
        const char *contains; // in its text
        int64_t blocks;
    };
    // The first number of a receive is its word count, or an error when negative. A block whose
    // processing fails is still delivered and counted, which is why the second row expects 2
    // blocks.
    const Case cases[] = {
        {"receive error", {{-2005, 0, false}}, {}, 0, -2005, "connection lost", 0},
        {"processing error after a good block", {{4000, 0, false}, {4000, 0, false}},
         {{0, {1, 2}, {}}, {-2024, {3, 4}, {}}}, 0, -2024, "bad data", 2},
        {"more words than asked", {{4001, 0, false}}, {}, -30, 0, "4001 words received for a request of 4000", 0},
    };
    for (const Case &c : cases) {
        // SetUp resets the double, so it has to run before this row's texts and scripts are set.
        SetUp();
        d::SetErrorText(-2005, "connection lost");
        d::SetErrorText(-2024, "bad data");
        d::ScriptReceives(c.receives);
        d::ScriptProcessing(c.processing);
        d::Script("OVIX27_Stop", {c.stop});
        Hooks local;
        const ovix::RunOutcome outcome = ovix::RunMeasurement(&module, 1, settings, local, buffers);
        EXPECT_TRUE(outcome.failed) << c.name;
        EXPECT_FALSE(outcome.stopRequested) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_NE(outcome.failure.find(c.contains), std::string::npos) << c.name << ": " << outcome.failure;
        EXPECT_EQ(outcome.blocks, c.blocks) << c.name;
        // back() on an empty vector is undefined, and the other rows deliver no block.
        if (c.blocks > 0) {
            EXPECT_EQ(local.blocks.back().processStatus, c.status) << c.name;
        }
        // A failed run is still stopped once, and closing remains the last call.
        EXPECT_EQ(d::Count("OVIX27_Stop"), 1) << c.name;
        EXPECT_EQ(d::Ops().back(), "OVIX27_Close") << c.name;
    }
}

// The values a block holds come from the words and the frame length (the
// double's is 10), not from what processing writes back through its count:
// a build that leaves the count as it was, or says more than the words
// hold, would otherwise have the statistics read values no call wrote.
TEST_F(Measurement, ValueCountComesFromTheWords)
{
    struct Case {
        const char *name;
        int32_t received;
        d::Processing processing;
        int32_t values;  // the block's value count
    };
    // At 10 words a frame, 40 words hold 4 frames, which is 8 values. 45 words also hold 4 whole
    // frames, and the 5 left over add nothing.
    const std::vector<double> eight{1, 2, 3, 4, 5, 6, 7, 8};  // 4 frames of 2 channels
    const Case cases[] = {
        {"count left unchanged", 40, {0, eight, {}, true, -1}, 8},
        {"count written as the values", 40, {0, eight, {}, false, -1}, 8},
        {"more than the words hold", 40, {0, eight, {}, false, 30}, 8},
        {"fewer than the words hold", 40, {0, eight, {}, false, 4}, 4},
        {"a partial frame is no value", 45, {0, eight, {}, true, -1}, 8},
    };
    for (const Case &c : cases) {
        SetUp();
        // Stale values beyond what processing writes, as a run's earlier
        // blocks would leave them.
        std::fill(buffers.values.begin(), buffers.values.end(), 1e9);
        d::ScriptReceives({{c.received, 0, false}});
        d::ScriptProcessing({c.processing});
        Hooks local;
        // Only one receive is scripted, so the run stops after its block.
        local.running = [](int64_t blocks) { return blocks < 1; };
        const ovix::RunOutcome outcome = ovix::RunMeasurement(&module, 1, settings, local, buffers);
        ASSERT_FALSE(outcome.failed) << c.name << ": " << outcome.failure;
        ASSERT_EQ(local.blocks.size(), 1u) << c.name;
        // The smaller count wins: a written 30 is cut to the 8 the words hold, while a written 4
        // is kept.
        EXPECT_EQ(local.counts.at(0), c.values) << c.name;
        const ovix::ChannelStats &ch0 = local.blocks[0].channels[0];
        EXPECT_LT(ch0.max, 1e9) << c.name << ": a stale value was counted";
        EXPECT_DOUBLE_EQ(ch0.min, 1) << c.name;
        // Channel 0 takes the even positions: 1, 3, 5, 7 of eight values, but only 1, 3 when the
        // count is 4.
        EXPECT_DOUBLE_EQ(ch0.max, c.values == 8 ? 7 : 3) << c.name;
        // Processing gets every received word, 45 in the last row, with the partial frame
        // included.
        EXPECT_EQ(d::Calls("OVIX27_ProcessData").at(0).args[0], c.received) << c.name << ": processing gets the words";
    }
}
