/*
 * Feeds hand-built blocks of doubles to ComputeBlockStats and checks the results per channel. The
 * first test runs a table of one-channel blocks, each with settings built from its row. The second
 * interleaves three channels, adds thermometer values and calls the function three times on the
 * same BlockStats, so later calls must also clear what earlier ones wrote.
 */
#include "OVIX27_BlockStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
// A standard deviation cannot be negative, so -1 never collides with a real expected value.
const double kTwoPass = -1;  // expected stddev: the two-pass population value

// count takes in NaN values while mean, min, max and stddev skip them: {NaN, 1, 3} gives count 3,
// mean 2 and stddev 1, and first stays NaN.
struct StatsCase {
    const char *name;
    int32_t modeCode, rangeCode;
    std::vector<double> values;  // one channel
    double first, mean, min, max, stddev;
    int32_t overRange, count;
};

// NaN compares unequal to everything, so it needs its own branch. The tolerance is relative above
// 1 and absolute below: 1e-3 for an expected 1e9, 1e-12 for a deviation of 0.816.
void ExpectNear(double expected, double actual, const char *what, const char *name)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << name << " " << what << ": " << actual;
    else
        EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << name << " " << what;
}

}  // namespace

TEST(BlockStats, OneChannelTable)
{
    // Reaching full scale already counts as over range, with either sign: three of {10, -10, 9.99,
    // 10} do. An empty block gives zeros, an all-NaN block gives NaN.
    const std::vector<StatsCase> cases = {
        {"constant", 0, 0, {2.5, 2.5, 2.5, 2.5}, 2.5, 2.5, 2.5, 2.5, 0, 0, 4},
        {"ramp", 0, 0, {0, 1, 2, 3, 4}, 0, 2, 0, 4, std::sqrt(2.0), 0, 5},
        {"one value", 0, 0, {-7.25}, -7.25, -7.25, -7.25, -7.25, 0, 0, 1},
        {"at full scale, 10 V", 0, 0, {10, -10, 9.99, 10}, 10, 4.9975, -10, 10, kTwoPass, 3, 4},
        {"at full scale, 0.4 V", 0, 2, {0.4, 0.39, -0.4}, 0.4, 0.13, -0.4, 0.4, kTwoPass, 2, 3},
        {"at full scale, R (I-) 4000 ohm", 40, 2, {4000, 3999, 400}, 4000, 2799.6666666666665, 400, 4000, kTwoPass, 1, 3},
        {"NaN from processing left out", 0, 0, {kNan, 1, 3}, kNan, 2, 1, 3, 1, 0, 3},
        {"all NaN", 0, 0, {kNan, kNan}, kNan, kNan, kNan, kNan, kNan, 0, 2},
        // A large level with a small spread: a two-pass-free sum of squares
        // would cancel to nothing here.
        {"small spread on a large level", 32, 0, {1e9, 1e9 + 1, 1e9 + 2}, 1e9, 1e9 + 1, 1e9, 1e9 + 2,
         std::sqrt(2.0 / 3.0), 3, 3},
        {"no values", 0, 0, {}, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const StatsCase &c : cases) {
        ovix::RunSettings settings;
        settings.channelCount = 1;
        settings.channels[0] = {0, c.modeCode, c.rangeCode};
        const ovix::BlockValues block{c.values.data(), int32_t(c.values.size()), 1, nullptr, 0};
        ovix::BlockStats stats;
        ovix::ComputeBlockStats(block, settings, &stats);
        const ovix::ChannelStats &s = stats.channels[0];
        ExpectNear(c.first, s.first, "first", c.name);
        ExpectNear(c.mean, s.mean, "mean", c.name);
        ExpectNear(c.min, s.min, "min", c.name);
        ExpectNear(c.max, s.max, "max", c.name);
        double stddev = c.stddev;
        // The loops below do not skip NaN, so rows with NaN spell out their deviation. Dividing by
        // n, not n - 1, gives the population value.
        if (stddev == kTwoPass) {
            double sum = 0, squares = 0;
            for (double v : c.values)
                sum += v;
            const double mean = sum / double(c.values.size());
            for (double v : c.values)
                squares += (v - mean) * (v - mean);
            stddev = std::sqrt(squares / double(c.values.size()));
        }
        ExpectNear(stddev, s.stddev, "stddev", c.name);
        EXPECT_EQ(s.overRange, c.overRange) << c.name;
        EXPECT_EQ(s.count, c.count) << c.name;
        EXPECT_EQ(stats.channelCount, 1);
    }
}

TEST(BlockStats, InterleavedChannelsAndTheThermometer)
{
    ovix::RunSettings settings;
    settings.channelCount = 3;
    settings.thermometer = true;
    // Value i belongs to channel i % 3, so the 11 values give channels 0 and 1 four each and
    // channel 2 three.
    const std::vector<double> values = {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40};  // last frame cut short
    const std::vector<double> therm = {23.0, 24.0, 25.5};
    ovix::BlockValues block{values.data(), int32_t(values.size()), 3, therm.data(), int32_t(therm.size())};
    ovix::BlockStats stats;
    // The index is the caller's to set; the computation must leave it alone.
    stats.index = 7;
    ovix::ComputeBlockStats(block, settings, &stats);
    EXPECT_EQ(stats.index, 7);
    EXPECT_EQ(stats.channels[0].count, 4);
    EXPECT_DOUBLE_EQ(stats.channels[0].mean, 2.5);
    EXPECT_EQ(stats.channels[1].count, 4);
    EXPECT_DOUBLE_EQ(stats.channels[1].max, 40);
    EXPECT_EQ(stats.channels[2].count, 3);
    EXPECT_DOUBLE_EQ(stats.channels[2].mean, 200);
    EXPECT_DOUBLE_EQ(stats.channels[2].first, 100);
    EXPECT_EQ(stats.channels[3].count, 0);  // beyond the run's channels
    EXPECT_TRUE(stats.thermometer);
    EXPECT_EQ(stats.thermCount, 3);
    EXPECT_DOUBLE_EQ(stats.thermFirst, 23.0);
    EXPECT_DOUBLE_EQ(stats.thermMean, 72.5 / 3);

    // A run without the thermometer ignores values processing left behind.
    settings.thermometer = false;
    ovix::ComputeBlockStats(block, settings, &stats);
    EXPECT_FALSE(stats.thermometer);
    EXPECT_EQ(stats.thermCount, 0);

    // The module's channel count is the stride even when the settings say less.
    settings.channelCount = 1;
    // Stepping by 1 instead of 3 would average all 11 values to 710 / 11, about 64.5, not 2.5.
    ovix::ComputeBlockStats(block, settings, &stats);
    EXPECT_EQ(stats.channelCount, 1);
    EXPECT_DOUBLE_EQ(stats.channels[0].mean, 2.5);
    EXPECT_EQ(stats.channels[1].count, 0);
}
