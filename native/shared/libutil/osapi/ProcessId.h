#pragma once

#include <util/Result.h>

#include <cstdint>

namespace osapi {

/// The calling process's id.
std::int32_t getProcessId() noexcept;

/// Whether a process with the id exists (signal 0). A process that is gone, or exited and was
/// reaped, is "not running" with success; one that belongs to another user gives the error
/// "Insufficient permissions" (it exists, but can't be checked); code 0 for every error. An id
/// of 0 or below names no single process: not running.
util::Result isProcessRunning(std::int32_t pid, bool& running);

/// When the process with the id started, in clock ticks since boot (field 22 of
/// /proc/<pid>/stat, which every user may read). Together with the id it names one process for
/// good: an id is only ever reused by a process that starts later, and an exec keeps both.
/// False (`ticks` 0) when no such process exists or /proc cannot tell.
bool getProcessStartTicks(std::int32_t pid, std::uint64_t& ticks) noexcept;

} // namespace osapi
