/*
 * Checks thin wrappers over POSIX threads, condition variables, signal masks and thread identity.
 * Failed pthread calls must surface as std::system_error carrying the raw status, while a
 * timed-out wait is an ordinary true result. The condition tests hold the mutex through a guard,
 * change a flag under that mutex in a second thread and loop on the flag, so neither a lost nor a
 * spurious wake-up can decide the outcome. The signal tests work on the calling thread's mask,
 * which the fixture saves and puts back.
 */
#include <basics/signal/SignalBlock.h>
#include <basics/sync/MutexGuard.h>
#include <basics/sync/PthreadSync.h>
#include <basics/thread/ThreadId.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <limits>
#include <pthread.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Takes a plain function pointer, so only lambdas without captures can be passed. An exception of
// another type is not caught here and fails the test by itself.
void expectSystemError(int expected, void (*call)())
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected status " << expected;
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), expected);
        // Error categories are compared by identity, hence the addresses. The value alone would
        // not tell the system category from the generic one.
        EXPECT_EQ(&e.code().category(), &std::system_category());
    }
}

// A mutex that reports misuse instead of leaving it undefined, and a monotonic condition.
class BasicsSync : public testing::Test {
protected:
    void SetUp() override
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&m_mutex, &attr);
        // The mutex keeps its type after the attribute object is gone.
        pthread_mutexattr_destroy(&attr);
        basics::sync::condInit(m_cond);
    }
    // The mutex must be free by now, since destroying a locked one is undefined. Guards local to a
    // test body have already released it.
    void TearDown() override
    {
        basics::sync::condDestroy(m_cond);
        basics::sync::mutexDestroy(m_mutex);
    }

    // Reads the monotonic clock, the one the condition measures deadlines against, so values
    // derived from it can be passed as deadlines.
    static std::int64_t nowNanos()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    }

    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
};

TEST(BasicsSyncErrors, ThrowIfErrorCarriesTheStatusInTheSystemCategory)
{
    EXPECT_NO_THROW(basics::sync::throwIfError(0));
    expectSystemError(EINVAL, [] { basics::sync::throwIfError(EINVAL); });
    // A timeout is an error like any other at this level; it is the wait functions that turn it
    // into a return value.
    expectSystemError(ETIMEDOUT, [] { basics::sync::throwIfError(ETIMEDOUT); });
}

TEST_F(BasicsSync, LockingMisuseSurfacesAsSystemError)
{
    // Unlocking a mutex this thread does not hold.
    try {
        basics::sync::mutexUnlock(m_mutex);
        ADD_FAILURE() << "unlock of a free mutex did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
    }
    // Locking it twice.
    basics::sync::mutexLock(m_mutex);
    try {
        basics::sync::mutexLock(m_mutex);
        ADD_FAILURE() << "relock did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
    }
    // The refused second lock did not add a hold, so one unlock is enough.
    basics::sync::mutexUnlock(m_mutex);
}

TEST_F(BasicsSync, GuardHoldsUntilUnlockOrScopeEnd)
{
    {
        basics::sync::MutexGuard guard(m_mutex);
        EXPECT_TRUE(guard.ownsLock());
        EXPECT_EQ(&guard.mutex(), &m_mutex);
        // For a mutex of this type trylock answers EBUSY even to the thread that holds it, so one
        // thread can do the whole check.
        EXPECT_EQ(pthread_mutex_trylock(&m_mutex), EBUSY); // held
        guard.unlock();
        EXPECT_FALSE(guard.ownsLock());
        ASSERT_EQ(pthread_mutex_trylock(&m_mutex), 0);
        pthread_mutex_unlock(&m_mutex);
        // Were the guard's destructor to unlock again, it would release this hold, and the unlock
        // after the block would fail with EPERM.
        basics::sync::mutexLock(m_mutex); // the guard must not unlock it a second time
    }
    basics::sync::mutexUnlock(m_mutex);
    {
        // No explicit unlock here: the scope end alone has to free the mutex for the trylock
        // below.
        basics::sync::MutexGuard guard(m_mutex);
    }
    ASSERT_EQ(pthread_mutex_trylock(&m_mutex), 0);
    pthread_mutex_unlock(&m_mutex);
}

TEST_F(BasicsSync, WaitUntilReportsTimeOutAndWakeUp)
{
    basics::sync::MutexGuard guard(m_mutex);
    // Deadlines are absolute and are passed as whole seconds and remaining nanoseconds, hence the
    // division and remainder by 1'000'000'000.
    const std::int64_t now = nowNanos();
    // A deadline already past times out at once.
    EXPECT_TRUE(basics::sync::condWaitUntil(m_cond, m_mutex, now / 1'000'000'000 - 1, 0));
    // A deadline shortly ahead times out after it.
    const std::int64_t deadline = now + 20'000'000;
    EXPECT_TRUE(basics::sync::condWaitUntil(m_cond, m_mutex, deadline / 1'000'000'000,
                                            deadline % 1'000'000'000));
    EXPECT_GE(nowNanos(), deadline);

    // Woken before a far deadline: false.
    bool flag = false;
    // This thread cannot get the mutex until the wait below releases it, so the signal cannot come
    // before the waiter is ready.
    std::thread signaller([&] {
        basics::sync::MutexGuard inner(m_mutex);
        flag = true;
        basics::sync::condSignal(m_cond);
    });
    const std::int64_t far = nowNanos() + 30'000'000'000LL;
    bool timedOut = false;
    // A spurious wake-up also returns false. Only the flag, read under the mutex, tells whether
    // the signaller has run.
    while (!flag && !timedOut) {
        timedOut =
            basics::sync::condWaitUntil(m_cond, m_mutex, far / 1'000'000'000, far % 1'000'000'000);
    }
    EXPECT_FALSE(timedOut);
    // Release before joining: after a timeout the signaller could still be waiting for the mutex,
    // and the join would then never return.
    guard.unlock();
    signaller.join();
}

TEST_F(BasicsSync, AnInvalidDeadlineThrows)
{
    basics::sync::MutexGuard guard(m_mutex);
    try {
        // The nanosecond part must lie below 1'000'000'000. The bad value is reported as EINVAL
        // although second 1 is long past and would otherwise be a timeout.
        basics::sync::condWaitUntil(m_cond, m_mutex, 1, 2'000'000'000);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
}

TEST_F(BasicsSync, WaitForTimesOutOrWakes)
{
    basics::sync::MutexGuard guard(m_mutex);
    const std::int64_t before = nowNanos();
    EXPECT_TRUE(basics::sync::condWaitFor(m_cond, guard, 20'000'000));
    EXPECT_GE(nowNanos() - before, 20'000'000);
    EXPECT_TRUE(basics::sync::condWaitFor(m_cond, guard, 0));
    // Plain division would split this into -1 s and -500'000'000 ns, and a negative nanosecond
    // part is not valid in a timespec. The wait must still end as a timeout and not throw.
    EXPECT_TRUE(basics::sync::condWaitFor(m_cond, guard, -1'500'000'000));

    // The largest duration never times out: it ends only by a signal, and reports false.
    bool flag = false;
    // The sleep only makes the wait last a little. Correctness rests on the mutex and the flag,
    // not on the timing.
    std::thread signaller([&] {
        std::this_thread::sleep_for(10ms);
        basics::sync::MutexGuard inner(m_mutex);
        flag = true;
        basics::sync::condBroadcast(m_cond);
    });
    // Adding this duration to the current time would exceed int64, so the wait has to cope with a
    // deadline it cannot express. A spurious wake-up returns false too and just goes round again.
    while (!flag) {
        EXPECT_FALSE(
            basics::sync::condWaitFor(m_cond, guard, std::numeric_limits<std::int64_t>::max()));
    }
    guard.unlock();
    signaller.join();
}

// Restores the thread's signal mask, so no case leaks SIGPIPE state into another.
class BasicsSignal : public testing::Test {
protected:
    void SetUp() override
    {
        // With no new set given, the call changes nothing and only copies out the current mask;
        // isBlocked reads it the same way.
        pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Starts from a known state even if the test runner itself was launched with SIGPIPE
        // blocked.
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    }
    void TearDown() override { pthread_sigmask(SIG_SETMASK, &m_mask, nullptr); }

    static bool isBlocked(int signo)
    {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, signo) == 1;
    }

private:
    sigset_t m_mask;
};

TEST_F(BasicsSignal, BlockAndUnblockReportOnlyWhatTheyChanged)
{
    EXPECT_FALSE(basics::signal::unblockSigpipe(true)); // not blocked: nothing to do
    EXPECT_TRUE(basics::signal::blockSigpipe());
    EXPECT_TRUE(isBlocked(SIGPIPE));
    // False tells the caller that the signal was blocked before, so it is not the caller's to
    // unblock.
    EXPECT_FALSE(basics::signal::blockSignal(SIGPIPE)); // already blocked
    EXPECT_TRUE(isBlocked(SIGPIPE));
    // False although the mask does change: the result of an unblock tells whether a pending signal
    // was consumed.
    EXPECT_FALSE(basics::signal::unblockSignal(SIGPIPE, true)); // nothing pending
    EXPECT_FALSE(isBlocked(SIGPIPE));
}

TEST_F(BasicsSignal, DrainingConsumesASigpipeRaisedWhileBlocked)
{
    // An assertion and not an expectation: with SIGPIPE unblocked, the next call would kill the
    // process.
    ASSERT_TRUE(basics::signal::blockSigpipe());
    // Delivered after the unblock, this would end the test process.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    // The pending signal has to be taken before the mask is opened; in the other order it would be
    // delivered.
    EXPECT_TRUE(basics::signal::unblockSigpipe(true));
    EXPECT_FALSE(isBlocked(SIGPIPE));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(BasicsThread, IdentifiesTheCallingThread)
{
    EXPECT_TRUE(pthread_equal(basics::thread::self(), pthread_self()));
    const std::int64_t mine = basics::thread::gettid();
    EXPECT_EQ(mine, static_cast<std::int64_t>(syscall(SYS_gettid)));
    // Both variables are written by the thread and read only after join, which orders the
    // accesses.
    std::int64_t other = 0;
    pthread_t otherHandle{};
    std::thread t([&] {
        other = basics::thread::gettid();
        otherHandle = basics::thread::self();
    });
    // Must be read before join; afterwards the std::thread no longer refers to a thread.
    const pthread_t expectedHandle = t.native_handle();
    t.join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, mine);
    EXPECT_TRUE(pthread_equal(otherHandle, expectedHandle));
}

} // namespace
