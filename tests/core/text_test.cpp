/*
 * Checks StatusText, IsoTime and NumberText against tables of inputs and exact expected strings.
 * The texts for StatusText are set up in the scripted double, which is reset before and after the
 * cases so that nothing leaks into other tests. The IsoTime test changes the time zone of the
 * whole process and puts it back at the end.
 */
#include "OVIX27_Text.h"
#include "OvixDouble.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

TEST(StatusText, LibraryTextOrTheProgramsOwn)
{
    struct Case {
        int32_t code;
        enum { kText, kEmpty, kNull } given;
        std::string expected;
    };
    const Case cases[] = {
        {-2011, Case::kText, "in use by another client"},
        {-2005, Case::kEmpty, "The module library reported error code -2005 and gave no text for it."},
        {-1004, Case::kNull, "The module library reported error code -1004 and gave no text for it."},
        {7, Case::kNull, "The module library reported error code 7 and gave no text for it."},
    };
    ovixdouble::Reset();
    for (const Case &c : cases) {
        if (c.given == Case::kText)
            ovixdouble::SetErrorText(c.code, c.expected);
        else if (c.given == Case::kEmpty)
            ovixdouble::SetErrorText(c.code, "");
        else
            ovixdouble::SetNullErrorText(c.code);
        EXPECT_EQ(ovix::StatusText(c.code), c.expected);
    }
    ovixdouble::Reset();
}

TEST(IsoTime, LocalTimeWithMillisecondsAndOffset)
{
    const char *saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    struct Case {
        const char *zone;
        int64_t millis;
        const char *text;
    };
    // POSIX zone strings count the offset westwards, so <+0530>-5:30 lies east of UTC: 14:05 UTC
    // becomes 19:35 there and 11:05 under <-03>3. The -1 case needs rounding down to the second
    // before, with 999 ms left over.
    const Case cases[] = {
        {"UTC0", 123, "1970-01-01T00:00:00.123+00:00"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
        {"<+0530>-5:30", 1766498700042, "2025-12-23T19:35:00.042+05:30"},
        {"<-03>3", 1766498700999, "2025-12-23T11:05:00.999-03:00"},
    };
    for (const Case &c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.millis));
        EXPECT_EQ(ovix::IsoTime(time), c.text) << c.zone;
    }
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(NumberText, ShortestRoundTripWithAFullStop)
{
    const std::pair<double, const char *> cases[] = {
        {4000, "4000"},
        {0.1, "0.1"},
        {8000.0 / 3, "2666.6666666666665"},
        {-1.5e-6, "-1.5e-06"},
        {1e300, "1e+300"},
        {0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(ovix::NumberText(value), text);
}
