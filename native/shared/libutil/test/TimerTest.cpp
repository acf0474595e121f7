#include <osapi/InfoBase.h>
#include <util/AgentShutdownException.h>
#include <util/AprInitializer.h>
#include <util/IllegalArgumentException.h>
#include <util/consumption/Handler.h>
#include <util/thread/ThreadName.h>
#include <util/timer/Timer.h>

#include "TimerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <pthread.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using threadtest::LogLine;
using timertest::SteppedWakeUp;
using timertest::TestRuntime;
using util::Log;
using util::RuntimeConfig;
using util::timer::Timer;
using ModeTimer = Timer::ScheduleMode;

constexpr std::int64_t S = 1'000'000'000;
constexpr std::int64_t MS = 1'000'000;

class UtilTimer : public testing::Test {
protected:
    std::unique_ptr<Timer> makeTimer(std::int64_t period, ModeTimer mode = ModeTimer::RELATIVE,
                                     bool quiet = false, const char* name = "t1",
                                     const osapi::InfoBase* cpuTimes = nullptr)
    {
        auto wakeUp = std::make_unique<SteppedWakeUp>(m_clock);
        m_wakeUp = wakeUp.get();
        return std::make_unique<Timer>(m_runtime, m_clock, m_handler, period, quiet, name, nullptr,
                                       mode, cpuTimes, std::move(wakeUp), &m_steady);
    }

    void setBoolean(const char* name, bool value)
    {
        m_runtime.config.setBoolean(name, value, RuntimeConfig::PRIORITY_HIGHEST, false);
    }
    void setInteger(const char* name, int value)
    {
        m_runtime.config.setInteger(name, value, RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    void ticks(int count)
    {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(m_wakeUp->tick()) << "tick " << i;
        }
    }

    // For a thread that will not wait again: waits (bounded) for its last line.
    bool awaitLine(const std::string& text, int level) const
    {
        const auto deadline = std::chrono::steady_clock::now() + threadtest::kGetsThrough;
        while (!m_runtime.log.contains(text, level)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<LogLine> linesStartingWith(const std::string& prefix, int level) const
    {
        std::vector<LogLine> found;
        for (const LogLine& line : m_runtime.log.lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    util::AprInitializer m_apr;
    TestRuntime m_runtime;
    util::ManualClockProvider m_clock{100 * S};
    util::ManualClockProvider m_steady{1 * S};
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_runtime.config, nullptr);
    SteppedWakeUp* m_wakeUp = nullptr; // owned by the timer
};

TEST_F(UtilTimer, CatchesUpAndSkipsATurnThatCameTooLate)
{
    setBoolean("debugTimerNative", true);
    auto timer = makeTimer(10 * S);
    std::vector<std::int64_t> runs;
    timer->scheduleTask([&] { runs.push_back(m_clock.nanos()); }, "every30", 3, false, false);
    // At 130 s another task holds the thread until 172 s.
    timer->scheduleTask(
        [&] {
            if (m_clock.nanos() == 130 * S) {
                m_clock.setNanos(172 * S);
            }
        },
        "blocker", 1, false, false);
    timer->start();
    ticks(6); // 100, 110, 120, 130 (until 172), 180, 190

    EXPECT_EQ(runs, (std::vector<std::int64_t>{130 * S, 190 * S}));
    EXPECT_EQ(m_wakeUp->requests(),
              (std::vector<std::int64_t>{0, 10 * S, 10 * S, 10 * S, 8 * S, 10 * S, 10 * S}))
        << "relative mode ticks at once, then on the grid of the first tick";
    const std::string tooLate = "Timer t1: at 180000000000ns checking task scheduled for "
                                "160000000000ns (-20000000000ns) => don't run (every30, 3)";
    EXPECT_TRUE(m_runtime.log.contains(tooLate, Log::LEVEL_DEBUG));
    EXPECT_TRUE(m_runtime.log.contains("Timer t1: at 190000000000ns checking task scheduled for "
                                       "190000000000ns (0ns) => run (every30, 3)",
                                       Log::LEVEL_DEBUG));
    timer->stop();
}

TEST_F(UtilTimer, RunAtOnceRunsAtTheFirstTickAndOthersOneIntervalLater)
{
    auto timer = makeTimer(1 * S);
    std::vector<std::string> runs;
    timer->scheduleTask([&] { runs.push_back("later@" + std::to_string(m_clock.nanos() / S)); },
                        "later", 1, false, false);
    timer->scheduleTask([&] { runs.push_back("atOnce@" + std::to_string(m_clock.nanos() / S)); },
                        "atOnce", 1, false, true);
    timer->start();
    ticks(2);
    EXPECT_EQ(runs, (std::vector<std::string>{"atOnce@100", "later@101", "atOnce@101"}));
}

TEST_F(UtilTimer, AlignedTicksFallOnMultiplesOfPeriodAndInterval)
{
    m_clock.setNanos(1000 * S + 500 * MS);
    auto timer = makeTimer(60 * S, ModeTimer::ALIGNED);
    std::vector<std::int64_t> minutes;
    std::vector<std::int64_t> fiveMinutes;
    timer->scheduleTask([&] { minutes.push_back(m_clock.nanos() / S); }, "minute", 1, false, false);
    timer->scheduleTask([&] { fiveMinutes.push_back(m_clock.nanos() / S); }, "fiveMinutes", 5,
                        false, false);
    timer->start();
    ticks(10); // 1020 ... 1560
    EXPECT_EQ(m_wakeUp->requests().front(), 19 * S + 500 * MS);
    EXPECT_EQ(minutes, (std::vector<std::int64_t>{1020, 1080, 1140, 1200, 1260, 1320, 1380, 1440,
                                                  1500, 1560}));
    EXPECT_EQ(fiveMinutes, (std::vector<std::int64_t>{1200, 1500}));

    // A tick that comes late is processed at its real time, and the grid holds.
    ASSERT_TRUE(m_wakeUp->tick(m_wakeUp->requests().back() + 7 * S));
    EXPECT_EQ(m_wakeUp->requests().back(), 53 * S);
}

TEST_F(UtilTimer, AZeroMultiplierRunsEveryTickInsteadOfHangingTheThread)
{
    for (const ModeTimer mode : {ModeTimer::RELATIVE, ModeTimer::ALIGNED}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto timer = makeTimer(10 * S, mode);
        int runs = 0;
        timer->scheduleTask([&] { ++runs; }, "zero", 0, false, true);
        timer->start();
        ticks(3);
        EXPECT_EQ(runs, 3);
        timer->stop();
    }
}

TEST_F(UtilTimer, TasksScheduledAtFrontRunFirstInReverseOrder)
{
    auto timer = makeTimer(1 * S);
    std::vector<std::string> order;
    for (const auto& [name, atFront] :
         std::vector<std::pair<std::string, bool>>{{"x", false}, {"y", true}, {"z", true}}) {
        timer->scheduleTask([&order, name = name] { order.push_back(name); }, name, 1, atFront,
                            true);
    }
    timer->start();
    ticks(1);
    EXPECT_EQ(order, (std::vector<std::string>{"z", "y", "x"}));
}

TEST_F(UtilTimer, ATaskScheduledDuringATickIsFirstExaminedAtTheNextOne)
{
    auto timer = makeTimer(1 * S);
    std::vector<std::int64_t> lateRuns;
    bool scheduled = false;
    timer->scheduleTask(
        [&] {
            if (!scheduled) {
                scheduled = true;
                timer->scheduleTask([&] { lateRuns.push_back(m_clock.nanos() / S); }, "late", 1,
                                    false, true);
            }
        },
        "scheduler", 1, false, true);
    EXPECT_TRUE(timer->hasTasks());
    timer->start();
    ticks(2);
    EXPECT_EQ(lateRuns, (std::vector<std::int64_t>{101}));
}

TEST_F(UtilTimer, FailingTasksAreLoggedAndKeepTheirSchedule)
{
    auto timer = makeTimer(1 * S);
    int failures = 0;
    int after = 0;
    timer->scheduleTask(
        [&] {
            ++failures;
            throw std::runtime_error("boom");
        },
        "bad", 1, false, true);
    timer->scheduleTask(
        [&] {
            ++failures;
            throw 42;
        },
        "worse", 1, false, true);
    timer->scheduleTask([&] { ++after; }, "after", 1, false, true);
    timer->start();
    ticks(2);
    EXPECT_EQ(failures, 4);
    EXPECT_EQ(after, 2);
    EXPECT_TRUE(m_runtime.log.contains("Exception occurred while executing timer task 'bad': boom",
                                       Log::LEVEL_WARNING));
    EXPECT_TRUE(m_runtime.log.contains(
        "Unexpected exception occurred while executing timer task 'worse'", Log::LEVEL_WARNING));
    EXPECT_EQ(timer->getCurrentTask().name, "(none)");
}

TEST_F(UtilTimer, LongTasksAreWarnedAboutUnlessQuietOrWithinHalfThePeriod)
{
    setBoolean("debugTimerNative", true);
    struct Case {
        std::int64_t period;
        bool quiet;
        bool warned;
    };
    for (const Case c :
         {Case{1 * S, false, true}, Case{2 * S, false, false}, Case{1 * S, true, false}}) {
        SCOPED_TRACE(c.period / MS);
        SCOPED_TRACE(c.quiet);
        const std::size_t before = m_runtime.log.lines().size();
        auto timer = makeTimer(c.period, ModeTimer::RELATIVE, c.quiet);
        timer->scheduleTask([&] { m_steady.advanceNanos(600 * MS); }, "slow", 1, false, true);
        timer->start();
        ticks(1);
        timer->stop();
        const std::vector<LogLine> all = m_runtime.log.lines();
        const std::vector<LogLine> lines(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
        const auto has = [&](const std::string& text, int level) {
            return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
                return line.text == text && line.level == level;
            });
        };
        EXPECT_EQ(has("Timer task 'slow' took 600000000ns to execute (which is more than half of "
                      "the timer's period)",
                      Log::LEVEL_WARNING),
                  c.warned);
        EXPECT_EQ(has("Timer task 'slow' took 600000000ns to execute", Log::LEVEL_DEBUG),
                  !c.warned);
    }
}

TEST_F(UtilTimer, DebugLinesFollowTheSwitchAtEveryLine)
{
    auto timer = makeTimer(1 * S);
    timer->scheduleTask([&] { setBoolean("debugTimerNative", true); }, "switchOn", 1, false, true);
    timer->start();
    ticks(1);
    timer->stop();
    EXPECT_TRUE(linesStartingWith("Timer t1: scheduling task", Log::LEVEL_DEBUG).empty());
    EXPECT_TRUE(linesStartingWith("Timer t1: started", Log::LEVEL_DEBUG).empty());
    EXPECT_EQ(linesStartingWith("Timer task 'switchOn' took", Log::LEVEL_DEBUG).size(), 1U);
    EXPECT_EQ(linesStartingWith("Timer t1: stopped", Log::LEVEL_DEBUG).size(), 1U);
}

TEST_F(UtilTimer, CurrentTaskIsKnownWhileItRunsAndNoneBetween)
{
    auto timer = makeTimer(1 * S);
    Timer::CurrentTask inside{"", -1};
    timer->scheduleTask(
        [&] {
            m_steady.advanceNanos(1500 * 1000);
            inside = timer->getCurrentTask();
        },
        "probe", 1, false, true);
    timer->start();
    ticks(1);
    EXPECT_EQ(inside.name, "probe");
    EXPECT_EQ(inside.elapsedMicros, 1500);
    const Timer::CurrentTask between = timer->getCurrentTask();
    EXPECT_EQ(between.name, "(none)");
    EXPECT_EQ(between.elapsedMicros, 0);
}

// Counts its hooks; init fails with what it is given.
class HookedTimer : public Timer {
public:
    using Timer::Timer;
    ~HookedTimer() override { stop(); }

    std::function<void()> onInit;
    std::vector<std::string> events;

protected:
    void init() override
    {
        events.push_back("init");
        if (onInit) {
            onInit();
        }
    }
    void uninit() override { events.push_back("uninit"); }
};

TEST_F(UtilTimer, ShutdownTasksRunOnceWhenTheThreadStopsThenUninit)
{
    auto wakeUp = std::make_unique<SteppedWakeUp>(m_clock);
    m_wakeUp = wakeUp.get();
    HookedTimer timer(m_runtime, m_clock, m_handler, 1 * S, false, "hooked", nullptr,
                      ModeTimer::RELATIVE, nullptr, std::move(wakeUp), &m_steady);
    timer.scheduleShutdownTask([&] { timer.events.push_back("flush"); }, "flush");
    timer.scheduleShutdownTask([] { throw std::runtime_error("disk full"); }, "broken");
    EXPECT_FALSE(timer.hasTasks()) << "shutdown tasks are not periodic tasks";
    timer.start();
    ticks(1);
    timer.stop();
    EXPECT_EQ(timer.events, (std::vector<std::string>{"init", "flush", "uninit"}));
    EXPECT_TRUE(m_runtime.log.contains(
        "Exception occurred while executing shutdown task 'broken': disk full",
        Log::LEVEL_WARNING));

    // A new thread after stop: init again, and the shutdown list starts empty.
    timer.start();
    ticks(1);
    timer.stop();
    EXPECT_EQ(timer.events,
              (std::vector<std::string>{"init", "flush", "uninit", "init", "uninit"}));
}

TEST_F(UtilTimer, AFailedInitEndsTheThreadAndSkipsShutdownTasksAndUninit)
{
    setBoolean("debugTimerNative", true);
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string line; // the start of the line
        int level;
    };
    const Case cases[] = {
        {"shutdown", [] { throw util::AgentShutdownException("agent stops"); },
         "Timer shutdown: initializing timer thread failed: ", Log::LEVEL_INFO},
        {"standard", [] { throw std::runtime_error("no config"); },
         "Timer standard: initializing timer thread failed: no config", Log::LEVEL_WARNING},
        {"other", [] { throw 7; },
         "Timer other: initializing timer thread failed (unknown exception)", Log::LEVEL_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wakeUp = std::make_unique<SteppedWakeUp>(m_clock);
        m_wakeUp = wakeUp.get();
        HookedTimer timer(m_runtime, m_clock, m_handler, 1 * S, false, c.name, nullptr,
                          ModeTimer::RELATIVE, nullptr, std::move(wakeUp), &m_steady);
        timer.onInit = c.fail;
        int runs = 0;
        timer.scheduleTask([&] { ++runs; }, "task", 1, false, true);
        timer.scheduleShutdownTask([&] { ++runs; }, "flush");
        timer.start();
        ASSERT_TRUE(m_wakeUp->tick(std::nullopt, false));
        const std::string prefix = std::string("Timer ") + c.name + ": ";
        ASSERT_TRUE(awaitLine(prefix + "timer thread terminating, bye", Log::LEVEL_DEBUG));
        timer.stop();
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(timer.events, (std::vector<std::string>{"init"}));
        EXPECT_EQ(linesStartingWith(c.line, c.level).size(), 1U);
        EXPECT_TRUE(m_runtime.log.contains(
            prefix + "skipping shutdown task 'flush' (not initialized)", Log::LEVEL_DEBUG));
        EXPECT_TRUE(
            m_runtime.log.contains(prefix + "skipping uninit (not initialized)", Log::LEVEL_DEBUG));
    }
    EXPECT_NE(linesStartingWith(cases[0].line, Log::LEVEL_INFO)[0].text.find("agent stops"),
              std::string::npos);
}

TEST_F(UtilTimer, StartAfterCancelIsIgnoredAndAfterStopStartsAgain)
{
    auto timer = makeTimer(1 * S);
    int runs = 0;
    timer->scheduleTask([&] { ++runs; }, "task", 1, false, true);
    timer->start();
    ticks(1);
    timer->cancel();
    timer->start();
    EXPECT_TRUE(m_runtime.log.contains("Timer t1: start called in canceled state - ignoring",
                                       Log::LEVEL_WARNING));
    timer->stop();
    EXPECT_EQ(runs, 1);

    timer->start();
    ticks(2); // the new thread's first tick (at 100 s) finds the task due only at 101 s
    EXPECT_EQ(runs, 2) << "the same tasks, on a new thread";
    timer->stop();
}

TEST_F(UtilTimer, AnUnnamedTimerIsNamedByHexAddressAndItsThreadAfterIt)
{
    auto timer = makeTimer(1 * S, ModeTimer::RELATIVE, false, nullptr);
    EXPECT_TRUE(std::regex_match(timer->getName(), std::regex("[0-9a-f]+"))) << timer->getName();
    std::string kernelName;
    timer->scheduleTask(
        [&] {
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            kernelName = buffer;
        },
        "name", 1, false, true);
    timer->start();
    ticks(1);
    EXPECT_EQ(kernelName, util::thread::kernelThreadName(timer->getName()));
}

TEST_F(UtilTimer, TheTimerThreadReportsEachLoopPassToSelfMonitoring)
{
    setInteger("optionSelfMonitoringConsumptionLevelNative", 1);
    auto timer = makeTimer(1 * S);
    timer->start();
    ticks(3);

    struct Visitor : util::consumption::IVisitor {
        void visit(const util::consumption::Info& info,
                   const util::consumption::Consumption& consumption) override
        {
            if (info.type == util::consumption::Info::THREAD && info.name == "t1") {
                passes = consumption.calls;
            }
        }
        std::uint64_t passes = 0;
    } visitor;
    m_handler->accept(visitor);
    EXPECT_EQ(visitor.passes, m_wakeUp->requests().size());
}

TEST_F(UtilTimer, ProfilingReportsEveryIntervalAndAnIntervalBelowOneCountsAsOne)
{
    setBoolean("debugTimerTaskProfilingNative", true);
    struct Case {
        int interval;
        int ticks;
        std::size_t reports;
    };
    const osapi::InfoBase cpuTimes;
    for (const Case c : {Case{2, 4, 2}, Case{6, 7, 1}, Case{0, 3, 3}, Case{-5, 2, 2}}) {
        SCOPED_TRACE(c.interval);
        setInteger("debugTimerTaskProfilingIntervalNative", c.interval);
        const std::string name = "profiled" + std::to_string(c.interval);
        auto timer = makeTimer(1 * S, ModeTimer::RELATIVE, false, name.c_str(), &cpuTimes);
        timer->scheduleTask([&] { m_steady.advanceNanos(3 * MS); }, "work", 1, false, true);
        timer->start();
        ticks(c.ticks);
        timer->stop();
        const std::vector<LogLine> reports =
            linesStartingWith("\nStatistics for " + name + ":\n", Log::LEVEL_DEBUG);
        ASSERT_EQ(reports.size(), c.reports);
        EXPECT_NE(reports.back().text.find("  | work "), std::string::npos);
    }
}

TEST_F(UtilTimer, ConstructionRefusesAMissingHandlerAndAnEmptyPeriod)
{
    EXPECT_THROW(Timer(m_runtime, m_clock, nullptr, 1 * S, false, "t", nullptr, ModeTimer::RELATIVE,
                       nullptr, nullptr),
                 std::runtime_error);
    EXPECT_TRUE(m_runtime.log.contains("util::Timer::Timer(): consumptionHandler must not be NULL",
                                       Log::LEVEL_SEVERE));
    for (const std::int64_t period : {std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_THROW(Timer(m_runtime, m_clock, m_handler, period, false, "t", nullptr,
                           ModeTimer::RELATIVE, nullptr, nullptr),
                     util::IllegalArgumentException);
    }
}

} // namespace
