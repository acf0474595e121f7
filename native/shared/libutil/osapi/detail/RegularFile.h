#pragma once

#include <cstddef>
#include <sys/types.h>

namespace osapi::detail {

/// Opens a file read-only and close-on-exec, without blocking on a FIFO; -1 with errno set
/// when it can't be opened or is no regular file (EINVAL). Symbolic links are followed: the
/// readers open fixed system paths, some of which are links (/proc/self, /etc/os-release).
int openRegularFile(const char* path) noexcept;

/// Reads until `length` bytes or the end of the file; the byte count, or -1 with errno set on
/// a read error.
ssize_t readFully(int fd, char* buffer, std::size_t length) noexcept;

/// Reads at most `capacity` bytes of the file (openRegularFile) into the buffer, without
/// allocating: the small /proc and /sys files. The byte count, or -1 with errno set when the
/// file can't be opened or read.
ssize_t readSmallFile(const char* path, char* buffer, std::size_t capacity) noexcept;

} // namespace osapi::detail
