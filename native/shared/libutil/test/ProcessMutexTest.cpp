/*
 * Checks a mutex between processes that is based on a lock file, and a variant that adds ownership
 * by a thread, using forked children as the competitors. A child that holds the lock sends 'L'
 * through a pipe and waits for 'G' before it lets go, so the parent knows the state without
 * sleeping. Children report through their exit status, where 0 means the expected outcome. Threads
 * are observed through futures, with a long limit for what must get through and a short one for
 * what must stay blocked.
 */
#include "ForkTestSupport.h"
#include "WaitUntil.h"

#include <util/AprException.h>
#include <util/ProcessMutex.h>
#include <util/ProcessThreadMutex.h>
#include <util/ThrowWithLocation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a thread that should get through to do so on a loaded machine under the
// sanitizers; short waits only ever prove that something is (still) blocked.
constexpr auto kGetsThroughProcessMutex = 20s;
constexpr auto kStaysBlockedProcessMutex = 100ms;

class UtilProcessMutex : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "zq_processmutex_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The resolved form leaves no symbolic link in the directory part, so the only links on a
        // lock path are those that a test puts there.
        m_dir = fs::canonical(pattern);
        m_path = (m_dir / "agent.lock").string();
    }

    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up does not turn into
        // a test failure.
        fs::remove_all(m_dir, ec);
    }

    // Looks at the entry itself, so a symbolic link counts as existing even when its target is
    // missing.
    static bool exists(const std::string& path)
    {
        struct stat st = {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    // Holds the lock from sending 'L' until the parent sends 'G' (or the time-out); run in a
    // child.
    static int holdUntilGo(util::Lock& mutex, forktest::Pipe& locked, forktest::Pipe& go)
    {
        mutex.lock();
        locked.send('L');
        go.receive();
        mutex.unlock();
        return 0;
    }

    // A child that holds a lock of its own on the path.
    pid_t holdInChild(forktest::Pipe& locked, forktest::Pipe& go)
    {
        // The mutex is constructed after the fork, so the child opens the lock file itself and
        // inherits nothing from the parent. The captured references point to the child's own
        // copies of the parent's variables.
        return forktest::forkChild([&] {
            util::ProcessMutex mutex(m_path);
            return holdUntilGo(mutex, locked, go);
        });
    }

    fs::path m_dir;
    std::string m_path;
};

TEST_F(UtilProcessMutex, TwoProcessesExcludeEachOther)
{
    forktest::Pipe locked;
    forktest::Pipe go;
    const pid_t child = holdInChild(locked, go);
    ASSERT_GT(child, 0);
    ASSERT_EQ(locked.receive(), 'L');

    util::ProcessMutex mutex(m_path);
    EXPECT_FALSE(mutex.tryLock());
    auto waiter = std::async(std::launch::async, [&] { mutex.lock(); });
    EXPECT_EQ(waiter.wait_for(kStaysBlockedProcessMutex), std::future_status::timeout);
    go.send('G');
    // The destructor of a future from std::async waits for its thread, so after a mere failed
    // assertion a stuck waiter would still hang the test. Hence the time-out has to end the
    // process.
    testsupport::readyOrAbort(waiter, kGetsThroughProcessMutex,
                              "the waiter to take the lock the child released");
    waiter.get();
    EXPECT_EQ(forktest::waitChild(child), 0);

    // Now the child cannot get in.
    const pid_t second = forktest::forkChild([this] {
        util::ProcessMutex other(m_path);
        return other.tryLock() ? 1 : 0;
    });
    ASSERT_GT(second, 0);
    EXPECT_EQ(forktest::waitChild(second), 0);
    // The waiter thread took this lock and the main thread releases it: a plain ProcessMutex is
    // not tied to a thread, in contrast to ProcessThreadMutex.
    mutex.unlock();
}

TEST_F(UtilProcessMutex, HolderThatEndsLeavesTheLockFree)
{
    const pid_t child = forktest::forkChild([this] {
        util::ProcessMutex mutex(m_path);
        mutex.lock();
        ::_exit(0); // ends without unlocking or destroying
        return 1;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(forktest::waitChild(child), 0);
    // The file is still there because no destructor ran in the child. Its existence alone does not
    // mean that the lock is taken, as the next steps show.
    ASSERT_TRUE(exists(m_path));

    util::ProcessMutex mutex(m_path);
    EXPECT_TRUE(mutex.tryLock());
    EXPECT_TRUE(mutex.tryLock()) << "already held by this object";
    mutex.lock(); // not counted
    // Ends all three acquisitions above at once, because repeated locking by the same object is
    // not counted. Otherwise the second object could not get in.
    mutex.unlock();
    util::ProcessMutex other(m_path);
    EXPECT_TRUE(other.tryLock());
}

TEST_F(UtilProcessMutex, NewLockFileModeFollowsTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The file is requested with 0666 and the umask takes its bits away: for 027 that leaves 0640.
    const Case cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        const std::string path = (m_dir / ("mode" + std::to_string(index++) + ".lock")).string();
        // In a child: the umask is process-wide.
        const pid_t child = forktest::forkChild([&] {
            ::umask(c.umask);
            util::ProcessMutex mutex(path);
            mutex.lock();
            struct stat st = {};
            if (::stat(path.c_str(), &st) != 0) {
                return 2;
            }
            // The mask drops the file type and keeps the setuid, setgid and sticky bits, so an
            // unexpected special bit fails the comparison too.
            return (st.st_mode & 07777) == c.mode ? 0 : 1;
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(forktest::waitChild(child), 0);
    }
}

TEST_F(UtilProcessMutex, SymbolicLinkAtTheLockPathIsRefused)
{
    const std::string target = (m_dir / "target").string();
    {
        std::ofstream(target) << "keep";
    }
    // Opening a dangling link with the create flag would make a new file at its target, so this
    // case is checked besides the link to an existing file.
    const std::string dangling = (m_dir / "nowhere").string();
    for (const std::string& linkTarget : {target, dangling}) {
        SCOPED_TRACE(linkTarget);
        ::unlink(m_path.c_str());
        ASSERT_EQ(::symlink(linkTarget.c_str(), m_path.c_str()), 0);
        {
            // Destroyed before the checks that follow, so they also cover the destructor, which
            // must leave the link and its target alone.
            util::ProcessMutex mutex(m_path);
            try {
                mutex.lock();
                FAIL() << "locked through a symbolic link";
            } catch (const util::AprException& e) {
                // This is the error Linux gives for opening a symbolic link with O_NOFOLLOW.
                EXPECT_EQ(e.getStatus(), ELOOP);
                EXPECT_EQ(e.getMessage().rfind("LockFile=" + m_path + ": ", 0), 0U)
                    << e.getMessage();
            }
        }
        EXPECT_FALSE(exists(dangling));
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        EXPECT_TRUE(fs::is_symlink(m_path));
    }
}

TEST_F(UtilProcessMutex, WaiterMovesToTheReCreatedFile)
{
    util::ProcessMutex holder(m_path);
    holder.lock();
    util::ProcessMutex waiterMutex(m_path);
    auto waiter = std::async(std::launch::async, [&] { waiterMutex.lock(); });
    EXPECT_EQ(waiter.wait_for(kStaysBlockedProcessMutex), std::future_status::timeout);

    // The holder keeps its lock on the file that has lost its name, and the waiter is still
    // blocked on that same file. Once it gets in, it must notice that the path no longer names
    // this file and lock a new one instead.
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    holder.unlock();
    testsupport::readyOrAbort(waiter, kGetsThroughProcessMutex,
                              "the waiter to take the lock on the re-created file");
    waiter.get();

    // The waiter holds the lock on the file that the path names now, so newcomers are kept out.
    EXPECT_TRUE(exists(m_path));
    util::ProcessMutex newcomer(m_path);
    // The newcomer opens the file by its path. If the waiter had stayed on the old, nameless file,
    // both would hold a lock at once.
    EXPECT_FALSE(newcomer.tryLock());
    waiterMutex.unlock();
    EXPECT_TRUE(newcomer.tryLock());
    newcomer.unlock();
}

TEST_F(UtilProcessMutex, LastObjectRemovesTheFileUnlessHeldElsewhere)
{
    {
        util::ProcessMutex mutex(m_path);
        EXPECT_FALSE(exists(m_path)) << "not touched before the first lock";
        mutex.lock();
        EXPECT_TRUE(exists(m_path));
    }
    // The destructor removes the file when nobody else holds the lock, even without an explicit
    // unlock before.
    EXPECT_FALSE(exists(m_path));

    forktest::Pipe locked;
    forktest::Pipe go;
    const pid_t child = holdInChild(locked, go);
    ASSERT_GT(child, 0);
    ASSERT_EQ(locked.receive(), 'L');
    {
        util::ProcessMutex mutex(m_path);
        EXPECT_FALSE(mutex.tryLock());
    }
    // An object that failed to get the lock must leave the file in place. Without it a newcomer
    // would create and lock a second file while the child still holds the first.
    EXPECT_TRUE(exists(m_path));
    go.send('G');
    EXPECT_EQ(forktest::waitChild(child), 0);
}

TEST_F(UtilProcessMutex, EmptyPathThrowsOnLock)
{
    util::ProcessMutex mutex("");
    try {
        mutex.lock();
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(e.getMessage().rfind("LockFile=", 0), 0U);
        const util::detail::ThrowLocation* location = util::detail::findThrowLocation(e);
        ASSERT_NE(location, nullptr);
        // The text is the full signature of the throwing function, so renaming the class, its
        // namespace or the method changes it.
        EXPECT_STREQ(location->getFunction(),
                     "virtual void util::processmutex::FileProcessMutex::lock()");
    }
    EXPECT_THROW(mutex.tryLock(), util::AprException);
    mutex.unlock(); // not held: nothing
}

// A lock file and a descriptor inherited through fork: the child is another process and must
// be excluded like one, and nothing it does with its copy may touch the parent's lock.
TEST_F(UtilProcessMutex, ForkedChildrenDoNotShareTheOpenersLock)
{
    util::ProcessMutex inherited(m_path);
    // The first lock opens the file, so the children forked below start with an inherited
    // descriptor. A lock that belongs to the open file description would be shared by all of them,
    // because fork does not duplicate the description.
    inherited.lock(); // opens the file here
    inherited.unlock();

    forktest::Pipe locked;
    forktest::Pipe go;
    const pid_t holder = forktest::forkChild([&] { return holdUntilGo(inherited, locked, go); });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(locked.receive(), 'L');
    // Holder and sibling both start from the same inherited object, and still only one of them may
    // have the lock.
    const pid_t sibling = forktest::forkChild([&] { return inherited.tryLock() ? 1 : 0; });
    ASSERT_GT(sibling, 0);
    EXPECT_EQ(forktest::waitChild(sibling), 0) << "a sibling got the lock that a child holds";
    EXPECT_FALSE(inherited.tryLock()) << "the parent got the lock that a child holds";
    go.send('G');
    EXPECT_EQ(forktest::waitChild(holder), 0);
    EXPECT_TRUE(inherited.tryLock());
    inherited.unlock();
}

TEST_F(UtilProcessMutex, WhatAChildDoesWithAnInheritedLockLeavesTheParentHoldingIt)
{
    struct Case {
        const char* name;
        // Receives the child's copy of the owning pointer by reference, so that a case can also
        // destroy the mutex. The return value becomes the exit status, and 0 is expected.
        std::function<int(std::unique_ptr<util::ProcessMutex>&)> child;
    };
    const Case cases[] = {
        {"tryLock counts the inherited lock as not held",
         [](auto& mutex) { return mutex->tryLock() ? 1 : 0; }},
        {"unlock", [](auto& mutex) { return (mutex->unlock(), 0); }},
        {"destroy", [](auto& mutex) { return (mutex.reset(), 0); }},
        {"tryLock, unlock, destroy",
         [](auto& mutex) {
             const bool got = mutex->tryLock();
             mutex->unlock();
             mutex.reset();
             return got ? 1 : 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mutex = std::make_unique<util::ProcessMutex>(m_path);
        mutex->lock();
        const pid_t child = forktest::forkChild([&] { return c.child(mutex); });
        ASSERT_GT(child, 0);
        EXPECT_EQ(forktest::waitChild(child), 0);

        // Destroying the last object normally removes the file, so a child that drops its copy
        // must recognize that the lock belongs to its parent.
        EXPECT_TRUE(exists(m_path)) << "the child removed the lock file";
        // A child with an object of its own asks for the lock from outside, since the parent's
        // object would only report what it believes about itself.
        const pid_t stranger = forktest::forkChild([this] {
            util::ProcessMutex other(m_path);
            return other.tryLock() ? 1 : 0;
        });
        ASSERT_GT(stranger, 0);
        EXPECT_EQ(forktest::waitChild(stranger), 0) << "the parent's lock was released";
        mutex.reset();
        // The parent's own destructor still removes the file after the child's actions, which also
        // gives the next case a fresh path.
        EXPECT_FALSE(exists(m_path));
    }
}

// Another user plants a FIFO at the lock path of a shared directory: the lock must fail at once
// with a clear error, whether or not someone holds the FIFO open for reading.
TEST_F(UtilProcessMutex, FifoAtTheLockPathIsRefusedWithoutWaiting)
{
    const fs::path shared = m_dir / "shared";
    fs::create_directory(shared);
    // The mode is set afterwards because the umask would take bits from a newly created directory.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string path = (shared / "agent.lock").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    // Opening a FIFO for writing depends on the other end: without a reader it blocks, or fails
    // when non-blocking, and with a reader it succeeds. Both states have to end in the same
    // refusal.
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        // With O_NONBLOCK the open for reading returns at once although there is no writer.
        // Without it this line would hang.
        const int readerFd = reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader, readerFd >= 0);
        for (const bool tryOnly : {false, true}) {
            // In a child: a lock that hangs is killed there.
            const pid_t child = forktest::forkChild([&] {
                util::ProcessMutex mutex(path);
                try {
                    if (tryOnly) {
                        mutex.tryLock();
                    } else {
                        mutex.lock();
                    }
                } catch (const util::AprException& e) {
                    const std::string expected = "LockFile=" + path + " is not a regular file: ";
                    // Exit status 0 stands for the expected message, 2 for another one, and 1
                    // below for no exception at all.
                    return e.getMessage().rfind(expected, 0) == 0 ? 0 : 2;
                }
                return 1;
            });
            ASSERT_GT(child, 0);
            EXPECT_EQ(forktest::waitChild(child), 0) << (tryOnly ? "tryLock" : "lock");
        }
        if (readerFd >= 0) {
            ::close(readerFd);
        }
    }
    struct stat st = {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The refused entry is left as it was and is not replaced by a regular lock file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(UtilProcessMutex, ThreadMutexOwnerLocksOnceUnlocksOnce)
{
    util::ProcessThreadMutex mutex(m_dir.string(), "agent");
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
    mutex.lock();
    // Locking again on the owning thread returns at once and is not counted, so the single unlock
    // further down is enough.
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
    EXPECT_TRUE(exists(m_path)) << "the lock file is <directory>/<name>.lock";

    // Another process is kept out through the file.
    const pid_t child = forktest::forkChild([this] {
        util::ProcessMutex other(m_path);
        return other.tryLock() ? 1 : 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(forktest::waitChild(child), 0);

    mutex.unlock();
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
    // A separate object on the same file shows that the unlock released the file lock too and not
    // only the thread's ownership.
    util::ProcessMutex other(m_path);
    EXPECT_TRUE(other.tryLock()) << "one unlock frees it";
    other.unlock();
}

TEST_F(UtilProcessMutex, ThreadMutexExcludesOtherThreads)
{
    util::ProcessThreadMutex mutex(m_dir.string(), "agent");
    mutex.lock();

    auto stranger = std::async(std::launch::async, [&] {
        // Done first, so that the failing tryLock after it also proves that this call released
        // nothing.
        mutex.unlock(); // not the owner: nothing
        const bool owner = mutex.isLockedByCurrentThread();
        const bool got = mutex.tryLock();
        return !owner && !got;
    });
    testsupport::readyOrAbort(stranger, kGetsThroughProcessMutex,
                              "the other thread's unlock and tryLock to return");
    EXPECT_TRUE(stranger.get());
    EXPECT_TRUE(mutex.isLockedByCurrentThread());

    auto waiter = std::async(std::launch::async, [&] {
        mutex.lock();
        // Ownership goes to the thread that gets the lock. The main thread is no longer the owner
        // once it has unlocked, which the last check confirms.
        const bool owner = mutex.isLockedByCurrentThread();
        mutex.unlock();
        return owner;
    });
    EXPECT_EQ(waiter.wait_for(kStaysBlockedProcessMutex), std::future_status::timeout);
    mutex.unlock();
    testsupport::readyOrAbort(waiter, kGetsThroughProcessMutex,
                              "the waiting thread to get the unlocked thread mutex");
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
}

// A child forked while another thread of the parent holds the lock has only the forking
// thread: the lock must not stay taken by a thread that does not exist there.
TEST_F(UtilProcessMutex, ThreadMutexIsUsableInAChildForkedWhileAnotherThreadHoldsIt)
{
    util::ProcessThreadMutex mutex(m_dir.string(), "agent");
    std::promise<void> holding;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        mutex.lock();
        holding.set_value();
        release.get_future().wait();
        mutex.unlock();
    });
    // The fork below must happen while the other thread holds the lock, so the test waits for its
    // signal first.
    testsupport::readyOrAbort(holding.get_future(), kGetsThroughProcessMutex,
                              "the holder to take the thread mutex");

    forktest::Pipe result;
    const pid_t child = forktest::forkChild([&] {
        // Waits for the parent's file lock, which the holder releases below.
        mutex.lock();
        const bool mine = mutex.isLockedByCurrentThread();
        mutex.unlock();
        result.send(mine ? 'Y' : 'N');
        return 0;
    });
    ASSERT_GT(child, 0);
    // The time-out is 100 milliseconds, and 0 means that nothing arrived in that time. The child
    // is past the thread lock it inherited at best, but the file lock of the parent still keeps it
    // out.
    EXPECT_EQ(result.receive(static_cast<int>(kStaysBlockedProcessMutex.count())), 0)
        << "the child got in while the parent holds the lock";
    release.set_value();
    testsupport::readyOrAbort(holder, kGetsThroughProcessMutex, "the holder to unlock and leave");
    holder.get();
    // 'Y' shows that the child got the lock once the holder let go, and that ownership went to the
    // child's own thread.
    EXPECT_EQ(result.receive(), 'Y');
    EXPECT_EQ(forktest::waitChild(child), 0);
}

TEST_F(UtilProcessMutex, ThreadMutexOfTheForkingThreadIsNotHeldInTheChild)
{
    util::ProcessThreadMutex mutex(m_dir.string(), "agent");
    mutex.lock();
    const pid_t child = forktest::forkChild([&] {
        // The child's only thread is a copy of the one that holds the lock in the parent, so the
        // ownership must not carry over with the copied memory.
        if (mutex.isLockedByCurrentThread()) {
            return 1;
        }
        if (mutex.tryLock()) {
            return 2; // the parent holds the file
        }
        mutex.unlock(); // not the child's: nothing
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(forktest::waitChild(child), 0);
    // The child's unlock had no effect on the parent, neither on its ownership nor, as the tryLock
    // in the child showed before, on the file.
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
    mutex.unlock();

    // A lock that was free at the fork is the child's alone once it takes it.
    forktest::Pipe locked;
    forktest::Pipe go;
    const pid_t owner = forktest::forkChild([&] { return holdUntilGo(mutex, locked, go); });
    ASSERT_GT(owner, 0);
    ASSERT_EQ(locked.receive(), 'L');
    // No thread of the parent holds the mutex, so the refusal has to come from the file lock that
    // the child took.
    EXPECT_FALSE(mutex.tryLock()) << "parent and child hold the lock at once";
    go.send('G');
    EXPECT_EQ(forktest::waitChild(owner), 0);
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST_F(UtilProcessMutex, ThreadMutexReleasesTheThreadLockWhenTheFileFails)
{
    // No such directory: the lock file cannot be made.
    util::ProcessThreadMutex mutex((m_dir / "missing").string(), "agent");
    // The thread lock is taken before the file fails, so the error path has to give it back before
    // the exception leaves.
    EXPECT_THROW(mutex.lock(), util::AprException);
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
    // Not blocking: a thread mutex left taken makes tryLock return false.
    auto other = std::async(std::launch::async, [&] {
        // This has to run on another thread: for the owning thread a repeated tryLock succeeds, so
        // it could not reveal a lock that was left taken.
        try {
            mutex.tryLock();
        } catch (const util::AprException&) {
            return true; // got past the thread mutex
        }
        return false;
    });
    testsupport::readyOrAbort(other, kGetsThroughProcessMutex,
                              "the other thread's tryLock to return");
    EXPECT_TRUE(other.get());
}

} // namespace
