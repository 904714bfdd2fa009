#include "process.h"

#include "codes.h"

#include <algorithm>

namespace ovix::mod {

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

    // Check every word before writing anything, summing the references the
    // block carries for the Auto calibration on the way.
    int64_t zero_sum = 0, full_sum = 0;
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
        zero_sum += wire::WordValueOf(w[lch]);
        full_sum += wire::WordValueOf(w[lch + 1]);
    }
    double zero = init.zero, span = double(init.full) - double(init.zero);
    if (mode == kCalibrationAuto && frames > 0) {
        zero = double(zero_sum) / frames;
        span = double(full_sum) / frames - zero;
    }
    if (!(span > wire::kNominalFullCode / 2.0))
        return wire::kModBadData;

    const bool clamp = (flag & kFlagClamp) != 0;
    double scale[wire::kMaxLogicalChannels];
    for (uint32_t i = 0; i < lch; ++i) {
        const wire::Channel &c = layout.channels[i];
        // R (I-) drives the current the other way: its codes come out negative.
        scale[i] = wire::FullScale(c) / span * (c.mode == wire::kModeRMinus ? -1.0 : 1.0);
    }
    int32_t therms = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t *w = src + size_t(f) * fl;
        double *out = dest + size_t(f) * lch;
        for (uint32_t i = 0; i < lch; ++i) {
            double v = (wire::WordValueOf(w[i]) - zero) * scale[i];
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
