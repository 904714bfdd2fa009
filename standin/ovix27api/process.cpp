#include "process.h"

#include "codes.h"

#include <algorithm>

namespace ovix::mod {

namespace {

constexpr uint32_t kAutoHalfWindow = 4;
constexpr uint32_t kRun = 64;
constexpr double kReciprocal[2 * kAutoHalfWindow + 2] = {0, 1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5,
                                                         1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9};

// The signed 24-bit value of a word, by two shifts.
inline int32_t Value(uint32_t w) { return int32_t(w << 8) >> 8; }

// Every word of every frame where the layout puts it; for Auto also the
// references of each frame. Tag and channel of a sample word are its top
// byte, so one compare per word.
bool FramesFit(const wire::AdcSettings &layout, const uint32_t *src, uint32_t frames, bool check_references)
{
    const uint32_t fl = wire::FrameLengthFor(layout);
    const uint32_t lch = layout.count;
    const bool has_therm = (layout.features & wire::kFeatureTherm) != 0;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t *w = src + size_t(f) * fl;
        uint32_t bad = 0;
        for (uint32_t i = 0; i < lch; ++i)
            bad |= (w[i] >> 24) ^ ((wire::kTagSample << 4) | i);
        bad |= (wire::WordTagOf(w[lch]) ^ wire::kTagRefZero) | (wire::WordTagOf(w[lch + 1]) ^ wire::kTagRefFull);
        if (has_therm) {
            const uint32_t t = wire::WordTagOf(w[lch + 2]);
            bad |= uint32_t(t != wire::kTagThermNew && t != wire::kTagThermNone);
        }
        if (bad != 0)
            return false;
        if (check_references && !ReferencesFit(Value(w[lch]), Value(w[lch + 1])))
            return false;
    }
    return true;
}

// One frame's channels: (code - zero) * per_code * sign_fs[i], held at
// full scale when Clamp.
template <bool Clamp>
void ScaleFrame(const uint32_t *w, uint32_t lch, double zero, double per_code, const double *sign_fs,
                const double *fs, double *out)
{
    for (uint32_t i = 0; i < lch; ++i) {
        double v = (double(Value(w[i])) - zero) * per_code * sign_fs[i];
        if (Clamp) {
            // On values, not std::min's references, so it compiles to minsd/maxsd.
            const double limit = fs[i];
            v = v > limit ? limit : v;
            v = v < -limit ? -limit : v;
        }
        out[i] = v;
    }
}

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
    const bool automatic = mode == kCalibrationAuto;
    if (!automatic && !ReferencesFit(init.zero, init.full))
        return wire::kModBadData;
    if (!FramesFit(layout, src, frames, automatic))
        return wire::kModBadData;

    double sign_fs[wire::kMaxLogicalChannels], fs[wire::kMaxLogicalChannels];
    for (uint32_t i = 0; i < lch; ++i) {
        const wire::Channel &c = layout.channels[i];
        fs[i] = wire::FullScale(c);
        // R (I-) drives the current the other way: its codes come out negative.
        sign_fs[i] = c.mode == wire::kModeRMinus ? -fs[i] : fs[i];
    }
    // Auto: the mean references of the frames around each frame, so the
    // noise averages out while the drift, far slower than a window, does not.
    // The window of frame f is [f - H, f + H] cut to the block; its sums move
    // along by one frame in and one out. The references of a run of frames
    // come first, so their divisions overlap.
    const uint32_t *ref = src + lch;  // the zero reference of frame 0; full follows
    int64_t zero_sum = 0, full_sum = 0;
    if (automatic)
        for (uint32_t f = 0; f < std::min(frames, kAutoHalfWindow); ++f) {
            zero_sum += Value(ref[size_t(f) * fl]);
            full_sum += Value(ref[size_t(f) * fl + 1]);
        }
    double zero[kRun], per_code[kRun];
    const bool clamp = (flag & kFlagClamp) != 0;
    int32_t therms = 0;
    for (uint32_t first = 0; first < frames; first += kRun) {
        const uint32_t run = std::min(kRun, frames - first);
        for (uint32_t k = 0; k < run; ++k) {
            if (!automatic) {
                zero[k] = init.zero;
                per_code[k] = 1.0 / (double(init.full) - double(init.zero));
                continue;
            }
            const uint32_t f = first + k;
            if (f + kAutoHalfWindow < frames) {
                zero_sum += Value(ref[size_t(f + kAutoHalfWindow) * fl]);
                full_sum += Value(ref[size_t(f + kAutoHalfWindow) * fl + 1]);
            }
            if (f > kAutoHalfWindow) {
                zero_sum -= Value(ref[size_t(f - kAutoHalfWindow - 1) * fl]);
                full_sum -= Value(ref[size_t(f - kAutoHalfWindow - 1) * fl + 1]);
            }
            const uint32_t count = std::min(frames, f + kAutoHalfWindow + 1) - (f > kAutoHalfWindow ? f - kAutoHalfWindow : 0);
            zero[k] = double(zero_sum) * kReciprocal[count];
            per_code[k] = double(count) / double(full_sum - zero_sum);
        }
        for (uint32_t k = 0; k < run; ++k) {
            const uint32_t *w = src + size_t(first + k) * fl;
            double *out = dest + size_t(first + k) * lch;
            if (clamp)
                ScaleFrame<true>(w, lch, zero[k], per_code[k], sign_fs, fs, out);
            else
                ScaleFrame<false>(w, lch, zero[k], per_code[k], sign_fs, fs, out);
            if (therm && has_therm && wire::WordTagOf(w[lch + 2]) == wire::kTagThermNew)
                therm[therms++] = wire::WordValueOf(w[lch + 2]) / 1000.0;
        }
    }
    *out_count = int32_t(frames * lch);
    if (therm_count)
        *therm_count = therms;
    return wire::kOk;
}

}  // namespace ovix::mod
