#include <zq/boolean.h>
#include <zq/utctime.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

namespace {

TEST(ZqBoolean, Words)
{
    struct Case {
        std::string text;
        int want;
    };
    const Case cases[] = {
        {"true", 1},
        {"TRUE", 1},
        {"yes", 1},
        {"On", 1},
        {"1", 1},
        {"false", 0},
        {"No", 0},
        {"off", 0},
        {"0", 0},
        {"  false  ", 0},
        {"\tON\n", 1},
        {" YES ", 1},
        {std::string("on\0\0", 4), 1},
        {"tru", 2},
        {"truee", 2},
        {"2", 2},
        {"", 2},
        {"   ", 2},
        {"o n", 2},
        {"yes no", 2},
        {std::string("\0on", 3), 2},
        {"01", 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE("'" + tc.text + "'");
        EXPECT_EQ(zq_parseBoolean(tc.text.data(), tc.text.size()), tc.want);
        EXPECT_EQ(zq_isTrue(tc.text.data(), tc.text.size()), tc.want == 1);
        if (std::strlen(tc.text.c_str()) == tc.text.size()) {
            EXPECT_EQ(zq_parseBooleanC(tc.text.c_str()), tc.want);
            EXPECT_EQ(zq_isTrueC(tc.text.c_str()), tc.want == 1);
        }
    }
    EXPECT_EQ(zq_parseBoolean(nullptr, 4), 2);
    EXPECT_EQ(zq_parseBoolean("true", 0), 2);
    EXPECT_EQ(zq_parseBoolean("trueish", 4), 1); // counted: only the first four bytes
    EXPECT_EQ(zq_parseBooleanC(nullptr), 2);
    EXPECT_FALSE(zq_isTrueC(nullptr));
}

TEST(ZqCompactUtc, TwentyDigitsKeptUntilRefresh)
{
    // Read with the clock the function reads: time() follows the coarse clock, which lags it
    // by up to a tick, so across a second's turn it could put the bound below the value.
    const auto realSeconds = [] {
        struct timespec now = {0, 0};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    const std::time_t before = realSeconds();
    const std::string first = zq_time_compactUtc(true);
    const std::time_t after = realSeconds();

    ASSERT_EQ(first.size(), 20u) << first;
    for (char c : first) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << first;
    }
    // The seconds part lies between the two readings around the call.
    char low[16], high[16];
    std::tm tm;
    std::strftime(low, sizeof low, "%Y%m%d%H%M%S", gmtime_r(&before, &tm));
    std::strftime(high, sizeof high, "%Y%m%d%H%M%S", gmtime_r(&after, &tm));
    EXPECT_GE(first.substr(0, 14), std::string(low));
    EXPECT_LE(first.substr(0, 14), std::string(high));

    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(std::string(zq_time_compactUtc(false)), first);
    EXPECT_NE(std::string(zq_time_compactUtc(true)), first);
}

} // namespace
