#pragma once

#include <osapi/IClock.h>

#include <sys/time.h>

namespace osapi::clocks {

/// gettimeofday: microsecond ticks since the Unix epoch. A failed call reads as 0, which
/// makes the clock no candidate.
class GettimeofdayClock final : public IClock {
public:
    time_point now() const override
    {
        timeval value{};
        (void)::gettimeofday(&value, nullptr);
        return time_point(duration(static_cast<rep>(value.tv_sec) * 1000000000 +
                                   static_cast<rep>(value.tv_usec) * 1000));
    }
    bool isSteady() const override { return false; }
    bool isMonotonic() const override { return false; }
    Type type() const override { return Type::GETTIMEOFDAY; }
};

} // namespace osapi::clocks
