#include <util/TimedTrigger.h>

#include <basics/time/Clocks.h>

namespace util {

bool TimedTrigger::trigger(bool force) noexcept
{
    return triggerAt(basics::time::monotonicNanos(), force);
}

} // namespace util
