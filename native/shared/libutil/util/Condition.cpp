#include <util/Condition.h>

#include <basics/sync/MutexGuard.h>
#include <basics/sync/PthreadSync.h>

#include <zq/fastassert.h>

namespace util {

Condition::Condition(bool singleSignal) : m_singleSignal(singleSignal)
{
    basics::sync::condInit(m_cond);
}

Condition::~Condition()
{
    basics::sync::condDestroy(m_cond);
    basics::sync::mutexDestroy(m_mutex);
}

void Condition::wait()
{
    basics::sync::MutexGuard lock(m_mutex);
    while (m_signalCount <= 0) {
        basics::sync::condWait(m_cond, lock);
    }
    ZQ_FAST_ASSERT(m_signalCount > 0);
    --m_signalCount;
}

void Condition::signal()
{
    {
        basics::sync::MutexGuard lock(m_mutex);
        if (!m_singleSignal) {
            ++m_signalCount;
        } else if (m_signalCount == 1) {
            return; // already pending; a waiter has been woken for it
        } else {
            m_signalCount = 1;
        }
    }
    // Outside the lock, so the woken thread does not run straight into the held mutex.
    basics::sync::condSignal(m_cond);
}

bool Condition::tryWait(std::chrono::nanoseconds timeout)
{
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the condition's waits
    basics::sync::MutexGuard lock(m_mutex);
    const Clock::time_point start = Clock::now();
    while (m_signalCount <= 0) {
        // Elapsed time is taken off a positive timeout only, so neither end can overflow.
        const std::chrono::nanoseconds remaining =
            timeout.count() <= 0 ? std::chrono::nanoseconds(0) : timeout - (Clock::now() - start);
        if (remaining.count() <= 0 || basics::sync::condWaitFor(m_cond, lock, remaining.count())) {
            // A signal that arrived together with the time-out still counts.
            if (m_signalCount > 0) {
                break;
            }
            ZQ_FAST_ASSERT(m_signalCount == 0);
            return false;
        }
        // Woken without a pending signal (spurious, or another waiter took it): wait on with the
        // time that remains.
    }
    ZQ_FAST_ASSERT(m_signalCount > 0);
    --m_signalCount;
    return true;
}

} // namespace util
