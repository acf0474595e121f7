#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace correlation {

/// The 16-byte id of a distributed trace. Paths and links share it by std::shared_ptr.
class TraceId {
public:
    static constexpr std::size_t SIZE = 16;
    using Bytes = std::array<std::uint8_t, SIZE>;

    /// All zero: not a valid id.
    constexpr TraceId() noexcept = default;
    explicit constexpr TraceId(const Bytes& bytes) noexcept : m_bytes(bytes) {}

    /// 16 random bytes from the calling thread's generator, never all zero.
    static TraceId random() noexcept;

    /// Valid when some byte is not zero.
    bool isValid() const noexcept;
    const Bytes& bytes() const noexcept { return m_bytes; }
    std::span<const std::uint8_t, SIZE> span() const noexcept { return m_bytes; }
    /// 32 lower-case hex digits.
    std::string toString() const;

    friend bool operator==(const TraceId&, const TraceId&) = default;

private:
    Bytes m_bytes{};
};

} // namespace correlation
