#pragma once

// The readings of the own process that both process collectors take, with their debug lines.

#include <osmetrics/Logging.h>

#include <osapi/Bytes.h>

#include <cstdint>

namespace osapi {
class Info;
} // namespace osapi

namespace osmetrics::detail {

/// Resident set size; 0 (and a debug line naming `who`) when it cannot be read.
osapi::Bytes readWorkingSet(const osapi::Info& info, const DebugLogger& logger, const char* who);
/// Major page faults; 0 when they cannot be read. Silent when the platform has no such
/// counter.
std::uint64_t readMajorPageFaults(const osapi::Info& info, const DebugLogger& logger,
                                  const char* who);

} // namespace osmetrics::detail
