/*
 * Turns doubles into display text with a fixed number of digits, an SI prefix and a unit.
 * PrefixedText rounds first, through scientific notation, then places the decimal point in the
 * rounded digits; InstrumentText and DeviationText only fix its digit count. TickText instead
 * takes its prefix from the axis scale and its decimals from the tick step, so all ticks of one
 * axis look alike.
 */
#include "OVIX27_Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ovix {

namespace {

constexpr const char *kMinus = "\u2212";
constexpr int kLowestPower = -15;
constexpr int kHighestPower = 15;

// The prefix of 10^power, power a multiple of three from -15 to 15.
const char *Prefix(int power)
{
    static const char *const prefixes[] = {"f", "p", "n", "\u00B5", "m", "", "k", "M", "G", "T", "P"};
    // The index runs from 0 for -15 to 10 for 15; callers must keep power in that range, since
    // nothing is checked here.
    return prefixes[(power - kLowestPower) / 3];
}

int FloorToThree(int exponent)
{
    // Integer division truncates toward zero, so negative exponents are rounded by hand: -4 gives
    // -((4 + 2) / 3) * 3 = -6, and -3 stays -3.
    return exponent >= 0 ? exponent / 3 * 3 : -((-exponent + 2) / 3) * 3;
}

void AppendUnit(std::string &out, const char *prefix, const char *unit)
{
    const bool hasUnit = unit && *unit;
    if (!*prefix && !hasUnit)
        return;
    out += ' ';
    out += prefix;
    if (hasUnit)
        out += unit;
}

}  // namespace

std::string PrefixedText(double value, int digits, const char *unit)
{
    digits = std::clamp(digits, 1, 17);
    if (std::isnan(value))
        return "NaN";
    std::string out;
    if (std::isinf(value)) {
        out = value < 0 ? kMinus : "+";
        out += "\u221E";
        AppendUnit(out, "", unit);
        return out;
    }
    // Negative zero compares equal as well and so loses its sign.
    if (value == 0) {
        out = "0";
        if (digits > 1)
            out += '.' + std::string(std::size_t(digits - 1), '0');
        AppendUnit(out, "", unit);
        return out;
    }

    // "d.ddddde±x" after rounding to the digits asked for, so the prefix is
    // chosen on the rounded value (999.9996 mV is 1.00000 V).
    char buffer[64];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific, digits - 1);
    const std::string text(buffer, written.ptr);
    const std::size_t e = text.find('e');
    const int exponent = std::atoi(text.c_str() + e + 1);
    // The digits without their point; with one digit asked for there is no point, and e is 1.
    std::string mantissa = text.substr(0, 1) + (e > 2 ? text.substr(2, e - 2) : std::string());

    if (value < 0)
        out = kMinus;
    const int power = FloorToThree(exponent);
    if (power < kLowestPower || power > kHighestPower) {
        out += mantissa.substr(0, 1);
        if (mantissa.size() > 1)
            out += '.' + mantissa.substr(1);
        out += "\u00D710^" + std::to_string(exponent);
        AppendUnit(out, "", unit);
        return out;
    }
    // For 0.0005591 at four digits the mantissa is 5591, the exponent -4 and the power -6, so
    // three digits stand before the point: 559.1 with the micro prefix.
    const std::size_t whole = std::size_t(exponent - power + 1);  // 1 to 3
    // With few digits the whole part can outrun the mantissa: 200 at one digit has mantissa 2 and
    // is padded to 200.
    if (mantissa.size() < whole)
        mantissa.append(whole - mantissa.size(), '0');
    out += mantissa.substr(0, whole);
    if (mantissa.size() > whole)
        out += '.' + mantissa.substr(whole);
    AppendUnit(out, Prefix(power), unit);
    return out;
}

std::string InstrumentText(double value, const char *unit) { return PrefixedText(value, 6, unit); }

std::string DeviationText(double value, const char *unit) { return PrefixedText(value, 4, unit); }

std::string TickText(double value, double scale, double step, const char *unit)
{
    if (!std::isfinite(value))
        return PrefixedText(value, 6, unit);
    int power = 0;
    scale = std::fabs(scale);
    if (std::isfinite(scale) && scale > 0)
        power = std::clamp(FloorToThree(int(std::floor(std::log10(scale)))), kLowestPower, kHighestPower);
    const double factor = std::pow(10.0, power);
    const double scaled = value / factor;
    int decimals = 0;
    step = std::fabs(step) / factor;
    // The 1e-9 keeps a step that is a power of ten from gaining a decimal through rounding in
    // log10. A step of 0.5 gives ceil(0.301) = 1 decimal.
    if (std::isfinite(step) && step > 0)
        decimals = std::clamp(int(std::ceil(-std::log10(step) - 1e-9)), 0, 9);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(scaled), std::chars_format::fixed, decimals);
    std::string digits(buffer, written.ptr);
    std::string out;
    // A tick that rounds to zero carries no sign.
    if (scaled < 0 && digits.find_first_not_of("0.") != std::string::npos)
        out = kMinus;
    out += digits;
    AppendUnit(out, Prefix(power), unit);
    return out;
}

}  // namespace ovix
