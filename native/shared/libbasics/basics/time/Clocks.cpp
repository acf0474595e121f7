#include <basics/time/Clocks.h>

#include <ctime>
#include <initializer_list>

namespace basics::time {

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1000000000;

struct MonotonicClock {
    clockid_t id = CLOCK_REALTIME;
    bool found = false;
    std::int64_t baseSecond = 0;

    MonotonicClock() noexcept
    {
        for (clockid_t candidate :
             {CLOCK_MONOTONIC_COARSE, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_REALTIME}) {
            timespec now{};
            if (::clock_gettime(candidate, &now) == 0) {
                id = candidate;
                found = true;
                baseSecond = static_cast<std::int64_t>(now.tv_sec) - 1;
                return;
            }
        }
        baseSecond = static_cast<std::int64_t>(std::time(nullptr)) - 1;
    }
};

const MonotonicClock& monotonicClock() noexcept
{
    static const MonotonicClock clock;
    return clock;
}

} // namespace

std::int64_t monotonicNanos() noexcept
{
    const MonotonicClock& clock = monotonicClock();
    if (clock.found) [[likely]] {
        timespec now{};
        ::clock_gettime(clock.id, &now);
        return (static_cast<std::int64_t>(now.tv_sec) - clock.baseSecond) * NANOS_PER_SECOND +
               now.tv_nsec;
    }
    return (static_cast<std::int64_t>(std::time(nullptr)) - clock.baseSecond) * NANOS_PER_SECOND;
}

std::int64_t systemMicros() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::int64_t>(now.tv_sec) * NANOS_PER_SECOND + now.tv_nsec) / 1000;
}

} // namespace basics::time
