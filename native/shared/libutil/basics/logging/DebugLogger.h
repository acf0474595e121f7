#pragma once

#include <utility>

namespace util {
class Log;
} // namespace util

namespace basics::logging {

/// A log gated by a runtime switch, passed by value: getLog() is the log while the switch
/// reads true and null otherwise, so the ordinary null-safe level tests and logging calls do
/// the rest. The switch is read at every call.
template <typename Switch>
class DebugLogger {
public:
    DebugLogger(util::Log* log, Switch debugSwitch) : m_log(log), m_switch(std::move(debugSwitch))
    {
    }

    util::Log* getLog() const { return m_switch.get() ? m_log : nullptr; }
    /// The log whatever the switch says, for warnings.
    util::Log* getUngatedLog() const noexcept { return m_log; }

    const Switch& getSwitch() const noexcept { return m_switch; }

private:
    util::Log* m_log;
    Switch m_switch;
};

} // namespace basics::logging
