#pragma once

#include <util/Lock.h>

#include <apr_pools.h>
#include <apr_thread_mutex.h>

namespace util {

/// A thread mutex on the APR run time, living in a caller's pool. Made with
/// the one-argument constructor it is nested (recursive): the holder may lock
/// it again and must unlock it as often. Shared locking is exclusive.
class Mutex : public Lock {
public:
    /// A nested mutex in `pool`. Throws util::AprException when APR fails.
    explicit Mutex(apr_pool_t* pool);
    /// A mutex with APR creation flags: APR_THREAD_MUTEX_NESTED (1) or
    /// APR_THREAD_MUTEX_UNNESTED (2, plain and not recursive).
    Mutex(apr_pool_t* pool, unsigned int flags);
    ~Mutex() override;

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Blocks until held; throws util::AprException when APR fails.
    void lock() override;
    void unlock() override;

    /// One attempt: true when the mutex was taken, false when it is held
    /// elsewhere or APR failed.
    bool tryLock();

    /// The APR handle, for APR calls that wait on the mutex (conditions).
    apr_thread_mutex_t* aprMutex() const noexcept { return m_mutex; }

private:
    apr_thread_mutex_t* m_mutex;
};

} // namespace util
