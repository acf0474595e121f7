#include <basics/sync/ClosableCondition.h>

#include <basics/sync/PthreadSync.h>
#include <basics/time/Clocks.h>

namespace basics::sync {

namespace {

// Keeps the waiter count right also when the wait throws; runs under the mutex either way.
class WaiterScope {
public:
    explicit WaiterScope(std::uint64_t& waiters) noexcept : m_waiters(waiters) { ++m_waiters; }
    ~WaiterScope() { --m_waiters; }

    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;

private:
    std::uint64_t& m_waiters;
};

} // namespace

ClosableCondition::ClosableCondition()
{
    try {
        condInit(m_cond);
    } catch (...) {
        mutexDestroy(m_mutex);
        throw;
    }
}

ClosableCondition::~ClosableCondition()
{
    condDestroy(m_cond);
    mutexDestroy(m_mutex);
}

bool ClosableCondition::wait(MutexGuard& lock, std::int64_t deadline, bool timed)
{
    WaiterScope scope(m_waiters);
    if (!timed) {
        condWait(m_cond, lock);
        return false;
    }
    std::int64_t remaining = 0;
    // A deadline so far in the past that the difference does not fit has passed too.
    if (__builtin_sub_overflow(deadline, basics::time::monotonicNanos(), &remaining) ||
        remaining <= 0) {
        return true;
    }
    return condWaitFor(m_cond, lock, remaining);
}

void ClosableCondition::notifyOne(MutexGuard& lock)
{
    const std::uint64_t waiting = m_waiters;
    lock.unlock();
    if (waiting != 0) {
        condSignal(m_cond);
    }
}

void ClosableCondition::close()
{
    std::uint64_t waiting = 0;
    {
        MutexGuard lock(m_mutex);
        m_open = false;
        waiting = m_waiters;
    }
    if (waiting != 0) {
        condBroadcast(m_cond);
    }
}

} // namespace basics::sync
