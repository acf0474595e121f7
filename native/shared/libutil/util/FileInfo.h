#pragma once

#include <apr_file_info.h>

#include <string>

namespace util {

/// The status of one file as util::file::stat read it. Only the fields whose bits are set in
/// info.valid were filled; the accessors test their bit.
struct FileInfo {
    std::string path;
    apr_finfo_t info{};

    /// The modification time; throws std::runtime_error naming the path when it was not read.
    apr_time_t modificationTime() const;
};

} // namespace util
