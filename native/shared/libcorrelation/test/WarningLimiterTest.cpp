/*
 * Checks a limiter that lets 100 warnings through, then refuses until more than six hours have
 * passed since the last allowed one, and a log wrapper that asks it before writing a warning. The
 * fixture wires the limiter to a config switch, a fake agent state, a recording log and a clock
 * the tests move by hand; the log lines, skipped() and remaining() show the effect of shallLog().
 * The last test covers a process-wide coarse clock that moves just when told to.
 */
#include "TestLog.h"

#include <correlation/CoarseClock.h>
#include <correlation/ShallLogWarningLog.h>
#include <correlation/WarningLimiter.h>

#include <basics/time/Clocks.h>
#include <util/IAgentStateProvider.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace correlation {
namespace {

using correlationtest::LogLine;
using correlationtest::TestLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t SIX_HOURS = WarningLimiter::RESTART_INTERVAL_NANOS;

// The limiter's clock: one process-wide value that each test sets.
std::atomic<std::int64_t> g_nowWarningLimiter{0};
// A plain function, since the limiter takes a function pointer as its clock; a test moves time
// through the global behind it.
std::int64_t testNowWarningLimiter() noexcept
{
    return g_nowWarningLimiter.load();
}

class FakeAgentState : public util::IAgentStateProvider {
public:
    bool isActive(const char*) const override { return active.load(); }
    BufferPressure getBufferPressure() const override { return {}; }
    bool isClusterTimeAvailable() const override { return true; }

    std::atomic<bool> active{true};
};

class WarningLimiterTest : public ::testing::Test {
protected:
    // Sets the shared clock back, because the test before may have moved it by hours. The limiter
    // is a member and already exists when this runs.
    void SetUp() override { g_nowWarningLimiter = 1000000000; }

    int allowedOf(int warnings)
    {
        int allowed = 0;
        for (int i = 0; i < warnings; ++i) {
            allowed += m_limiter.shallLog() ? 1 : 0;
        }
        return allowed;
    }

    // The order of the members matters: the property is registered in the config, and the limiter
    // is built from the log, the property and the agent, so it has to come last.
    util::RuntimeConfig m_config;
    util::RuntimeBooleanProperty m_logAll =
        m_config.registerBoolean("debugLogWarningsCorrelationNative", false);
    FakeAgentState m_agent;
    TestLog m_log;
    WarningLimiter m_limiter{m_log, m_logAll, &m_agent, &testNowWarningLimiter};
};

const LogLine LIMIT_LINE{
    "Stopped logging of Correlation-Warnings because limitation of 100 warnings has been reached.",
    util::Log::LEVEL_INFO};

TEST_F(WarningLimiterTest, StopsAfterTheLimitAndRestartsSixHoursAfterTheLastWarning)
{
    EXPECT_EQ(allowedOf(100), 100);
    EXPECT_THAT(m_log.lines(), IsEmpty());
    EXPECT_FALSE(m_limiter.shallLog()); // the 101st
    EXPECT_THAT(m_log.lines(), ElementsAre(LIMIT_LINE));
    EXPECT_FALSE(m_limiter.shallLog()); // the 102nd writes nothing more
    EXPECT_THAT(m_log.lines(), ElementsAre(LIMIT_LINE));

    g_nowWarningLimiter += SIX_HOURS; // exactly six hours after the last allowed warning
    EXPECT_FALSE(m_limiter.shallLog());
    // The three skipped calls are the 101st, the 102nd and the one at exactly six hours. The
    // interval has to be exceeded, so one nanosecond more makes the next call restart the logging.
    EXPECT_EQ(m_limiter.skipped(), 3u);

    g_nowWarningLimiter += 1;
    EXPECT_TRUE(m_limiter.shallLog());
    EXPECT_THAT(
        m_log.lines(),
        ElementsAre(LIMIT_LINE, LogLine{"Restart logging of Correlation-Warnings after 6h 0m 0s, 3 "
                                        "skipped warnings",
                                        util::Log::LEVEL_INFO}));
    EXPECT_EQ(m_limiter.skipped(), 0u);
    // A full allowance again, and the limit line once more when it is used up.
    EXPECT_EQ(allowedOf(101), 100);
    EXPECT_THAT(m_log.lines().back(), LIMIT_LINE);
}

// With T as the start, 99 warnings pass at T and the 100th at T plus six hours minus 10 ns. The
// last call comes at T plus six hours and 10 ns, which is just 20 ns after the 100th, so it is
// refused.
TEST_F(WarningLimiterTest, TheIntervalCountsFromTheLastAllowedWarning)
{
    EXPECT_EQ(allowedOf(99), 99);
    g_nowWarningLimiter += SIX_HOURS - 10;
    EXPECT_TRUE(m_limiter.shallLog()); // the 100th, late
    EXPECT_FALSE(m_limiter.shallLog());
    g_nowWarningLimiter += 20; // six hours after the first warnings, not after the 100th
    EXPECT_FALSE(m_limiter.shallLog());
}

TEST_F(WarningLimiterTest, DebugSwitchLetsEverythingThroughWithoutCounting)
{
    m_config.setBoolean("debugLogWarningsCorrelationNative", true,
                        util::RuntimeConfig::PRIORITY_OPTION, false);
    EXPECT_EQ(allowedOf(500), 500);
    EXPECT_EQ(m_limiter.remaining(), 100u);
    EXPECT_THAT(m_log.lines(), IsEmpty());
}

// Refusals while the agent is inactive take no slot and do not count as skipped, and two of them
// write one line. After 10 allowed warnings 90 slots remain, so 90 of the 95 later calls pass.
TEST_F(WarningLimiterTest, InactiveAgentRefusesSilentlyAndCountingResumes)
{
    EXPECT_EQ(allowedOf(10), 10);
    m_agent.active = false;
    EXPECT_FALSE(m_limiter.shallLog());
    EXPECT_FALSE(m_limiter.shallLog());
    EXPECT_THAT(m_log.lines(),
                ElementsAre(LogLine{"Stopped logging of Correlation-Warnings because agent became "
                                    "INACTIVE.",
                                    util::Log::LEVEL_INFO}));
    EXPECT_EQ(m_limiter.skipped(), 0u);
    EXPECT_EQ(m_limiter.remaining(), 90u);
    m_agent.active = true;
    EXPECT_EQ(allowedOf(95), 90);
}

// Four threads make 800 calls against one limiter while the clock stands still, so no restart can
// add slots. Exactly 100 may pass, and the limit line may be written by one thread alone.
TEST_F(WarningLimiterTest, ConcurrentWarningsNeverExceedTheLimit)
{
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (m_limiter.shallLog()) {
                    ++allowed;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allowed.load(), 100);
    EXPECT_THAT(m_log.lines(), ElementsAre(LIMIT_LINE));
}

TEST_F(WarningLimiterTest, ShallLogWarningLogFiltersOnlyWarnings)
{
    TestLog wrapped(util::Log::LEVEL_CONFIG);
    ShallLogWarningLog log(m_limiter, wrapped);
    EXPECT_EQ(log.getLevel(), util::Log::LEVEL_CONFIG);
    // Asked directly, so the limit line is not due yet; when the wrapper's refused warning causes
    // it, it goes to m_log and the wrapped log stays free of it.
    EXPECT_EQ(allowedOf(100), 100); // uses up the allowance
    util::Log::logFormatted(&log, util::Log::LEVEL_WARNING, "held back {}", 1);
    util::Log::logFormatted(&log, util::Log::LEVEL_INFO, "info {}", 2);
    util::Log::logFormatted(&log, util::Log::LEVEL_SEVERE, "severe {}", 3);
    EXPECT_THAT(wrapped.lines(), ElementsAre(LogLine{"info 2", util::Log::LEVEL_INFO},
                                             LogLine{"severe 3", util::Log::LEVEL_SEVERE}));

    const ShallLogWarningLog copy(log);
    EXPECT_EQ(copy.getLevel(), util::Log::LEVEL_CONFIG);
}

TEST_F(WarningLimiterTest, ShallLogWarningLogPassesAllowedWarnings)
{
    TestLog wrapped;
    ShallLogWarningLog log(m_limiter, wrapped);
    util::Log::logFormatted(&log, util::Log::LEVEL_WARNING, "warning {}", 1);
    EXPECT_THAT(wrapped.lines(), ElementsAre(LogLine{"warning 1", util::Log::LEVEL_WARNING}));
    EXPECT_EQ(m_limiter.remaining(), 99u);
}

// The wrapped log's level is read at each line, so a level changed after construction holds,
// and a warning the level drops never uses one of the limiter's slots.
TEST_F(WarningLimiterTest, ShallLogWarningLogTakesASlotOnlyForAWarningTheLevelWrites)
{
    struct Case {
        const char* name;
        int levelAtConstruction;
        int levelAtLine;
        bool written;
    };
    const Case cases[] = {
        {"level excludes warnings", util::Log::LEVEL_SEVERE, util::Log::LEVEL_SEVERE, false},
        {"raised after construction", util::Log::LEVEL_INFO, util::Log::LEVEL_SEVERE, false},
        {"logging off", util::Log::LEVEL_NONE, util::Log::LEVEL_NONE, false},
        {"level is warning", util::Log::LEVEL_WARNING, util::Log::LEVEL_WARNING, true},
        {"level includes warnings", util::Log::LEVEL_INFO, util::Log::LEVEL_INFO, true},
        {"lowered after construction", util::Log::LEVEL_SEVERE, util::Log::LEVEL_FINE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh limiter for each case, so that a slot taken by an earlier case cannot shift the
        // count.
        WarningLimiter limiter(m_log, m_logAll, &m_agent, &testNowWarningLimiter);
        TestLog wrapped(c.levelAtConstruction);
        ShallLogWarningLog log(limiter, wrapped);
        wrapped.setLevel(c.levelAtLine);
        const auto before = limiter.remaining();
        log.log("a warning", util::Log::LEVEL_WARNING, 0);
        if (c.written) {
            EXPECT_THAT(wrapped.lines(),
                        ElementsAre(LogLine{"a warning", util::Log::LEVEL_WARNING}));
            EXPECT_EQ(limiter.remaining(), before - 1);
        } else {
            EXPECT_THAT(wrapped.lines(), IsEmpty());
            EXPECT_EQ(limiter.remaining(), before);
        }
    }
}

TEST(CoarseClockTest, UpdatesOnlyWhenAskedTo)
{
    CoarseClock::update(true);
    const std::int64_t stamp = CoarseClock::now();
    EXPECT_GT(stamp, 0);
    EXPECT_LE(stamp, basics::time::monotonicNanos());

    CoarseClock::update(false);
    EXPECT_EQ(CoarseClock::now(), stamp);
    // A return of 0 means that nothing was updated, which cannot be mistaken for a time because
    // the stamps are above 0. A request is good for one update, and a forced update uses it up as
    // well.
    EXPECT_EQ(CoarseClock::updateIfRequested(), 0) << "no request pending";
    EXPECT_EQ(CoarseClock::now(), stamp);

    CoarseClock::requestUpdate();
    const std::int64_t refreshed = CoarseClock::updateIfRequested();
    EXPECT_GE(refreshed, stamp);
    EXPECT_EQ(CoarseClock::now(), refreshed);
    EXPECT_EQ(CoarseClock::updateIfRequested(), 0) << "the request was used up";

    CoarseClock::requestUpdate();
    CoarseClock::update(true);
    EXPECT_EQ(CoarseClock::updateIfRequested(), 0) << "an update clears the request";
}

} // namespace
} // namespace correlation
