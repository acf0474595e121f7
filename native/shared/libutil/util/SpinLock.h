#pragma once

#include <util/Lock.h>
#include <util/detail/SpinLockWord.h>

#include <cstdint>

namespace util {

/// A spin lock on one 32-bit word. Not recursive, no owner, and no shared
/// mode: lockRead takes it exclusively too.
class SpinLock final : public Lock {
public:
    SpinLock() noexcept = default;
    ~SpinLock() override = default;

    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() override { detail::spinLockAcquire(m_word); }
    void lockRead() override { detail::spinLockAcquire(m_word); }
    void unlock() override { detail::spinLockRelease(m_word); }
    void unlockRead() override { detail::spinLockRelease(m_word); }

    /// Only in a forked child, whose one thread holds nothing: frees the lock that another
    /// thread of the parent may have held at the fork (that thread does not exist here).
    void resetAfterFork() noexcept { m_word = 0; }

private:
    std::int32_t m_word = 0;
};

} // namespace util
