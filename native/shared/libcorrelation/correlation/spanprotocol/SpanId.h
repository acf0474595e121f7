#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {

/// The 8-byte id of one span (a node); all zero means none.
using SpanId = std::array<std::uint8_t, 8>;
using OptionalSpanId = std::optional<SpanId>;

/// Eight random bytes from the calling thread's generator, never all zero.
SpanId generateRandomSpanId() noexcept;

/// Whether some byte is not zero.
inline bool isValidSpanId(const SpanId& id) noexcept
{
    for (std::uint8_t b : id) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

/// Lower-case hex digits of the bytes.
std::string toHexString(const std::uint8_t* bytes, std::size_t size);

/// Ids as the protocols handle them (span ids, trace ids): 2 lower-case hex digits a byte.
template <std::size_t N>
std::string toHexString(const std::array<std::uint8_t, N>& id)
{
    return toHexString(id.data(), N);
}

/// 16 lower-case hex digits.
inline std::string toHexString(const SpanId& id)
{
    return toHexString(id.data(), id.size());
}

/// The id's bytes as they are written on the wire.
template <std::size_t N>
std::string_view idBytes(const std::array<std::uint8_t, N>& id) noexcept
{
    return std::string_view(reinterpret_cast<const char*>(id.data()), N);
}

/// Every byte zero: the id is none.
template <std::size_t N>
bool isZeroId(const std::array<std::uint8_t, N>& id) noexcept
{
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace correlation
