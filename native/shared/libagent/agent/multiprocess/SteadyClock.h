#pragma once

#include <basics/time/Clocks.h>

#include <cstdint>
#include <functional>

namespace agent::multiprocess {

/// Monotonic nanoseconds that every time-out of multi-process support measures against, so that
/// tests can move time themselves. Empty means the process's monotonic clock.
using SteadyClock = std::function<std::int64_t()>;

inline std::int64_t readSteadyClock(const SteadyClock& clock)
{
    return clock ? clock() : basics::time::monotonicNanos();
}

} // namespace agent::multiprocess
