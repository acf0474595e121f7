#pragma once

#include <basics/sync/MutexGuard.h>

#include <pthread.h>

#include <cstdint>

namespace basics::sync {

/// The waiting core of a blocking queue: the queue keeps its elements next to this object and
/// guards them with its mutex. Pops wait here until an element arrives, a deadline passes or
/// the condition is closed; after close() every blocked pop returns. Signals are sent after the
/// mutex is released and only when somebody waits. Timed waits run on the monotonic clock.
class ClosableCondition {
public:
    /// Throws std::system_error when the condition cannot be initialised.
    ClosableCondition();
    ~ClosableCondition();

    ClosableCondition(const ClosableCondition&) = delete;
    ClosableCondition& operator=(const ClosableCondition&) = delete;

    /// The mutex that guards the queue, the waiter count and the open flag.
    pthread_mutex_t& mutex() noexcept { return m_mutex; }

    /// Read under the mutex.
    bool isOpen() const noexcept { return m_open; }
    /// Threads inside wait(); read under the mutex.
    std::uint64_t waiters() const noexcept { return m_waiters; }

    /// The caller holds the mutex through `lock`. Waits until woken or, when `timed`, until
    /// `deadline` (nanoseconds in the time base of basics::time::monotonicNanos). True when the
    /// deadline has passed; false may be a spurious wake-up, so the caller looks at its queue
    /// again. Passes on std::system_error from the wait.
    bool wait(MutexGuard& lock, std::int64_t deadline, bool timed);

    /// The caller holds the mutex through `lock`; releases it, then wakes one waiter if any.
    void notifyOne(MutexGuard& lock);

    /// Marks the condition closed and wakes every waiter.
    void close();

private:
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_cond;
    std::uint64_t m_waiters = 0;
    bool m_open = true;
};

} // namespace basics::sync
