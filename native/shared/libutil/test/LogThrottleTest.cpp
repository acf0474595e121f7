#include <util/LogThrottle.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr std::int64_t MINUTE = 60'000'000'000LL;

TEST(LogThrottleTest, FoldsOccurrencesIntoOneLinePerInterval)
{
    util::LogThrottle throttle(15 * MINUTE);
    EXPECT_TRUE(throttle.shouldLogAt(100)) << "the first occurrence passes";
    EXPECT_EQ(throttle.lastPeriodCount(), 1u);
    EXPECT_EQ(throttle.occurrenceNote(), "");
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(throttle.shouldLogAt(100 + 60 * i));
    }
    EXPECT_EQ(throttle.lastPeriodCount(), 1u) << "unchanged until the next line";
    EXPECT_TRUE(throttle.shouldLogAt(100 + 15 * 60));
    EXPECT_EQ(throttle.lastPeriodCount(), 5u);
    EXPECT_EQ(throttle.occurrenceNote(), "(occurred 5 times in the last 15m 0s)");

    // Forcing passes at once and starts a new interval.
    EXPECT_FALSE(throttle.shouldLogAt(100 + 16 * 60));
    EXPECT_TRUE(throttle.shouldLogAt(100 + 16 * 60, true));
    EXPECT_EQ(throttle.lastPeriodCount(), 2u);
    EXPECT_FALSE(throttle.shouldLogAt(100 + 17 * 60));

    // A widened interval holds the next line back longer.
    throttle.interval = 60 * MINUTE;
    EXPECT_FALSE(throttle.shouldLogAt(100 + 40 * 60));
    EXPECT_TRUE(throttle.shouldLogAt(100 + 77 * 60));
    EXPECT_EQ(throttle.occurrenceNote(), "(occurred 3 times in the last 1h 0m 0s)");

    throttle.resetAfterFork();
    EXPECT_EQ(throttle.lastPeriodCount(), 0u);
    EXPECT_TRUE(throttle.shouldLogAt(100 + 78 * 60)) << "starts again after a fork";
}

TEST(LogThrottleTest, CountsEveryOccurrenceOfManyThreads)
{
    util::LogThrottle throttle(MINUTE);
    ASSERT_TRUE(throttle.shouldLogAt(10));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                throttle.shouldLogAt(20);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_TRUE(throttle.shouldLogAt(71));
    EXPECT_EQ(throttle.lastPeriodCount(), 4001u);
}

} // namespace

#include <util/AtomicOnce.h>

namespace {

TEST(AtomicOnceTest, RunsOnceAndRefusesANestedCall)
{
    util::AtomicOnce once;
    int runs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { once.run([&] { ++runs; }); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.isDone());

    util::AtomicOnce nested;
    std::string message;
    try {
        nested.run([&] { nested.run([] {}); });
    } catch (const util::RecursionException& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("AtomicOnce: recursive call detected"), std::string::npos);
    EXPECT_FALSE(nested.isDone()) << "a failed run leaves the once to do";
    nested.run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

} // namespace
