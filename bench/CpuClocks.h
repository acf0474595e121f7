#pragma once

// CPU-time readings for the benchmarks that report a thread's or the process's CPU beside
// Google Benchmark's own timers.

#include <cstdint>
#include <ctime>

namespace benchsupport {

/// The clock's reading in nanoseconds.
inline std::int64_t cpuClockNanos(clockid_t clock) noexcept
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// The calling thread's CPU time.
inline std::int64_t threadCpuNanos() noexcept
{
    return cpuClockNanos(CLOCK_THREAD_CPUTIME_ID);
}

/// The process's CPU time, all its threads.
inline std::int64_t processCpuNanos() noexcept
{
    return cpuClockNanos(CLOCK_PROCESS_CPUTIME_ID);
}

} // namespace benchsupport
