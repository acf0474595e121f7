// Time-outs: which running paths the time-out handler times out or stops, the long-runner
// places, and the pass of the sending cycle that carries the decisions out.

#include "CorrelationFixture.h"

#include <correlation/CoarseClock.h>
#include <correlation/subpath/TimeoutHandler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using correlation::SubPath;
using correlation::TimeoutHandler;
using correlationtest::CorrelationFixture;

constexpr std::int64_t MS = 1'000'000;

class CorrelationTimeouts : public CorrelationFixture, public testing::Test {
protected:
    void configure(int shortMs, int longMs, int maxLongRunners, int maxLifeMs)
    {
        config.setInteger("correlation.pathTimeoutMs", shortMs, 100, false);
        config.setInteger("correlation.longRunningPathTimeoutMs", longMs, 100, false);
        config.setInteger("correlation.maxLongRunningPaths", maxLongRunners, 100, false);
        config.setInteger("correlation.maxPathLifeTimeMs", maxLifeMs, 100, false);
        correlation::CoarseClock::update(true);
        build();
    }

    // A started path in a slot whose last activity lies `idleMs` before the coarse now.
    SubPath* idlePath(std::int64_t idleMs, correlation::HTrelline* handle = nullptr)
    {
        SubPath* path = nullptr;
        const correlation::HTrelline h = startPath(0, false, &path);
        EXPECT_NE(h, 0u);
        path->touchCoarseLastActivity(correlation::CoarseClock::now() - idleMs * MS);
        if (handle != nullptr) {
            *handle = h;
        }
        return path;
    }

    std::size_t countLines(const std::string& prefix) const
    {
        const auto texts = log.texts();
        return static_cast<std::size_t>(std::count_if(
            texts.begin(), texts.end(), [&](auto& t) { return t.rfind(prefix, 0) == 0; }));
    }
};

TEST_F(CorrelationTimeouts, ShortAndLongRunnersAndTheLongRunnerPlaces)
{
    configure(1000, 5000, 1, 0);
    TimeoutHandler& handler = core->timeoutHandler();
    const std::int64_t now = correlation::CoarseClock::now();

    SubPath* atLimit = idlePath(1000);
    EXPECT_EQ(handler.check(*core, *atLimit, now), TimeoutHandler::KEEP)
        << "inactive for exactly the limit is not too long";
    EXPECT_FALSE(atLimit->isLongRunning());

    SubPath* first = idlePath(1001);
    EXPECT_EQ(handler.check(*core, *first, now), TimeoutHandler::KEEP) << "takes the free place";
    EXPECT_TRUE(first->isLongRunning());
    EXPECT_EQ(handler.longRunnerCount(), 1u);
    EXPECT_EQ(handler.check(*core, *first, now), TimeoutHandler::KEEP) << "and keeps it";
    EXPECT_EQ(handler.longRunnerCount(), 1u);

    SubPath* second = idlePath(1001);
    EXPECT_EQ(handler.check(*core, *second, now), TimeoutHandler::TIME_OUT)
        << "no place left: timed out as a short-runner";
    EXPECT_FALSE(second->isLongRunning());
    EXPECT_EQ(handler.longRunnerCount(), 1u);

    EXPECT_EQ(handler.check(*core, *first, now + 3999 * MS), TimeoutHandler::KEEP);
    EXPECT_EQ(handler.check(*core, *first, now + 4000 * MS), TimeoutHandler::TIME_OUT)
        << "a long-runner goes after the long limit";

    // Leaving the slot gives the place back, once.
    handler.pathLeftSlot(*first);
    handler.pathLeftSlot(*first);
    EXPECT_EQ(handler.longRunnerCount(), 0u);
    EXPECT_EQ(handler.check(*core, *second, now), TimeoutHandler::KEEP);
    EXPECT_TRUE(second->isLongRunning());
}

TEST_F(CorrelationTimeouts, NoLongRunnerPlacesTimesEveryInactivePathOutWithOneThresholdLine)
{
    configure(1000, 5000, 0, 0);
    const std::int64_t now = correlation::CoarseClock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(core->timeoutHandler().check(*core, *idlePath(2000), now),
                  TimeoutHandler::TIME_OUT);
    }
    EXPECT_EQ(core->timeoutHandler().longRunnerCount(), 0u);
    EXPECT_LE(countLines("TimeoutHandler: Maximum long running path threshold of 0 was reached "
                         "at least once."),
              1u)
        << "once per process (an earlier test may have used it up)";
}

TEST_F(CorrelationTimeouts, EndedPathsSwitchesAndTheAgeLimit)
{
    configure(1000, 5000, 10, 0);
    TimeoutHandler& handler = core->timeoutHandler();
    const std::int64_t now = correlation::CoarseClock::now();

    SubPath* ended = idlePath(100000);
    ended->end(*core, std::chrono::nanoseconds(1));
    EXPECT_EQ(handler.check(*core, *ended, now + 100000 * MS), TimeoutHandler::KEEP)
        << "an ended normal path is never timed out";

    SubPath* main = nullptr;
    startPath(0, true, &main);
    main->touchCoarseLastActivity(now - 100000 * MS);
    main->end(*core, std::chrono::nanoseconds(1));
    EXPECT_EQ(handler.check(*core, *main, now), TimeoutHandler::TIME_OUT)
        << "an ended main path still waiting for local paths can be";

    SubPath* old = idlePath(0);
    EXPECT_EQ(handler.check(*core, *old, now + 1000000 * MS), TimeoutHandler::TIME_OUT)
        << "without an age limit only inactivity counts";
    old->touchCoarseLastActivity(now + 1000000 * MS);
    EXPECT_EQ(handler.check(*core, *old, now + 1000000 * MS), TimeoutHandler::KEEP);

    configure(0, 5000, 10, 0);
    EXPECT_EQ(core->timeoutHandler().check(*core, *idlePath(100000), now), TimeoutHandler::KEEP)
        << "a time-out of 0 switches inactivity off";
    configure(1000, -1, 10, 0);
    EXPECT_EQ(core->timeoutHandler().check(*core, *idlePath(100000), now), TimeoutHandler::KEEP);

    configure(1000, 5000, 10, 50);
    SubPath* aged = idlePath(0);
    const std::int64_t start = aged->coarseStart();
    EXPECT_GT(start, 0) << "the start takes the coarse clock's stamp";
    EXPECT_EQ(core->timeoutHandler().check(*core, *aged, start + 50 * MS), TimeoutHandler::KEEP);
    EXPECT_EQ(core->timeoutHandler().check(*core, *aged, start + 50 * MS + 1), TimeoutHandler::STOP)
        << "stopped past its life time, whatever its activity";
}

TEST_F(CorrelationTimeouts, CheckTimeoutsTimesOutAndStopsThePathsNotInUse)
{
    config.setBoolean("debugLogPathLimitationReachedNative", true, 100, false);
    log.setLevel(util::Log::LEVEL_DEBUG);
    configure(1000, 5000, 1, 0);
    EXPECT_EQ(core->checkTimeouts(), 0u) << "no path";

    correlation::HTrelline longHandle = 0;
    SubPath* longRunner = idlePath(2000, &longHandle);
    SubPath* fresh = idlePath(0);
    correlation::HTrelline busyHandle = 0;
    SubPath* busy = idlePath(3000, &busyHandle);
    SubPath* shortRunner = idlePath(3000);
    {
        // An API call holds the busy path: it waits for a later pass.
        correlation::PathAccessGuard guard;
        ASSERT_NE(core->accessor().accessPath(*core, busyHandle, guard, "test"), nullptr);
        EXPECT_EQ(core->checkTimeouts(), 1u);
    }
    EXPECT_TRUE(longRunner->isLongRunning());
    EXPECT_FALSE(fresh->isEnded());
    EXPECT_TRUE(shortRunner->isTimedOut());
    EXPECT_TRUE(shortRunner->isFinalized());
    EXPECT_FALSE(busy->isEnded());
    EXPECT_EQ(core->state().counters().values[correlation::CorrelationState::TIMED_OUT].load(), 1);
    EXPECT_EQ(countLines("Try to timeout short-runner PATH "), 2u) << "the busy one was picked too";

    EXPECT_EQ(countLines("TIMED OUT path(s)  : currentLong(1), maxLongRunningPaths(1), "
                         "longRunningPathTimeoutMs(5s), pathTimeoutMs(1s)"),
              1u);
    EXPECT_EQ(core->checkTimeouts(), 1u) << "the busy path, now free";
    EXPECT_EQ(countLines("TIMED OUT path(s)"), 1u) << "one report per quarter hour";
    EXPECT_TRUE(busy->isTimedOut());

    // The long-runner gives its place back when it ends.
    EXPECT_TRUE(endPath(longHandle));
    EXPECT_EQ(core->timeoutHandler().longRunnerCount(), 0u);
    EXPECT_EQ(releaseFinished(), 3u);
}

TEST_F(CorrelationTimeouts, TimedOutLongRunnerFreesItsPlace)
{
    config.setBoolean("debugLogPathLimitationReachedNative", true, 100, false);
    log.setLevel(util::Log::LEVEL_DEBUG);
    configure(1000, 2000, 1, 0);
    SubPath* path = idlePath(1500);
    EXPECT_EQ(core->checkTimeouts(), 0u);
    EXPECT_EQ(core->timeoutHandler().longRunnerCount(), 1u);
    path->touchCoarseLastActivity(correlation::CoarseClock::now() - 2001 * MS);
    EXPECT_EQ(core->checkTimeouts(), 1u);
    EXPECT_TRUE(path->isTimedOut());
    EXPECT_EQ(core->timeoutHandler().longRunnerCount(), 0u);
    const auto texts = log.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("TIMED OUT (LONG)", 0) == 0;
    })) << "the end-of-life line still names it a long-runner";
}

TEST_F(CorrelationTimeouts, StoppedPathsAreCounted)
{
    configure(1000, 5000, 1, 1);
    SubPath* path = idlePath(0);
    correlation::CoarseClock::update(true);
    path->touchCoarseLastActivity(correlation::CoarseClock::now());
    // The coarse start lies at least 1 ms back once the clock moved on.
    while (correlation::CoarseClock::now() - path->coarseStart() <= MS) {
        correlation::CoarseClock::update(true);
    }
    EXPECT_EQ(core->checkTimeouts(), 1u);
    EXPECT_TRUE(path->isStopped());
    EXPECT_EQ(countLines("STOPPED path(s)  : maxPathLifeTimeMs(0.001s)"), 1u);
    EXPECT_EQ(core->state().counters().values[correlation::CorrelationState::STOPPED].load(), 1);
}

} // namespace
