// Opening the files the program writes (recordings, raw value files) and
// reads (plans) by a path someone typed: only regular files, never through
// a symbolic link in the last component, never blocking on a FIFO or a
// device, never truncating before every check has passed, and never handed
// to a child process. No Qt.
#pragma once

#include <string>

#include <sys/types.h>

namespace ovix {

// What a path names before it is written, as lstat sees it (no open, no
// side effect on a device).
struct PathCheck {
    enum Kind {
        kUnchecked,  // not looked at: the open decides
        kAbsent,     // nothing there: the open creates the file, exclusively
        kRegular,    // a regular file: the open must find this same file
        kRefused,    // a folder, FIFO, device, socket or symbolic link
    };
    Kind kind = kUnchecked;
    dev_t device = 0;
    ino_t inode = 0;
    std::string problem;  // kRefused: why, naming the path
};
PathCheck CheckPath(const std::string &path);

// An open file to write. `created`: this open made it (remove it again if
// the attempt as a whole fails).
struct OpenedFile {
    int fd = -1;
    bool created = false;
    bool regular = false;  // false only for the null device
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens path for writing with O_NOFOLLOW, O_NONBLOCK (cleared once open)
// and O_CLOEXEC, without O_TRUNC. `expected` (may be null: as kUnchecked)
// says what the path was when the operator was asked: an absent path is
// created with O_EXCL, so a file that appeared since is not touched; a
// regular file must still be the same inode. Only a regular file or the
// null device is accepted. false with *error naming the path and the reason.
bool OpenForWriting(const std::string &path, const PathCheck *expected, OpenedFile *file, std::string *error);

// Opens a regular file for reading on the same rules; -1 with *error.
int OpenForReading(const std::string &path, std::string *error);

// Replaces the file name (a plain name, no '/') in the folder dir by text:
// written to a new file beside it (".NAME.tmp-PID-N", created exclusively,
// never through a link), synced, renamed over the old one, and the folder
// synced, so a reader finds the old text or the new, never half of one. A
// name that is a symbolic link, a folder or anything else than a regular
// file is left as it is and refused. Such temporary files of NAME that a
// killed process left are removed. false with *error naming the file and why.
bool ReplaceFileInFolder(const std::string &dir, const std::string &name, const std::string &text,
                         std::string *error);

// The system's text for an errno value.
std::string SystemReason(int error);

}  // namespace ovix
