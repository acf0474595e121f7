#pragma once

#include <cstdint>

namespace osapi {

/// The CPU time of the calling thread, cheap enough for every traced method.
class ICurrentThreadCpuTime {
public:
    virtual ~ICurrentThreadCpuTime() = default;

    /// Nanoseconds of CPU time the calling thread has used so far; -1 when there is no way to
    /// read it or the reading failed.
    virtual std::int64_t currentThreadCpuTime() const = 0;
    /// What one currentThreadCpuTime call costs, in nanoseconds (at least 5,000).
    virtual std::int64_t callOverhead() const = 0;

protected:
    ICurrentThreadCpuTime() = default;
    ICurrentThreadCpuTime(const ICurrentThreadCpuTime&) = default;
    ICurrentThreadCpuTime& operator=(const ICurrentThreadCpuTime&) = default;
};

} // namespace osapi
