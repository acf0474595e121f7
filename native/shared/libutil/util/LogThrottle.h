#pragma once

#include <basics/logging/ThrottledLogState.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace util {

/// The throttle of one periodic report line shared by all threads: counts occurrences and lets
/// the line through at most once per interval, remembering how many occurrences that line
/// folded. Behaves like the call-site throttles of basics::logging, with a lock.
class LogThrottle {
public:
    explicit LogThrottle(std::int64_t intervalNanos) noexcept : interval(intervalNanos) {}

    /// Counts one occurrence; true when forced or when the interval has passed since the last
    /// true answer (the first occurrence passes). On true the occurrences counted so far become
    /// the last period's count and a new interval starts.
    bool shouldLog(bool force = false) noexcept;
    /// The same at a given steady-clock second (tests).
    bool shouldLogAt(std::uint32_t nowSecond, bool force = false) noexcept;

    /// The occurrences that the last true answer folded.
    std::uint32_t lastPeriodCount() const noexcept;
    /// Empty below 2 folded occurrences, else "(occurred N times in the last <interval>)".
    std::string occurrenceNote() const;

    /// In a forked child: the lock may have been held by a thread that is gone; the counts
    /// start again.
    void resetAfterFork() noexcept;

    /// Nanoseconds between two lines; a report may widen it.
    std::atomic<std::int64_t> interval;

private:
    mutable std::int32_t m_lock = 0;
    basics::logging::ThrottledLogState m_state;
    std::uint32_t m_lastPeriodCount = 0;
};

} // namespace util
