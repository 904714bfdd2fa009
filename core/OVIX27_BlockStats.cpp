/*
 * Reduces one block of interleaved values to statistics per channel, and turns mode and range
 * codes into limits, units and short names. ComputeBlockStats makes one pass over the block for
 * each channel and puts every value that is not NaN to AtFullScale, which takes its limit from
 * FullScale. An unknown code falls back to a default entry or column, so the callers get no null
 * pointer. No state is kept between calls; results go into the caller's BlockStats.
 */
#include "OVIX27_BlockStats.h"

#include "OVIX27_Codes.h"

#include <cmath>
#include <limits>

namespace ovix {

double FullScale(int32_t modeCode, int32_t rangeCode)
{
    const RangeEntry *range = FindRange(rangeCode);
    if (!range)
        range = &kRanges[0];
    const ModeEntry *mode = FindMode(modeCode);
    return mode && mode->resistance ? range->ohms : range->volts;
}

bool AtFullScale(double value, const ChannelSetting &channel)
{
    // The margin is relative: on a 10 V range magnitudes from 9.99999999 V up count, with either
    // sign.
    return std::fabs(value) >= FullScale(channel.modeCode, channel.rangeCode) * (1.0 - 1e-9);
}

const char *UnitText(int32_t modeCode)
{
    const ModeEntry *mode = FindMode(modeCode);
    return (mode ? mode : &kModes[0])->unit;
}

const char *ModeText(int32_t modeCode)
{
    const ModeEntry *mode = FindMode(modeCode);
    return (mode ? mode : &kModes[0])->item;
}

const char *RangeText(int32_t rangeCode)
{
    const RangeEntry *range = FindRange(rangeCode);
    return (range ? range : &kRanges[0])->name;
}

void ComputeBlockStats(const BlockValues &block, const RunSettings &settings, BlockStats *out)
{
    const int channels = settings.channelCount < 0 ? 0
                         : settings.channelCount > kMaxRunChannels ? kMaxRunChannels
                                                                   : settings.channelCount;
    const int stride = block.channelCount > 0 ? block.channelCount : channels;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out->channelCount = channels;
    for (int i = 0; i < kMaxRunChannels; ++i) {
        ChannelStats s;
        // Without i < stride, a channel the block does not carry would read the next frame's
        // values of another channel.
        if (i < channels && block.values && i < stride) {
            const ChannelSetting &c = settings.channels[std::size_t(i)];
            // Welford's update: one pass, no cancellation for DC levels.
            double mean = 0, m2 = 0, lo = 0, hi = 0;
            int64_t finite = 0;
            for (int64_t k = i; k < block.count; k += stride) {
                const double v = block.values[k];
                if (s.count == 0)
                    s.first = v;
                ++s.count;
                // A single NaN in the running sums would make mean and m2 NaN for the rest of the
                // block.
                if (std::isnan(v))
                    continue;
                if (AtFullScale(v, c))
                    ++s.overRange;
                ++finite;
                const double delta = v - mean;
                mean += delta / double(finite);
                // Uses the deviation from the old mean times that from the new one. For 1 then 3:
                // delta 2, mean 2, m2 = 2 * (3 - 2) = 2, so stddev is sqrt(2 / 2) = 1.
                m2 += delta * (v - mean);
                lo = finite == 1 ? v : std::fmin(lo, v);
                hi = finite == 1 ? v : std::fmax(hi, v);
            }
            if (s.count > 0) {
                s.mean = finite ? mean : nan;
                s.min = finite ? lo : nan;
                s.max = finite ? hi : nan;
                s.stddev = finite ? std::sqrt(m2 / double(finite)) : nan;
            }
        }
        // Slots past the run's channels are overwritten with zeros too, so a reused BlockStats
        // keeps nothing of an earlier block.
        out->channels[std::size_t(i)] = s;
    }
    out->thermometer = settings.thermometer;
    out->thermCount = settings.thermometer && block.therm ? block.thermCount : 0;
    out->thermFirst = 0;
    out->thermMean = 0;
    if (out->thermCount > 0) {
        double sum = 0;
        for (int32_t k = 0; k < out->thermCount; ++k)
            sum += block.therm[k];
        out->thermFirst = block.therm[0];
        out->thermMean = sum / out->thermCount;
    }
}

}  // namespace ovix
