#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace util::file {

/// Writes all the bytes to the descriptor, resuming after interruptions and partial writes;
/// false (errno set) when a write fails or writes nothing.
inline bool writeAll(int fd, const void* data, std::size_t size) noexcept
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace util::file
