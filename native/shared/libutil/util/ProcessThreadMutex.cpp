#include <util/ProcessThreadMutex.h>

#include <basics/thread/ThreadId.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Mutex.h>
#include <util/ProcessMutex.h>

#include <util/detail/SpinLockWord.h>

#include <apr_thread_mutex.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace util {

// Members in construction order; they are destroyed in the reverse one (the process mutex
// first, APR last).
struct ProcessThreadMutex::Impl {
    explicit Impl(const std::string& lockFilePath)
        : pool(std::make_unique<AprPool>()),
          threadMutex(std::make_unique<Mutex>(pool->get(), APR_THREAD_MUTEX_UNNESTED)),
          processMutex(lockFilePath), processId(::getpid())
    {
    }

    // A forked child has only the forking thread: a thread mutex that another thread of the
    // parent held at the fork stays locked for ever, and the owner record may name a thread of
    // the parent (whose handle can equal one here). So the first use in a new process starts
    // afresh; the file lock does the same on its own (it reopens its file).
    void adoptAfterFork()
    {
        const pid_t current = ::getpid();
        if (processId.load(std::memory_order_acquire) == current) {
            return;
        }
        detail::spinLockAcquire(forkWord);
        struct Release {
            std::int32_t& word;
            ~Release() { detail::spinLockRelease(word); }
        } release{forkWord};
        if (processId.load(std::memory_order_relaxed) != current) {
            if (threadMutex->tryLock()) {
                threadMutex->unlock(); // it was free at the fork: keep it
            } else {
                // Held by a thread that does not exist here. It can be neither unlocked nor
                // destroyed (destroying a locked mutex is undefined): give it up with its pool,
                // a few kilobytes once per fork.
                auto freshPool = std::make_unique<AprPool>();
                auto freshMutex =
                    std::make_unique<Mutex>(freshPool->get(), APR_THREAD_MUTEX_UNNESTED);
                (void)threadMutex.release();
                (void)pool.release();
                pool = std::move(freshPool);
                threadMutex = std::move(freshMutex);
            }
            // A thread of the parent may have been inside the owner record at the fork; no
            // thread of this process is.
            std::atomic_ref<std::int32_t>(ownerWord).store(0, std::memory_order_relaxed);
            clearOwner();
            processId.store(current, std::memory_order_release);
        }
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
    std::unique_ptr<AprPool> pool;
    std::unique_ptr<Mutex> threadMutex;
    ProcessMutex processMutex;
    std::int32_t ownerWord = 0;
    bool owned = false;
    pthread_t owner{};
    // The process that uses the members; guarded for the change after a fork by forkWord.
    std::atomic<pid_t> processId;
    std::int32_t forkWord = 0;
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
    m_impl->adoptAfterFork();
    return m_impl->isOwnedByCurrentThread();
}

void ProcessThreadMutex::lock()
{
    if (isLockedByCurrentThread()) {
        return;
    }
    m_impl->threadMutex->lock();
    m_impl->recordOwner();
    try {
        m_impl->processMutex.lock();
    } catch (...) {
        m_impl->clearOwner();
        m_impl->threadMutex->unlock();
        throw;
    }
}

bool ProcessThreadMutex::tryLock()
{
    if (isLockedByCurrentThread()) {
        return true;
    }
    if (!m_impl->threadMutex->tryLock()) {
        return false;
    }
    m_impl->recordOwner();
    bool locked = false;
    try {
        locked = m_impl->processMutex.tryLock();
    } catch (...) {
        m_impl->clearOwner();
        m_impl->threadMutex->unlock();
        throw;
    }
    if (!locked) {
        m_impl->clearOwner();
        m_impl->threadMutex->unlock();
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
    m_impl->threadMutex->unlock();
}

} // namespace util
