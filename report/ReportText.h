// What the three report writers share: walking text that may hold any bytes,
// the escapes of each format, the record's numbers and times, and the
// numbers people read. Internal to report/.
#pragma once

#include "OVIX27_Result.h"
#include "OVIX27_SafeText.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::report {

// Calls onCodePoint(uint32_t) for each well-formed UTF-8 sequence of text
// (core's DecodeUtf8: no overlong forms, no surrogates, nothing above
// U+10FFFF) and onInvalidByte(unsigned char) for each byte that starts none.
template <typename CodePoint, typename InvalidByte>
void ForEachCodePoint(std::string_view text, CodePoint onCodePoint, InvalidByte onInvalidByte)
{
    for (std::size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        if (const std::size_t length = DecodeUtf8(text, i, &cp)) {
            onCodePoint(cp);
            i += length;
        } else {
            onInvalidByte(static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
}

void AppendUtf8(std::string &out, uint32_t codePoint);
// "\xHH", upper-case hex: how every writer shows a byte that is not UTF-8.
void AppendByteEscape(std::string &out, unsigned char byte);

// A JSON string literal, quotes included: '\' is written as "\\" of the
// decoded text and a byte that is not UTF-8 as "\xHH" of the decoded text,
// so every byte string has one text and reads back as itself. The
// recording's JSON (core's AppendJsonString) keeps bytes apart by the same
// doubling, spelled as the recording's CSV lines spell them (lower-case
// hex, "\u0008" for "\b", U+2028 as it is); the record keeps its own
// documented spelling: upper-case hex as its XML and HTML, "\b", "\f",
// U+2028 and U+2029 as "\u" escapes.
void AppendJsonString(std::string &out, std::string_view text);
// Undoes the record's text escapes on a decoded JSON string.
std::string RecordTextBytes(std::string_view decoded);

// XML 1.0 character data, for text (attribute false) or for an attribute
// value in double quotes (attribute true: quotes, tab, newline and carriage
// return as references). A character XML 1.0 forbids, and a byte that is
// not UTF-8, is written as text: "\x01", "\uFFFE", "\xFF".
void AppendXmlText(std::string &out, std::string_view text, bool attribute);
// HTML text or attribute content: & < > " ' escaped; controls other than
// tab and newline, and bytes that are not UTF-8, as "\xHH" text.
void AppendHtmlText(std::string &out, std::string_view text);

// A number of the record: the shortest text that reads back as the same
// double, or "NaN", "Infinity", "-Infinity" as a JSON string.
void AppendJsonNumber(std::string &out, double value);

// The record's time: IsoTime, or null for the unset time (the epoch).
void AppendJsonTime(std::string &out, std::chrono::system_clock::time_point time);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

// A measured value as an instrument shows it (InstrumentText: six
// significant digits with an SI prefix, "−3.50601 V", "1.20000 kΩ",
// "23.4567 °C"), and a count (no unit, a whole number) as a whole number.
std::string FormatValue(double value, std::string_view unit);

// "min_max", "nominal_tolerance", "nominal_percent", "nominal_percent_of_scale".
const char *LimitFormName(plan::LimitForm form);
std::optional<plan::LimitForm> LimitFormFromName(std::string_view name);
// The limits as the plan gave them, for people: "≥ 1.00000 V",
// "9.99000 V … 10.0100 V", "10.0000 V ± 1.00000 mV", "10.0000 V ± 0.1 %",
// "10.0000 V ± 0.1 % of full scale".
std::string LimitsText(const plan::Limits &limits, std::string_view unit);
// The bounds judged against: "9.99000 V … 10.0100 V", "≥ …", "≤ …", "none".
std::string BoundsText(const std::optional<double> &low, const std::optional<double> &high,
                       std::string_view unit);

// A step's part of each document. A writer makes a step's parts once and
// keeps them while the step and the run's lines they show stay the same.
struct SuiteCounts {
    int tests = 0;
    int failures = 0;
    int errors = 0;
    int skipped = 0;
};
struct StepParts {
    std::string key;    // what the parts were made from (the writer's to compare)
    std::string json;   // the step's object in result.json's steps
    std::string suite;  // its <testsuite> in junit.xml
    SuiteCounts counts;
    std::string html;   // its section of report.html
};
std::string StepJson(const plan::StepResult &step);
std::string StepSuite(const plan::PlanRun &run, std::size_t index, SuiteCounts *counts);
std::string StepSection(std::size_t index, const plan::StepResult &step);
// The documents from their steps' parts: parts[i] is run.steps[i]'s.
std::string ResultJson(const plan::PlanRun &run, const std::vector<const StepParts *> &parts);
std::string JUnitXml(const plan::PlanRun &run, const std::vector<const StepParts *> &parts);
std::string ReportHtml(const plan::PlanRun &run, const std::vector<const StepParts *> &parts);

}  // namespace ovix::report
