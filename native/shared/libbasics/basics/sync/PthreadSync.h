#pragma once

// pthread mutexes and condition variables with failures turned into exceptions. Conditions made
// by condInit measure their timed waits on CLOCK_MONOTONIC, so wall-clock jumps neither shorten
// nor stretch a wait. Deadlines are (seconds, nanoseconds) on that clock.

#include <pthread.h>

#include <cstdint>

namespace basics::sync {

class MutexGuard;

/// Nothing for 0; otherwise throws std::system_error with the status in the system category.
void throwIfError(int status);

void mutexLock(pthread_mutex_t& mutex);
void mutexUnlock(pthread_mutex_t& mutex);
/// The status is ignored.
void mutexDestroy(pthread_mutex_t& mutex) noexcept;

/// Initialises the condition on the monotonic clock; throws when a step fails.
void condInit(pthread_cond_t& cond);
/// Destroy, signal and broadcast never report.
void condDestroy(pthread_cond_t& cond) noexcept;
void condSignal(pthread_cond_t& cond) noexcept;
void condBroadcast(pthread_cond_t& cond) noexcept;

/// Waits on the guard's mutex, which the guard holds.
void condWait(pthread_cond_t& cond, MutexGuard& lock);

/// The caller holds the mutex. True when the deadline passed, false when woken (which may be a
/// spurious wake-up).
bool condWaitUntil(pthread_cond_t& cond, pthread_mutex_t& mutex, std::int64_t deadlineSeconds,
                   std::int64_t deadlineNanos);

/// As condWaitUntil with the deadline `nanos` from now. A duration too long to express gives a
/// wait that cannot time out, so it returns false.
bool condWaitFor(pthread_cond_t& cond, MutexGuard& lock, std::int64_t nanos);

} // namespace basics::sync
