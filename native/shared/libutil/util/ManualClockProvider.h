#pragma once

#include <util/IClockProvider.h>

#include <atomic>
#include <cstdint>

namespace util {

/// A clock provider that stands still until it is told otherwise, for tests of code that
/// reads an IClockProvider. Setting and advancing it are safe while other threads read it.
/// interpolate maps an operating-system time point to the same nanosecond count, as if both
/// clocks shared one time base.
class ManualClockProvider final : public IClockProvider {
public:
    explicit ManualClockProvider(std::int64_t startNanos = 0, bool synchronized = false) noexcept
        : m_nanos(startNanos), m_synchronized(synchronized)
    {
    }

    time_point now() const override { return time_point(duration(nanos())); }
    bool isSynchronized() const override { return m_synchronized.load(std::memory_order_relaxed); }
    time_point interpolate(os_time_point osTime) const override
    {
        return time_point(osTime.time_since_epoch());
    }

    std::int64_t nanos() const noexcept { return m_nanos.load(std::memory_order_acquire); }
    void setNanos(std::int64_t nanos) noexcept { m_nanos.store(nanos, std::memory_order_release); }
    void set(time_point point) noexcept { setNanos(point.time_since_epoch().count()); }

    /// Moves the clock by the step (backwards when negative); returns the new reading.
    std::int64_t advanceNanos(std::int64_t step) noexcept
    {
        return m_nanos.fetch_add(step, std::memory_order_acq_rel) + step;
    }
    std::int64_t advance(duration step) noexcept { return advanceNanos(step.count()); }

    void setSynchronized(bool synchronized) noexcept
    {
        m_synchronized.store(synchronized, std::memory_order_relaxed);
    }

private:
    std::atomic<std::int64_t> m_nanos;
    std::atomic<bool> m_synchronized;
};

} // namespace util
