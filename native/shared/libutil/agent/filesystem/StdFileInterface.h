#pragma once

#include <agent/filesystem/FileInterface.h>

#include <fstream>
#include <ios>
#include <string>

namespace agent::filesystem {

/// A file opened as a std::fstream.
class StdFileInterface final : public FileInterface {
public:
    /// Opens the stream on the path with the mode; a failed open shows in failed().
    StdFileInterface(const std::string& path, std::ios_base::openmode mode);

    std::istream& inputStream() override { return m_stream; }
    std::ostream& outputStream() override { return m_stream; }

    ~StdFileInterface() override;

    bool failed() const override { return m_stream.fail(); }
    void close() override { m_stream.close(); }

private:
    std::fstream m_stream;
};

} // namespace agent::filesystem
