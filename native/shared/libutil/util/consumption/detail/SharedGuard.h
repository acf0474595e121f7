#pragma once

#include <util/AtomicReadWriteLock.h>

namespace util::consumption::detail {

/// Holds a reader/writer word shared for its scope.
class SharedGuard {
public:
    explicit SharedGuard(AtomicReadWriteLock& lock) noexcept : m_lock(lock) { m_lock.lockRead(); }
    ~SharedGuard() { m_lock.unlockRead(); }

    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

private:
    AtomicReadWriteLock& m_lock;
};

} // namespace util::consumption::detail
