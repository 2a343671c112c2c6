#pragma once
// The file-system calls that give a message file its final name and flush what a run
// wrote, handed to the writer as values: the system's own by default. Tests pass stand-ins
// that behave like a file system without hard links or a disk that reports I/O errors.

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace download {

// Each returns 0, or -1 with errno set, like the call it stands for.
struct FileSystemCalls {
    std::function<int(const char* existing, const char* newName)> link = [](const char* existing, const char* newName) {
        return ::link(existing, newName);
    };
    // Renames unless newName exists (renameat2 with RENAME_NOREPLACE).
    std::function<int(const char* from, const char* newName)> renameNoReplace = [](const char* from, const char* newName) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, newName, RENAME_NOREPLACE);
    };
    // Creates an empty file unless path exists (O_CREAT | O_EXCL).
    std::function<int(const char* path)> createPlaceholder = [](const char* path) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);   // private, like the mail
        return fd < 0 ? -1 : ::close(fd);
    };
    std::function<int(int fd)> syncfs = [](int fd) { return ::syncfs(fd); };
};

}  // namespace download
