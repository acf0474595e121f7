#pragma once

#include <util/Lock.h>

#include <memory>
#include <string>

namespace util {

/// Excludes the other threads of this process and other processes at once: a thread mutex
/// first, then the lock file "<directory>/<name>.lock" (util::ProcessMutex), released in the
/// reverse order. Knows its owning thread: the owner locking again is not counted, and one
/// unlock by the owner releases it. Shared locking is exclusive.
///
/// A forked child starts with the lock free, whichever thread of the parent held it at the
/// fork: its first use replaces a thread mutex left locked by a thread that does not exist in
/// the child, and the lock file is reopened there (the parent's lock stays the parent's).
class ProcessThreadMutex : public Lock {
public:
    /// Throws util::AprException or std::bad_alloc when the parts cannot be made.
    ProcessThreadMutex(const std::string& directory, const std::string& name);
    /// Releases the lock when the calling thread holds it.
    ~ProcessThreadMutex() override;

    ProcessThreadMutex(const ProcessThreadMutex&) = delete;
    ProcessThreadMutex& operator=(const ProcessThreadMutex&) = delete;

    /// Blocks until held; nothing when the calling thread holds it already. A failure of the
    /// file lock leaves the thread mutex free again and throws util::AprException.
    void lock() override;
    void lockRead() override { lock(); }
    /// Nothing unless the calling thread holds the lock.
    void unlock() override;
    void unlockRead() override { unlock(); }

    /// True when the calling thread holds the lock on return; never waits for another holder.
    bool tryLock();

    bool isLockedByCurrentThread() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace util
