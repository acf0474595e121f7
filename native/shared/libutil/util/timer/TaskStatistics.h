#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace util::timer {

/// Wall and CPU durations of one timer task, in microseconds.
struct TaskStatistics {
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t minimum = std::numeric_limits<std::int64_t>::max();
    std::int64_t maximum = 0;
    std::int64_t cpuCount = 0;
    std::int64_t cpuTotal = 0;
    std::int64_t cpuMinimum = std::numeric_limits<std::int64_t>::max();
    std::int64_t cpuMaximum = 0;

    /// Adds one run; the CPU fields only when a CPU time is given.
    void record(std::int64_t durationMicros, std::optional<std::int64_t> cpuMicros) noexcept
    {
        ++count;
        total += durationMicros;
        minimum = durationMicros < minimum ? durationMicros : minimum;
        maximum = durationMicros > maximum ? durationMicros : maximum;
        if (cpuMicros) {
            ++cpuCount;
            cpuTotal += *cpuMicros;
            cpuMinimum = *cpuMicros < cpuMinimum ? *cpuMicros : cpuMinimum;
            cpuMaximum = *cpuMicros > cpuMaximum ? *cpuMicros : cpuMaximum;
        }
    }
};

} // namespace util::timer
