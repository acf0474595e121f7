#pragma once

#include <osapi/IClock.h>

#include <ctime>

namespace osapi::clocks {

/// clock_gettime on one clock id; a failed call reads as 0. isSteady, isMonotonic and type
/// throw std::runtime_error "unknown clock ID" for ids other than CLOCK_REALTIME,
/// CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE and CLOCK_BOOTTIME.
class ClockGettimeClock final : public IClock {
public:
    explicit ClockGettimeClock(clockid_t id) noexcept : m_id(id) {}

    time_point now() const override
    {
        timespec value{};
        if (::clock_gettime(m_id, &value) != 0) {
            return time_point(duration(0));
        }
        return time_point(duration(static_cast<rep>(value.tv_sec) * 1000000000 + value.tv_nsec));
    }
    bool isSteady() const override;
    bool isMonotonic() const override;
    Type type() const override;

    clockid_t id() const noexcept { return m_id; }

private:
    clockid_t m_id;
};

} // namespace osapi::clocks
