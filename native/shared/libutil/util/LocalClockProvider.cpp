/*
 * Reads the system real-time clock as nanoseconds since the Unix epoch, keeping no state between
 * calls.
 */
#include <util/LocalClockProvider.h>

#include <util/NotImplementedException.h>

#include <ctime>

namespace util {

IClockProvider::time_point LocalClockProvider::now() const
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widening comes before the multiplication: 2 s and 5 ns give 2000000005.
    return time_point(duration(static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec));
}

bool LocalClockProvider::isSynchronized() const
{
    return false;
}

IClockProvider::time_point LocalClockProvider::interpolate(os_time_point) const
{
    UTIL_THROW(NotImplementedException("Not implemented"));
}

} // namespace util
