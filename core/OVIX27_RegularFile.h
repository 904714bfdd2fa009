// Reads a file that the operator picked, such as a plan, without ever
// waiting on it: a FIFO, a device or a socket would block an open or a read
// on the window thread, and a link may name something else than what the
// dialog showed. Only a regular file is read. No Qt.
#pragma once

#include <cstddef>
#include <string>

namespace ovix {

// Opens path with O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC, checks on the open
// descriptor that it is a regular file of at most maxBytes, and reads it
// whole into *contents. false with *error saying why ("... is a link",
// "... is not a regular file", "... is larger than 1048576 bytes", or the
// system's text of the failed call).
bool ReadRegularFile(const std::string &path, std::size_t maxBytes, std::string *contents, std::string *error);

}  // namespace ovix
