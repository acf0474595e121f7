/*
 * Counts consecutive failures and, when they reach the threshold, opens a pause with a fixed end
 * time. No timer ends the pause: the first isInBackoff call at or after the end closes it and
 * resets all counters. Durations are configured in milliseconds, lengthened by a random jitter and
 * turned into a monotonic nanosecond deadline with saturating arithmetic. The state has no
 * locking, so calls must stay on one thread.
 */
#include <agent/SpanExportBackoffController.h>

#include <basics/random/Random.h>
#include <util/Log.h>

#include <fmt/chrono.h>

#include <chrono>
#include <limits>
#include <utility>

namespace agent {

std::int64_t randomBelow(std::int64_t range) noexcept
{
    // Without this a negative range would turn into a huge unsigned bound in the cast below.
    if (range <= 0) {
        return 0;
    }
    return static_cast<std::int64_t>(
        basics::random::threadGenerator().nextBelow(static_cast<std::uint64_t>(range)));
}

std::int64_t monotonicNanos(const SpanExportBackoffController::Clock& clock)
{
    if (clock) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t jitteredMillis(std::int64_t millis, std::int64_t jitterMillis) noexcept
{
    std::int64_t total = 0;
    // The jitter is never negative, so the sum can only overflow upwards and the maximum is the
    // right bound.
    if (__builtin_add_overflow(millis, randomBelow(jitterMillis), &total)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

std::int64_t nanosAfter(std::int64_t now, std::int64_t millis) noexcept
{
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    std::int64_t nanos = 0;
    std::int64_t end = 0;
    // For example, 10^13 ms would be 10^19 ns, above the int64 maximum of about 9.22 * 10^18, so
    // the product is held at that maximum.
    if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &nanos)) {
        nanos = millis < 0 ? MIN : MAX;
    }
    // A sum overflows only when both operands have the same sign, so the sign of nanos tells which
    // bound was passed.
    if (__builtin_add_overflow(now, nanos, &end)) {
        end = nanos < 0 ? MIN : MAX;
    }
    return end;
}

SpanExportBackoffController::SpanExportBackoffController(util::Log* log,
                                                         std::int64_t backoffThreshold,
                                                         std::int64_t backoffDurationMs,
                                                         std::int64_t backoffJitterMs, Clock clock)
    : m_log(log), m_backoffThreshold(backoffThreshold), m_backoffDurationMs(backoffDurationMs),
      m_backoffJitterMs(backoffJitterMs), m_clock(std::move(clock))
{
}

bool SpanExportBackoffController::recordFailure()
{
    // Failures during a pause are not counted and do not extend it; true tells the caller that
    // exporting is suspended.
    if (m_inBackoff) {
        return true;
    }
    ++m_consecutiveFailures;
    // With a threshold of 3 the first two failures return false and the third starts the pause. A
    // threshold of 1 or less starts it at the first failure.
    if (m_consecutiveFailures < m_backoffThreshold) {
        return false;
    }
    startBackoff();
    return true;
}

void SpanExportBackoffController::startBackoff()
{
    const std::int64_t durationMs = jitteredMillis(m_backoffDurationMs, m_backoffJitterMs);
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_WARNING,
            "SpanExportBackoffController: {} consecutive failed exports, starting backoff for {}",
            m_consecutiveFailures, std::chrono::milliseconds(durationMs));
    }
    m_inBackoff = true;
    m_backoffEnd = nanosAfter(monotonicNanos(m_clock), durationMs);
}

// Breaks the run of failures but does not end a pause that is already running.
void SpanExportBackoffController::recordSuccess()
{
    m_consecutiveFailures = 0;
}

void SpanExportBackoffController::recordDropped()
{
    ++m_droppedDuringBackoff;
}

bool SpanExportBackoffController::isInBackoff()
{
    if (!m_inBackoff) {
        return false;
    }
    // The end itself is exclusive: a reading equal to m_backoffEnd already ends the pause.
    if (monotonicNanos(m_clock) < m_backoffEnd) {
        return true;
    }
    endBackoff();
    return false;
}

void SpanExportBackoffController::endBackoff()
{
    // Logged before the reset below, which clears the count being reported.
    if (m_droppedDuringBackoff != 0 && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO,
            "SpanExportBackoffController: Backoff ended, {} messages dropped during backoff",
            m_droppedDuringBackoff);
    }
    m_inBackoff = false;
    m_backoffEnd = 0;
    // Exporting resumes with a clean count, so a full run of failures is needed before the next
    // pause.
    m_consecutiveFailures = 0;
    m_droppedDuringBackoff = 0;
}

} // namespace agent
