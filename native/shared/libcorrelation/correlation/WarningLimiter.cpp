#include <correlation/WarningLimiter.h>

#include <correlation/CoarseClock.h>

#include <basics/time/Duration.h>
#include <util/IAgentStateProvider.h>
#include <util/Log.h>

namespace correlation {

WarningLimiter::WarningLimiter(util::Log& log, util::RuntimeBooleanProperty logAllWarnings,
                               const util::IAgentStateProvider* agentState, Clock clock)
    : m_log(log), m_logAllWarnings(std::move(logAllWarnings)), m_agentState(agentState),
      m_clock(clock != nullptr ? clock : &CoarseClock::now), m_lastWarningTime(m_clock())
{
}

bool WarningLimiter::shallLog()
{
    if (m_logAllWarnings.get()) {
        return true;
    }
    const bool agentActive = m_agentState == nullptr || m_agentState->isActive("shallLogWarning");
    if (!m_active.load(std::memory_order_relaxed)) {
        if (!agentActive) {
            return false;
        }
        m_active.store(true, std::memory_order_relaxed);
    } else if (!agentActive) {
        // Only the thread that turns it off writes the line.
        if (m_active.exchange(false, std::memory_order_relaxed)) {
            if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    &m_log, util::Log::LEVEL_INFO,
                    "Stopped logging of Correlation-Warnings because agent became INACTIVE.");
            }
        }
        return false;
    }

    const std::int64_t now = m_clock();
    // Decrement only while above 0, so that racing threads cannot wrap it around.
    std::uint32_t remaining = m_remaining.load(std::memory_order_relaxed);
    while (remaining > 0) {
        if (m_remaining.compare_exchange_weak(remaining, remaining - 1,
                                              std::memory_order_relaxed)) {
            m_lastWarningTime.store(now, std::memory_order_relaxed);
            return true;
        }
    }
    if (!m_stopped.exchange(true, std::memory_order_relaxed)) {
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                    "Stopped logging of Correlation-Warnings because limitation "
                                    "of {} warnings has been reached.",
                                    m_limit);
        }
    }
    if (now - m_lastWarningTime.load(std::memory_order_relaxed) <= RESTART_INTERVAL_NANOS) {
        m_skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::uint32_t skipped = m_skipped.load(std::memory_order_relaxed);
    if (util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "Restart logging of Correlation-Warnings after {}, {} skipped "
                                "warnings",
                                basics::time::durationToString(RESTART_INTERVAL_NANOS), skipped);
    }
    m_stopped.store(false, std::memory_order_relaxed);
    m_remaining.store(m_limit, std::memory_order_relaxed);
    m_lastWarningTime.store(now, std::memory_order_relaxed);
    m_skipped.store(0, std::memory_order_relaxed);
    return true;
}

} // namespace correlation
