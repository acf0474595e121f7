#pragma once

#include <util/IClockProvider.h>

#include <cstdint>

namespace util {

/// Wall-clock time that advances with the monotonic clock: the offset between the real-time and
/// the monotonic clock is measured once at construction, so later steps of the system clock do
/// not move this one, while its readings still count nanoseconds since the Unix epoch.
class MonotonicClockProvider final : public IClockProvider {
public:
    MonotonicClockProvider() noexcept;

    time_point now() const override;
    bool isSynchronized() const override;
    /// Not supported: throws NotImplementedException.
    time_point interpolate(os_time_point osTime) const override;

    /// Real-time minus monotonic clock at construction, in nanoseconds.
    std::int64_t offsetNanos() const noexcept { return m_offset; }

private:
    std::int64_t m_offset;
};

} // namespace util
