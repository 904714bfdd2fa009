// Text that comes from outside (crate serials, the libraries' texts) made
// safe for the files and documents it goes into, whatever bytes it holds.
// No Qt.
#pragma once

#include <string>

namespace ovix {

// One line of plain text: a backslash as "\\", line feed, carriage return
// and tab as "\n", "\r", "\t", other control characters and bytes that are
// not UTF-8 as "\xHH". Valid UTF-8 otherwise stays as it is, so the result
// is valid UTF-8 on one line, and two different texts stay different.
std::string EscapedText(const std::string &text);

// Appends text as a JSON string: a backslash doubled and bytes that are not
// UTF-8 written as the text "\xHH" (as EscapedText), then JSON's own
// escapes ("\"", "\\", "\n", "\u001f", ...). Always valid JSON in UTF-8.
void AppendJsonString(std::string &out, const std::string &text);

// The length of the valid UTF-8 sequence at text[at], or 0 if it is not one.
std::size_t Utf8SequenceLength(const std::string &text, std::size_t at);

}  // namespace ovix
