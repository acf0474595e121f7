/*
 * Checks the clocks behind the provider interface and the separate boot-time clock. Real clocks
 * cannot be compared with a fixed value, so a reading is bracketed between two direct readings of
 * the same system clock. The manual clock is checked with exact numbers, and also with one thread
 * advancing it while another reads. Times are 64-bit counts of nanoseconds, from which
 * microseconds and milliseconds are derived by division.
 */
#include <util/BootTimeClock.h>
#include <util/IClockProvider.h>
#include <util/LocalClockProvider.h>
#include <util/ManualClockProvider.h>
#include <util/NotImplementedException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <thread>

namespace {

using util::IClockProvider;

std::int64_t systemNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ClockProvider, DerivedMicrosAndMillisTruncateTowardsZero)
{
    // The negative rows tell truncation from rounding down: -1 ns gives 0 µs, not -1, and -1500000
    // ns gives -1 ms, not -2. The smallest 64-bit value must pass through without overflow.
    const struct {
        std::int64_t nanos;
        std::int64_t micros;
        std::int64_t millis;
    } cases[] = {
        {0, 0, 0},
        {1999999, 1999, 1},
        {-1500000, -1500, -1},
        {-1, 0, 0},
        {999, 0, 0},
        {1700000000123456789, 1700000000123456, 1700000000123},
        {std::numeric_limits<std::int64_t>::min(), -9223372036854775, -9223372036854},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanos);
        util::ManualClockProvider manual(c.nanos);
        const IClockProvider& clock = manual;
        EXPECT_EQ(clock.nowMicros(), c.micros);
        EXPECT_EQ(clock.nowMillis(), c.millis);
    }
}

TEST(ClockProvider, LocalProviderReadsTheWallClock)
{
    util::LocalClockProvider local;
    const IClockProvider& clock = local;
    const std::int64_t before = systemNanos();
    const std::int64_t now = clock.now().time_since_epoch().count();
    const std::int64_t after = systemNanos();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_FALSE(clock.isSynchronized());

    const std::int64_t millis = clock.nowMillis();
    // The bounds are cut to milliseconds as the reading is, since a cut value can lie below the
    // full one: 2999999 ns reads as 2 ms, which is less than 2.999999.
    EXPECT_GE(millis, after / 1000000);
    EXPECT_LE(millis, systemNanos() / 1000000);
}

TEST(ClockProvider, LocalProviderCannotInterpolate)
{
    util::LocalClockProvider local;
    const IClockProvider& clock = local;
    // Zero, a time before the epoch and the current time are refused alike, so the refusal does
    // not depend on the value.
    for (std::int64_t nanos : {std::int64_t{0}, std::int64_t{-1}, systemNanos()}) {
        SCOPED_TRACE(nanos);
        try {
            clock.interpolate(IClockProvider::os_time_point(std::chrono::nanoseconds(nanos)));
            ADD_FAILURE() << "interpolate returned";
        } catch (const util::NotImplementedException& e) {
            EXPECT_EQ(e.getMessage(), "Not implemented");
        }
    }
}

TEST(ClockProvider, ManualProviderMovesOnlyWhenTold)
{
    util::ManualClockProvider manual(5000);
    const IClockProvider& clock = manual;
    EXPECT_EQ(clock.now().time_since_epoch().count(), 5000);
    EXPECT_EQ(clock.now().time_since_epoch().count(), 5000);
    // Both calls return the new time: 5000 + 2 s is 2000005000 ns, and taking 5000 away leaves
    // 2000000000 ns, which is 2000 ms. A later set replaces the value instead of adding to it.
    EXPECT_EQ(manual.advance(std::chrono::seconds(2)), 2000005000);
    EXPECT_EQ(manual.advanceNanos(-5000), 2000000000);
    EXPECT_EQ(clock.nowMillis(), 2000);
    manual.set(IClockProvider::time_point(std::chrono::milliseconds(7)));
    EXPECT_EQ(manual.nanos(), 7000000);

    EXPECT_FALSE(clock.isSynchronized());
    manual.setSynchronized(true);
    EXPECT_TRUE(clock.isSynchronized());
    // The manual clock hands back the given time unchanged, here 42, although its own time stands
    // at 7000000.
    EXPECT_EQ(clock.interpolate(IClockProvider::os_time_point(std::chrono::nanoseconds(42)))
                  .time_since_epoch()
                  .count(),
              42);
}

TEST(ClockProvider, ManualProviderCanBeAdvancedWhileAnotherThreadReadsIt)
{
    util::ManualClockProvider manual(0);
    constexpr int STEPS = 10000;
    // The reader stops once it sees STEPS, so it ends only if no advance is lost. ASSERT_GE
    // returns from the lambda alone, so join() below still gets its thread back after a failure.
    std::thread reader([&manual] {
        std::int64_t previous = 0;
        while (previous < STEPS) {
            const std::int64_t now = manual.now().time_since_epoch().count();
            ASSERT_GE(now, previous);
            previous = now;
        }
    });
    for (int i = 0; i < STEPS; ++i) {
        manual.advanceNanos(1);
    }
    reader.join();
    EXPECT_EQ(manual.nanos(), STEPS);
}

std::int64_t readClock(clockid_t id)
{
    timespec now{};
    EXPECT_EQ(::clock_gettime(id, &now), 0);
    // The seconds are widened before the multiplication, so that it is done in 64 bits.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(ClockProvider, BootTimeClockCountsOnTheBootTimeClock)
{
    // The monotonic clock stops while the machine sleeps; the boot-time clock does not, so
    // after a suspend only the boot-time bracket holds.
    const std::int64_t before = readClock(CLOCK_BOOTTIME);
    const std::int64_t now = util::BootTimeClock::now();
    const std::int64_t after = readClock(CLOCK_BOOTTIME);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LE(now, util::BootTimeClock::now());

    // A ratio of 1 to 1 agrees with the bracket above, which is in nanoseconds.
    const auto [numerator, denominator] = util::BootTimeClock::ratio();
    EXPECT_EQ(numerator, 1u);
    EXPECT_EQ(denominator, 1u);
}

} // namespace
