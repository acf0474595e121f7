#include <util/processmutex/FLockProcessMutex.h>

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util::processmutex {

namespace {

bool flockRetrying(int fd, int operation) noexcept
{
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

FLockProcessMutex::FLockProcessMutex(std::string path) : FileProcessMutex(std::move(path)) {}

FLockProcessMutex::~FLockProcessMutex()
{
    if (!isOpen()) {
        return;
    }
    if (isInherited()) {
        // A forked child's copy: the lock and the file are the opener's business.
        closeFile();
        return;
    }
    try {
        unlock();
    } catch (...) {
        // Closing the descriptor below drops the lock anyway.
    }
    // Holding the lock proves that nobody else holds it: the file can go. Whoever waits on it
    // notices the removal and meets the others on a new file.
    if (tryLockImpl() && isSameFile()) {
        ::unlink(getPath().c_str());
    }
    closeFile();
}

bool FLockProcessMutex::lockImpl()
{
    return flockRetrying(fileDescriptor(), LOCK_EX);
}

bool FLockProcessMutex::tryLockImpl()
{
    return flockRetrying(fileDescriptor(), LOCK_EX | LOCK_NB);
}

bool FLockProcessMutex::unlockImpl()
{
    return flockRetrying(fileDescriptor(), LOCK_UN);
}

bool FLockProcessMutex::isWouldBlockError() const
{
    return errno == EAGAIN;
}

} // namespace util::processmutex
