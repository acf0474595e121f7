// The controller's periods on a manual clock: the statistics of a period, regular and burst
// periods, the period table, and the burst observer on its own.

#include "CorrelationFixture.h"
#include "SamplingTestSupport.h"

#include <correlation/sampling/PathThroughputObserver.h>
#include <correlation/sampling/RootPathStatistics.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace samplingperiodtest {

using namespace correlation;
using namespace correlation::sampling;
using correlationtest::CorrelationFixture;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;
using samplingtest::clockNanos;
using samplingtest::keyOf;
using samplingtest::manualClock;
using samplingtest::SECOND;

TEST(RootPathStatisticsTest, KeysApartUpToTheLimit)
{
    // The last argument of add() is the limit of 3 records for plain keys. Keys 1, 2 and 3 use it
    // up, the repeated 1 goes to its existing record, and 4 and 6 fall into Rest. The rule key 5
    // gets its own record although the limit is reached.
    RootPathStatistics statistics;
    for (std::uint64_t hash : {1, 2, 3, 1}) {
        statistics.add(keyOf(hash), AnalyzerType::WebRequest, "/a", 3);
    }
    statistics.add(keyOf(4), AnalyzerType::WebRequest, nullptr, 3);
    statistics.add(keyOf(5, SamplingKey::URL_RULE), AnalyzerType::WebRequest, nullptr, 3);
    statistics.add(keyOf(6), AnalyzerType::WebRequest, nullptr, 3);
    statistics.countSent(1, false);
    // Hash 99 was not added before, so its ignored path is booked on the Rest record instead of
    // being lost.
    statistics.countSent(99, true);
    auto [total, records, counted] = statistics.takeAndReset();
    EXPECT_TRUE(counted);
    // The total covers the paths in Rest too: four from the loop and three single ones.
    EXPECT_EQ(total, 7u);
    ASSERT_EQ(records.size(), 5u) << "1, 2, 3, the rule key 5 and the Rest record";
    const RootPathStatistics::Record& rest = records.back();
    EXPECT_EQ(rest.name, "Rest");
    EXPECT_EQ(rest.analyzerType, AnalyzerType::None);
    EXPECT_EQ(rest.count, 2u) << "keys 4 and 6";
    EXPECT_EQ(rest.ignored, 1u);
    const auto one =
        std::find_if(records.begin(), records.end(), [](const auto& r) { return r.key.hash == 1; });
    ASSERT_NE(one, records.end());
    EXPECT_EQ(one->count, 2u);
    EXPECT_EQ(one->sampled, 1u);
    EXPECT_EQ(one->name, "/a");

    // The first take emptied everything, so a second one finds nothing, not even a Rest record
    // with a count of 0.
    auto [emptyTotal, none, anything] = statistics.takeAndReset();
    EXPECT_FALSE(anything);
    EXPECT_EQ(emptyTotal, 0u);
    EXPECT_TRUE(none.empty());
}

// Runs a controller on a clock that moves only when a test changes clockNanos. That variable is
// shared by the tests, so SetUp() puts it back to 1000 s; otherwise a test would start wherever
// the former one stopped.
class SamplingPeriodTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        // The debug switch is set before build(), so the core starts with it; the tests read the
        // period table from the log.
        config.setBoolean("debugLogAdaptiveSamplingNative", true, PRIORITY, false);
        build();
        clockNanos = 1000 * SECOND;
    }

    std::unique_ptr<SamplingController> makeController()
    {
        auto controller = std::make_unique<SamplingController>(
            std::make_shared<SamplingControllerKey>(9), &manualClock);
        // Settings are applied here, so options a test changes must be set before this call to
        // count from the first period.
        controller->applySettings(*core);
        return controller;
    }
    void notify(SamplingController& controller, int paths, std::uint64_t hash = 1)
    {
        // The clock stands still during the loop, so the paths of one call all fall on the same
        // instant.
        for (int i = 0; i < paths; ++i) {
            controller.notify(*core, keyOf(hash), AnalyzerType::WebRequest, "/a");
        }
    }
    bool logged(const std::string& text)
    {
        const auto texts = log.texts();
        // Compares whole lines, not parts of them, so a change in spacing of the table makes the
        // test fail.
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(SamplingPeriodTest, RegularPeriodAndItsTable)
{
    auto controller = makeController();
    // Starts the period at 1000 s. Without this call the time from here on would not be measured,
    // and the refresh after 61 s would be the one that only starts it.
    EXPECT_FALSE(controller->refresh(*core, true)) << "the first refresh starts the period";
    notify(*controller, 2000);
    clockNanos += 60 * SECOND;
    // refresh() returns false both when nothing is due and when a period was processed but the
    // controller is still needed. The warm-up flag tells the two apart: it is still set here and
    // cleared after the next call.
    EXPECT_FALSE(controller->refresh(*core, true)) << "not more than the period";
    EXPECT_TRUE(controller->isWarmup());
    clockNanos += SECOND;
    log.clear();
    EXPECT_FALSE(controller->refresh(*core, true)) << "adaptively captured paths: still needed";
    EXPECT_FALSE(controller->isWarmup());
    EXPECT_EQ(core->state().getData()->counters.values[CorrelationState::SAMPLING_CYCLES], 1);
    EXPECT_EQ(controller->periodCount(), 0u);
    // 2000 paths against the threshold of 1000 take one halving, so the estimate is 1000. The
    // table shows the same as exp(1) mul(2).
    EXPECT_EQ(controller->estimate(), 1000u);
    const std::string prefix = "Traffic Management [0x0000000000000009]:";
    EXPECT_TRUE(logged(prefix + "  TopX rootpaths = All(2000) ATM(1000) FIXED(0) ENF.IGN(0) "
                                "period=61s Overall(2000) buckets(1,size=5%)settings(threshold="
                                "1000(adapted:1000),topXsize=20)"))
        << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(logged(prefix + "    2000 : 100 % -     exp(1) mul(2)    -> 1000 (  Atm:100 %)"
                                "  of WebRequest(/a)"));
    EXPECT_TRUE(logged(prefix + "       0 :   0 % -     exp(0) mul(1)    ->    0 (  Atm:  0 %)"
                                "  of Other(Rest)"));

    // The next period captures half of the key's paths.
    int captured = 0;
    for (int i = 0; i < 64; ++i) {
        captured += controller->notify(*core, keyOf(1), AnalyzerType::WebRequest, "/a")
                            .entry->shouldSample(-1)
                        ? 1
                        : 0;
    }
    // Exponent 1 now applies to the key itself: one of every 2 paths, 32 of 64.
    EXPECT_EQ(captured, 32);
}

// A period the burst observer closes early scales the threshold to the elapsed part of the
// period, counting at least 10 s. A period that has not lasted at all counts as a full one.
TEST_F(SamplingPeriodTest, BurstScalesTheThreshold)
{
    struct Case {
        // With a threshold of 1000: 20 s of 60 s give 333. 5 s after a reset count as 10 s and
        // give 166. No time at all gives the full 1000 and is shown as 60 s. Scaling also goes
        // upwards: 20 s in a period of 10 s give 2000. The paths of each case exceed its scaled
        // threshold.
        const char* name;
        std::int64_t refreshPeriod;
        std::int64_t resetAfter; // seconds after the first check; negative: no reset
        int paths;
        std::int64_t burstAfter; // seconds after the first check or the reset
        std::uint64_t threshold;
        const char* period;
    } cases[] = {
        {"a third of the period", 60 * SECOND, -1, 700, 10, 333, "period=20s"},
        {"5 s after a reset", 60 * SECOND, 5, 800, 5, 166, "period=5s"},
        {"at the reset", 60 * SECOND, 10, 1200, 0, 1000, "period=60s"},
        {"a period of 10 s", 10 * SECOND, -1, 2500, 10, 2000, "period=20s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clockNanos = 1000 * SECOND;
        auto controller = makeController();
        controller->setRefreshPeriod(c.refreshPeriod);
        controller->refresh(*core, true);
        notify(*controller, 100);
        // The observer checks at most every 10 s, so this is its first check, made with 100 paths.
        // In all four cases resetAfter and burstAfter bring the clock another 10 s forward, just
        // enough for the second check to happen.
        clockNanos += 10 * SECOND;
        EXPECT_FALSE(controller->refresh(*core, true)) << "the first check only measures";
        if (c.resetAfter >= 0) {
            clockNanos += c.resetAfter * SECOND;
            // Resetting shortens the measured period but not the wait between two checks: the jump
            // in paths is still noticed 10 s after the first one.
            controller->reset();
        }
        notify(*controller, c.paths, 2);
        clockNanos += c.burstAfter * SECOND;
        log.clear();
        controller->refresh(*core, true);
        EXPECT_EQ(controller->adaptedThreshold(), c.threshold);
        EXPECT_FALSE(controller->isWarmup());
        const auto texts = log.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
            // The observer writes its line without the controller's prefix, so the text has to
            // stand at the very start.
            return t.find("PathThroughputObserver Trigger Refresh Period=10s: Paths/sec: ") == 0;
        })) << ::testing::PrintToString(texts);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(" BURST TopX rootpaths") != std::string::npos &&
                   t.find(c.period) != std::string::npos;
        })) << ::testing::PrintToString(texts);
    }
}

// The steering settings are read before each period: the Top-X size is held at 100 (0 means
// the default) and a bucket size outside 1 to 100 % leaves the former one.
TEST_F(SamplingPeriodTest, SettingsAreBoundedBeforeEachPeriod)
{
    // The bucket sizes 0 and 101 are refused and 1 and 100 accepted, which covers both edges of
    // the range. Top-X sizes of 101 and 150 are cut to 100.
    struct Case {
        int topXLimit;
        int bucketSizePercent;
        std::uint32_t topXsize;
        const char* shown;
    } cases[] = {
        {150, 0, 100, "size=5%)settings(threshold=1000(adapted:1000),topXsize=100)"},
        {100, 100, 100, "size=100%)settings(threshold=1000(adapted:1000),topXsize=100)"},
        {101, 101, 100, "size=5%)settings(threshold=1000(adapted:1000),topXsize=100)"},
        {0, 1, 20, "size=1%)settings(threshold=1000(adapted:1000),topXsize=20)"},
    };
    for (const Case& c : cases) {
        config.setInteger("adaptiveSamplingTopXLimit", c.topXLimit, PRIORITY, false);
        config.setInteger("adaptiveSamplingBucketSizePercent", c.bucketSizePercent, PRIORITY,
                          false);
        core->onRuntimeConfigUpdate(std::nullopt);
        // Each case gets a new controller, so the former bucket size is its initial 5 % and not
        // that of the case before: 101 follows the accepted 100 and still shows 5 %. The clock
        // simply runs on, since a new controller starts its period with its first refresh.
        auto controller = makeController();
        EXPECT_EQ(controller->topXsize(), c.topXsize) << c.topXLimit;
        controller->refresh(*core, true);
        notify(*controller, 2000);
        clockNanos += 61 * SECOND;
        // Cleared so that the line found below stems from this case's period and not from an
        // earlier one.
        log.clear();
        controller->refresh(*core, true);
        const auto texts = log.texts();
        EXPECT_TRUE(
            std::any_of(texts.begin(), texts.end(),
                        [&](const std::string& t) { return t.find(c.shown) != std::string::npos; }))
            << c.topXLimit << " " << ::testing::PrintToString(texts);
    }
}

// After every period one path brings the rest entry back to the fixed agent exponent, also
// when a period without paths has installed a fresh rest entry meanwhile.
TEST_F(SamplingPeriodTest, FixedAgentExponentIsReappliedAfterEachPeriod)
{
    core->onRuntimeConfigUpdate(R"({"samplingConfiguration":{"fixedAgentExponent":3}})");
    auto controller = makeController();
    controller->refresh(*core, true);
    notify(*controller, 1);
    clockNanos += 61 * SECOND;
    controller->refresh(*core, true); // processed: a fixed agent exponent is configured
    clockNanos += 61 * SECOND;
    controller->refresh(*core, true); // nothing counted: a fresh rest entry
    // refresh() alone does not apply the agent exponent: the fresh entry stays at 0 until the next
    // notify(), which sets exponent 3 and the reason FIXED.
    ASSERT_EQ(controller->restEntry()->exponent(), 0u);
    const NotifyResult result = controller->notify(*core, keyOf(1), AnalyzerType::WebRequest, "/a");
    EXPECT_EQ(result.entry->exponent(), 3u);
    EXPECT_EQ(result.entry->captureReason(), TraceCaptureReason::FIXED);
}

TEST(PathThroughputObserverTest, ChecksAtMostEveryTenSeconds)
{
    // Correlation for the log only: a trigger logs nothing without the debug switch.
    util::RuntimeConfig config;
    correlationtest::TestLog log;
    correlationtest::CorrelationCollaborators collaborators;
    auto core = collaborators.build(config, CorrelationStartupConfig{}, log);

    PathThroughputObserver shortPeriod(0);
    EXPECT_FALSE(shortPeriod.shouldTrigger(*core, 100, 1000, 20 * SECOND, 10 * SECOND - 1));
    // Even a jump from 100 to 100000 paths has no effect here, because the last argument, the
    // refresh period, is just below 10 s.
    EXPECT_FALSE(shortPeriod.shouldTrigger(*core, 100000, 1000, 40 * SECOND, 10 * SECOND - 1))
        << "a period of 10 s or less never triggers";

    PathThroughputObserver observer(0);
    // The observer was created with start time 0, so at 9 s the first window is still open. At 10
    // s the first check takes place but has no earlier window to compare with.
    EXPECT_FALSE(observer.shouldTrigger(*core, 100, 1000, 9 * SECOND, 60 * SECOND));
    EXPECT_FALSE(observer.shouldTrigger(*core, 100, 1000, 10 * SECOND, 60 * SECOND))
        << "the first check compares with nothing";
    // No path was added to the moving average, yet it is 0.1 per second: the check itself counts
    // as one path in 10 s.
    EXPECT_DOUBLE_EQ(observer.average(), 0.1) << "the check counts as one path";
    EXPECT_FALSE(observer.shouldTrigger(*core, 800, 1000, 19 * SECOND, 60 * SECOND))
        << "9 s later: no check";
    // The path count passed in is cumulative. The window holds 800 - 100 = 700 paths after 100 in
    // the first one. The call at 19 s was no check and so did not move the basis of this
    // comparison.
    EXPECT_TRUE(observer.shouldTrigger(*core, 800, 1000000, 20 * SECOND, 60 * SECOND))
        << "100 -> 700 paths: +600 %, whatever the threshold";
}

// 100 paths in a window, then 300: the rise of 200 % triggers only when 300 reaches a sixth of
// the threshold (60 s period) and the moving average rose by more than 25 %.
TEST(PathThroughputObserverTest, RiseTriggersWithEnoughPaths)
{
    util::RuntimeConfig config;
    correlationtest::TestLog log;
    correlationtest::CorrelationCollaborators collaborators;
    auto core = collaborators.build(config, CorrelationStartupConfig{}, log);
    // A window of 10 s is a sixth of the period. 1800 / 6 = 300 is just reached by 300 paths,
    // while 1806 / 6 = 301 is missed by one.
    for (const auto& [threshold, triggers] :
         {std::pair<std::uint64_t, bool>{1800, true}, {1806, false}}) {
        PathThroughputObserver observer(0);
        std::uint64_t overall = 100;
        ASSERT_FALSE(observer.shouldTrigger(*core, overall, threshold, 10 * SECOND, 60 * SECOND));
        // Feeds both inputs of the observer: addPath() supplies the moving average, overall the
        // cumulative count for the window comparison. The paths are spread evenly, 100 of them 0.1
        // s apart, so the last one at 9.9 s still comes before the check that ends the window.
        const auto window = [&](std::int64_t start, int paths) {
            for (int i = 0; i < paths; ++i) {
                observer.addPath(start + i * (10 * SECOND / paths));
            }
            overall += static_cast<std::uint64_t>(paths);
        };
        window(10 * SECOND, 100);
        // The counts so far are 100 and 200, so this window repeats the 100 paths of the first
        // one. A change of 0 % must not trigger and sets the level for the 300 that follow.
        ASSERT_FALSE(observer.shouldTrigger(*core, overall, threshold, 20 * SECOND, 60 * SECOND));
        window(20 * SECOND, 300);
        EXPECT_EQ(observer.shouldTrigger(*core, overall, threshold, 30 * SECOND, 60 * SECOND),
                  triggers)
            << threshold << ", average " << observer.average();
    }
}

TEST(PathThroughputObserverTest, ChangePercent)
{
    struct Case {
        std::uint64_t current;
        std::uint64_t previous;
        std::int32_t percent;
    } cases[] = {
        {700, 100, 600},      {50, 100, -50}, {5, 0, 0}, {100, 100, 0}, {UINT64_MAX, 1, INT32_MAX},
        {0, UINT64_MAX, -100}};
    for (const Case& c : cases) {
        EXPECT_EQ(PathThroughputObserver::changePercent(c.current, c.previous), c.percent)
            << c.current << " after " << c.previous;
    }
}

} // namespace samplingperiodtest
