#include <util/ThrottleNotes.h>

#include <basics/time/Duration.h>

#include <fmt/format.h>

namespace util {

std::string suppressionNote(const TimedTrigger& trigger)
{
    return fmt::format("(suppressing for the next {})",
                       basics::time::durationToString(trigger.interval));
}

std::string occurrenceNote(const TimedTrigger& trigger)
{
    if (trigger.lastCount <= 1) {
        return {};
    }
    return fmt::format("(occurred {} times in the last {})", trigger.lastCount,
                       basics::time::durationToString(trigger.interval));
}

} // namespace util
