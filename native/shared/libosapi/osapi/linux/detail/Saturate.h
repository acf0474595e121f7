#pragma once

#include <osapi/Bytes.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace osapi::linux::detail {

/// count × factor nanoseconds, held at the int64 bounds instead of overflowing (a control file
/// may hold any number).
template <typename Count>
std::chrono::nanoseconds saturatingNanos(Count count, std::int64_t factor) noexcept
{
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    if (factor <= 0) {
        return std::chrono::nanoseconds(0);
    }
    if constexpr (std::is_unsigned_v<Count>) {
        if (count > static_cast<std::uint64_t>(MAX / factor)) {
            return std::chrono::nanoseconds(MAX);
        }
        return std::chrono::nanoseconds(static_cast<std::int64_t>(count) * factor);
    } else {
        const auto value = static_cast<std::int64_t>(count);
        if (value > MAX / factor) {
            return std::chrono::nanoseconds(MAX);
        }
        if (value < MIN / factor) {
            return std::chrono::nanoseconds(MIN);
        }
        return std::chrono::nanoseconds(value * factor);
    }
}

/// A byte count of a control file as osapi::Bytes, held at its largest value.
inline Bytes saturatingBytes(std::uint64_t count) noexcept
{
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    return Bytes(static_cast<long>(count > MAX ? MAX : count));
}

} // namespace osapi::linux::detail
