#pragma once

#include <util/Log.h>
#include <util/RuntimeProperty.h>

namespace util {

/// A log for a component's debug output: debug lines (level 7) pass only while the
/// component's runtime switch is on; the switch is read at every test, so the server can turn
/// it on and off while the agent runs. The log may be null.
class DebugLog {
public:
    DebugLog(Log* log, const RuntimeBooleanProperty& debugSwitch)
        : m_log(log), m_switch(debugSwitch)
    {
    }

    static bool isEnabled(const DebugLog* log, int level)
    {
        if (log == nullptr || log->m_log == nullptr) {
            return false;
        }
        if (level == Log::LEVEL_DEBUG && !log->m_switch.get()) {
            return false;
        }
        return level >= log->m_log->getLevel();
    }

    /// Writes the message when the level passes the threshold; the switch is the caller's test.
    void log(int level, int category, const char* message) const;

    /// `{}`-style, category 0; callers test isEnabled first. Never throws.
    template <typename... Args>
    static void logFormatted(const DebugLog* log, int level, fmt::format_string<Args...> format,
                             Args&&... args) noexcept
    {
        if (log != nullptr) {
            detail::logFormattedTo(&writeTo, const_cast<DebugLog*>(log), level, format,
                                   fmt::make_format_args(args...));
        }
    }

    Log* getLog() const noexcept { return m_log; }
    const RuntimeBooleanProperty& getSwitch() const noexcept { return m_switch; }

private:
    static void writeTo(void* log, const char* text, int level);

    Log* m_log;
    RuntimeBooleanProperty m_switch;
};

/// A debug log for one call: the given log with a switch of its own that is off, so only the
/// levels above debug pass.
inline DebugLog makeDebugLog(Log* log)
{
    return DebugLog(log, RuntimeBooleanProperty());
}

} // namespace util
