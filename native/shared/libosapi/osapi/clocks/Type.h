#pragma once

namespace osapi::clocks {

/// The clock sources the agent knows; only 0 to 7 exist on this platform.
enum class Type : int {
    STD_CHRONO_STEADY = 0,
    STD_CHRONO_SYSTEM = 1,
    GETTIMEOFDAY = 2,
    CLOCK_GETTIME_REALTIME = 3,
    CLOCK_GETTIME_MONOTONIC = 4,
    CLOCK_GETTIME_MONOTONIC_COARSE = 5,
    CLOCK_GETTIME_MONOTONIC_RAW = 6,
    CLOCK_GETTIME_BOOTTIME = 7,
    READ_REAL_TIME = 8,
    MREAD_REAL_TIME = 9,
    GETHRTIME = 10,
    QUERY_PERFORMANCE_COUNTER = 11,
    MOCK = 12,
};

inline constexpr int TYPE_COUNT = 13;

/// "StdChronoSteadyClock", "ClockGettimeClock(CLOCK_MONOTONIC)", ...; throws
/// std::runtime_error "invalid type" for a value outside the enumeration.
const char* typeName(Type type);

} // namespace osapi::clocks
