#pragma once

// The part of the operating-system information object that the utility library needs (CPU
// times for self-monitoring and timer profiling). It sits here, below the OS-interface
// component, because the consumption handler and the timer may not reach up into it.

#include <osapi/info/CpuTimes.h>
#include <util/Result.h>

#include <cstdint>

namespace osapi {

namespace profiler {
class IProfiler;
} // namespace profiler

/// Asks the operating system about the process and the calling thread. Copies share the
/// profiler (not owned); every reading asks the system anew.
class Info {
public:
    Info() noexcept = default;

    /// User and system CPU time of the calling thread (getrusage RUSAGE_THREAD); `out` is
    /// cleared first and stays zero on failure.
    util::Result threadCpuTimes(info::CpuTimes& out) const;

    /// User and system CPU time of the process and its running time, in whole seconds
    /// (uptime minus the start time of /proc/self/stat), all in nanoseconds. A failing step
    /// leaves its outputs and those of the later steps at 0.
    util::Result processCpuTimes(std::int64_t& userNanos, std::int64_t& systemNanos,
                                 std::int64_t& runningNanos) const;

    profiler::IProfiler* getProfiler() const noexcept { return m_profiler; }
    void setProfiler(profiler::IProfiler* profiler) noexcept { m_profiler = profiler; }

private:
    profiler::IProfiler* m_profiler = nullptr;
};

} // namespace osapi
