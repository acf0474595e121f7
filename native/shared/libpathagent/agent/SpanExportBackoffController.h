#pragma once

#include <agent/BackoffController.h>

#include <cstdint>
#include <functional>

namespace util {
class Log;
} // namespace util

namespace agent {

/// The back-off of the span export: backoffThreshold consecutive failures suspend exporting for
/// backoffDuration plus a random part of backoffJitter (all milliseconds). Used by the sub-path
/// sender thread only.
class SpanExportBackoffController final : public BackoffController {
public:
    /// Monotonic nanoseconds.
    using Clock = std::function<std::int64_t()>;

    /// Without a clock the steady clock is read.
    SpanExportBackoffController(util::Log* log, std::int64_t backoffThreshold,
                                std::int64_t backoffDurationMs, std::int64_t backoffJitterMs,
                                Clock clock = {});

    bool recordFailure() override;
    void recordSuccess() override;
    void recordDropped() override;
    bool isInBackoff() override;

    std::int64_t getConsecutiveFailures() const noexcept { return m_consecutiveFailures; }
    std::int64_t getDroppedDuringBackoff() const noexcept { return m_droppedDuringBackoff; }

private:
    void startBackoff();
    void endBackoff();

    util::Log* m_log;
    std::int64_t m_backoffThreshold;
    std::int64_t m_backoffDurationMs;
    std::int64_t m_backoffJitterMs;
    Clock m_clock;
    bool m_inBackoff = false;
    std::int64_t m_backoffEnd = 0;
    std::int64_t m_consecutiveFailures = 0;
    std::int64_t m_droppedDuringBackoff = 0;
};

/// A uniform value in [0, range); 0 for a range of 0 or less.
std::int64_t randomBelow(std::int64_t range) noexcept;
/// The clock's reading, or the steady clock's without one (monotonic nanoseconds).
std::int64_t monotonicNanos(const SpanExportBackoffController::Clock& clock);
/// `millis` plus a uniform value in [0, jitterMillis), held at the int64 bounds.
std::int64_t jitteredMillis(std::int64_t millis, std::int64_t jitterMillis) noexcept;
/// Monotonic nanoseconds `millis` after `now`, held at the int64 bounds: a configured duration
/// of any length never wraps into the past.
std::int64_t nanosAfter(std::int64_t now, std::int64_t millis) noexcept;

} // namespace agent
