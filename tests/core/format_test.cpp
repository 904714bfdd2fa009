/*
 * Compares the texts made from numbers and units with exact expected strings. Tables cover the
 * six-digit text, the four-digit deviation text and the axis tick text, and the last test repeats
 * a few of these under the environment's locale. Rounding comes before the choice of prefix, and
 * negative values carry U+2212 rather than an ASCII hyphen.
 */
#include "OVIX27_Format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    double value;
    const char *unit;
    const char *text;
};

}  // namespace

TEST(InstrumentText, SixDigitsInThePrefixThatFits)
{
    // To six digits 0.9999996 is 1.00000, so it stays in volts, while 0.9999994 becomes 999.999
    // mV. Negative zero loses its sign. NaN drops the unit but infinity keeps it, and a null unit
    // still leaves the prefix.
    const Case cases[] = {
        {-3.50601157486484, "V", "\u22123.50601 V"},
        {1200, "\u03A9", "1.20000 k\u03A9"},
        {0, "V", "0.00000 V"},
        {-0.0, "V", "0.00000 V"},
        {1e-9, "V", "1.00000 nV"},
        {1e6, "\u03A9", "1.00000 M\u03A9"},
        {0.000559084780179719, "V", "559.085 \u00B5V"},
        {10, "V", "10.0000 V"},
        {-10, "V", "\u221210.0000 V"},
        {399.99999, "\u03A9", "400.000 \u03A9"},
        // The prefix follows the rounded value.
        {0.9999996, "V", "1.00000 V"},
        {0.9999994, "V", "999.999 mV"},
        {999999.6, "\u03A9", "1.00000 M\u03A9"},
        {0.001, "V", "1.00000 mV"},
        {123.456789, "", "123.457"},
        {0.0123456789, nullptr, "12.3457 m"},
        // Beyond the prefixes: the power of ten.
        {1e18, "V", "1.00000\u00D710^18 V"},
        {-2.5e-19, "V", "\u22122.50000\u00D710^-19 V"},
        {std::numeric_limits<double>::max(), "V", "1.79769\u00D710^308 V"},
        {std::numeric_limits<double>::denorm_min(), "V", "4.94066\u00D710^-324 V"},
        {999.9996e15, "V", "1.00000\u00D710^18 V"},
        {kNaN, "V", "NaN"},
        {kInf, "V", "+\u221E V"},
        {-kInf, "\u03A9", "\u2212\u221E \u03A9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ovix::InstrumentText(c.value, c.unit), c.text) << c.value;
}

TEST(DeviationText, FourDigits)
{
    const Case cases[] = {
        {0.000559084780179719, "V", "559.1 \u00B5V"},
        {0.012, "\u03A9", "12.00 m\u03A9"},
        {0, "V", "0.000 V"},
        {9.99996e-6, "V", "10.00 \u00B5V"},
        {1e-9, "V", "1.000 nV"},
        {kNaN, "V", "NaN"},
        {kInf, "V", "+\u221E V"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ovix::DeviationText(c.value, c.unit), c.text) << c.value;
    // The second argument is the number of significant digits: 150 to one digit is 200, and zero
    // to one digit has no decimal point.
    EXPECT_EQ(ovix::PrefixedText(150, 1, "V"), "200 V");
    EXPECT_EQ(ovix::PrefixedText(0, 1, "V"), "0 V");
}

TEST(TickText, ThePrefixOfTheAxisAndTheDecimalsOfTheStep)
{
    // scale picks the prefix and step the decimals: with scale 0.003 and step 0.0005 (0.5 mV),
    // 0.001 reads "1.0 mV". A value that rounds to zero, such as -1e-12, loses its minus sign.
    struct Tick {
        double value, scale, step;
        const char *unit;
        const char *text;
    } ticks[] = {
        {0.0005, 0.003, 0.0005, "V", "0.5 mV"},
        {0.001, 0.003, 0.0005, "V", "1.0 mV"},
        {-0.002, 0.003, 0.0005, "V", "\u22122.0 mV"},
        {-1e-12, 0.003, 0.0005, "V", "0.0 mV"},
        {1200, 4000, 200, "\u03A9", "1.2 k\u03A9"},
        {2, 10, 2, "V", "2 V"},
        {30, 600, 10, "", "30"},
        {1.5, 0, 0.5, "V", "1.5 V"},
        {kNaN, 1, 1, "V", "NaN"},
    };
    for (const Tick &t : ticks)
        EXPECT_EQ(ovix::TickText(t.value, t.scale, t.step, t.unit), t.text) << t.value;
}

// Under the locale the environment names (the locale runs give ps_AF and
// de_DE) nothing changes: the texts never follow the C library's locale.
TEST(FormatLocale, IndependentOfTheLocale)
{
    // A failed setlocale leaves the locale as it was, so stopping here needs no restore.
    ASSERT_TRUE(std::setlocale(LC_ALL, ""));
    EXPECT_EQ(ovix::InstrumentText(-3.50601157486484, "V"), "\u22123.50601 V");
    EXPECT_EQ(ovix::DeviationText(0.000559084780179719, "V"), "559.1 \u00B5V");
    EXPECT_EQ(ovix::TickText(0.0005, 0.003, 0.0005, "V"), "0.5 mV");
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}
