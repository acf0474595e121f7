#pragma once

#include <cstdint>
#include <filesystem>

namespace util {
class Log;
} // namespace util

namespace basics {

/// Tells whether a cached file has changed: callers keep the fingerprint of each file and
/// treat a different value on a later call as a change.
class FileChangeDetector {
public:
    /// A hash of the file's canonical path, size, last write time, permissions and type. A
    /// file that cannot be reached still has a fingerprint, made of the error, so creation,
    /// removal and every change of those attributes change the value. The value includes the
    /// address of the error's category: compare it only within one process. Never throws for
    /// file-system errors; logs the parts at debug level when the log (may be null) wants it.
    static std::uint64_t computeFingerprint(const std::filesystem::path& path, util::Log* log);
};

} // namespace basics
