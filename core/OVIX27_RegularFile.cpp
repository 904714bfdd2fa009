#include "OVIX27_RegularFile.h"

#include "OVIX27_OutputFile.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace ovix {

bool ReadRegularFile(const std::string &path, std::size_t maxBytes, std::string *contents, std::string *error)
{
    contents->clear();
    // The opening rules of every file the operator names: no link, no FIFO
    // or device, never blocking.
    const int fd = OpenForReading(path, error);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        *error = "Cannot read \"" + path + "\": " + SystemReason(errno);
        return false;
    }
    const std::string tooLarge = "\"" + path + "\" is larger than " + std::to_string(maxBytes) + " bytes";
    if (info.st_size < 0 || std::size_t(info.st_size) > maxBytes) {
        *error = tooLarge;
        return false;
    }
    // The size is a hint only: a file that grows meanwhile is refused at
    // maxBytes.
    std::string bytes;
    bytes.reserve(std::size_t(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = "Cannot read \"" + path + "\": " + SystemReason(errno);
            return false;
        }
        if (got == 0)
            break;
        if (bytes.size() + std::size_t(got) > maxBytes) {
            *error = tooLarge;
            return false;
        }
        bytes.append(buffer, std::size_t(got));
    }
    *contents = std::move(bytes);
    return true;
}

}  // namespace ovix
