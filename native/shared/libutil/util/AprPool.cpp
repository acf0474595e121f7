#include <util/AprPool.h>

#include <apr_allocator.h>
#include <apr_thread_mutex.h>

#include <new>

namespace util {

AprPool::AprPool(apr_pool_t* parent, std::size_t maxFree) : AprInitializer(), m_pool(nullptr)
{
    apr_allocator_t* allocator = nullptr;
    if (apr_allocator_create(&allocator) != APR_SUCCESS || allocator == nullptr) {
        throw std::bad_alloc();
    }
    apr_allocator_max_free_set(allocator, maxFree);

    apr_pool_t* pool = nullptr;
    if (apr_pool_create_ex(&pool, parent, nullptr, allocator) != APR_SUCCESS || pool == nullptr) {
        apr_allocator_destroy(allocator);
        throw std::bad_alloc();
    }

    // Pools are used from several threads; the allocator needs its own guard.
    apr_thread_mutex_t* mutex = nullptr;
    if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS ||
        mutex == nullptr) {
        apr_pool_destroy(pool);
        apr_allocator_destroy(allocator);
        throw std::bad_alloc();
    }
    apr_allocator_mutex_set(allocator, mutex);
    // The pool owns the allocator: destroying the pool frees both, and the mutex.
    apr_allocator_owner_set(allocator, pool);
    m_pool = pool;
}

AprPool::~AprPool()
{
    if (m_pool != nullptr) {
        apr_pool_destroy(m_pool);
    }
}

} // namespace util
