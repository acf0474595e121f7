#include <agent/communication/PeriodicTaskState.h>

#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/Log.h>

#include <utility>

namespace agent::communication {

namespace periodictaskstate {

/// Failures in a row before the task is skipped at all.
constexpr std::uint64_t SKIP_FROM = 30;
constexpr std::uint64_t WARNING_AT = 60;
constexpr std::uint64_t SEVERE_AT = 360;

} // namespace periodictaskstate

using dispatcher::detail::logAt;

PeriodicTaskState::PeriodicTaskState(std::string name, util::Log* log,
                                     std::int64_t periodicTaskIntervalMs,
                                     util::RuntimeProperty<bool> debugPeriodicTasks) noexcept
    : m_name(std::move(name)), m_log(log), m_intervalMs(periodicTaskIntervalMs),
      m_debug(std::move(debugPeriodicTasks))
{
}

bool PeriodicTaskState::shouldSkip()
{
    if (m_failures < periodictaskstate::SKIP_FROM) {
        return false;
    }
    if (m_skipCountdown == 0) {
        // One attempt, then 6, 12, ... up to 30 skipped periods as the failures grow.
        m_skipCountdown = 6 * (m_failures > 179 ? 5 : m_failures / 30);
        return false;
    }
    --m_skipCountdown;
    ++m_failures;
    if (debug()) {
        logAt(m_log, util::Log::LEVEL_DEBUG,
              "Skipping periodic task {}: Was not successful for more than {} tries", m_name,
              m_failures);
    }
    return true;
}

void PeriodicTaskState::success()
{
    if (m_failures != 0) {
        m_failures = 0;
        m_skipCountdown = 0;
        m_failuresWhenLogged = 0;
        logAt(m_log, util::Log::LEVEL_INFO, "Successfully handled periodic task {}", m_name);
    }
    if (debug()) {
        logAt(m_log, util::Log::LEVEL_DEBUG, "Successfully handled periodic task {}", m_name);
    }
}

void PeriodicTaskState::failure(const std::string& text)
{
    ++m_failures;
    const long seconds = static_cast<long>(m_failures * m_intervalMs / 1000);
    if (m_failuresWhenLogged == 0) {
        m_failuresWhenLogged = m_failures;
        logAt(m_log, util::Log::LEVEL_INFO, "Exception handling periodic task {}: {}", m_name,
              text);
    } else if (m_failures >= periodictaskstate::WARNING_AT &&
               m_failuresWhenLogged < periodictaskstate::WARNING_AT) {
        m_failuresWhenLogged = m_failures;
        logAt(m_log, util::Log::LEVEL_WARNING,
              "Periodic task has been failing for {} seconds: {}: {}", seconds, m_name, text);
    } else if (m_failures >= periodictaskstate::SEVERE_AT &&
               m_failuresWhenLogged < periodictaskstate::SEVERE_AT) {
        m_failuresWhenLogged = m_failures;
        logAt(m_log, util::Log::LEVEL_SEVERE,
              "Periodic task has been failing for {} seconds: {}: {}", seconds, m_name, text);
    }
    if (debug()) {
        logAt(m_log, util::Log::LEVEL_DEBUG, "Exception handling periodic task {}: {}", m_name,
              text);
    }
}

} // namespace agent::communication
