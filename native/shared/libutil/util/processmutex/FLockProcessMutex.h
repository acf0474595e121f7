#pragma once

#include <util/processmutex/FileProcessMutex.h>

#include <string>

namespace util::processmutex {

/// A lock-file mutex on flock: whole-file locks bound to the open descriptor, dropped when the
/// descriptor is closed, also when the holding process ends, so a crashed holder never leaves
/// the lock taken.
class FLockProcessMutex final : public FileProcessMutex {
public:
    explicit FLockProcessMutex(std::string path);
    /// Releases the lock and, when no other process holds it, removes the lock file. In a
    /// process that did not open the file (a forked child) it only closes the descriptor.
    ~FLockProcessMutex() override;

protected:
    bool lockImpl() override;
    bool tryLockImpl() override;
    bool unlockImpl() override;
    bool isWouldBlockError() const override;
};

} // namespace util::processmutex
