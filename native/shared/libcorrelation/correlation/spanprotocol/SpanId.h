#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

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

/// 16 lower-case hex digits.
std::string toHexString(const SpanId& id);

} // namespace correlation
