// SHA-256 (FIPS 180-4): the plan file's fingerprint in a run's record, and the
// report files a stored run references. No Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovix {

// Lower-case hex digest of the bytes, with the processor's SHA
// instructions where it has them.
std::string Sha256Hex(std::string_view bytes);
// The same digest computed without them (the tests hold the two together).
std::string Sha256HexPortable(std::string_view bytes);
// Of a file's bytes; false when it cannot be read. *bytes: its size.
bool FileSha256(const std::string &path, std::string *hex, int64_t *bytes);

}  // namespace ovix
