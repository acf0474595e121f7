#pragma once

#include <util/ZipStreamBuf.h>

#include <istream>

namespace util {

/// An input stream over its own ZipStreamBuf: reading it yields the archive while producers
/// add sources to buffer().
class ZipStream : public std::istream {
public:
    /// As ZipStreamBuf's constructor.
    explicit ZipStream(IRuntime* runtime) : std::istream(nullptr), m_buffer(runtime)
    {
        rdbuf(&m_buffer);
    }

    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    ZipStreamBuf& buffer() noexcept { return m_buffer; }

private:
    ZipStreamBuf m_buffer;
};

} // namespace util
