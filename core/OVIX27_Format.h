// Numbers as a measuring instrument shows them: a fixed count of
// significant digits and an SI prefix of the unit, so that "-3.50601 V",
// "1.20000 kΩ" and "559.1 µV" read at a glance. The details table, the
// plot's axes and the reports print numbers through these. No Qt; the
// texts are UTF-8 and never follow the C library's locale.
#pragma once

#include <string>

namespace ovix {

// A value: six significant digits, trailing zeros kept (the digits say how
// fine the reading is), the prefix chosen after rounding so that one to
// three digits stand before the point: "−3.50601 V", "1.20000 kΩ",
// "999.999 mV", "1.00000 V" for 0.9999996 V. The minus sign is U+2212.
// Zero is "0.00000 V". Beyond the prefixes (below 1 f, from 1000 P after
// rounding) the mantissa and the power of ten: "1.23457×10^18 V". NaN is
// "NaN"; infinities are "+∞ V" and "−∞ V". An empty or null unit gives the
// number and its prefix alone ("3.50601 m").
std::string InstrumentText(double value, const char *unit);

// A spread or a difference (a standard deviation): four significant
// digits in the prefix that fits them, "559.1 µV", "12.00 mΩ"; otherwise as
// InstrumentText.
std::string DeviationText(double value, const char *unit);

// The general form under both: `digits` significant digits (1 to 17).
std::string PrefixedText(double value, int digits, const char *unit);

// An axis tick: the value in the prefix of `scale` (the largest magnitude
// on the axis), with as many decimals as the tick step needs: ticks 0.5 mV
// apart on an axis up to 3 mV are "0.5 mV", "1.0 mV", ... The unit may be
// empty.
std::string TickText(double value, double scale, double step, const char *unit);

}  // namespace ovix
