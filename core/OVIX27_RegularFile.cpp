#include "OVIX27_RegularFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovix {

namespace {

std::string SystemText(int code) { return std::strerror(code); }

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool ReadRegularFile(const std::string &path, std::size_t maxBytes, std::string *contents, std::string *error)
{
    contents->clear();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int code = errno;
        // O_NOFOLLOW refuses a link in the last component with ELOOP.
        *error = code == ELOOP ? path + " is a link; pick the file it names"
                               : path + ": " + SystemText(code);
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        *error = path + ": " + SystemText(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = path + " is a folder";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        return false;
    }
    if (info.st_size < 0 || std::size_t(info.st_size) > maxBytes) {
        *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    // The size is a hint only: a file that grows meanwhile is cut at maxBytes
    // and refused.
    std::string bytes;
    bytes.reserve(std::size_t(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = path + ": " + SystemText(errno);
            return false;
        }
        if (got == 0)
            break;
        if (bytes.size() + std::size_t(got) > maxBytes) {
            *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        bytes.append(buffer, std::size_t(got));
    }
    *contents = std::move(bytes);
    return true;
}

}  // namespace ovix
