#pragma once

namespace util::processmutex {

/// A lock that excludes other processes. Holding it is a matter of this object: locking an
/// object that already holds it returns at once, unlocking one that does not does nothing.
class ProcessMutexBase {
public:
    virtual ~ProcessMutexBase() = default;

    ProcessMutexBase(const ProcessMutexBase&) = delete;
    ProcessMutexBase& operator=(const ProcessMutexBase&) = delete;

    /// Blocks until this object holds the lock.
    virtual void lock() = 0;
    /// True when this object holds the lock on return; never waits.
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;

protected:
    ProcessMutexBase() = default;
};

} // namespace util::processmutex
