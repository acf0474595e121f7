#pragma once

#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <functional>

namespace util {

/// A log that mutes itself for a quiet interval after each line written through it, unless
/// its runtime switch is on. The owner calls updateEnabled before it logs; while muted the
/// threshold is "none", so every level test fails. Times are steady-clock nanoseconds.
/// No lock: used under the owner's lock or from one thread.
class LogWithThrottling final : public Log {
public:
    /// Steady-clock nanoseconds; tests put a manual clock here.
    using SteadyNanos = std::function<std::int64_t()>;

    LogWithThrottling(Log* inner, std::int64_t quietIntervalNanos,
                      const RuntimeBooleanProperty& liftSwitch);
    LogWithThrottling(Log* inner, std::int64_t quietIntervalNanos,
                      const RuntimeBooleanProperty& liftSwitch, SteadyNanos steadyNanos);
    ~LogWithThrottling() override;

    /// Enabled (1) while the switch is on or the quiet interval since the last line has
    /// passed, with the inner log's threshold; otherwise 0 with the threshold "none".
    int updateEnabled();

    /// Records the time of the line and forwards it to the inner log. Does not look at the
    /// enabled state: callers test the threshold first.
    void log(const char* message, int level, int category) override;

    int isEnabled() const noexcept { return m_enabled; }

private:
    std::int64_t steadyNow() const;

    Log* m_inner;
    /// Far enough in the past that the first test finds the quiet interval over.
    std::int64_t m_lastLine = -4611686018427387904LL;
    std::int64_t m_quietInterval;
    RuntimeBooleanProperty m_switch;
    int m_enabled = 1;
    SteadyNanos m_steadyNanos;
};

} // namespace util
