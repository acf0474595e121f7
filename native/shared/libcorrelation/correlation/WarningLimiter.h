#pragma once

#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstdint>

namespace util {
class IAgentStateProvider;
class Log;
} // namespace util

namespace correlation {

/// Keeps a misbehaving application from filling the agent log with correlation warnings:
/// after `limit` warnings it lets none through until six hours after the last one it let
/// through, then reports how many it held back and starts over. While the agent is inactive
/// it refuses warnings without counting them. The debug switch "log all warnings" bypasses it.
///
/// Lock-free; under contention a few warnings more or fewer than the limit may pass, and the
/// skipped count may miss some.
class WarningLimiter {
public:
    static constexpr std::uint32_t DEFAULT_LIMIT = 100;
    static constexpr std::int64_t RESTART_INTERVAL_NANOS = 6LL * 3600 * 1000000000;

    /// The time source: nanoseconds of the monotonic clock.
    using Clock = std::int64_t (*)() noexcept;

    /// The log receives the limiter's own info lines; the state provider may be null (always
    /// active). The clock defaults to the coarse clock.
    WarningLimiter(util::Log& log, util::RuntimeBooleanProperty logAllWarnings,
                   const util::IAgentStateProvider* agentState, Clock clock = nullptr);

    WarningLimiter(const WarningLimiter&) = delete;
    WarningLimiter& operator=(const WarningLimiter&) = delete;

    /// Whether one more correlation warning may be written.
    bool shallLog();

    std::uint32_t remaining() const noexcept { return m_remaining.load(std::memory_order_relaxed); }
    std::uint32_t skipped() const noexcept { return m_skipped.load(std::memory_order_relaxed); }

private:
    util::Log& m_log;
    util::RuntimeBooleanProperty m_logAllWarnings;
    const util::IAgentStateProvider* m_agentState;
    Clock m_clock;

    const std::uint32_t m_limit = DEFAULT_LIMIT;
    std::atomic<std::uint32_t> m_remaining{DEFAULT_LIMIT};
    std::atomic<std::uint32_t> m_skipped{0};
    std::atomic<std::int64_t> m_lastWarningTime;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_active{true};
};

} // namespace correlation
