#pragma once

#include <cstdint>

namespace osapi::info {

/// CPU times in nanoseconds. `elapsed` is the wall time since the process started; thread
/// readings leave it 0.
struct CpuTimes {
    std::int64_t user = 0;
    std::int64_t system = 0;
    std::int64_t elapsed = 0;

    /// Member by member: the times of an interval from two readings.
    CpuTimes& operator-=(const CpuTimes& other) noexcept
    {
        user -= other.user;
        system -= other.system;
        elapsed -= other.elapsed;
        return *this;
    }

    friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

} // namespace osapi::info
