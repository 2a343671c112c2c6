#pragma once
// The file-system calls that give a message file its final name and flush what a run
// wrote, handed to the writer as values: the system's own by default. Tests pass stand-ins
// that behave like a file system without hard links or unnamed files, or a disk that
// reports I/O errors.

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace download {

// Each returns 0, or -1 with errno set, like the call it stands for.
struct FileSystemCalls {
    // An unnamed file in folder (O_TMPFILE), readable so that it can still be copied to a
    // named one: a run killed while writing it leaves nothing behind. Returns the descriptor;
    // -1 where the kernel or the file system has no unnamed files (EISDIR, EOPNOTSUPP, EINVAL).
    std::function<int(const char* folder)> openUnnamed = [](const char* folder) {
        return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);   // private, like the mail
    };
    // Names the unnamed file open as fd unless newName exists. Through /proc, as linkat with
    // AT_EMPTY_PATH needs a privilege a user does not have.
    std::function<int(int fd, const char* newName)> linkUnnamed = [](int fd, const char* newName) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        return ::linkat(AT_FDCWD, path, AT_FDCWD, newName, AT_SYMLINK_FOLLOW);
    };
    std::function<int(const char* existing, const char* newName)> link = [](const char* existing, const char* newName) {
        return ::link(existing, newName);
    };
    // Renames unless newName exists (renameat2 with RENAME_NOREPLACE).
    std::function<int(const char* from, const char* newName)> renameNoReplace = [](const char* from,
                                                                                   const char* newName) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, newName, RENAME_NOREPLACE);
    };
    // Creates an empty file unless path exists (O_CREAT | O_EXCL).
    std::function<int(const char* path)> createPlaceholder = [](const char* path) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);   // private, like the mail
        return fd < 0 ? -1 : ::close(fd);
    };
    std::function<int(int fd)> syncfs = [](int fd) { return ::syncfs(fd); };
};

}   // namespace download
