// Text that comes from outside (crate serials, the libraries' texts) made
// safe for the files and documents it goes into, whatever bytes it holds.
// No Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovix {

// The valid UTF-8 sequence at text[at]: its length, with its code point in
// *codePoint; 0 when the bytes there are not one (a lead byte without its
// continuation bytes, a stray continuation byte, an overlong form, a
// surrogate, anything above U+10FFFF). Every writer of outside text reads
// it by this rule; each decides how to show what is not UTF-8.
inline std::size_t DecodeUtf8(std::string_view text, std::size_t at, uint32_t *codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    std::size_t length = 0;
    uint32_t code = 0, lowest = 0;
    if ((c & 0xe0) == 0xc0) {
        length = 2, code = c & 0x1f, lowest = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3, code = c & 0x0f, lowest = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4, code = c & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    *codePoint = code;
    return length;
}

// One line of plain text: a backslash as "\\", line feed, carriage return
// and tab as "\n", "\r", "\t", other control characters and bytes that are
// not UTF-8 as "\xHH". Valid UTF-8 otherwise stays as it is, so the result
// is valid UTF-8 on one line, and two different texts stay different.
std::string EscapedText(const std::string &text);

// Appends text as a JSON string: a backslash doubled and bytes that are not
// UTF-8 written as the text "\xhh" (lower-case hex, as EscapedText writes
// them in the recording's CSV lines and scan's output), then JSON's own
// escapes ("\"", "\\", "\n", "\u001f", ...). Always valid JSON in UTF-8.
// The report's result.json spells the same bytes its own way
// (report/ReportText.h): upper-case hex as its XML and HTML, "\b" and "\f",
// U+2028 and U+2029 escaped.
void AppendJsonString(std::string &out, const std::string &text);

// The length of the valid UTF-8 sequence at text[at], or 0 if it is not one
// (DecodeUtf8's rule).
std::size_t Utf8SequenceLength(const std::string &text, std::size_t at);

}  // namespace ovix
