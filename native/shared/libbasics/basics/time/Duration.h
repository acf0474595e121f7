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

/// Writes durationToString of the duration.
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds duration);

} // namespace basics::time
