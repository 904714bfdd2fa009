// Turning a block of data words into volts, ohms and degrees. Pure: the
// layout and the calibration come in as arguments; nothing is allocated.
#pragma once

#include "wire.h"

#include <cstdint>

namespace ovix::mod {

inline constexpr int32_t kCalibrationInit = 1;  // the references taken at Calibrate
inline constexpr int32_t kCalibrationAuto = 2;  // the references the block carries
inline constexpr int32_t kFlagClamp = 1;        // clamp readings to the range's full scale

struct Calibration {
    int32_t zero = 0;
    int32_t full = wire::kNominalFullCode;
};

// Reference codes the converter can give: both inside its 24-bit range and
// their span within 10 % of nominal. Anything else is a broken module or a
// broken reply, and would scale every reading by the error.
inline bool ReferencesFit(int64_t zero, int64_t full)
{
    const int64_t span = full - zero;
    const int64_t off = span > wire::kNominalFullCode ? span - wire::kNominalFullCode : wire::kNominalFullCode - span;
    return zero >= wire::kMinCode && zero <= wire::kMaxCode && full >= wire::kMinCode && full <= wire::kMaxCode &&
           off <= wire::kNominalFullCode / 10;
}

// Checks that src holds whole frames laid out as `layout` says, with
// references that fit (the ones of every frame for Auto, `init` for Init),
// then writes dest[f * count + i] for channel i of frame f: count /
// FrameLength * layout.count values, never more than n. With therm, also
// writes one degree value per frame that carries a new reading. Returns a
// status; on an error nothing is written.
int32_t Convert(const wire::AdcSettings &layout, const Calibration &init, const uint32_t *src, int32_t n,
                int32_t mode, int32_t flag, double *dest, int32_t *out_count, double *therm,
                int32_t *therm_count);

}  // namespace ovix::mod
