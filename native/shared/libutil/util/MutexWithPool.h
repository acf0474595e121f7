#pragma once

#include <util/AprPool.h>
#include <util/Lock.h>
#include <util/Mutex.h>

namespace util {

/// A nested mutex that owns its own root pool, so it depends on no other
/// pool's lifetime. APR must be initialised (util::AprInitializer).
class MutexWithPool : public Lock {
public:
    MutexWithPool();
    ~MutexWithPool() override = default; // the mutex goes first, then its pool

    MutexWithPool(const MutexWithPool&) = delete;
    MutexWithPool& operator=(const MutexWithPool&) = delete;

    void lock() override { m_mutex.lock(); }
    void unlock() override { m_mutex.unlock(); }

    bool tryLock() { return m_mutex.tryLock(); }

private:
    AprPool m_pool;
    Mutex m_mutex;
};

} // namespace util
