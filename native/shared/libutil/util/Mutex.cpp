/*
 * Wraps an APR thread mutex whose handle is created in the constructor's initialiser, so a failed
 * creation throws and a constructed object holds a non-null handle.
 */
#include <util/Mutex.h>

#include <util/AprException.h>
#include <util/Preconditions.h>
#include <util/ThrowWithLocation.h>

namespace util {

namespace {

apr_thread_mutex_t* checkedCreateAprMutex(apr_pool_t* pool, unsigned int flags)
{
    // Starting from null lets the assertion below catch a success status that came without a
    // handle.
    apr_thread_mutex_t* mu = nullptr;
    const apr_status_t status = apr_thread_mutex_create(&mu, flags, pool);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
    UTIL_ASSERT_MSG(mu, "mu != nullptr");
    return mu;
}

} // namespace

Mutex::Mutex(apr_pool_t* pool) : Mutex(pool, APR_THREAD_MUTEX_NESTED) {}

Mutex::Mutex(apr_pool_t* pool, unsigned int flags) : m_mutex(checkedCreateAprMutex(pool, flags)) {}

Mutex::~Mutex()
{
    // Destroying runs the cleanup that APR registered in the pool, so the pool must outlive this
    // object.
    apr_thread_mutex_destroy(m_mutex);
}

void Mutex::lock()
{
    const apr_status_t status = apr_thread_mutex_lock(m_mutex);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

void Mutex::unlock()
{
    // Nothing sensible can be done about a failed unlock at the call sites.
    apr_thread_mutex_unlock(m_mutex);
}

bool Mutex::tryLock()
{
    return apr_thread_mutex_trylock(m_mutex) == APR_SUCCESS;
}

} // namespace util
