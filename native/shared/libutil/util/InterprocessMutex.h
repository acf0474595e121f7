#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <optional>

namespace util {

/// The mutex that guards data shared between processes: it lives in shared memory next to the
/// data, is taken by threads of every process that maps that memory, and survives the death of
/// a holder. A plain record (no virtual functions, no pointers), constructed in place by the
/// process that creates the segment and never copied, so that it works at whatever address a
/// process maps the segment.
///
/// Not recursive; only the thread that locked it may unlock it.
class InterprocessMutex {
public:
    /// A process-shared, robust mutex. Throws util::ErrnoException naming the failed call.
    InterprocessMutex();
    ~InterprocessMutex();

    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    /// Blocks until held. True when the previous holder died while holding it: the caller now
    /// holds the mutex, and the data it guards is as the dead holder left it, possibly half
    /// changed, so the caller checks or resets that data before using it. The mutex itself is
    /// made usable again in either case. Throws util::ErrnoException when the mutex cannot be
    /// taken.
    bool lock();
    /// Takes the mutex only when nobody holds it: nothing when another thread (of any process)
    /// does, otherwise what lock() answers. Throws as lock() does.
    std::optional<bool> tryLock();
    /// As lock(), waiting at most until the deadline on CLOCK_REALTIME (the clock every
    /// thread checker understands for this wait): nothing when it passed with another holder
    /// still inside.
    std::optional<bool> lockUntil(const timespec& realtimeDeadline);
    /// lockUntil a deadline `nanos` from now (saturating); throws as lock() does, also when the
    /// real-time clock cannot be read.
    std::optional<bool> lockFor(std::int64_t nanos);
    /// Never fails visibly.
    void unlock() noexcept;

    /// The process that constructed the mutex.
    std::int32_t getCreatorProcessId() const noexcept { return m_creatorProcessId; }

    /// The pthread mutex, for code that waits on it with a process-shared condition.
    pthread_mutex_t* nativeHandle() noexcept { return &m_mutex; }

private:
    /// The answer of lock() for a locking call's result.
    bool taken(int result, const char* call);

    std::int32_t m_creatorProcessId;
    pthread_mutex_t m_mutex;
};

/// Holds an InterprocessMutex for a scope. Throws what InterprocessMutex::lock throws.
class InterprocessLockGuard {
public:
    explicit InterprocessLockGuard(InterprocessMutex& mutex)
        : m_mutex(mutex), m_ownerDied(mutex.lock())
    {
    }
    ~InterprocessLockGuard() { m_mutex.unlock(); }

    InterprocessLockGuard(const InterprocessLockGuard&) = delete;
    InterprocessLockGuard& operator=(const InterprocessLockGuard&) = delete;

    /// Whether the previous holder died holding the mutex: the guarded data needs a repair.
    bool ownerDied() const noexcept { return m_ownerDied; }

private:
    InterprocessMutex& m_mutex;
    const bool m_ownerDied;
};

} // namespace util
