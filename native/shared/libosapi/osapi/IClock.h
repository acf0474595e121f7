#pragma once

#include <osapi/clocks/Type.h>

#include <chrono>

namespace osapi {

/// The clock that tracing and metrics take their time points from, chosen once per agent
/// (osapi::clocks::chooseBestClock). Its time points are a type of their own, so that they
/// cannot be mixed with those of another clock by accident. now() may be called from any
/// thread at the same time.
class IClock {
public:
    using rep = std::chrono::nanoseconds::rep;
    using period = std::chrono::nanoseconds::period;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<IClock, duration>;

    virtual time_point now() const = 0;
    virtual bool isSteady() const = 0;
    virtual bool isMonotonic() const = 0;
    virtual clocks::Type type() const = 0;
    virtual ~IClock() = default;

protected:
    IClock() = default;
    IClock(const IClock&) = default;
    IClock& operator=(const IClock&) = default;
};

} // namespace osapi
