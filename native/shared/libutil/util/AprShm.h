#pragma once

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/ThrowWithLocation.h>

#include <apr_shm.h>

#include <unistd.h>

#include <new>
#include <type_traits>
#include <utility>

namespace util {

/// One T in an anonymous shared-memory segment of its own, shared with every process forked
/// after construction (each sees it at the same address). T must work in shared memory: no
/// pointers into one process's heap, only address-free atomics and process-shared locks.
/// The creating process alone destroys T; every process unmaps its view when the holder goes.
template <class T>
class AprShm : private AprInitializer {
public:
    /// Constructs T in place from the arguments. Throws AprException when the segment cannot
    /// be made, and what T's constructor throws.
    template <class... Args>
    explicit AprShm(Args&&... args) : m_creatorProcessId(::getpid())
    {
        const apr_status_t status = apr_shm_create(&m_shm, sizeof(T), nullptr, m_pool);
        if (status != APR_SUCCESS) {
            UTIL_THROW(AprException(status, "apr_shm_create (anonymous)"));
        }
        try {
            m_object = ::new (apr_shm_baseaddr_get(m_shm)) T(std::forward<Args>(args)...);
        } catch (...) {
            apr_shm_destroy(m_shm);
            throw;
        }
    }

    ~AprShm()
    {
        if (::getpid() == m_creatorProcessId) {
            m_object->~T();
        }
        apr_shm_destroy(m_shm);
    }

    AprShm(const AprShm&) = delete;
    AprShm& operator=(const AprShm&) = delete;

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }

    pid_t getCreatorProcessId() const noexcept { return m_creatorProcessId; }

private:
    AprPool m_pool;
    apr_shm_t* m_shm = nullptr;
    T* m_object = nullptr;
    pid_t m_creatorProcessId;
};

} // namespace util
