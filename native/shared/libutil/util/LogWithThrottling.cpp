/*
 * Forwards lines to an inner log and mutes itself for a quiet interval after each. log only stamps
 * the time; the next updateEnabled turns that stamp into an open or muted threshold.
 */
#include <util/LogWithThrottling.h>

#include <chrono>
#include <utility>

namespace util {

LogWithThrottling::LogWithThrottling(Log* inner, std::int64_t quietIntervalNanos,
                                     const RuntimeBooleanProperty& liftSwitch)
    : LogWithThrottling(inner, quietIntervalNanos, liftSwitch, SteadyNanos())
{
}

LogWithThrottling::LogWithThrottling(Log* inner, std::int64_t quietIntervalNanos,
                                     const RuntimeBooleanProperty& liftSwitch,
                                     SteadyNanos steadyNanos)
    : Log(LEVEL_NONE), m_inner(inner), m_quietInterval(quietIntervalNanos), m_switch(liftSwitch),
      m_steadyNanos(std::move(steadyNanos))
{
    // Replaces the initial LEVEL_NONE at once if the log may already write.
    updateEnabled();
}

LogWithThrottling::~LogWithThrottling() = default;

std::int64_t LogWithThrottling::steadyNow() const
{
    if (m_steadyNanos) {
        return m_steadyNanos();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int LogWithThrottling::updateEnabled()
{
    bool quietOver = false;
    std::int64_t end = 0;
    // An interval that reaches beyond the clock's range never ends.
    if (!__builtin_add_overflow(m_lastLine, m_quietInterval, &end)) {
        // A line at 100 with an interval of 50 mutes until 150, where the log is open again.
        quietOver = end <= steadyNow();
    }
    if (m_switch.get() || quietOver) {
        m_enabled = 1;
        // The threshold is a copy: a later level change of the inner log shows after the next
        // call.
        if (m_inner != nullptr) {
            setLevel(m_inner->getLevel());
        }
        return 1;
    }
    m_enabled = 0;
    setLevel(LEVEL_NONE);
    return 0;
}

void LogWithThrottling::log(const char* message, int level, int category)
{
    // Stamped even without an inner log, so the quiet interval starts regardless.
    m_lastLine = steadyNow();
    if (m_inner != nullptr) {
        m_inner->log(message, level, category);
    }
}

} // namespace util
