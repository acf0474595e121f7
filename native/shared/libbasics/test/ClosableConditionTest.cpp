/*
 * Tests a closable condition through a small queue whose elements are guarded by the condition's
 * own mutex. A pop blocks in wait in one thread while the test thread pushes or closes, and the
 * number of waiters tells the test when that pop is really blocked. Deadlines are absolute
 * monotonic nanoseconds, and wait reports an expired one with true. The tests cover expiry,
 * wake-up by push and by close, and the state of the lock afterwards.
 */
#include <basics/sync/ClosableCondition.h>
#include <basics/sync/MutexGuard.h>
#include <basics/time/Clocks.h>

#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that should get through to do so on a loaded machine under the
// sanitizers; short waits only ever prove that something is (still) blocked.
constexpr auto kGetsThrough = 20s;
constexpr auto kStaysBlocked = 100ms;

constexpr std::int64_t kNanosPerMilli = 1000000;

// The queue that the condition is made for: elements next to it, guarded by its mutex.
class TestQueue {
public:
    void push(int value)
    {
        basics::sync::MutexGuard lock(m_condition.mutex());
        m_elements.push_back(value);
        // notifyOne gives the mutex back, so nothing guarded may be touched after it.
        m_condition.notifyOne(lock);
    }

    // Without a deadline (timeoutMillis < 0) waits until an element comes or the queue closes.
    std::optional<int> pop(std::int64_t timeoutMillis)
    {
        const bool timed = timeoutMillis >= 0;
        // The deadline is fixed once, before the loop, so repeated wake-ups don't lengthen the
        // wait; pop(30) ends 30,000,000 ns from here.
        const std::int64_t deadline =
            basics::time::monotonicNanos() + (timed ? timeoutMillis * kNanosPerMilli : 0);
        basics::sync::MutexGuard lock(m_condition.mutex());
        for (;;) {
            // Looked at before isOpen, so a closed queue still hands out what it holds.
            if (!m_elements.empty()) {
                const int value = m_elements.front();
                m_elements.pop_front();
                return value;
            }
            if (!m_condition.isOpen()) {
                return std::nullopt;
            }
            // A wake-up without expiry goes round again, since another pop may have taken the
            // element first.
            if (m_condition.wait(lock, deadline, timed)) {
                return std::nullopt;
            }
        }
    }

    std::uint64_t waiters()
    {
        // A waiter counted while this lock is held has already let go of the mutex inside wait.
        basics::sync::MutexGuard lock(m_condition.mutex());
        return m_condition.waiters();
    }

    basics::sync::ClosableCondition& condition() { return m_condition; }

private:
    basics::sync::ClosableCondition m_condition;
    std::deque<int> m_elements;
};

bool waitForWaiters(TestQueue& queue, std::uint64_t count)
{
    const auto end = std::chrono::steady_clock::now() + kGetsThrough;
    while (queue.waiters() != count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BasicsClosableCondition, PastDeadlineReturnsAtOnce)
{
    TestQueue queue;
    basics::sync::MutexGuard lock(queue.condition().mutex());
    const std::int64_t now = basics::time::monotonicNanos();
    EXPECT_TRUE(queue.condition().wait(lock, now - 1, true));
    // Subtracting a positive now from INT64_MIN would overflow, yet the deadline must count as
    // past.
    EXPECT_TRUE(queue.condition().wait(lock, INT64_MIN, true));
    EXPECT_EQ(queue.condition().waiters(), 0U);
    EXPECT_TRUE(lock.ownsLock());
}

TEST(BasicsClosableCondition, TimedWaitExpires)
{
    TestQueue queue;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop(30).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    EXPECT_EQ(queue.waiters(), 0U);
}

TEST(BasicsClosableCondition, PushWakesABlockedPop)
{
    TestQueue queue;
    auto popped = std::async(std::launch::async, [&] { return queue.pop(-1); });
    // Without this the push could come first, and pop would take the element without ever waiting.
    ASSERT_TRUE(waitForWaiters(queue, 1));
    EXPECT_EQ(popped.wait_for(kStaysBlocked), std::future_status::timeout);
    queue.push(7);
    // A std::async future waits for its task when destroyed, so a pop that never returns would
    // hang the test.
    testsupport::readyOrAbort(popped, kGetsThrough, "the waiting pop to take the pushed value");
    EXPECT_EQ(popped.get(), 7);
    EXPECT_EQ(queue.waiters(), 0U);
}

TEST(BasicsClosableCondition, NotifyOneReleasesTheLockAlsoWithoutWaiters)
{
    TestQueue queue;
    queue.push(1);
    // The mutex must be free again, or this would deadlock.
    queue.push(2);
    EXPECT_EQ(queue.pop(0), 1);
    EXPECT_EQ(queue.pop(0), 2);
}

TEST(BasicsClosableCondition, CloseWakesEveryWaiterAndDrainsFirst)
{
    TestQueue queue;
    auto first = std::async(std::launch::async, [&] { return queue.pop(-1); });
    auto second = std::async(std::launch::async, [&] { return queue.pop(-1); });
    ASSERT_TRUE(waitForWaiters(queue, 2));
    queue.condition().close();
    testsupport::readyOrAbort(first, kGetsThrough, "the first waiting pop to return on close");
    testsupport::readyOrAbort(second, kGetsThrough, "the second waiting pop to return on close");
    EXPECT_FALSE(first.get().has_value());
    EXPECT_FALSE(second.get().has_value());

    // Closed: remaining elements still come out, then pops return at once.
    queue.push(3);
    EXPECT_EQ(queue.pop(-1), 3);
    EXPECT_FALSE(queue.pop(-1).has_value());
}

} // namespace
