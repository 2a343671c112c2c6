#pragma once
// Small POSIX helpers shared by the message writer and the download index.

#include <QString>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace download {

// Writes all of the bytes, again after a signal; false with errno set on failure.
inline bool writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= std::size_t(n);
    }
    return true;
}

// The system's text for an errno value.
inline QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}   // namespace download
