#include <zq/pthreadsync.h>
#include <zq/threadid.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(ZqSyncDeadline, AfterDuration)
{
    struct Case {
        zq_timespec now;
        int64_t nanos;
        zq_timespec want;
        bool saturated;
    };
    const Case cases[] = {
        {{10, 800000000}, 1500000000, {12, 300000000}, false},
        {{5, 0}, 999999999, {5, 999999999}, false},
        {{5, 1}, 999999999, {6, 0}, false},
        {{10, 100000000}, -500000000, {9, 600000000}, false},
        {{0, 0}, -1, {-1, 999999999}, false},
        {{100, 0}, INT64_MAX, {9223372136, 854775807}, false}, // some 292 years: no saturation
        {{INT64_MAX - 5, 0}, 5000000000, {INT64_MAX, 999999999}, true},
        {{INT64_MAX - 1, 0}, 1000000000, {INT64_MAX, 999999999}, true},
        {{INT64_MAX - 2, 0}, 1999999999, {INT64_MAX - 1, 999999999}, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << tc.now.sec << "s " << tc.now.nsec << "ns + " << tc.nanos);
        bool saturated = !tc.saturated;
        const zq_timespec d = zq_sync_deadlineAfter(tc.now, tc.nanos, &saturated);
        EXPECT_EQ(d.sec, tc.want.sec);
        EXPECT_EQ(d.nsec, tc.want.nsec);
        EXPECT_EQ(saturated, tc.saturated);
    }
}

class ZqCondition : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zq_sync_condInit(&m_cond), 0); }
    void TearDown() override
    {
        zq_sync_condDestroy(&m_cond);
        zq_sync_mutexDestroy(&m_mutex);
    }

    // Sets the flag and signals after a short delay, from another thread.
    std::thread signalLater()
    {
        return std::thread([this] {
            std::this_thread::sleep_for(20ms);
            ASSERT_EQ(zq_sync_mutexLock(&m_mutex), 0);
            m_flag = true;
            zq_sync_condSignal(&m_cond);
            ASSERT_EQ(zq_sync_mutexUnlock(&m_mutex), 0);
        });
    }

    static zq_timespec monotonicNow()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return {ts.tv_sec, ts.tv_nsec};
    }

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_cond;
    bool m_flag = false;
};

// The deadline is read on the monotonic clock; a condition on the wall clock would see it far
// in the past and return at once.
TEST_F(ZqCondition, TimedWaitUsesTheMonotonicClock)
{
    const auto before = std::chrono::steady_clock::now();
    const zq_timespec deadline = zq_sync_deadlineAfter(monotonicNow(), 100000000, nullptr);
    ASSERT_EQ(zq_sync_mutexLock(&m_mutex), 0);
    int rc = 0;
    while (rc == 0) {
        rc = zq_sync_condWaitUntil(&m_cond, &m_mutex, deadline.sec, deadline.nsec);
    }
    ASSERT_EQ(zq_sync_mutexUnlock(&m_mutex), 0);
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
}

TEST_F(ZqCondition, WaitUntilReturnsZeroWhenSignalled)
{
    std::thread signaller = signalLater();
    const zq_timespec deadline = zq_sync_deadlineAfter(monotonicNow(), 60LL * 1000000000, nullptr);
    ASSERT_EQ(zq_sync_mutexLock(&m_mutex), 0);
    int rc = 0;
    while (!m_flag && rc == 0) {
        rc = zq_sync_condWaitUntil(&m_cond, &m_mutex, deadline.sec, deadline.nsec);
    }
    ASSERT_EQ(zq_sync_mutexUnlock(&m_mutex), 0);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(m_flag);
}

TEST_F(ZqCondition, WaitForEndlessDurationWaitsUntilSignalled)
{
    std::thread signaller = signalLater();
    ASSERT_EQ(zq_sync_mutexLock(&m_mutex), 0);
    int rc = 0;
    while (!m_flag && rc == 0) {
        rc = zq_sync_condWaitFor(&m_cond, &m_mutex, INT64_MAX);
    }
    ASSERT_EQ(zq_sync_mutexUnlock(&m_mutex), 0);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(m_flag);
}

// A negative duration is a deadline already passed: a time-out, never an invalid argument.
TEST_F(ZqCondition, WaitForNegativeDurationTimesOut)
{
    ASSERT_EQ(zq_sync_mutexLock(&m_mutex), 0);
    for (const int64_t nanos :
         {int64_t{-1}, int64_t{-999999999}, int64_t{-2500000000}, int64_t{0}}) {
        EXPECT_EQ(zq_sync_condWaitFor(&m_cond, &m_mutex, nanos), ETIMEDOUT) << nanos;
    }
    ASSERT_EQ(zq_sync_mutexUnlock(&m_mutex), 0);
}

TEST(ZqSyncMutex, ReportsStatus)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    EXPECT_EQ(zq_sync_mutexUnlock(&mutex), EPERM);
    EXPECT_EQ(zq_sync_mutexLock(&mutex), 0);
    EXPECT_EQ(zq_sync_mutexLock(&mutex), EDEADLK);
    EXPECT_EQ(zq_sync_mutexUnlock(&mutex), 0);
    zq_sync_mutexDestroy(&mutex);
}

TEST(ZqThreadId, KernelIdsOfThreads)
{
    EXPECT_EQ(zq_thread_gettid(), static_cast<int64_t>(getpid())); // the test's main thread
    EXPECT_TRUE(pthread_equal(zq_thread_self(), pthread_self()));

    int64_t other = 0;
    int64_t expected = 0;
    std::thread t([&] {
        other = zq_thread_gettid();
        expected = syscall(SYS_gettid);
    });
    t.join();
    EXPECT_EQ(other, expected);
    EXPECT_NE(other, zq_thread_gettid());
}

} // namespace
