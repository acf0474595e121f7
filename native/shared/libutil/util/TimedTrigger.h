#pragma once

#include <cstdint>

namespace util {

/// Rate gate for things that may happen often but are acted on at most once per interval,
/// typically a warning that would otherwise flood the log. Every call counts an event; the
/// trigger fires when the interval has passed since it last fired (a new trigger fires at
/// once) and then records how many events that firing consumed.
///
/// A plain value: no lock, no allocation. Callers use it under their own lock or from one
/// thread, and read the fields directly for their messages.
class TimedTrigger {
public:
    explicit TimedTrigger(std::int64_t intervalNanos) noexcept : interval(intervalNanos) {}

    bool trigger() noexcept { return trigger(false); }
    /// Counts the event and fires when forced or when the interval has passed, on
    /// basics::time::monotonicNanos.
    bool trigger(bool force) noexcept;
    /// The same at a given time on the monotonic clock.
    bool triggerAt(std::int64_t nowNanos, bool force = false) noexcept
    {
        ++count;
        if (!force && nowNanos < nextDue) {
            return false;
        }
        nextDue = nowNanos + interval;
        lastCount = count;
        count = 0;
        return true;
    }

    /// Events counted since the last firing.
    std::uint64_t count = 0;
    /// The events that the last firing consumed, the firing event included.
    std::uint64_t lastCount = 0;
    /// Monotonic nanoseconds from which the trigger fires again.
    std::int64_t nextDue = 0;
    std::int64_t interval;
};

} // namespace util
