/*
 * Checks the text forms of instants, zone offsets and durations, the saturating arithmetic behind
 * configured times, and the clock readers. Text cases are tables of input and expected string, run
 * by a loop that names the failing row. Tests that depend on local time set TZ through a scoped
 * object, because the zone is state of the whole process and must not leak into the next case. Two
 * tests need other processes: one to see the first time conversion of a fresh process, one to see
 * children forked while a time stamp is being made.
 */
#include <basics/time/Clocks.h>
#include <basics/time/Duration.h>
#include <basics/time/Timestamp.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using basics::time::TIMESTAMP_LOCAL;
using basics::time::TIMESTAMP_WITH_ZONE;

// Puts TZ to a POSIX rule (no zone files needed) for the scope, and restores it.
class ScopedTimeZone {
public:
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    // tzset makes the C library take up the new rule now, as localtime_r need not do so itself.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again and not left empty, since an empty TZ has a
    // meaning of its own.
    ~ScopedTimeZone()
    {
        if (m_had) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the old zone a second time, possibly while another scope is active.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// POSIX rules count hours west of Greenwich as positive, so the sign is the reverse of the printed
// offset: -1 here gives UTC+0100.
constexpr const char* ONE_HOUR_EAST = "CET-1";
// The angle brackets allow digits and a sign in the zone's name; the offset itself is the 5:30
// after them.
constexpr const char* FIVE_AND_A_HALF_HOURS_WEST = "<-0530>5:30";
// Summer time runs from the last Sunday of March to the last Sunday of October, where it ends at
// 03:00. With no offset given for CEST, it is one hour ahead of CET.
constexpr const char* CENTRAL_EUROPE_WITH_DST = "CET-1CEST,M3.5.0,M10.5.0/3";

// The fraction counts units of 1/scale second: 7 with scale 1000 is .007. Scale 1 with fraction 0
// prints no fraction at all.
struct TimestampCase {
    std::time_t instant;
    std::int64_t fraction;
    std::int64_t scale;
    unsigned flags;
    const char* expected;
};

// Takes a pointer range so that tables of different lengths can share the loop.
void expectTimestamps(const TimestampCase* begin, const TimestampCase* end)
{
    for (const TimestampCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(testing::Message() << "instant " << c->instant << " fraction " << c->fraction
                                        << "/" << c->scale << " flags " << c->flags);
        EXPECT_EQ(basics::time::formatTimestamp(c->instant, c->fraction, c->scale, c->flags),
                  c->expected);
    }
}

TEST(TimeTimestamp, UtcTexts)
{
    // A scale of 1000000 has seven digits and so pads to six: 123 becomes .000123. The instants
    // also cover the leap day of 2000, the second before the epoch and the last second with a
    // four-digit year.
    const TimestampCase cases[] = {
        {0, 0, 1, TIMESTAMP_WITH_ZONE, "1970-01-01 00:00:00 UTC"},
        {0, 0, 1, 0, "1970-01-01 00:00:00"},
        {0, 7, 1000, 0, "1970-01-01 00:00:00.007"},
        {0, 123, 1000000, 0, "1970-01-01 00:00:00.000123"},
        {0, 3, 10, 0, "1970-01-01 00:00:00.3"},
        // The width is one digit less than the scale has, so 5 gives no padding at all.
        {0, 42, 5, 0, "1970-01-01 00:00:00.42"},
        // The fraction is not checked against the scale.
        {0, 12345, 1000, 0, "1970-01-01 00:00:00.12345"},
        {1700000000, 999, 1000, TIMESTAMP_WITH_ZONE, "2023-11-14 22:13:20.999 UTC"},
        {951868799, 0, 1, 0, "2000-02-29 23:59:59"},
        {-1, 0, 1, TIMESTAMP_WITH_ZONE, "1969-12-31 23:59:59 UTC"},
        {253402300799, 0, 1, TIMESTAMP_WITH_ZONE, "9999-12-31 23:59:59 UTC"},
        // No calendar year fits: the breakdown fails and the text is empty.
        {std::numeric_limits<std::time_t>::max(), 0, 1, TIMESTAMP_WITH_ZONE, ""},
    };
    expectTimestamps(std::begin(cases), std::end(cases));
}

TEST(TimeTimestamp, LocalTextsCarryTheZoneOffset)
{
    {
        // The block ends the zone's life before the next one starts, so each object saves and
        // restores the original TZ.
        ScopedTimeZone zone(ONE_HOUR_EAST);
        // The flags are independent: LOCAL alone shifts the time without saying so, WITH_ZONE
        // alone prints UTC, and only both together print an offset.
        const TimestampCase cases[] = {
            {0, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL, "1970-01-01 01:00:00 UTC+0100"},
            {0, 5, 1000, TIMESTAMP_LOCAL, "1970-01-01 01:00:00.005"},
            // UTC stays UTC whatever the zone.
            {0, 0, 1, TIMESTAMP_WITH_ZONE, "1970-01-01 00:00:00 UTC"},
        };
        expectTimestamps(std::begin(cases), std::end(cases));
    }
    {
        ScopedTimeZone zone(FIVE_AND_A_HALF_HOURS_WEST);
        // Five and a half hours before midnight falls on the previous day, so the date has to move
        // along with the time.
        const TimestampCase cases[] = {
            {0, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL, "1969-12-31 18:30:00 UTC-0530"},
        };
        expectTimestamps(std::begin(cases), std::end(cases));
    }
    {
        ScopedTimeZone zone(CENTRAL_EUROPE_WITH_DST);
        // Midnight UTC in July becomes 02:00 and noon UTC in January becomes 13:00: the offset
        // belongs to the instant being formatted, not to the moment of the test run.
        const TimestampCase cases[] = {
            {1688169600, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL,
             "2023-07-01 02:00:00 UTC+0200"},
            {1672574400, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL,
             "2023-01-01 13:00:00 UTC+0100"},
        };
        expectTimestamps(std::begin(cases), std::end(cases));
    }
}

TEST(TimeTimestamp, LocalYearsOutsideTheCalendarRangeThrowOnlyWithTheZone)
{
    // With a zero offset, local time equals UTC, so the year limits fall exactly on the instants
    // used below.
    ScopedTimeZone zone("UTC0");
    const std::time_t firstOf1400 = -17987443200;
    EXPECT_EQ(
        basics::time::formatTimestamp(firstOf1400, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL),
        "1400-01-01 00:00:00 UTC+0000");
    // One second earlier is still in 1399, which the offset calculation rejects.
    EXPECT_THROW(
        basics::time::formatTimestamp(firstOf1400 - 1, 0, 1, TIMESTAMP_WITH_ZONE | TIMESTAMP_LOCAL),
        std::out_of_range);
    EXPECT_THROW(basics::time::utcOffsetText(253402300800), std::out_of_range); // year 10000
    // Without the zone no offset is worked out, so the same instant that threw above is formatted
    // normally.
    EXPECT_EQ(basics::time::formatTimestamp(firstOf1400 - 1, 0, 1, TIMESTAMP_LOCAL),
              "1399-12-31 23:59:59");
}

// The first breakdown of a process loads the zone data and, when a zone file is missing,
// leaves errno set although the breakdown succeeds. The very first timestamp must not come
// out empty because of it; a fresh process is needed to see the first breakdown.
TEST(TimeTimestampDeathTest, FirstTimestampOfAProcessWithoutZoneFileIsComplete)
{
    // This style runs the test program anew for the child. A plain fork would inherit zone data
    // that earlier tests had already loaded, and the first breakdown would be missed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The UTC text comes first because only the first breakdown shows the effect. With no zone
    // file to read, local time falls back to UTC, so both texts show the epoch. The exit code
    // carries the result, as a failed expectation in the child would not reach the parent.
    EXPECT_EXIT(
        {
            ::setenv("TZ", ":/nonexistent/zone/file", 1);
            const bool ok =
                basics::time::formatTimestamp(0, 0, 1, TIMESTAMP_WITH_ZONE) ==
                    "1970-01-01 00:00:00 UTC" &&
                basics::time::formatTimestamp(0, 0, 1, TIMESTAMP_LOCAL) == "1970-01-01 00:00:00";
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TimeOffset, OffsetTexts)
{
    // 20700 s is 5 h 45 min, and the extra 59 s vanish. -45 s keeps its minus sign although hours
    // and minutes are zero. From a full day on, in either direction, question marks replace the
    // digits; the int64 minimum is there because it cannot be negated.
    const struct {
        std::int64_t seconds;
        const char* expected;
    } cases[] = {
        {0, "UTC+0000"},      {3600, "UTC+0100"},
        {-19800, "UTC-0530"}, {20700 + 59, "UTC+0545"}, // seconds are dropped
        {-45, "UTC-0000"},    {86399, "UTC+2359"},
        {-86399, "UTC-2359"}, {86400, "UTC+????"},
        {-86400, "UTC+????"}, {std::numeric_limits<std::int64_t>::min(), "UTC+????"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(basics::time::formatUtcOffset(c.seconds), c.expected);
    }
}

TEST(TimeOffset, OffsetOfTheLocalZone)
{
    // The 45 seconds in the third rule make the offset 19845 s, which still prints as +0530.
    const struct {
        const char* zone;
        std::time_t instant;
        const char* expected;
    } cases[] = {
        {ONE_HOUR_EAST, 0, "UTC+0100"},
        {FIVE_AND_A_HALF_HOURS_WEST, 0, "UTC-0530"},
        {"<+0530>-5:30:45", 0, "UTC+0530"},
        {CENTRAL_EUROPE_WITH_DST, 1688169600, "UTC+0200"},
        {CENTRAL_EUROPE_WITH_DST, 1672574400, "UTC+0100"},
        {"UTC0", 1700000000, "UTC+0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // Built anew in each pass, so one row's zone is undone before the next is set.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(basics::time::utcOffsetText(c.instant), c.expected);
    }
    // This zone has no summer time, so the expected text does not depend on the date of the run.
    ScopedTimeZone zone(ONE_HOUR_EAST);
    EXPECT_EQ(basics::time::localTimezoneText(), "UTC+0100");
}

// Configured times may hold any number: their conversions stop at the bounds of int64.
TEST(TimeDuration, ConversionsSaturate)
{
    using basics::time::saturatingNanos;
    using basics::time::saturatingProduct;
    using basics::time::saturatingSum;
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    // 10000 ms in nanoseconds, well within range: a product that fits must come out exact.
    EXPECT_EQ(saturatingProduct(10000, 1000000), 10000000000);
    EXPECT_EQ(saturatingProduct(MAX, 1000000), MAX);
    EXPECT_EQ(saturatingProduct(MAX, 3), MAX);
    EXPECT_EQ(saturatingProduct(MIN, 10), MIN);
    // The sign of the true product picks the bound: a negative one too large to store ends at MIN.
    EXPECT_EQ(saturatingProduct(-5, MAX), MIN);
    // The exact result is one above MAX. A check that divides MIN by -1 would itself overflow.
    EXPECT_EQ(saturatingProduct(MIN, -1), MAX);
    EXPECT_EQ(saturatingProduct(-3, -4), 12);
    EXPECT_EQ(saturatingSum(MAX - 1, 5), MAX);
    EXPECT_EQ(saturatingSum(MIN + 1, -5), MIN);
    EXPECT_EQ(saturatingSum(-5, 3), -2);
    // A plain chrono conversion would multiply by 1000000 and overflow here.
    EXPECT_EQ(saturatingNanos(std::chrono::milliseconds(MAX)).count(), MAX);
    EXPECT_EQ(saturatingNanos(std::chrono::milliseconds(-1)).count(), -1000000);
}

TEST(TimeDuration, DurationTexts)
{
    constexpr std::int64_t S = 1000000000;
    // The text starts at the largest unit that is not zero and then shows every smaller one, so an
    // hour is "1h 0m 0s". Trailing zeros of the fraction are dropped: a quarter second gives .25.
    // The minus sign stands once, in front. The int64 minimum ends in 808 and not 807, because its
    // magnitude does not fit into int64.
    const struct {
        std::int64_t nanos;
        const char* expected;
    } cases[] = {
        {0, "0s"},
        {1, "0.000000001s"},
        {S / 2, "0.5s"},
        {3 * S / 2, "1.5s"},
        {59 * S + 999999999, "59.999999999s"},
        {61 * S, "1m 1s"},
        {3600 * S, "1h 0m 0s"},
        {3661 * S + S / 4, "1h 1m 1.25s"},
        {86400 * S, "1d 0h 0m 0s"},
        {86405 * S, "1d 0h 0m 5s"},
        {-2 * S, "-2s"},
        {-3 * S / 2, "-1.5s"},
        {-61 * S, "-1m 1s"},
        {std::numeric_limits<std::int64_t>::max(), "106751d 23h 47m 16.854775807s"},
        {std::numeric_limits<std::int64_t>::min(), "-106751d 23h 47m 16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanos);
        EXPECT_EQ(basics::time::durationToString(c.nanos), c.expected);
        std::ostringstream streamed;
        {
            using basics::time::operator<<;
            // The argument's type lives in std::chrono, so lookup by argument would not find an
            // operator in basics::time; the using-declaration brings it in for this block only.
            // The text on both sides shows that the stream can be chained.
            streamed << "took " << std::chrono::nanoseconds(c.nanos) << ".";
        }
        EXPECT_EQ(streamed.str(), std::string("took ") + c.expected + ".");
    }
}

std::int64_t readClock(clockid_t id)
{
    timespec now{};
    ::clock_gettime(id, &now);
    // Widened before the multiplication, so the product is 64-bit whatever the size of time_t.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(TimeClock, MonotonicNanosStartsAboveOneSecondNeverDecreasesAndTracksTheMonotonicClock)
{
    // The chosen clock may be the coarse one: allow its resolution on either side.
    timespec resolution{};
    ASSERT_EQ(::clock_getres(CLOCK_MONOTONIC_COARSE, &resolution), 0);
    // A coarse reading can lag by up to one tick at either end of the interval. With a 4 ms tick
    // the slack is 8 ms, and 50 ms of real time may be measured as 42.
    const std::int64_t slack = 2 * (resolution.tv_sec * 1000000000 + resolution.tv_nsec);

    // Read before the reference, so the measured span also covers the whole reference wait.
    const std::int64_t first = basics::time::monotonicNanos();
    const std::int64_t reference = readClock(CLOCK_MONOTONIC);
    EXPECT_GE(first, 1000000000);

    const std::int64_t wanted = 50 * 1000000; // 50 ms of real time, spun on the reference
    std::int64_t previous = first;
    while (readClock(CLOCK_MONOTONIC) - reference < wanted) {
        const std::int64_t now = basics::time::monotonicNanos();
        // Equal values are allowed, as a coarse clock repeats its reading between ticks. An
        // assertion stops the spinning at the first step back.
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Read before the reference is read again, so the time between those two calls can only help
    // the upper bound below.
    const std::int64_t elapsed = basics::time::monotonicNanos() - first;
    const std::int64_t referenceElapsed = readClock(CLOCK_MONOTONIC) - reference;
    EXPECT_GE(elapsed, wanted - slack);
    EXPECT_LE(elapsed, referenceElapsed + slack);
}

TEST(TimeClock, SystemMicrosIsTheRealTimeClockInMicroseconds)
{
    using namespace std::chrono;
    // The two outer readings enclose the tested one. Equality must pass, since neighbouring calls
    // can fall into the same microsecond.
    const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t micros = basics::time::systemMicros();
    const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, micros);
    EXPECT_LE(micros, after);
}

TEST(Timestamp, UtcStampsLeaveForkedChildrenTheTimeZoneLock)
{
    // The agent log stamps each thread's first line of every second in UTC. A child forked
    // while one of its threads did so through gmtime_r inherited the C library's time-zone lock
    // held, and waited for good at its own first time conversion (a forked worker's log line).
    const std::time_t now = std::time(nullptr);
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            // Only checked for being non-empty, because the text depends on the current time; the
            // exact forms are covered by the tables above.
            EXPECT_FALSE(basics::time::formatTimestamp(now, 0, 1, 0).empty());
            EXPECT_FALSE(
                basics::time::formatTimestamp(now, 5, 1000, basics::time::TIMESTAMP_WITH_ZONE)
                    .empty());
        },
        [&] {
            // localtime_r takes the time-zone lock, so in a process that inherited it held this
            // call would not return at all.
            std::tm local{};
            return ::localtime_r(&now, &local) != nullptr;
        },
        200);
    EXPECT_EQ(failing, 0) << "a child forked while a time stamp was made did not end";
}

} // namespace
