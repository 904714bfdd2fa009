/*
 * Builds output strings piece by piece: text escaped for JSON, XML or HTML, numbers, times and
 * limits, and reads escaped JSON text, ISO times and limit form names back. The Append functions
 * add to the caller's string and keep what it holds. Text passes through ForEachCodePoint, which
 * hands well-formed characters to one lambda and stray bytes to another. AppendJsonString and
 * RecordTextBytes have to change together, since the second undoes the first once a JSON parser
 * has decoded the literal. LimitsText and BoundsText take their measured numbers from FormatValue.
 */
#include "ReportText.h"

#include "OVIX27_Format.h"
#include "OVIX27_Text.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ovix::report {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the digits from the highest nibble down, padded with zeros: 0x2028 with 4 digits shifts
// by 12, 8, 4 and 0 and gives 2028. Bits above digits * 4 are dropped, so the caller has to pick
// enough digits for the value.
void AppendCodeEscape(std::string &out, const char *prefix, uint32_t value, int digits)
{
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 0xF];
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Of the characters the decoder passes, this turns away the controls below 0x20 other than tab, LF
// and CR, and U+FFFE and U+FFFF. A rejected one therefore fits in four hex digits.
bool XmlAllows(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

void AppendFixed(std::string &out, double value, int decimals)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec == std::errc())
        out.append(buffer, result.ptr);
}

// "−" (U+2212), as instruments and typeset tables show a negative value.
constexpr const char *kMinus = "\u2212";

}  // namespace

// Packs the bits into one to four bytes, six per continuation byte. U+2212 takes the three-byte
// branch and gives E2 88 92. Nothing is checked, so cp has to be a valid code point such as
// DecodeUtf8 yields.
void AppendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void AppendByteEscape(std::string &out, unsigned char byte) { AppendCodeEscape(out, "\\x", byte, 2); }

void AppendJsonString(std::string &out, std::string_view text)
{
    out += '"';
    ForEachCodePoint(
        text,
        [&](uint32_t cp) {
            switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\\\\\"; break;  // the record's own escape of '\': "\\" decoded
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Controls, DEL and the two line separators that some
                // readers take for line ends, as \u escapes.
                if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029)
                    AppendCodeEscape(out, "\\u", cp, 4);
                else
                    AppendUtf8(out, cp);
            }
        },
        [&](unsigned char byte) {
            // A raw byte here would make the document invalid UTF-8, which a JSON parser refuses.
            // Byte FF decodes to \xFF with one backslash, while a real backslash decodes to two,
            // and that is how RecordTextBytes tells them apart.
            out += "\\\\x";  // "\xHH" decoded
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        });
    out += '"';
}

std::string RecordTextBytes(std::string_view decoded)
{
    std::string bytes;
    bytes.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const char c = decoded[i];
        // Goes left to right and uses up each escape as a whole. Decoded text \\x41 gives a
        // backslash and then x41, while \x41 gives the single byte A. Without the extra ++i the
        // second backslash of a pair would start an escape of its own.
        if (c == '\\' && i + 1 < decoded.size()) {
            if (decoded[i + 1] == '\\') {
                bytes += '\\';
                ++i;
                continue;
            }
            // i + 3 is the last hex digit, so an escape cut off by the end of the text, such as
            // \x4, is not matched and is copied as it stands.
            if (decoded[i + 1] == 'x' && i + 3 < decoded.size()) {
                const int high = HexDigit(decoded[i + 2]), low = HexDigit(decoded[i + 3]);
                if (high >= 0 && low >= 0) {
                    bytes += char(high * 16 + low);
                    i += 3;
                    continue;
                }
            }
        }
        // A lone '\' (a record written by hand) stays as it is.
        bytes += c;
    }
    return bytes;
}

void AppendXmlText(std::string &out, std::string_view text, bool attribute)
{
    ForEachCodePoint(
        text,
        [&](uint32_t cp) {
            switch (cp) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            default: break;
            }
            // An XML parser turns raw tabs and line ends in an attribute value into spaces, so
            // they go out as references there. In character data tab and newline stay raw.
            if (attribute) {
                switch (cp) {
                case '"': out += "&quot;"; return;
                case '\'': out += "&apos;"; return;
                case '\t': out += "&#9;"; return;
                case '\n': out += "&#10;"; return;
                case '\r': out += "&#13;"; return;
                default: break;
                }
            } else if (cp == '\r') {
                out += "&#13;";  // a bare CR in text would be read as a line end
                return;
            }
            // XML 1.0 forbids even a character reference to these, so they become visible text
            // instead.
            if (!XmlAllows(cp)) {
                if (cp < 0x100)
                    AppendCodeEscape(out, "\\x", cp, 2);
                else
                    AppendCodeEscape(out, "\\u", cp, 4);
                return;
            }
            AppendUtf8(out, cp);
        },
        [&](unsigned char byte) { AppendByteEscape(out, byte); });
}

void AppendHtmlText(std::string &out, std::string_view text)
{
    ForEachCodePoint(
        text,
        [&](uint32_t cp) {
            switch (cp) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            case '"': out += "&quot;"; return;
            case '\'': out += "&#39;"; return;
            default: break;
            }
            // CR is escaped here as \x0D, unlike tab and newline, and the C1 controls 0x80 to 0x9F
            // are treated like DEL.
            if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE ||
                cp == 0xFFFF) {
                if (cp < 0x100)
                    AppendCodeEscape(out, "\\x", cp, 2);
                else
                    AppendCodeEscape(out, "\\u", cp, 4);
                return;
            }
            AppendUtf8(out, cp);
        },
        [&](unsigned char byte) { AppendByteEscape(out, byte); });
}

void AppendJsonNumber(std::string &out, double value)
{
    if (std::isnan(value))
        out += "\"NaN\"";
    else if (std::isinf(value))
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    else if (value == 0 && std::signbit(value))
        out += "-0.0";  // "-0" would be read as the integer 0
    else
        AppendNumber(out, value);
}

void AppendJsonTime(std::string &out, std::chrono::system_clock::time_point time)
{
    // A time of exactly the epoch can't be told from an unset one: both become null, and
    // Reader::Time gives the epoch back for null.
    if (time.time_since_epoch().count() == 0) {
        out += "null";
        return;
    }
    out += '"';
    out += IsoTime(time);
    out += '"';
}

std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text)
{
    auto digits = [&](std::size_t at, std::size_t count, int *value) {
        if (at + count > text.size())
            return false;
        int v = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const char c = text[at + k];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        *value = v;
        return true;
    };
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits(0, 4, &year) || text[4] != '-' || !digits(5, 2, &month) || text[7] != '-' ||
        !digits(8, 2, &day) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2, &hour) || text[13] != ':' ||
        !digits(14, 2, &minute) || text[16] != ':' || !digits(17, 2, &second))
        return std::nullopt;
    // Second 60 is let through as a leap second and lands on the next minute: 23:59:60 is the same
    // instant as 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The first digit is worth 100000000 ns, so .25 gives 200000000 + 50000000. After nine
        // digits scale is 0, and further digits are read but add nothing.
        int64_t scale = 100000000;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first)
            return std::nullopt;
    }
    int offsetMinutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(at + 1, 2, &oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, &om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // Minutes ahead of UTC, taken off below: 18:10 at +01:00 gives 60 and ends up as 17:10
        // UTC.
        offsetMinutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), as H. Hinnant gives it.
    const int y = year - (month <= 2);
    // Years start in March here, so a leap day is the last day of its year. For 1970-01-01 y is
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0, the
    // epoch.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = unsigned((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = int64_t(era) * 146097 + int64_t(doe) - 719468;
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - int64_t(offsetMinutes) * 60;
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261.
    constexpr int64_t kClockSeconds = INT64_MAX / 1000000000 - 1;
    // The bound keeps a second in reserve for the fraction added below, so the sum stays inside
    // the 64-bit count at the edge too.
    if (seconds < -kClockSeconds || seconds > kClockSeconds)
        return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                            nanoseconds(nanos)));
}

std::string FormatValue(double value, std::string_view unit)
{
    // -5 without a unit gives the U+2212 sign and 5. NaN is not equal to its floor and infinity is
    // not below 1e15, so both go to InstrumentText, as fractions do.
    if (unit.empty() && value == std::floor(value) && std::fabs(value) < 1e15) {
        std::string out = value < 0 ? kMinus : "";
        AppendFixed(out, std::fabs(value), 0);
        return out;
    }
    return InstrumentText(value, std::string(unit).c_str());
}

const char *LimitFormName(plan::LimitForm form)
{
    switch (form) {
    case plan::LimitForm::kMinMax: return "min_max";
    case plan::LimitForm::kNominalTolerance: return "nominal_tolerance";
    case plan::LimitForm::kNominalPercent: return "nominal_percent";
    case plan::LimitForm::kNominalPercentOfScale: return "nominal_percent_of_scale";
    }
    return "min_max";
}

std::optional<plan::LimitForm> LimitFormFromName(std::string_view name)
{
    // Searches by calling LimitFormName, so the spellings are kept in one place. A new form has to
    // be added to this list too, or its name would be written but refused on reading.
    for (plan::LimitForm form : {plan::LimitForm::kMinMax, plan::LimitForm::kNominalTolerance,
                                 plan::LimitForm::kNominalPercent, plan::LimitForm::kNominalPercentOfScale})
        if (name == LimitFormName(form))
            return form;
    return std::nullopt;
}

std::string BoundsText(const std::optional<double> &low, const std::optional<double> &high, std::string_view unit)
{
    if (low && high)
        return FormatValue(*low, unit) + " \u2026 " + FormatValue(*high, unit);
    if (low)
        return "\u2265 " + FormatValue(*low, unit);
    if (high)
        return "\u2264 " + FormatValue(*high, unit);
    return "none";
}

std::string LimitsText(const plan::Limits &limits, std::string_view unit)
{
    // In the two percent forms the tolerance is a percentage and not a measured value, so it is
    // written without the unit.
    switch (limits.form) {
    case plan::LimitForm::kMinMax: return BoundsText(limits.min, limits.max, unit);
    case plan::LimitForm::kNominalTolerance:
        return FormatValue(limits.nominal, unit) + " \u00B1 " + FormatValue(limits.tolerance, unit);
    case plan::LimitForm::kNominalPercent:
        return FormatValue(limits.nominal, unit) + " \u00B1 " + NumberText(limits.tolerance) + " %";
    case plan::LimitForm::kNominalPercentOfScale:
        return FormatValue(limits.nominal, unit) + " \u00B1 " + NumberText(limits.tolerance) + " % of full scale";
    }
    return {};
}

}  // namespace ovix::report
