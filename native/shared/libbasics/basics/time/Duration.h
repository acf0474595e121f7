#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace basics::time {

/// A duration as days, hours, minutes and seconds with the nanoseconds as a fraction without
/// trailing zeros: "0s", "1.5s", "1m 1s", "1h 0m 0s", "1d 0h 0m 5s", "-2s". Leading zero
/// groups are left out, zero groups after the first one written are kept.
std::string durationToString(std::int64_t nanos);

/// count × factor, held at the int64 bounds instead of overflowing: configured times may hold
/// any number, and every conversion of one (milliseconds to nanoseconds, a share of a bound)
/// goes through here.
constexpr std::int64_t saturatingProduct(std::int64_t count, std::int64_t factor) noexcept
{
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(count, factor, &product)) {
        return product;
    }
    return (count < 0) != (factor < 0) ? INT64_MIN : INT64_MAX;
}

/// a + b, held at the int64 bounds.
constexpr std::int64_t saturatingSum(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) {
        return sum;
    }
    return b < 0 ? INT64_MIN : INT64_MAX;
}

/// A configured duration in nanoseconds, held at the bounds of the type.
constexpr std::chrono::nanoseconds saturatingNanos(std::chrono::milliseconds duration) noexcept
{
    return std::chrono::nanoseconds(saturatingProduct(duration.count(), 1000000));
}

/// Writes durationToString of the duration.
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds duration);

} // namespace basics::time
