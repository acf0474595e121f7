/*
 * Wraps an APR reader/writer lock and turns a failed APR status into an AprException. The APR lock
 * is created in the caller's pool, so that pool must outlive this object.
 */
#include <util/ReadWriteLock.h>

#include <util/AprException.h>
#include <util/ThrowWithLocation.h>

#include <utility>

namespace util {

ReadWriteLock::ReadWriteLock(apr_pool_t* pool) : m_lock(nullptr)
{
    const apr_status_t status = apr_thread_rwlock_create(&m_lock, pool);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

// Leaving null in the source keeps its destructor from destroying the same APR lock again.
ReadWriteLock::ReadWriteLock(ReadWriteLock&& other) noexcept
    : Lock(other), m_lock(std::exchange(other.m_lock, nullptr))
{
}

ReadWriteLock::~ReadWriteLock()
{
    if (m_lock != nullptr) {
        // The status is dropped, since an exception leaving a destructor would end the process.
        apr_thread_rwlock_destroy(m_lock);
    }
}

void ReadWriteLock::lock()
{
    if (m_lock == nullptr) {
        return;
    }
    const apr_status_t status = apr_thread_rwlock_wrlock(m_lock);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

void ReadWriteLock::unlock()
{
    if (m_lock == nullptr) {
        return;
    }
    // APR has one unlock call for both sides, so this ends a read hold as well as a write hold.
    const apr_status_t status = apr_thread_rwlock_unlock(m_lock);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

void ReadWriteLock::lockRead()
{
    if (m_lock == nullptr) {
        return;
    }
    const apr_status_t status = apr_thread_rwlock_rdlock(m_lock);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

} // namespace util
