#pragma once

#include <chrono>
#include <cstdint>

namespace osapi {
// The operating-system clock lives in a higher layer; its time points only pass through here.
class IClock;
} // namespace osapi

namespace util {

/// Where reported time points come from (measurements, metric time stamps, cluster time):
/// nanoseconds since the Unix epoch on a clock that may be corrected against the server's
/// time, so that such a clock can stand in for the local one.
class IClockProvider {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<IClockProvider, duration>;
    /// A time point of osapi::IClock (its time_point: the same nanosecond time_point type).
    using os_time_point = std::chrono::time_point<osapi::IClock, std::chrono::nanoseconds>;

    IClockProvider() = default;
    IClockProvider(const IClockProvider&) = delete;
    IClockProvider& operator=(const IClockProvider&) = delete;
    virtual ~IClockProvider();

    virtual time_point now() const = 0;
    /// Whether the clock follows a synchronised time source.
    virtual bool isSynchronized() const = 0;
    /// This provider's time for a time point of the operating-system clock.
    virtual time_point interpolate(os_time_point osTime) const = 0;

    /// now() in microseconds, truncated towards zero.
    virtual std::int64_t nowMicros() const;
    /// now() in milliseconds, truncated towards zero.
    virtual std::int64_t nowMillis() const;
};

} // namespace util
