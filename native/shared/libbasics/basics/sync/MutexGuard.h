#pragma once

#include <basics/sync/PthreadSync.h>

#include <pthread.h>

namespace basics::sync {

/// Holds a pthread mutex from construction until unlock() or destruction; the condition waits
/// take it to know which mutex to wait on.
class MutexGuard {
public:
    /// Locks the mutex; throws std::system_error when that fails.
    explicit MutexGuard(pthread_mutex_t& mutex) : m_mutex(&mutex)
    {
        mutexLock(mutex);
        m_owns = true;
    }

    ~MutexGuard()
    {
        if (m_owns) {
            try {
                mutexUnlock(*m_mutex);
            } catch (...) {
                // Nothing sensible is left to do about a failed unlock here.
            }
        }
    }

    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    /// Releases the mutex early; the guard then owns nothing.
    void unlock()
    {
        m_owns = false;
        mutexUnlock(*m_mutex);
    }

    bool ownsLock() const noexcept { return m_owns; }
    pthread_mutex_t& mutex() const noexcept { return *m_mutex; }

private:
    pthread_mutex_t* m_mutex;
    bool m_owns = false;
};

} // namespace basics::sync
