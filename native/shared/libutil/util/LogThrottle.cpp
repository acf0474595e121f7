/*
 * Decides under a spin lock whether a repeated log line is due, and remembers how many occurrences
 * the last passed line stood for. occurrenceNote reads that count back, so it is meant to follow a
 * call that returned true.
 */
#include <util/LogThrottle.h>

#include <basics/logging/ThrottledLog.h>
#include <basics/time/Duration.h>
#include <util/detail/SpinLockWord.h>

namespace util {

bool LogThrottle::shouldLog(bool force) noexcept
{
    return shouldLogAt(basics::logging::throttleNowSecond(), force);
}

bool LogThrottle::shouldLogAt(std::uint32_t nowSecond, bool force) noexcept
{
    detail::SpinWordGuard guard(m_lock);
    if (force) {
        m_state.lastSecond = 0;
    }
    const basics::logging::ThrottleDecision decision =
        basics::logging::throttleAt(&m_state, interval.load(std::memory_order_relaxed), nowSecond);
    // A refused call leaves the count of the last passed line in place.
    if (decision.pass) {
        m_lastPeriodCount = decision.occurrences;
    }
    return decision.pass;
}

std::uint32_t LogThrottle::lastPeriodCount() const noexcept
{
    detail::SpinWordGuard guard(m_lock);
    return m_lastPeriodCount;
}

std::string LogThrottle::occurrenceNote() const
{
    const std::uint32_t count = lastPeriodCount();
    if (count < 2) {
        return {};
    }
    return "(occurred " + std::to_string(count) + " times in the last " +
           basics::time::durationToString(interval.load(std::memory_order_relaxed)) + ")";
}

void LogThrottle::resetAfterFork() noexcept
{
    // Overwritten, not taken: a thread holding it at the fork is absent in the child and could
    // never release it.
    m_lock = 0;
    m_state = {};
    m_lastPeriodCount = 0;
}

} // namespace util
