#pragma once

#include <util/Result.h>

#include <cstddef>
#include <string>
#include <vector>

namespace osapi {

/// Reads a whole file, or a byte range of it, into memory; every failure is a util::Result
/// that names the file. A reader may have a root (as "/proc/") that openRelative puts in
/// front of its paths. Files are opened close-on-exec and must be regular files (/proc and
/// /sys files are): a FIFO or a device could block the reading thread. One thread at a time.
class FileReader {
public:
    explicit FileReader(std::string root = {}) : m_root(std::move(root)) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    const std::string& getRoot() const noexcept { return m_root; }
    /// The path of the open file; empty when nothing is open.
    const std::string& getPath() const noexcept { return m_path; }

    /// Closes the open file first. "Invalid file path (empty)" or "Failed to open file '…'".
    util::Result open(const std::string& path);
    /// open(root + relativePath).
    util::Result openRelative(const std::string& relativePath)
    {
        return open(m_root + relativePath);
    }
    void close() noexcept;

    /// `size` bytes from `offset` (0: up to the end); a short file is no error, an offset
    /// past the end gives no bytes.
    util::Result read(std::vector<char>& out, std::size_t size = 0, std::size_t offset = 0);
    /// read, with every NUL byte replaced and the text trimmed; text of white space only is
    /// "Failed to read: no valid data found in '…'".
    util::Result readString(std::string& out, char replacement = ' ', std::size_t size = 0,
                            std::size_t offset = 0);

private:
    std::string m_root;
    std::string m_path;
    int m_fd = -1;
};

} // namespace osapi
