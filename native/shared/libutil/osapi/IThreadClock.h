#pragma once

#include <cstdint>

namespace osapi {

/// The CPU clock of one thread, readable from any thread.
class IThreadClock {
public:
    virtual ~IThreadClock() = default;

    /// Called by the thread registry when it gives up the thread's record.
    virtual void detach() = 0;
    /// Called by the owning thread once per pass of its work loop.
    virtual void update() = 0;
    /// User and system CPU time of the clock's thread together, in nanoseconds; false, with
    /// `nanos` untouched, when it cannot be read.
    virtual bool cpuTime(std::int64_t& nanos) const = 0;

protected:
    IThreadClock() = default;
    IThreadClock(const IThreadClock&) = default;
    IThreadClock& operator=(const IThreadClock&) = default;
};

} // namespace osapi
