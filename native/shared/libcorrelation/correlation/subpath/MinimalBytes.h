#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace correlation {

/// A non-negative number of up to 64 bits in the compact byte form of tags and messages:
/// byte 0 the version (1 present, 0 absent), then the value's bytes most significant first
/// without leading zero bytes, and in byte 9 the used length (value bytes + 1; 0 when absent).
/// The wire form is bytes 0 .. usedLength - 1.
class MinimalBytes {
public:
    static constexpr std::size_t SIZE = 10;

    /// Absent.
    constexpr MinimalBytes() noexcept = default;

    /// 0 gives the absent value.
    static MinimalBytes fromUint64(std::uint64_t value) noexcept;

    /// Takes over a wire form of 2..9 bytes starting with version 1; anything else leaves the
    /// value absent and returns false.
    bool fromBinary(const std::uint8_t* bytes, std::size_t length) noexcept;

    /// 0 when absent.
    std::uint64_t toUint64() const noexcept;

    bool isValid() const noexcept { return m_bytes[SIZE - 1] > 1 && m_bytes[0] == 1; }
    std::uint8_t version() const noexcept { return m_bytes[0]; }
    std::size_t usedLength() const noexcept { return m_bytes[SIZE - 1]; }
    std::span<const std::uint8_t> wireForm() const noexcept
    {
        return {m_bytes.data(), usedLength()};
    }
    const std::array<std::uint8_t, SIZE>& bytes() const noexcept { return m_bytes; }

    friend bool operator==(const MinimalBytes&, const MinimalBytes&) = default;

private:
    std::array<std::uint8_t, SIZE> m_bytes{};
};

} // namespace correlation
