#pragma once

namespace util {

/// The one lock interface of the agent: exclusive locking, and shared locking
/// that falls back to exclusive where an implementation has no shared mode.
class Lock {
public:
    virtual ~Lock() = default;

    /// Takes the lock exclusively; blocks.
    virtual void lock() = 0;
    /// Takes the lock shared; blocks. Exclusive unless overridden.
    virtual void lockRead() { lock(); }
    /// Releases an exclusive hold.
    virtual void unlock() = 0;
    /// Releases a shared hold.
    virtual void unlockRead() { unlock(); }

protected:
    Lock() = default;
    Lock(const Lock&) = default;
    Lock& operator=(const Lock&) = default;
};

} // namespace util
