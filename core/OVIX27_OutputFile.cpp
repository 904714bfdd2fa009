/*
 * Opens typed paths for writing or reading and replaces whole files in a folder, refusing
 * unsuitable file types with a message that names the path. CheckPath records what a path is, and
 * OpenForWriting later takes that record and insists that the path is still the same. Since a path
 * can change between two calls, the type is tested again on the open descriptor.
 * ReplaceFileInFolder works on its own: it does every step relative to one folder descriptor and
 * publishes the text with a rename. Failures leave their reason in *error.
 */
#include "OVIX27_OutputFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ovix {

namespace {

std::string Quoted(const std::string &path) { return "\"" + path + "\""; }

// Why a file of this type is refused; empty when it may be written.
std::string TypeProblem(const std::string &path, const struct stat &st)
{
    const char *what = nullptr;
    // An empty result means accepted, both here and for the null device below; the callers test
    // only for emptiness.
    if (S_ISREG(st.st_mode))
        return {};
    if (S_ISDIR(st.st_mode))
        what = "is a folder";
    else if (S_ISFIFO(st.st_mode))
        what = "is a FIFO (named pipe)";
    else if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
        return {};  // the null device: written to, kept nowhere
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        what = "is a device";
    else if (S_ISSOCK(st.st_mode))
        what = "is a socket";
    else if (S_ISLNK(st.st_mode))
        what = "is a symbolic link";
    else
        what = "is not a regular file";
    return Quoted(path) + " " + what + ", not a regular file";
}

bool NullDevice(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

bool WriteAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written, so the same remainder is tried again.
            // Short writes are continued through done.
            if (errno == EINTR)
                continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// Removes ".NAME.tmp-PID-N" files of a process that is gone.
void RemoveLeftovers(int dirFd, const std::string &name)
{
    // The directory stream takes over its descriptor and closedir closes it, so a duplicate is
    // used and the caller's dirFd stays open.
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR *list = ::fdopendir(listFd);
    if (!list) {
        ::close(listFd);
        return;
    }
    const std::string prefix = "." + name + ".tmp-";
    std::vector<std::string> leftovers;
    while (const dirent *entry = ::readdir(list)) {
        const std::string found = entry->d_name;
        if (found.compare(0, prefix.size(), prefix) != 0)
            continue;
        char *end = nullptr;
        const long pid = std::strtol(found.c_str() + prefix.size(), &end, 10);
        // Signal 0 only probes whether the process exists. ESRCH alone counts as gone; a process
        // that may not be signalled gives EPERM, and its file stays. The pid > 0 test matters
        // because kill treats zero and negative numbers as process groups.
        if (pid > 0 && end && *end == '-' && pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            leftovers.push_back(found);
    }
    ::closedir(list);
    // Removed only after the listing is finished, so the folder does not change under readdir.
    for (const std::string &leftover : leftovers)
        ::unlinkat(dirFd, leftover.c_str(), 0);
}

}  // namespace

bool ReplaceFileInFolder(const std::string &dir, const std::string &name, const std::string &text,
                         std::string *error)
{
    static std::atomic<unsigned> counter{0};
    const std::string target = dir + "/" + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        *error = Quoted(name) + " is not a file name";
        return false;
    }
    // Holding the folder open ties the check, the creation, the rename and the sync to one folder,
    // even if dir is renamed meanwhile.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *error = "Cannot open the folder " + Quoted(dir) + ": " + SystemReason(errno);
        return false;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        *error = TypeProblem(target, st) + "; it was left as it is";
        ::close(dirFd);
        return false;
    }
    RemoveLeftovers(dirFd, name);
    // The process id separates processes and the atomic counter separates calls within one, so
    // concurrent writers get different names. The file lies in the target's folder because a
    // rename cannot cross file systems.
    const std::string temporary =
        "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "Cannot create a file in the folder " + Quoted(dir) + ": " + SystemReason(errno);
        ::close(dirFd);
        return false;
    }
    bool ok = WriteAll(fd, text);
    // The code is saved at once, since the close and unlink below can overwrite errno.
    int code = ok ? 0 : errno;
    // Synced before the rename, so that the final name does not come to stand for data that has
    // not reached the disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        code = errno;
    }
    // Close comes first in the condition so that it runs after a failed write too; the ok test
    // then keeps the earlier error code.
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    // The temporary file is removed only on this path. In the branch below the rename has already
    // happened, so a failed folder sync returns false with the new text in place.
    if (!ok) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        *error = "Cannot write " + Quoted(target) + ": " + SystemReason(code);
    } else if (::fsync(dirFd) != 0) {
        ok = false;
        *error = "Cannot sync the folder " + Quoted(dir) + ": " + SystemReason(errno);
    }
    ::close(dirFd);
    return ok;
}

std::string SystemReason(int error)
{
    char buffer[256];
    // The returned text may lie in the local buffer; converting it to std::string copies it before
    // the buffer goes away.
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

PathCheck CheckPath(const std::string &path)
{
    PathCheck check;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing parent folder gives ENOENT too, so kAbsent does not promise that the file can
        // be created.
        if (errno == ENOENT) {
            check.kind = PathCheck::kAbsent;
        } else {
            check.kind = PathCheck::kRefused;
            check.problem = "Cannot use " + Quoted(path) + ": " + SystemReason(errno);
        }
        return check;
    }
    check.problem = TypeProblem(path, st);
    // The null device has no problem text either and therefore passes as kRegular.
    check.kind = check.problem.empty() ? PathCheck::kRegular : PathCheck::kRefused;
    check.device = st.st_dev;
    check.inode = st.st_ino;
    return check;
}

bool OpenForWriting(const std::string &path, const PathCheck *expected, OpenedFile *file, std::string *error)
{
    *file = OpenedFile{};
    const PathCheck::Kind kind = expected ? expected->kind : PathCheck::kUnchecked;
    if (kind == PathCheck::kRefused) {
        *error = expected->problem;
        return false;
    }
    // Before any open: a FIFO or a device is not even opened.
    struct stat before {};
    // A failed lstat is not reported here; the open below meets the same path and gives the
    // reason.
    if (kind != PathCheck::kAbsent && ::lstat(path.c_str(), &before) == 0) {
        const std::string problem = TypeProblem(path, before);
        if (!problem.empty()) {
            *error = problem;
            return false;
        }
    }
    // If a FIFO takes the path's place after the check above, O_NONBLOCK makes the open return
    // instead of waiting for a reader.
    const int common = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (kind == PathCheck::kAbsent) {
        fd = ::open(path.c_str(), common | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            *error = Quoted(path) + " appeared after it was chosen; it was left as it is";
            return false;
        }
        file->created = fd >= 0;
    } else if (kind == PathCheck::kRegular) {
        fd = ::open(path.c_str(), common);
    } else {
        // Exclusive creation is tried first because its success is what proves that created is
        // true; only EEXIST leads to opening the existing file.
        fd = ::open(path.c_str(), common | O_CREAT | O_EXCL, 0644);
        file->created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path.c_str(), common);
    }
    if (fd < 0) {
        const int e = errno;
        *error = e == ELOOP ? Quoted(path) + " is a symbolic link, not a regular file"
                            : "Cannot create the file " + Quoted(path) + ": " + SystemReason(e);
        return false;
    }
    struct stat st {};
    std::string problem;
    // Looks at the descriptor, not the path, so the answer concerns the very file that would be
    // written.
    if (::fstat(fd, &st) != 0)
        problem = "Cannot use " + Quoted(path) + ": " + SystemReason(errno);
    else
        problem = TypeProblem(path, st);
    // Device and inode together identify a file; a different file put under the same name since
    // CheckPath fails here before a byte is written.
    if (problem.empty() && kind == PathCheck::kRegular &&
        (st.st_dev != expected->device || st.st_ino != expected->inode))
        problem = Quoted(path) + " was replaced by another file after it was chosen; it was left as it is";
    if (!problem.empty()) {
        // A file that was already there must survive a refusal, so only one made by this open is
        // unlinked.
        if (file->created)
            ::unlink(path.c_str());
        ::close(fd);
        file->created = false;
        *error = problem;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the caller owns the descriptor and has to close it. An existing file still holds
    // its old contents.
    file->fd = fd;
    file->regular = !NullDevice(st);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    return true;
}

int OpenForReading(const std::string &path, std::string *error)
{
    // O_NONBLOCK lets the open of a FIFO return without a writer, so the type test below can
    // refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        *error = e == ELOOP ? Quoted(path) + " is a symbolic link, not a regular file"
                            : "Cannot open " + Quoted(path) + ": " + SystemReason(e);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISREG(st.st_mode) ? "Cannot open " + Quoted(path) + ": " + SystemReason(errno)
                                     : TypeProblem(path, st);
        // TypeProblem accepts the null device and returns no text for it, but reading takes
        // regular files only, so the message is supplied here.
        if (error->empty())
            *error = Quoted(path) + " is not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace ovix
