#include <zq/utctime.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string fieldsText(const std::tm& t)
{
    return std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
           std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + ":" +
           std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec) + " wday " +
           std::to_string(t.tm_wday) + " yday " + std::to_string(t.tm_yday) + " isdst " +
           std::to_string(t.tm_isdst) + " off " + std::to_string(t.tm_gmtoff) + " zone " +
           (t.tm_zone != nullptr ? t.tm_zone : "null");
}

// The C library is the reference: every field as gmtime_r gives it, and back as timegm reads it.
void expectAsTheCLibrary(std::int64_t seconds)
{
    const std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm expected{};
    ASSERT_NE(::gmtime_r(&instant, &expected), nullptr) << seconds;
    std::tm actual{};
    ASSERT_TRUE(zq_time_utcFields(seconds, &actual)) << seconds;
    EXPECT_EQ(fieldsText(actual), fieldsText(expected)) << seconds;
    EXPECT_EQ(zq_time_utcSeconds(&actual), seconds) << fieldsText(actual);
}

TEST(ZqUtcTime, FieldsAndSecondsAgreeWithTheCLibrary)
{
    // clang-format off
    const std::vector<std::int64_t> instants = {
        0, -1, 1, 86399, 86400, -86400, -86401,      // the epoch and the days around it
        951782400, 951868799, 951868800,             // 2000-02-29: a leap day of a 400th year
        -2203891200, -2203977600,                    // 1900-03-01 and 02-28: no leap day
        4107456000, 4107542400,                      // 2100-02-28 and 03-01: no leap day
        946684799, 946684800, 1735689599, 1735689600, // ends of years
        253402300799, -62135596800, -62135596801,    // 9999-12-31, 0001-01-01 and before it
        -62167219200, -62198755200, -124334438400,   // year 0, year -1, year -1970
        32503680000, 4102444800, -12219292800,       // 3000, 2100, 1582
        67767976233316799, -67768040609740800};      // the ends of tm_year
    // clang-format on
    for (std::int64_t seconds : instants) {
        expectAsTheCLibrary(seconds);
    }
    // A sweep over 1600..2400 whose step moves through every time of day and day of week.
    for (std::int64_t seconds = -11676096000; seconds < 13569465600; seconds += 86400 * 97 + 3607) {
        expectAsTheCLibrary(seconds);
    }
}

TEST(ZqUtcTime, YearsBeyondTheFieldAreRefusedAndOutOfRangeFieldsCarry)
{
    std::tm untouched{};
    untouched.tm_mday = 17;
    std::tm fields = untouched;
    EXPECT_FALSE(zq_time_utcFields(INT64_MAX, &fields));
    EXPECT_FALSE(zq_time_utcFields(INT64_MIN, &fields));
    EXPECT_EQ(fields.tm_mday, 17) << "a refused instant leaves the fields alone";

    // Month 13 of 1999 is January 2000; day 0 is the last of the month before; hour 24 is the
    // next day; negative minutes and seconds count back; as timegm reads them.
    struct Case {
        int year, month, day, hour, minute, second;
    };
    for (const Case& c :
         {Case{99, 12, 1, 0, 0, 0}, Case{100, -1, 31, 0, 0, 0}, Case{100, 2, 0, 0, 0, 0},
          Case{100, 0, 1, 24, 0, 0}, Case{70, 0, 1, 0, -1, -1}, Case{70, 0, 1, 0, 0, 86400 * 366},
          Case{-1900, 0, 1, 0, 0, 0}, Case{70, -25, 400, 0, 0, 0}}) {
        std::tm in{};
        in.tm_year = c.year;
        in.tm_mon = c.month;
        in.tm_mday = c.day;
        in.tm_hour = c.hour;
        in.tm_min = c.minute;
        in.tm_sec = c.second;
        std::tm copy = in;
        EXPECT_EQ(zq_time_utcSeconds(&in), static_cast<std::int64_t>(::timegm(&copy)))
            << fieldsText(in);
    }
}

} // namespace
