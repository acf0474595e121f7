#pragma once

#include <istream>
#include <ostream>

namespace agent::filesystem {

/// An open file as a stream. Its operations do not throw on I/O failures: callers test
/// failed().
class FileInterface {
public:
    virtual std::istream& inputStream() = 0;
    virtual std::ostream& outputStream() = 0;

    /// Closes the stream.
    virtual ~FileInterface() = default;

    /// True when the stream's fail or bad bit is set.
    virtual bool failed() const = 0;
    /// A failing close sets the fail bit.
    virtual void close() = 0;

protected:
    FileInterface() = default;
    FileInterface(const FileInterface&) = default;
    FileInterface& operator=(const FileInterface&) = default;
};

} // namespace agent::filesystem
