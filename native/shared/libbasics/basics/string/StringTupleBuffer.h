#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace basics::string {

/// A short list of strings in a fixed buffer that the caller owns (a region of shared memory,
/// say): a 16-bit count, then each string as a 16-bit length and its bytes, big-endian, without
/// padding or terminator. Nothing is allocated; reading gives views into the buffer.
/// No state, no lock: a buffer shared between processes needs the caller's exclusion.
class StringTupleBuffer {
public:
    enum class Status : std::uint32_t {
        SUCCESS = 0,
        /// Writing: the buffer is too small. Reading: the data is cut short.
        TOO_SMALL = 1,
        NULL_BUFFER = 2,
        /// Writing: more than 65535 strings; the first 65535 were written.
        TOO_MANY_STRINGS = 3,
        /// Writing: a string of more than 65535 bytes stopped the writing.
        STRING_TOO_LONG = 4,
    };

    static constexpr std::size_t MAX_COUNT = 0xffff;
    static constexpr std::size_t MAX_LENGTH = 0xffff;

    StringTupleBuffer(std::uint8_t* data, std::uint64_t size) noexcept : m_data(data), m_size(size)
    {
    }

    std::uint8_t* data() const noexcept { return m_data; }
    std::uint64_t size() const noexcept { return m_size; }

    /// Writes the tuple from offset 0; `used` is the number of bytes filled, also on failure.
    /// A failure after the count was stored leaves a tuple whose reading reports TOO_SMALL.
    Status write(const std::vector<std::string>& strings, std::uint64_t& used) const;

    /// Appends one view per string to `views` (which is not cleared); the views point into the
    /// buffer. On a cut-short tuple the views read so far stay. Bytes after the last string are
    /// ignored; a buffer of fewer than 2 bytes holds no strings.
    Status read(std::vector<std::string_view>& views) const;

    /// Stores the value big-endian at the offset; nothing with a null buffer or when the two
    /// bytes would not fit.
    void putUint16(std::uint64_t offset, std::uint16_t value) const noexcept;

private:
    std::uint8_t* m_data;
    std::uint64_t m_size;
};

} // namespace basics::string
