#pragma once

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util::file {

/// One file found by util::getFilesFromDirectory, for the archive writer that takes it.
struct FileListEntry {
    /// The directory, "/" and the name.
    std::string fullPath;
    /// APR time (microseconds).
    apr_time_t modificationTime = 0;
    /// The relative path given to the walk, "/" and the name.
    std::string relativePath;
    /// Zero when listed; the archive writer's to use.
    std::int64_t start = 0;
    std::int64_t reserved = 0;
    /// The caller's value (files in subdirectories get the largest value).
    std::int64_t value = 0;
    std::int64_t reservedTail = 0;
    /// The length of the folder the walk started from at the front of fullPath: whoever reads
    /// the file opens it with openFileBeneath, so a folder below it that was swapped for a link
    /// since the listing leads nowhere.
    std::size_t trustedLength = 0;

    /// The part of the full path after the last "/", or the whole path when it has none.
    std::string getFileName() const;
};

} // namespace util::file
