// Reads a file that the operator picked, such as a plan, without ever
// waiting on it: a FIFO, a device or a socket would block an open or a read
// on the window thread, and a link may name something else than what the
// dialog showed. Only a regular file is read. No Qt.
#pragma once

#include <cstddef>
#include <string>

namespace ovix {

// Opens path as OpenForReading does (O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC, a
// regular file only, checked on the open descriptor), and reads it whole
// into *contents when it holds at most maxBytes. false with *error naming
// the path and why ("... is a symbolic link", "... is a FIFO (named pipe)",
// "... is larger than 1048576 bytes", or the system's reason).
bool ReadRegularFile(const std::string &path, std::size_t maxBytes, std::string *contents, std::string *error);

}  // namespace ovix
