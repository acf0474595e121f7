#pragma once

#include <cstdint>
#include <utility>

namespace util {

/// A monotonic clock that keeps counting while the machine is suspended, so that code can
/// notice time that passed while the machine slept. Readings are nanoseconds since an
/// unspecified start.
class BootTimeClock {
public:
    /// The boot-time clock, else the monotonic clock, else the real-time clock (chosen once);
    /// the wall clock when a read fails.
    static std::int64_t now() noexcept;

    /// {numerator, denominator} that turn a reading into nanoseconds: reading * numerator /
    /// denominator (computed as num * (t / den) + num * (t % den) / den to avoid overflow).
    static std::pair<std::uint32_t, std::uint32_t> ratio() noexcept { return {1, 1}; }
};

} // namespace util
