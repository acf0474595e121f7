#include <util/processmutex/FileProcessMutex.h>

#include <util/AprException.h>
#include <util/ThrowWithLocation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util::processmutex {

namespace {

// Lock files are shared by whoever the umask lets in. O_NOFOLLOW: a link planted at the path
// must not make us create, open or lock a file elsewhere. O_NONBLOCK: opening a FIFO planted
// there for writing would wait for a reader for ever; the lock never reads or writes.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int OPEN_FLAGS = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t CREATE_MODE = 0666;

// The status of unlocking a lock file that is not open.
constexpr apr_status_t NOT_OPEN_STATUS = 1;

} // namespace

FileProcessMutex::FileProcessMutex(std::string path) : m_path(std::move(path)) {}

FileProcessMutex::~FileProcessMutex()
{
    closeFile();
}

std::string FileProcessMutex::lockFileText() const
{
    return "LockFile=" + m_path;
}

void FileProcessMutex::closeFile() noexcept
{
    m_locked = false;
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_open = false;
}

bool FileProcessMutex::isInherited() const noexcept
{
    return m_open && m_openerPid != ::getpid();
}

void FileProcessMutex::forgetInherited() noexcept
{
    // Closing our copy leaves the opener's lock alone: it ends only with the opener's
    // descriptor or its explicit unlock, which we must not issue.
    closeFile();
}

void FileProcessMutex::init()
{
    if (m_path.empty()) {
        return;
    }
    closeFile();
    int fd = ::open(m_path.c_str(), CREATE_FLAGS, CREATE_MODE);
    if (fd < 0) {
        // Somebody else created it.
        fd = ::open(m_path.c_str(), OPEN_FLAGS);
    }
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader (or a device node without its device) refuses a
        // non-blocking open for writing this way.
        UTIL_THROW(AprException(error, error == ENXIO ? lockFileText() + " is not a regular file"
                                                      : lockFileText()));
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        UTIL_THROW(AprException(error, lockFileText()));
    }
    if (!S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        UTIL_THROW(AprException(error, lockFileText() + " is not a regular file"));
    }
    m_fd = fd;
    m_open = true;
    m_openerPid = ::getpid();
}

bool FileProcessMutex::isSameFile() const noexcept
{
    const int savedErrno = errno;
    struct stat opened = {};
    struct stat named = {};
    const bool same = ::fstat(m_fd, &opened) == 0 && ::stat(m_path.c_str(), &named) == 0 &&
                      opened.st_ino == named.st_ino;
    errno = savedErrno;
    return same;
}

void FileProcessMutex::lock()
{
    if (isInherited()) {
        forgetInherited();
    }
    if (m_locked) {
        return;
    }
    if (!m_open) {
        init();
    }
    for (;;) {
        if (!m_open) {
            const int error = errno;
            UTIL_THROW(AprException(error, lockFileText()));
        }
        const bool locked = lockImpl();
        const int error = errno;
        if (!isSameFile()) {
            // The file went away or was replaced while we waited: the others meet on the new one.
            if (locked) {
                unlockImpl();
            }
            init();
            continue;
        }
        m_locked = locked;
        if (!locked) {
            UTIL_THROW(AprException(error, lockFileText()));
        }
        return;
    }
}

bool FileProcessMutex::tryLock()
{
    if (isInherited()) {
        forgetInherited();
    }
    if (m_locked) {
        return true;
    }
    if (!m_open) {
        init();
    }
    for (;;) {
        if (!m_open) {
            const int error = errno;
            UTIL_THROW(AprException(error, lockFileText()));
        }
        const bool locked = tryLockImpl();
        const int error = errno;
        if (!isSameFile()) {
            if (locked) {
                unlockImpl();
            }
            init();
            continue;
        }
        m_locked = locked;
        if (locked) {
            return true;
        }
        errno = error;
        if (isWouldBlockError()) {
            return false;
        }
        UTIL_THROW(AprException(error, lockFileText()));
    }
}

void FileProcessMutex::unlock()
{
    if (isInherited()) {
        // Whatever lock there is belongs to the process that opened the file.
        forgetInherited();
        return;
    }
    if (!m_locked) {
        return;
    }
    if (!m_open) {
        UTIL_THROW(AprException(NOT_OPEN_STATUS, lockFileText()));
    }
    const bool unlocked = unlockImpl();
    const int error = errno;
    m_locked = !unlocked;
    if (!unlocked) {
        UTIL_THROW(AprException(error, lockFileText()));
    }
}

} // namespace util::processmutex
