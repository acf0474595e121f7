#include <basics/logging/ThrottledLog.h>

#include <util/Log.h>

#include <chrono>

namespace basics::logging {

ThrottledLog throttleLogAt(ThrottledLogState* state, util::Log* log, int level,
                           std::int64_t intervalNanos, std::uint32_t nowSecond) noexcept
{
    if (!util::Log::isLoggable(log, level)) {
        return {};
    }
    const std::uint32_t events = state->events + 1;
    state->events = events;
    std::int64_t span = intervalNanos;
    if (state->lastSecond != 0) {
        const std::int64_t elapsed =
            static_cast<std::int64_t>(static_cast<std::uint32_t>(nowSecond - state->lastSecond)) *
            1000000000;
        if (intervalNanos > elapsed) {
            return {};
        }
        span = elapsed;
    }
    // 0 marks "never written", so a line at second 0 is recorded as second 1.
    state->lastSecond = nowSecond != 0 ? nowSecond : 1;
    state->events = 0;
    return {log, span, events};
}

ThrottledLog throttleLog(ThrottledLogState* state, util::Log* log, int level,
                         std::int64_t intervalNanos) noexcept
{
    if (!util::Log::isLoggable(log, level)) {
        return {};
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return throttleLogAt(state, log, level, intervalNanos,
                         static_cast<std::uint32_t>(nanos / 1000000000));
}

} // namespace basics::logging
