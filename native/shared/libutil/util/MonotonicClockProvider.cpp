#include <util/MonotonicClockProvider.h>

#include <util/NotImplementedException.h>

#include <ctime>

namespace util {

namespace {

std::int64_t readNanos(clockid_t clock) noexcept
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

MonotonicClockProvider::MonotonicClockProvider() noexcept
    : m_offset(readNanos(CLOCK_REALTIME) - readNanos(CLOCK_MONOTONIC))
{
}

IClockProvider::time_point MonotonicClockProvider::now() const
{
    return time_point(duration(readNanos(CLOCK_MONOTONIC) + m_offset));
}

bool MonotonicClockProvider::isSynchronized() const
{
    return false;
}

IClockProvider::time_point MonotonicClockProvider::interpolate(os_time_point) const
{
    UTIL_THROW(NotImplementedException("Not implemented"));
}

} // namespace util
