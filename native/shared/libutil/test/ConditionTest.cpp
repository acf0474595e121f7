#include <util/Condition.h>

#include "ThreadTestSupport.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using threadtest::kGetsThrough;
using threadtest::kStaysBlocked;

namespace {

// tryWait that must succeed at once: a pending signal is taken without waiting.
bool takesAtOnce(util::Condition& c)
{
    return c.tryWait(0ns);
}

TEST(UtilCondition, CountingModeRemembersEverySignal)
{
    util::Condition c(false);
    c.signal();
    c.signal();
    c.signal();
    c.wait();
    EXPECT_TRUE(takesAtOnce(c));
    EXPECT_TRUE(c.tryWait(-1s));
    EXPECT_FALSE(c.tryWait(kStaysBlocked)); // the fourth wait finds nothing
}

TEST(UtilCondition, SingleSignalModeKeepsAtMostOnePending)
{
    util::Condition c(true);
    c.signal();
    c.signal();
    c.signal();
    c.wait();
    EXPECT_FALSE(c.tryWait(kStaysBlocked));
    c.signal();
    EXPECT_TRUE(takesAtOnce(c));
}

TEST(UtilCondition, ZeroOrNegativeTimeoutsNeverWait)
{
    for (const std::chrono::nanoseconds timeout : {0ns, -1ns, std::chrono::nanoseconds::min()}) {
        SCOPED_TRACE(timeout.count());
        util::Condition c(false);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.tryWait(timeout));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        c.signal();
        EXPECT_TRUE(c.tryWait(timeout));
    }
}

TEST(UtilCondition, TryWaitGivesUpOnlyAfterTheTimeout)
{
    util::Condition c(false);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.tryWait(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
}

TEST(UtilCondition, TheLargestTimeoutWaitsForTheSignal)
{
    util::Condition c(false);
    auto waiter =
        std::async(std::launch::async, [&] { return c.tryWait(std::chrono::nanoseconds::max()); });
    EXPECT_EQ(waiter.wait_for(kStaysBlocked), std::future_status::timeout);
    c.signal();
    testsupport::readyOrAbort(waiter, kGetsThrough, "the signalled waiter to return");
    EXPECT_TRUE(waiter.get());
}

TEST(UtilCondition, ASignalReleasesExactlyOneBlockedWaiter)
{
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "single-signal" : "counting");
        util::Condition c(single);
        std::atomic<int> through{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (c.tryWait(kGetsThrough)) {
                    ++through;
                }
            });
        }
        std::this_thread::sleep_for(kStaysBlocked);
        EXPECT_EQ(through.load(), 0);
        for (int expected = 1; expected <= 3; ++expected) {
            c.signal();
            const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
            while (through.load() < expected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(20ms); // a second waiter getting through would show now
            EXPECT_EQ(through.load(), expected);
        }
        for (std::thread& t : waiters) {
            t.join();
        }
    }
}

TEST(UtilCondition, CountingModeLosesNoSignalUnderContention)
{
    constexpr int kProducers = 4;
    constexpr int kSignalsEach = 2000;
    util::Condition c(false);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kSignalsEach; ++i) {
                c.signal();
            }
        });
    }
    int taken = 0;
    while (taken < kProducers * kSignalsEach && c.tryWait(kGetsThrough)) {
        ++taken;
    }
    for (std::thread& t : producers) {
        t.join();
    }
    EXPECT_EQ(taken, kProducers * kSignalsEach);
    EXPECT_FALSE(takesAtOnce(c));
}

} // namespace
