#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace util::normalizer::sql {

/// A bounded writer over caller-owned bytes: every write copies what still fits and drops the
/// rest, even in the middle of a marker. A full buffer is not an error.
class OutputBuffer {
public:
    OutputBuffer(char* destination, std::size_t capacity) noexcept
        : m_destination(destination), m_capacity(capacity)
    {
    }

    void write(std::string_view text) noexcept
    {
        const std::size_t n = std::min(text.size(), m_capacity - m_length);
        if (n > 0) {
            std::memcpy(m_destination + m_length, text.data(), n);
            m_length += n;
        }
    }

    void write(char c) noexcept
    {
        if (m_length < m_capacity) {
            m_destination[m_length++] = c;
        }
    }

    /// The first free byte and how many are free, for writers that fill the buffer directly.
    char* freeSpace() const noexcept { return m_destination + m_length; }
    std::size_t freeLength() const noexcept { return m_capacity - m_length; }
    /// Takes `n` bytes written into freeSpace() as part of the output.
    void commit(std::size_t n) noexcept { m_length += std::min(n, freeLength()); }

    std::size_t length() const noexcept { return m_length; }

private:
    char* m_destination;
    std::size_t m_length = 0;
    std::size_t m_capacity;
};

} // namespace util::normalizer::sql
