#pragma once

#include <util/Lock.h>
#include <util/processmutex/ProcessMutexBase.h>

#include <memory>
#include <string>

namespace util {

/// An advisory lock on a lock file that excludes other processes (and other ProcessMutex
/// objects on the same path), not the other threads of this process that use this object.
/// The file is created on the first lock and removed by the last object destroyed while
/// nobody else holds the lock. Shared locking is exclusive. Failures throw
/// util::AprException.
class ProcessMutex : public Lock {
public:
    /// The file is not touched until the first lock.
    explicit ProcessMutex(const std::string& lockFilePath);
    ~ProcessMutex() override;

    ProcessMutex(const ProcessMutex&) = delete;
    ProcessMutex& operator=(const ProcessMutex&) = delete;

    void lock() override;
    void unlock() override;
    /// True when this object holds the lock on return; false when another holder has it.
    bool tryLock();

private:
    std::unique_ptr<processmutex::ProcessMutexBase> m_impl;
};

} // namespace util
