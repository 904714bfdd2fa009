// SHA-256 of a file, for the report files a run references. No Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix::results {

// Lower-case hex digest of the bytes.
std::string Sha256Hex(std::string_view bytes);
// Of a file's bytes; false when it cannot be read. *bytes: its size.
bool FileSha256(const std::string &path, std::string *hex, int64_t *bytes);

}  // namespace ovix::results
