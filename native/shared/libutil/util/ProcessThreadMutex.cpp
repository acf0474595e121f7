#include <util/ProcessThreadMutex.h>

#include <basics/thread/ThreadId.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Mutex.h>
#include <util/ProcessMutex.h>

#include <apr_thread_mutex.h>
#include <pthread.h>

#include <cstdint>

namespace util {

// Members in construction order; they are destroyed in the reverse one (the process mutex
// first, APR last).
struct ProcessThreadMutex::Impl {
    explicit Impl(const std::string& lockFilePath)
        : threadMutex(pool.get(), APR_THREAD_MUTEX_UNNESTED), processMutex(lockFilePath)
    {
    }

    void recordOwner() noexcept
    {
        AtomicReadWriteLock::lockWord(ownerWord);
        owner = basics::thread::self();
        owned = true;
        AtomicReadWriteLock::unlockWord(ownerWord);
    }

    void clearOwner() noexcept
    {
        AtomicReadWriteLock::lockWord(ownerWord);
        owned = false;
        AtomicReadWriteLock::unlockWord(ownerWord);
    }

    bool isOwnedByCurrentThread() noexcept
    {
        AtomicReadWriteLock::lockReadWord(ownerWord);
        const bool mine = owned && pthread_equal(owner, basics::thread::self()) != 0;
        AtomicReadWriteLock::unlockReadWord(ownerWord);
        return mine;
    }

    AprInitializer apr;
    AprPool pool;
    Mutex threadMutex;
    ProcessMutex processMutex;
    std::int32_t ownerWord = 0;
    bool owned = false;
    pthread_t owner{};
};

ProcessThreadMutex::ProcessThreadMutex(const std::string& directory, const std::string& name)
    : m_impl(std::make_unique<Impl>(directory + "/" + name + ".lock"))
{
}

ProcessThreadMutex::~ProcessThreadMutex()
{
    try {
        unlock();
    } catch (...) {
        // Destroying the process mutex closes the lock file, which drops the lock anyway.
    }
}

bool ProcessThreadMutex::isLockedByCurrentThread() const
{
    return m_impl->isOwnedByCurrentThread();
}

void ProcessThreadMutex::lock()
{
    if (isLockedByCurrentThread()) {
        return;
    }
    m_impl->threadMutex.lock();
    m_impl->recordOwner();
    try {
        m_impl->processMutex.lock();
    } catch (...) {
        m_impl->clearOwner();
        m_impl->threadMutex.unlock();
        throw;
    }
}

bool ProcessThreadMutex::tryLock()
{
    if (isLockedByCurrentThread()) {
        return true;
    }
    if (!m_impl->threadMutex.tryLock()) {
        return false;
    }
    m_impl->recordOwner();
    bool locked = false;
    try {
        locked = m_impl->processMutex.tryLock();
    } catch (...) {
        m_impl->clearOwner();
        m_impl->threadMutex.unlock();
        throw;
    }
    if (!locked) {
        m_impl->clearOwner();
        m_impl->threadMutex.unlock();
    }
    return locked;
}

void ProcessThreadMutex::unlock()
{
    if (!isLockedByCurrentThread()) {
        return;
    }
    m_impl->processMutex.unlock();
    m_impl->clearOwner();
    m_impl->threadMutex.unlock();
}

} // namespace util
