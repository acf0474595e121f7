#pragma once

#include <apr_file_info.h>

#include <string>
#include <utility>

namespace util {

/// One entry of a directory listing: the listed directory's path and the entry's APR file
/// information. Only the fields whose bits are set in the information's valid mask were read;
/// the accessors test their bit and throw std::runtime_error when it is missing.
class DirectoryEntry {
public:
    DirectoryEntry() = default;
    DirectoryEntry(std::string directoryPath, const apr_finfo_t& info)
        : m_path(std::move(directoryPath)), m_info(info)
    {
    }

    /// The listed directory's path.
    std::string path() const { return m_path; }
    /// The directory's path, "/" and the entry's name.
    std::string fullPath() const;
    /// The entry's name (".", ".." included).
    std::string name() const;
    /// The entry's own type: a symbolic link is APR_LNK, never its target's type.
    apr_filetype_e type() const;
    bool isDirectory() const { return type() == APR_DIR; }
    /// The time of the last status change (APR time, microseconds).
    apr_time_t changeTime() const;

    /// The information itself, untested.
    const apr_finfo_t& info() const noexcept { return m_info; }

    /// For the directory iterator, which fills the entry in place.
    void setPath(std::string directoryPath) { m_path = std::move(directoryPath); }
    apr_finfo_t& mutableInfo() noexcept { return m_info; }

private:
    std::string m_path;
    apr_finfo_t m_info{};
};

} // namespace util
