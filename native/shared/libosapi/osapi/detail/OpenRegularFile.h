#pragma once

namespace osapi::detail {

/// Opens a file read-only and close-on-exec, without blocking on a FIFO; -1 with errno set
/// when it can't be opened or is no regular file (EINVAL). Symbolic links are followed: the
/// readers open fixed system paths, some of which are links (/etc/os-release).
int openRegularFile(const char* path) noexcept;

} // namespace osapi::detail
