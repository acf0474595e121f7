#include <util/BootTimeClock.h>

#include <sys/time.h>

#include <ctime>

namespace util {

namespace {

clockid_t chooseClock() noexcept
{
    timespec probe{};
    if (::clock_gettime(CLOCK_BOOTTIME, &probe) == 0) {
        return CLOCK_BOOTTIME;
    }
    if (::clock_gettime(CLOCK_MONOTONIC, &probe) == 0) {
        return CLOCK_MONOTONIC;
    }
    return CLOCK_REALTIME;
}

} // namespace

std::int64_t BootTimeClock::now() noexcept
{
    static const clockid_t clock = chooseClock();
    timespec now{};
    if (::clock_gettime(clock, &now) == 0) [[likely]] {
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    timeval wall{};
    ::gettimeofday(&wall, nullptr);
    return static_cast<std::int64_t>(wall.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(wall.tv_usec) * 1000;
}

} // namespace util
