#include <basics/logging/LogOnce.h>
#include <basics/logging/ThrottledLog.h>
#include <basics/logging/ThrottledLogStream.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/LogRateLimiter.h>
#include <util/LogWithThrottling.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using util::Log;

constexpr std::int64_t SECOND = 1000000000;
constexpr std::int64_t HOUR = 3600 * SECOND;

struct Written {
    std::string text;
    int level;
    int category;
    bool operator==(const Written&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Written& w)
{
    return out << "{'" << w.text << "', " << w.level << ", " << w.category << "}";
}

// Records what reaches it; can be made to throw out of log().
class CapturingLogLogThrottling : public Log {
public:
    explicit CapturingLogLogThrottling(int level = LEVEL_INFO) : Log(level) {}

    void log(const char* message, int level, int category) override
    {
        if (throwOnLog) {
            throw std::runtime_error("log failed");
        }
        lines.push_back({message, level, category});
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Written& line : lines) {
            result.push_back(line.text);
        }
        return result;
    }

    bool throwOnLog = false;
    std::vector<Written> lines;
};

// ---------------------------------------------------------------------------------------------
// Burst limit

TEST(LogThrottlingRateLimiter, LetsAtMostNLinesThroughPerInterval)
{
    util::LogRateLimiter limiter({3, 10 * 1000000});
    const struct {
        std::int64_t atMillis;
        bool allowed;
        std::uint64_t lastCount;
    } steps[] = {
        {0, true, 0},      {1000, true, 0},  {2000, true, 0},  {3000, false, 0},  {10000, true, 1},
        {10500, false, 1}, {11000, true, 1}, {12000, true, 0}, {12500, false, 0}, {20000, true, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.atMillis);
        EXPECT_EQ(limiter.shouldLog(s.atMillis * 1000), s.allowed);
        EXPECT_EQ(limiter.getLastCount(), s.lastCount);
    }
    EXPECT_EQ(limiter.getCount(), 0u);
}

TEST(LogThrottlingRateLimiter, DiscardedNoteCountsTheRefusedLines)
{
    util::LogRateLimiter limiter({1, 1000});
    ASSERT_TRUE(limiter.shouldLog(0));
    for (int i = 0; i < 7; ++i) {
        ASSERT_FALSE(limiter.shouldLog(10 + i));
    }
    EXPECT_EQ(limiter.getCount(), 7u);
    ASSERT_TRUE(limiter.shouldLog(1000));
    EXPECT_EQ(limiter.discardedNote(), "(7 events discarded since last log)");
    std::ostringstream line;
    line << "disk full";
    limiter.appendDiscardedNote(line);
    EXPECT_EQ(line.str(), "disk full (7 events discarded since last log)");
}

TEST(LogThrottlingRateLimiter, ZeroLinesAllowsNothingAndANegativeCountIsRejected)
{
    util::LogRateLimiter none({0, 1000});
    EXPECT_FALSE(none.shouldLog(0));
    EXPECT_FALSE(none.shouldLog(1000000000));
    EXPECT_EQ(none.getCount(), 2u);

    EXPECT_THROW(util::LogRateLimiter({-1, 1000}), std::length_error);
}

TEST(LogThrottlingRateLimiter, IntervalsBeyondTheClockRangeSaturate)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // An interval that reaches past the clock's end never ends; one that reaches before its
    // start is over at once.
    util::LogRateLimiter never({1, kMax});
    EXPECT_TRUE(never.shouldLog(1000));
    EXPECT_FALSE(never.shouldLog(kMax - 1));
    EXPECT_FALSE(never.shouldLog(kMin));

    util::LogRateLimiter always({1, kMin});
    EXPECT_TRUE(always.shouldLog(0));
    EXPECT_TRUE(always.shouldLog(-1000)); // -1000 + kMin is below the range
    EXPECT_TRUE(always.shouldLog(kMin));
}

TEST(LogThrottlingRateLimiter, ShouldLogNowReadsTheMonotonicClock)
{
    util::LogRateLimiter limiter({1, std::chrono::microseconds(1h).count()});
    EXPECT_TRUE(limiter.shouldLogNow());
    EXPECT_FALSE(limiter.shouldLogNow());
}

// ---------------------------------------------------------------------------------------------
// Quiet-interval log

class LogThrottlingQuietLog : public testing::Test {
protected:
    util::RuntimeConfig config;
    const util::RuntimeBooleanProperty liftSwitch =
        config.registerBoolean("debugLogThrottlingTestSwitch", false);
    util::ManualClockProvider clock{50 * HOUR};
    CapturingLogLogThrottling inner{Log::LEVEL_CONFIG};
    util::LogWithThrottling log{&inner, 6 * HOUR, liftSwitch, [this] { return clock.nanos(); }};

    void expectMuted()
    {
        for (int level = 0; level <= Log::LEVEL_DEBUG; ++level) {
            EXPECT_FALSE(Log::isLoggable(&log, level)) << "level " << level;
        }
    }
};

TEST_F(LogThrottlingQuietLog, StartsEnabledWithTheInnerThreshold)
{
    EXPECT_EQ(log.isEnabled(), 1);
    EXPECT_EQ(log.getLevel(), Log::LEVEL_CONFIG);
    EXPECT_FALSE(Log::isLoggable(&log, Log::LEVEL_FINE));
    EXPECT_TRUE(Log::isLoggable(&log, Log::LEVEL_CONFIG));
}

TEST_F(LogThrottlingQuietLog, MutesForTheQuietIntervalAfterALine)
{
    log.log("first", Log::LEVEL_WARNING, 3);
    EXPECT_THAT(inner.lines, testing::ElementsAre(Written{"first", Log::LEVEL_WARNING, 3}));

    clock.advance(1h);
    EXPECT_EQ(log.updateEnabled(), 0);
    expectMuted();

    clock.setNanos(50 * HOUR + 6 * HOUR - 1);
    EXPECT_EQ(log.updateEnabled(), 0);
    expectMuted();

    clock.advanceNanos(1);
    EXPECT_EQ(log.updateEnabled(), 1);
    EXPECT_EQ(log.getLevel(), Log::LEVEL_CONFIG);

    // The threshold is the inner log's current one.
    inner.setLevel(Log::LEVEL_SEVERE);
    EXPECT_EQ(log.updateEnabled(), 1);
    EXPECT_EQ(log.getLevel(), Log::LEVEL_SEVERE);
}

TEST_F(LogThrottlingQuietLog, TheSwitchLiftsTheQuietInterval)
{
    log.log("line", Log::LEVEL_INFO, 0);
    ASSERT_EQ(log.updateEnabled(), 0);
    config.setBoolean("debugLogThrottlingTestSwitch", true, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
    EXPECT_EQ(log.updateEnabled(), 1);
    EXPECT_TRUE(Log::isLoggable(&log, Log::LEVEL_INFO));
    config.setBoolean("debugLogThrottlingTestSwitch", false, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
    EXPECT_EQ(log.updateEnabled(), 0);
}

TEST_F(LogThrottlingQuietLog, ALineWrittenWhileMutedStillGoesThroughAndRestartsTheInterval)
{
    log.log("one", Log::LEVEL_INFO, 0);
    clock.advance(5h);
    ASSERT_EQ(log.updateEnabled(), 0);
    log.log("two", Log::LEVEL_INFO, 0);
    clock.advance(5h);
    EXPECT_EQ(log.updateEnabled(), 0) << "the quiet interval counts from the second line";
    EXPECT_THAT(inner.texts(), testing::ElementsAre("one", "two"));
}

TEST(LogThrottlingQuietLogWithoutInner, StaysSilent)
{
    util::RuntimeConfig config;
    util::LogWithThrottling log(nullptr, HOUR, config.registerBoolean("debugNoInner", false));
    EXPECT_FALSE(Log::isLoggable(&log, Log::LEVEL_SEVERE));
    log.log("dropped", Log::LEVEL_SEVERE, 0);
}

// ---------------------------------------------------------------------------------------------
// Per-call-site throttling

// One throttled statement at a given second; returns whether it wrote.
bool throttledAt(basics::logging::ThrottledLogState& state, CapturingLogLogThrottling& log,
                 int level, std::int64_t interval, std::uint32_t second, const std::string& text)
{
    basics::logging::ThrottledLog decision =
        basics::logging::throttleLogAt(&state, &log, level, interval, second);
    const bool writes = decision.log != nullptr;
    while (decision.log != nullptr) {
        basics::logging::ThrottledLogStream(&decision, level).stream() << text;
        decision.log = nullptr;
    }
    return writes;
}

TEST(LogThrottlingCallSite, WritesOncePerIntervalWithTheOccurrences)
{
    const struct {
        std::int64_t interval;
        std::uint32_t second;
        const char* written; // null: suppressed
    } steps[] = {
        {12 * HOUR, 1000, "os info (occurred 1 times in the last 12h)"},
        {12 * HOUR, 1100, nullptr},
        {12 * HOUR, 44199, nullptr},
        {12 * HOUR, 44200, "os info (occurred 3 times in the last 12h)"},
        // After a longer gap the span is the time since the last line.
        {12 * HOUR, 44200 + 50005, "os info (occurred 1 times in the last 13h53m25s)"},
    };
    basics::logging::ThrottledLogState state;
    CapturingLogLogThrottling log;
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.second);
        EXPECT_EQ(throttledAt(state, log, Log::LEVEL_WARNING, s.interval, s.second, "os info"),
                  s.written != nullptr);
        if (s.written != nullptr) {
            expected.push_back(s.written);
        }
    }
    EXPECT_EQ(log.texts(), expected);
    EXPECT_EQ(log.lines.back().level, Log::LEVEL_WARNING);
    EXPECT_EQ(log.lines.back().category, 0);
}

TEST(LogThrottlingCallSite, SpanTexts)
{
    const struct {
        std::int64_t interval;
        const char* note;
    } cases[] = {
        {24 * HOUR, " (occurred 1 times in the last 1d)"},
        {26 * HOUR + 61 * SECOND, " (occurred 1 times in the last 1d2h1m1s)"},
        {30 * SECOND, " (occurred 1 times in the last 30s)"},
        {SECOND - 1, " (occurred 1 times in the last 0s)"},
        {0, " (occurred 1 times in the last 0s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        basics::logging::ThrottledLogState state;
        CapturingLogLogThrottling log;
        ASSERT_TRUE(throttledAt(state, log, Log::LEVEL_INFO, c.interval, 77, "x"));
        EXPECT_THAT(log.texts(), testing::ElementsAre(std::string("x") + c.note));
    }
}

TEST(LogThrottlingCallSite, ALevelBelowTheThresholdNeitherWritesNorCounts)
{
    basics::logging::ThrottledLogState state;
    CapturingLogLogThrottling log(Log::LEVEL_WARNING);
    EXPECT_FALSE(throttledAt(state, log, Log::LEVEL_INFO, HOUR, 10, "quiet"));
    EXPECT_EQ(state.events, 0u);
    EXPECT_EQ(state.lastSecond, 0u);
    const auto none = basics::logging::throttleLogAt(&state, nullptr, Log::LEVEL_SEVERE, HOUR, 10);
    EXPECT_EQ(none.log, nullptr);
    EXPECT_EQ(state.events, 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(LogThrottlingCallSite, SecondZeroAndWrappingSeconds)
{
    basics::logging::ThrottledLogState state;
    CapturingLogLogThrottling log;
    ASSERT_TRUE(throttledAt(state, log, Log::LEVEL_INFO, 10 * SECOND, 0, "a"));
    EXPECT_EQ(state.lastSecond, 1u) << "0 would read as never written";
    EXPECT_FALSE(throttledAt(state, log, Log::LEVEL_INFO, 10 * SECOND, 10, "b"));
    EXPECT_TRUE(throttledAt(state, log, Log::LEVEL_INFO, 10 * SECOND, 11, "c"));

    state.lastSecond = 0xFFFFFFF0u;
    state.events = 0;
    EXPECT_FALSE(throttledAt(state, log, Log::LEVEL_INFO, 40 * SECOND, 0x10, "d"));
    EXPECT_TRUE(throttledAt(state, log, Log::LEVEL_INFO, 40 * SECOND, 0x18, "e"));
    EXPECT_THAT(log.texts(), testing::ElementsAre("a (occurred 1 times in the last 10s)",
                                                  "c (occurred 2 times in the last 10s)",
                                                  "e (occurred 2 times in the last 40s)"));
}

TEST(LogThrottlingCallSite, TheStreamChecksTheLevelAgainAndSwallowsFailures)
{
    CapturingLogLogThrottling log;
    basics::logging::ThrottledLog decision{&log, HOUR, 4};
    log.setLevel(Log::LEVEL_SEVERE);
    basics::logging::ThrottledLogStream(&decision, Log::LEVEL_INFO).stream() << "late";
    EXPECT_TRUE(log.lines.empty());

    log.setLevel(Log::LEVEL_INFO);
    log.throwOnLog = true;
    EXPECT_NO_THROW(basics::logging::ThrottledLogStream(&decision, Log::LEVEL_INFO).stream()
                    << "failing");

    basics::logging::ThrottledLog suppressed;
    log.throwOnLog = false;
    basics::logging::ThrottledLogStream(&suppressed, Log::LEVEL_SEVERE).stream() << "never";
    EXPECT_TRUE(log.lines.empty());
}

int countedOperand(int& evaluations)
{
    return ++evaluations;
}

void logFromSiteA(Log* log, int& evaluations)
{
    ZQ_LOG_THROTTLED(log, Log::LEVEL_WARNING, std::chrono::nanoseconds(1h).count())
        << "site A " << countedOperand(evaluations);
}

void logFromSiteB(Log* log)
{
    ZQ_LOG_THROTTLED(log, Log::LEVEL_WARNING, std::chrono::nanoseconds(1h).count()) << "site B";
}

TEST(LogThrottlingCallSite, TheStatementThrottlesEachCallSiteOnEachThread)
{
    CapturingLogLogThrottling log;
    int evaluations = 0;
    for (int i = 0; i < 5; ++i) {
        logFromSiteA(&log, evaluations);
        logFromSiteB(&log);
    }
    EXPECT_EQ(evaluations, 1) << "a suppressed line must not evaluate its operands";
    std::thread other([&log, &evaluations] { logFromSiteA(&log, evaluations); });
    other.join();
    EXPECT_THAT(log.texts(), testing::ElementsAre("site A 1 (occurred 1 times in the last 1h)",
                                                  "site B (occurred 1 times in the last 1h)",
                                                  "site A 2 (occurred 1 times in the last 1h)"));
}

// ---------------------------------------------------------------------------------------------
// Log once

TEST(LogThrottlingLogOnce, OnlyTheFirstFailingOperationLogs)
{
    CapturingLogLogThrottling log;
    bool logged = false;
    {
        basics::logging::LogOnce first(&log);
        EXPECT_EQ(first.getLog(logged), &log);
        EXPECT_EQ(first.getLog(logged), &log) << "all lines of the first operation";
    }
    EXPECT_TRUE(logged);
    basics::logging::LogOnce second(&log);
    EXPECT_EQ(second.getLog(logged), nullptr);
    EXPECT_EQ(second.getLog(logged), nullptr);
}

TEST(LogThrottlingLogOnce, RejectsANullLog)
{
    try {
        basics::logging::LogOnce once(nullptr);
        ADD_FAILURE() << "a null log was accepted";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "log != nullptr");
    }
}

} // namespace
