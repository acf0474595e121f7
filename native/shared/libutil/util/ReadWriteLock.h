#pragma once

#include <util/Lock.h>

#include <apr_pools.h>
#include <apr_thread_rwlock.h>

namespace util {

/// A reader/writer lock on the APR run time, living in a caller's pool. Which
/// side waits first under contention is up to the platform's implementation.
/// A moved-from lock holds no APR lock; its operations do nothing.
class ReadWriteLock : public Lock {
public:
    /// Throws util::AprException when APR fails.
    explicit ReadWriteLock(apr_pool_t* pool);
    ~ReadWriteLock() override;

    ReadWriteLock(ReadWriteLock&& other) noexcept;
    ReadWriteLock& operator=(ReadWriteLock&&) = delete;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lock() override;
    void lockRead() override;
    void unlock() override;

private:
    apr_thread_rwlock_t* m_lock;
};

} // namespace util
