#include <osapi/ThreadClockPThreads.h>

#include <pthread.h>

namespace osapi {

ThreadClockPThreads::ThreadClockPThreads() noexcept
    : m_valid(pthread_getcpuclockid(pthread_self(), &m_clockId) == 0)
{
}

bool ThreadClockPThreads::cpuTime(std::int64_t& nanos) const
{
    if (!m_valid) {
        return false;
    }
    timespec now{};
    if (clock_gettime(m_clockId, &now) != 0) {
        return false; // also once the thread has ended
    }
    nanos = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return true;
}

std::unique_ptr<ThreadClockPThreads> createThreadClock()
{
    return std::make_unique<ThreadClockPThreads>();
}

} // namespace osapi
