/*
 * Escapes text of unknown encoding, either as one printable line or as a JSON string. Both
 * escapers step through the text by the length Utf8SequenceLength gives at each position: 0 is one
 * bad byte to spell in hex, more than 1 a sequence to copy unchanged, and 1 an ASCII character
 * that may need an escape. AppendHex spells the bad bytes for both.
 */
#include "OVIX27_SafeText.h"

#include <cstdint>
#include <cstdio>

namespace ovix {

namespace {

void AppendHex(std::string &out, unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

}  // namespace

std::size_t Utf8SequenceLength(const std::string &text, std::size_t at)
{
    uint32_t codePoint = 0;
    return DecodeUtf8(text, at, &codePoint);
}

std::string EscapedText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(text, i);
        // Only one byte is consumed here, so the byte after a broken lead is judged afresh: the
        // bytes e2 41 come out as \xe2A.
        if (length == 0) {
            AppendHex(out, c);
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            AppendHex(out, c);
        } else {
            out += char(c);
        }
        i += length;
    }
    return out;
}

void AppendJsonString(std::string &out, const std::string &text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            // The text "\xHH", its backslash escaped for JSON.
            out += '\\';
            AppendHex(out, c);
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
        } else if (c == '\\') {
            // Doubling first keeps a literal backslash apart from the one that starts a bad byte's
            // \xhh once the JSON is decoded.
            out += "\\\\\\\\";  // the text "\\"
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(c));
            out += buffer;
        } else {
            out += char(c);
        }
        i += length;
    }
    out += '"';
}

}  // namespace ovix
