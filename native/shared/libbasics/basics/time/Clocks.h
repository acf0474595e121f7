#pragma once

#include <cstdint>

namespace basics::time {

/// Nanoseconds on the process's monotonic clock, counted from one second before its first
/// reading, so that values are never below 1,000,000,000. The clock is chosen once, on the
/// first call: the coarse monotonic clock where the kernel has it (tick resolution for one
/// cheap read), then the monotonic, boot-time and real-time clocks; without any of them whole
/// seconds of time(). After the choice a call is one clock read and no lock.
std::int64_t monotonicNanos() noexcept;

/// Microseconds since the epoch on the real-time clock.
std::int64_t systemMicros() noexcept;

} // namespace basics::time
