#pragma once
// Small POSIX helpers for the files the download writes and reads back.

#include <QString>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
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

// Reads fd to its end, again after a signal, handing each chunk to sink(data, size). A sink
// that returns bool stops the reading by returning false. False when a read fails (errno set)
// or the sink stopped it; true at the end of the file.
template <typename Sink>
bool readEach(int fd, Sink&& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        const char* data = buffer;
        if constexpr (std::is_same_v<std::invoke_result_t<Sink&, const char*, std::size_t>, bool>) {
            if (!sink(data, std::size_t(n)))
                return false;
        } else {
            sink(data, std::size_t(n));
        }
    }
}

// The system's text for an errno value.
inline QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}   // namespace download
