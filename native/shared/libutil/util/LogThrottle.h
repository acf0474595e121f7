#pragma once

#include <util/ThrottleNotes.h>
#include <util/TimedTrigger.h>

#include <string>

namespace util {

/// A timed trigger under the name its log-line users know: the line is written at most once
/// per interval and tells how many occurrences it stands for.
class LogThrottle : public TimedTrigger {
public:
    using TimedTrigger::TimedTrigger;

    /// Counts one occurrence; true when the line is due (or forced).
    bool shouldLog(bool force = false) noexcept { return trigger(force); }

    /// Empty when the last written line stood for fewer than 2 occurrences, else
    /// "(occurred <n> times in the last <interval as a duration>)".
    std::string occurrenceNote() const { return util::occurrenceNote(*this); }
};

} // namespace util
