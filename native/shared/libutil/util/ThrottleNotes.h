#pragma once

#include <util/TimedTrigger.h>

#include <string>

namespace util {

/// "(suppressing for the next <interval>)": the last placeholder of a line written when the
/// trigger fired, telling how long the same line stays quiet.
std::string suppressionNote(const TimedTrigger& trigger);

/// "(occurred <n> times in the last <interval>)" for the events the last firing consumed;
/// empty when that firing consumed one event or none.
std::string occurrenceNote(const TimedTrigger& trigger);

} // namespace util
