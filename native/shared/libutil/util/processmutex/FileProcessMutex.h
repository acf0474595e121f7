#pragma once

#include <util/processmutex/ProcessMutexBase.h>

#include <sys/types.h>

#include <string>

namespace util::processmutex {

/// A process lock on a lock file. The file is created (or opened) on the first lock; the
/// concrete class supplies the locking primitives on its descriptor. A lock taken on a file
/// that was removed or replaced meanwhile is given up and taken again on the file that the
/// path names now, so all lockers always meet on the same file.
///
/// The lock file is opened without following a symbolic link and without waiting (a FIFO
/// planted at the path must not block us), and only a regular file is accepted; a new one gets
/// the mode 0666 as narrowed by the umask. Failures throw util::AprException with the errno and
/// the text "LockFile=<path>".
///
/// A flock lock belongs to the open file description, which a forked child shares with its
/// parent. So the descriptor and the lock state count only in the process that opened the
/// file: another process (a child) reopens the file before it locks, never releases the
/// parent's lock, and on destruction only closes its copy of the descriptor.
class FileProcessMutex : public ProcessMutexBase {
public:
    explicit FileProcessMutex(std::string path);
    /// Closes the descriptor if still open, which drops a lock still held.
    ~FileProcessMutex() override;

    /// (Re)opens the lock file, creating it when it does not exist; nothing for an empty path.
    /// Forgets a lock held through the previous descriptor.
    void init();

    void lock() override;
    bool tryLock() override;
    void unlock() override;

    /// True when the open descriptor and the path name the same inode. Leaves errno alone.
    bool isSameFile() const noexcept;

    const std::string& getPath() const noexcept { return m_path; }
    /// Whether this process holds the lock through this object.
    bool isLocked() const noexcept { return m_locked && !isInherited(); }

protected:
    /// The primitives on the open descriptor; false with errno set on failure.
    virtual bool lockImpl() = 0;
    virtual bool tryLockImpl() = 0;
    virtual bool unlockImpl() = 0;
    /// Whether errno after a failed tryLockImpl means that another holder has the lock.
    virtual bool isWouldBlockError() const = 0;

    bool isOpen() const noexcept { return m_open; }
    int fileDescriptor() const noexcept { return m_fd; }
    /// Closes the descriptor (dropping its lock) and forgets the lock.
    void closeFile() noexcept;
    /// True when the descriptor was opened by another process (this is a forked child of it):
    /// its lock, if any, is the opener's.
    bool isInherited() const noexcept;

private:
    std::string lockFileText() const;
    /// Drops an inherited descriptor and lock state, so that the next lock reopens the file.
    void forgetInherited() noexcept;

    std::string m_path;
    bool m_locked = false;
    bool m_open = false;
    int m_fd = -1;
    pid_t m_openerPid = 0;
};

} // namespace util::processmutex
