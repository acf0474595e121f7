#include <osapi/clocks/Type.h>

#include <stdexcept>

namespace osapi::clocks {

const char* typeName(Type type)
{
    static constexpr const char* NAMES[TYPE_COUNT] = {
        "StdChronoSteadyClock",
        "StdChronoSystemClock",
        "GettimeofdayClock",
        "ClockGettimeClock(CLOCK_REALTIME)",
        "ClockGettimeClock(CLOCK_MONOTONIC)",
        "ClockGettimeClock(CLOCK_MONOTONIC_COARSE)",
        "ClockGettimeClock(CLOCK_MONOTONIC_RAW)",
        "ClockGettimeClock(CLOCK_BOOTTIME)",
        "ReadRealTimeClock",
        "MReadRealTimeClock",
        "GethrtimeClock",
        "QueryPerformanceCounterClock",
        "Mock Clock",
    };
    const int index = static_cast<int>(type);
    if (index < 0 || index >= TYPE_COUNT) {
        throw std::runtime_error("invalid type");
    }
    return NAMES[index];
}

} // namespace osapi::clocks
