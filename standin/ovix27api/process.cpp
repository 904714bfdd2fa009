#include "process.h"

#include "codes.h"

#include <algorithm>
#include <vector>

namespace ovix::mod {

namespace {
constexpr uint32_t kAutoHalfWindow = 4;
}  // namespace

int32_t Convert(const wire::AdcSettings &layout, const Calibration &init, const uint32_t *src, int32_t n,
                int32_t mode, int32_t flag, double *dest, int32_t *out_count, double *therm,
                int32_t *therm_count)
{
    const uint32_t fl = wire::FrameLengthFor(layout);
    const uint32_t lch = layout.count;
    if (mode != kCalibrationInit && mode != kCalibrationAuto)
        return wire::kModBadCalibrationMode;
    if (n < 0 || uint32_t(n) % fl != 0)
        return wire::kModBadCount;
    const bool has_therm = (layout.features & wire::kFeatureTherm) != 0;
    const uint32_t frames = uint32_t(n) / fl;

    // Check every word before writing anything, keeping running sums of
    // the reference words for the Auto calibration on the way.
    std::vector<int64_t> zero_sum(frames + 1, 0), full_sum(frames + 1, 0);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t *w = src + size_t(f) * fl;
        for (uint32_t i = 0; i < lch; ++i)
            if (wire::WordTagOf(w[i]) != wire::kTagSample || wire::WordChannelOf(w[i]) != i)
                return wire::kModBadData;
        if (wire::WordTagOf(w[lch]) != wire::kTagRefZero || wire::WordTagOf(w[lch + 1]) != wire::kTagRefFull)
            return wire::kModBadData;
        if (has_therm && wire::WordTagOf(w[lch + 2]) != wire::kTagThermNew &&
            wire::WordTagOf(w[lch + 2]) != wire::kTagThermNone)
            return wire::kModBadData;
        zero_sum[f + 1] = zero_sum[f] + wire::WordValueOf(w[lch]);
        full_sum[f + 1] = full_sum[f] + wire::WordValueOf(w[lch + 1]);
    }
    // Auto: the references of the frames around each frame, so the noise
    // averages out while the drift, far slower than a window, does not.
    auto references = [&](uint32_t f, double *zero, double *span) {
        if (mode == kCalibrationInit) {
            *zero = init.zero;
            *span = double(init.full) - double(init.zero);
            return;
        }
        const uint32_t lo = f > kAutoHalfWindow ? f - kAutoHalfWindow : 0;
        const uint32_t hi = std::min(frames, f + kAutoHalfWindow + 1);
        *zero = double(zero_sum[hi] - zero_sum[lo]) / (hi - lo);
        *span = double(full_sum[hi] - full_sum[lo]) / (hi - lo) - *zero;
    };
    for (uint32_t f = 0; f < frames; ++f) {
        double zero, span;
        references(f, &zero, &span);
        if (!(span > wire::kNominalFullCode / 2.0))
            return wire::kModBadData;
    }

    const bool clamp = (flag & kFlagClamp) != 0;
    double sign_fs[wire::kMaxLogicalChannels];
    for (uint32_t i = 0; i < lch; ++i) {
        const wire::Channel &c = layout.channels[i];
        // R (I-) drives the current the other way: its codes come out negative.
        sign_fs[i] = wire::FullScale(c) * (c.mode == wire::kModeRMinus ? -1.0 : 1.0);
    }
    int32_t therms = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t *w = src + size_t(f) * fl;
        double *out = dest + size_t(f) * lch;
        double zero, span;
        references(f, &zero, &span);
        const double per_code = 1.0 / span;
        for (uint32_t i = 0; i < lch; ++i) {
            double v = (wire::WordValueOf(w[i]) - zero) * per_code * sign_fs[i];
            if (clamp) {
                const double fs = wire::FullScale(layout.channels[i]);
                v = std::clamp(v, -fs, fs);
            }
            out[i] = v;
        }
        if (therm && has_therm && wire::WordTagOf(w[lch + 2]) == wire::kTagThermNew)
            therm[therms++] = wire::WordValueOf(w[lch + 2]) / 1000.0;
    }
    *out_count = int32_t(frames * lch);
    if (therm_count)
        *therm_count = therms;
    return wire::kOk;
}

}  // namespace ovix::mod
