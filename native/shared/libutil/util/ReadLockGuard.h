#pragma once

namespace util {

/// Holds the shared side of a reader/writer lock (any util::Lock, or a class with lockRead and
/// unlockRead) for a scope; std::lock_guard serves the exclusive side. A template, so that calls
/// on a final lock class need no virtual dispatch.
template <class L>
class ReadLockGuard {
public:
    explicit ReadLockGuard(L& lock) noexcept(noexcept(lock.lockRead())) : m_lock(lock)
    {
        m_lock.lockRead();
    }
    ~ReadLockGuard() { m_lock.unlockRead(); }

    ReadLockGuard(const ReadLockGuard&) = delete;
    ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
    L& m_lock;
};

} // namespace util
