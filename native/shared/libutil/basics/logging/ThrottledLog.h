#pragma once

#include <basics/logging/ThrottledLogState.h>

#include <cstdint>

namespace util {
class Log;
} // namespace util

namespace basics::logging {

/// The decision of one throttled statement: the log to write to, or null when the line is
/// suppressed; the span the line covers and the events it stands for.
struct ThrottledLog {
    util::Log* log = nullptr;
    std::int64_t spanNanos = 0;
    std::uint32_t occurrences = 0;
};

/// Counts an event of the call site whose state is given and lets the line through when the
/// level passes and the interval has passed since the last written line (the first one always
/// passes). A level below the threshold neither writes nor counts. No allocation.
ThrottledLog throttleLog(ThrottledLogState* state, util::Log* log, int level,
                         std::int64_t intervalNanos) noexcept;

/// The same at a given second of the steady clock.
ThrottledLog throttleLogAt(ThrottledLogState* state, util::Log* log, int level,
                           std::int64_t intervalNanos, std::uint32_t nowSecond) noexcept;

} // namespace basics::logging
