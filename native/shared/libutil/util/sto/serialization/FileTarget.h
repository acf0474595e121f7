#pragma once

#include <util/sto/serialization/WriteTarget.h>

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

namespace util::sto::serialization {

/// A local file, truncated when opened. A file that cannot be opened leaves the target closed.
///
/// The trace directory may be writable by others: the file is opened without following a
/// symbolic link and without waiting on a FIFO, must be a regular file with a single link,
/// owned by the effective user (else the target stays closed: a file planted by another user
/// is never written), is created with mode 0600 and truncated only once checked.
class FileTarget final : public WriteTarget {
public:
    explicit FileTarget(std::string path);
    ~FileTarget() override;

    FileTarget(const FileTarget&) = delete;
    FileTarget& operator=(const FileTarget&) = delete;

    void open(int mode) override;
    void close() override;
    bool isOpen() const override;
    std::ostream& stream() override;

    const std::string& getPath() const noexcept { return m_path; }

private:
    std::string m_path;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
    std::ostream m_stream{nullptr}; // writes go nowhere while no file is open
};

} // namespace util::sto::serialization
