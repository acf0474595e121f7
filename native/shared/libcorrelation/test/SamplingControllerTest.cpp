/*
 * Drives a SamplingController path by path and checks which entry, exponent and capture reason
 * notify() hands back. Paths are counted per period; snapshot() closes a period against a
 * threshold, works out exponents from the counts, and later notify() calls are answered from that
 * result. The core that the fixture builds carries the configuration, so build() has to run before
 * a test touches it. The remaining tests look at the parts around the controller: the refresher
 * with its shared counter, a single Entry, and FirstNodeSampler, which turns a sampling answer
 * into a recorded or ignored SubPath.
 */
#include "CorrelationFixture.h"
#include "SamplingTestSupport.h"

#include <correlation/sampling/FirstNodeSampler.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace correlation;
using namespace correlation::sampling;
using correlationtest::CorrelationFixture;

constexpr int PRIORITY_SAMPLING_CONTROLLER = util::RuntimeConfig::PRIORITY_OPTION;

SamplingKey plain(std::uint64_t hash)
{
    return samplingtest::keyOf(hash);
}

// One hash serves as path hash and rule hash, so two keys with different hashes also stand for
// different rules. In the tests below a factor of 3 becomes exponent 3, a factor of -10000 makes
// the entry ignore its paths, and behavior 1 asks for fixed sampling.
SamplingKey ruleKey(std::uint64_t hash, std::uint8_t kind, std::int32_t factor,
                    std::uint8_t behavior = 0)
{
    SamplingKey key;
    key.hash = hash;
    key.ruleHash = hash;
    key.ruleKind = kind;
    key.factor = factor;
    key.behavior = behavior;
    return key;
}

class SamplingControllerTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override { build(); }

    void setFixedAgentExponent(int exponent)
    {
        // The raw string stops after the colon; the number and the two closing braces complete the
        // JSON, so 3 gives {"samplingConfiguration":{"fixedAgentExponent":3}}.
        core->onRuntimeConfigUpdate(R"({"samplingConfiguration":{"fixedAgentExponent":)" +
                                    std::to_string(exponent) + "}}");
    }

    // Separate from core->defaultSamplingController(), so it counts only what a test notifies on
    // it. The key 9 reappears in the log lines as [0x0000000000000009].
    SamplingController controller{std::make_shared<SamplingControllerKey>(9)};
};

TEST_F(SamplingControllerTest, UnsampledAnalyzerTypesCountNothing)
{
    // Both calls must give an empty result and leave the count alone; a path counted here would
    // make the overall count after the WebRequest 2 or more instead of 1.
    EXPECT_FALSE(controller.notify(*core, plain(5), static_cast<AnalyzerType>(12), nullptr));
    EXPECT_FALSE(controller.notify(*core, plain(5), AnalyzerType::None, nullptr));
    EXPECT_EQ(controller.overallCount(), 0u);
    const NotifyResult result = controller.notify(*core, plain(5), AnalyzerType::WebRequest, "/x");
    ASSERT_TRUE(result);
    EXPECT_EQ(result.hash, 5u);
    EXPECT_EQ(controller.overallCount(), 1u);
    EXPECT_EQ(controller.periodCount(), 1u);
}

// During warm-up the rest entry follows the period's count at the checkpoints 0, 3, 12, 39,
// 120, 363, 1092, ...: the smallest exponent that brings the count down to the threshold.
TEST_F(SamplingControllerTest, WarmupFollowsThePeriodCount)
{
    ASSERT_TRUE(controller.isWarmup());
    // A checkpoint looks at the count before the current path is added. These 1092 calls see the
    // counts 0 to 1091, so the last checkpoint they meet is 363; the call after the loop is the
    // first to see 1092.
    for (int i = 0; i < 1092; ++i) {
        controller.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
    }
    EXPECT_EQ(controller.restEntry()->exponent(), 0u) << "363 <= 1000 at the last checkpoint";
    const NotifyResult result =
        controller.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
    EXPECT_EQ(result.entry->exponent(), 1u) << "1092 halves to 546";
    EXPECT_EQ(result.entry->captureReason(), TraceCaptureReason::ATM);
}

// A count equal to the threshold needs no halving, and a period that counted exactly the
// threshold is processed.
TEST_F(SamplingControllerTest, ACountAtTheThresholdIsEnough)
{
    // At the checkpoint 363 a threshold of 363 is just met and gives exponent 0. A threshold of
    // 362 is exceeded by one path and takes one halving, 363 to 181.
    struct WarmupCase {
        std::uint64_t threshold;
        std::uint32_t exponent;
    } warmupCases[] = {{363, 0}, {362, 1}};
    for (const WarmupCase& c : warmupCases) {
        // A new controller per case, since the checkpoints follow the running count and a second
        // round on the same one would start at 364.
        SamplingController fresh{std::make_shared<SamplingControllerKey>(9)};
        fresh.setThreshold(c.threshold);
        for (int i = 0; i < 364; ++i) { // the checkpoint at the period count 363
            fresh.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
        }
        EXPECT_EQ(fresh.restEntry()->exponent(), c.exponent) << c.threshold;
    }

    struct PeriodCase {
        int paths;
        std::uint64_t all;
    } periodCases[] = {{1000, 1000}, {999, 0}};
    // Both cases share one controller: snapshot() begins a new count, so the second period holds
    // 999 paths, not 1999. Being one short of the threshold, it reports 0 for all instead of 999.
    for (const PeriodCase& c : periodCases) {
        for (int i = 0; i < c.paths; ++i) {
            controller.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
        }
        EXPECT_EQ(controller.snapshot(*core, 1000).all, c.all) << c.paths;
    }
}

TEST_F(SamplingControllerTest, RuleKeysGetTheirOwnEntries)
{
    const NotifyResult ignored = controller.notify(*core, ruleKey(7, SamplingKey::URL_RULE, -10000),
                                                   AnalyzerType::WebRequest, nullptr);
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored.entry->isIgnored());
    EXPECT_EQ(ignored.entry->captureReason(), TraceCaptureReason::ATM);

    const NotifyResult reduced = controller.notify(*core, ruleKey(8, SamplingKey::RPC_RULE, 3),
                                                   AnalyzerType::RemoteCall, nullptr);
    EXPECT_EQ(reduced.entry->exponent(), 3u);
    EXPECT_FALSE(reduced.entry->isIgnored());
    // Compares the entry pointers: the second notify() with an equal key has to find the existing
    // entry, or the counting inside an entry would start anew with each path.
    EXPECT_EQ(
        controller
            .notify(*core, ruleKey(8, SamplingKey::RPC_RULE, 3), AnalyzerType::RemoteCall, nullptr)
            .entry,
        reduced.entry)
        << "one entry per key";

    // A fixed rule only while fixed URL-based sampling is switched on.
    const SamplingKey fixedKey = ruleKey(9, SamplingKey::URL_RULE, -1, 1);
    // With the option off, a rule key of behavior 1 gets no entry of its own and is answered by
    // the shared rest entry, whose key hash is 0.
    const NotifyResult notFixed =
        controller.notify(*core, fixedKey, AnalyzerType::WebRequest, nullptr);
    EXPECT_FALSE(notFixed.entry->isFixed());
    EXPECT_EQ(notFixed.entry->key().hash, 0u) << "the rest entry";
    config.setBoolean("correlation.experimental.enableFixedUrlBasedSampling", true,
                      PRIORITY_SAMPLING_CONTROLLER, false);
    // std::nullopt brings no new JSON; the call only follows up the option set just before.
    core->onRuntimeConfigUpdate(std::nullopt);
    const SamplingKey fixedFive = ruleKey(10, SamplingKey::URL_RULE, 5, 1);
    const NotifyResult fixed =
        controller.notify(*core, fixedFive, AnalyzerType::WebRequest, nullptr);
    EXPECT_EQ(fixed.entry->name(), "Fixed");
    EXPECT_EQ(fixed.entry->exponent(), 5u);
    EXPECT_EQ(fixed.entry->captureReason(), TraceCaptureReason::FIXED);

    setFixedAgentExponent(2);
    // Key 7 already got an entry with the reason ATM at the start of this test. The answer must
    // still change to FIXED, so an entry made earlier may not hide a fixed agent exponent that
    // arrives later.
    const NotifyResult ignoredFixed = controller.notify(
        *core, ruleKey(7, SamplingKey::URL_RULE, -10000), AnalyzerType::WebRequest, nullptr);
    EXPECT_EQ(ignoredFixed.entry->captureReason(), TraceCaptureReason::FIXED)
        << "under fixed agent sampling";
}

TEST_F(SamplingControllerTest, FixedAgentExponentDecidesTheRest)
{
    setFixedAgentExponent(3);
    // By the warm-up rule alone the first path, at count 0, would get exponent 0. Exponent 3 shows
    // that the configured value takes precedence from the first path on.
    const NotifyResult result =
        controller.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
    EXPECT_EQ(result.entry->exponent(), 3u);
    EXPECT_EQ(result.entry->captureReason(), TraceCaptureReason::FIXED);
}

TEST_F(SamplingControllerTest, PeriodsBelowTheThresholdAreNotProcessed)
{
    // The 1200 paths pass the warm-up checkpoint 1092, which raises the rest entry to exponent 1.
    // That makes its return to 0 after the skipped period visible below.
    for (int i = 0; i < 1200; ++i) {
        controller.notify(*core, plain(i % 3 + 1), AnalyzerType::MethodOnly, nullptr);
    }
    ASSERT_EQ(controller.restEntry()->exponent(), 1u);
    // 1200 paths stay below the 5000 passed here, so no counts are reported. The period still
    // ends: warm-up is over and the rest entry goes back to exponent 0.
    const SamplingController::ResultCounts none = controller.snapshot(*core, 5000);
    EXPECT_EQ(none.all, 0u) << "not processed";
    EXPECT_FALSE(controller.isWarmup());
    EXPECT_EQ(controller.restEntry()->exponent(), 0u) << "everything is captured again";

    for (int i = 0; i < 4000; ++i) {
        controller.notify(*core, plain(i % 3 + 1), AnalyzerType::MethodOnly, nullptr);
    }
    // Three keys of 1334, 1333 and 1333 paths: each starts at exponent 1 (twice its fair
    // share), the adaption raises all three to 2 (999 < 1000) and lowers the smallest back.
    const SamplingController::ResultCounts counts = controller.snapshot(*core, 1000);
    EXPECT_EQ(counts.all, 4000u);
    // Halvings round down: 1334 / 4 and 1333 / 4 both give 333, and 1333 / 2 gives 666. The sum of
    // 1332 lies above the threshold of 1000, because lowering one key by a single exponent doubles
    // its share.
    EXPECT_EQ(counts.atm, 333u + 333u + 666u);
    EXPECT_EQ(controller.estimate(), counts.atm);
    EXPECT_EQ(controller.result().getNotifyResult(1).entry->exponent(), 2u);
    EXPECT_EQ(controller.result().getNotifyResult(3).entry->exponent(), 1u);
    EXPECT_EQ(controller.result().maxExponent(), 2u);

    // With a fixed agent exponent a small period is still processed.
    setFixedAgentExponent(1);
    // One path against a threshold of 1000 would normally report 0 for all. It is reported here,
    // but not under atm, which holds only the adaptively captured paths.
    controller.notify(*core, plain(1), AnalyzerType::MethodOnly, nullptr);
    const SamplingController::ResultCounts fixed = controller.snapshot(*core, 1000);
    EXPECT_EQ(fixed.all, 1u);
    EXPECT_EQ(fixed.atm, 0u);
    EXPECT_EQ(controller.restEntry()->captureReason(), TraceCaptureReason::FIXED);

    // The agent exponent 1 is still configured at this point; reset() leaves the rest entry at 0
    // all the same, and warm-up begins again.
    controller.reset();
    EXPECT_TRUE(controller.isWarmup());
    EXPECT_EQ(controller.overallCount(), 0u);
    EXPECT_EQ(controller.restEntry()->exponent(), 0u);
}

TEST_F(SamplingControllerTest, RootPathListWhileRootPathsAreLogged)
{
    config.setBoolean("debugLogAdaptiveSamplingNative", true, PRIORITY_SAMPLING_CONTROLLER, false);
    config.setInteger("debugLogAdaptiveSamplingMaxRootPathsNative", 1, PRIORITY_SAMPLING_CONTROLLER,
                      false);
    controller.applySettings(*core);
    // 60 different hashes, then hash 1 four more times under another name: 64 paths in total, 5 of
    // them for hash 1. The log table must keep the name that came first, /p.
    for (int i = 0; i < 60; ++i) {
        controller.notify(*core, plain(static_cast<std::uint64_t>(i) + 1), AnalyzerType::WebRequest,
                          "/p");
    }
    for (int i = 0; i < 4; ++i) {
        controller.notify(*core, plain(1), AnalyzerType::WebRequest, "/one");
    }
    // The flag tells ignored from sampled, so hash 1 ends up with one of each (Smp 1, Ign 1).
    controller.countSampled(1, false);
    controller.countSampled(1, true);
    // Everything logged before is dropped, so texts[0] is the first line written by snapshot()
    // itself.
    log.clear();
    controller.snapshot(*core, 1000); // below the threshold, processed for the logging
    const auto texts = log.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Traffic Management [0x0000000000000009]: warmup phase disabled");
    EXPECT_TRUE(std::count(texts.begin(), texts.end(),
                           "Traffic Management [0x0000000000000009]: Processing even count=64 < "
                           "threshold=1000, but counting & logging of root paths is active"));
    const auto header = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("----- Processed 64 root paths with 61 unique hashes") != std::string::npos;
    });
    ASSERT_NE(header, texts.end());
    // Guards header[1] below, which would read past the end if the table had no line after its
    // header.
    ASSERT_GT(texts.end() - header, 1);
    // 5 paths for 1 sampled one give mul(5.0), and log2(5) = 2.32 is shown as exp(2.3).
    EXPECT_EQ(header[1], "Traffic Management [0x0000000000000009]:       5 : Smp     1 | Ign     1 "
                         "| exp(2.3) mul(5.0)   of WebRequest(/p)");
    // Of the 61 hashes in the header 11 are skipped, so 50 are listed even though the setting is
    // 1.
    EXPECT_EQ(texts.back(), "Traffic Management [0x0000000000000009]: 11 log lines/hashes skipped");
}

TEST_F(SamplingControllerTest, RefreshWithoutThresholdMeansNotNeeded)
{
    // The result tells whether the controller has become superfluous: false means keep it, which
    // also covers a period that is not over. With a threshold of 0 it is true at once, without
    // waiting for the period.
    EXPECT_FALSE(controller.refresh(*core, true)) << "the period is not due yet";
    config.setInteger("adaptiveSamplingMinimumRootPathThreshold", 0, PRIORITY_SAMPLING_CONTROLLER,
                      false);
    config.setInteger("adaptiveSamplingRootPathThreshold", 0, PRIORITY_SAMPLING_CONTROLLER, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    controller.applySettings(*core);
    EXPECT_EQ(controller.threshold(), 0u);
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(controller.refresh(*core, true));
}

TEST_F(SamplingControllerTest, RefresherIsDueOncePerPeriod)
{
    SamplingRefresher refresher;
    refresher.setRefreshPeriod(100);
    // The comparison is strict: 1100 - 1000 = 100 is not yet due, 1101 is. The positive answer
    // starts the next period at 1101, so at 1150 only 49 have passed.
    EXPECT_FALSE(refresher.isRefreshDue(1000)) << "the first question starts the period";
    EXPECT_FALSE(refresher.isRefreshDue(1100)) << "not more than the period";
    EXPECT_TRUE(refresher.isRefreshDue(1101));
    EXPECT_FALSE(refresher.isRefreshDue(1150));
}

// The group's counter belongs to the refresher that owns it (the companion's): it starts its
// first period at the counter's last roll-over and alone rolls it over. A controller keeps its
// counts to itself.
TEST_F(SamplingControllerTest, OnlyTheOwnerRollsTheGroupsCounterAndNoControllerCountsIntoIt)
{
    // Declared before the two refreshers because they keep working on it through its address.
    SharedRootPathCounter group;
    group.lastRefreshNanos = 5'000;
    SamplingRefresher owner(&group, true);
    SamplingRefresher other(&group, false);
    EXPECT_EQ(controller.sharedCounter(), nullptr);
    for (int i = 0; i < 3; ++i) {
        (void)controller.notify(*core, plain(5), AnalyzerType::WebRequest, "/x");
    }
    EXPECT_EQ(controller.overallCount(), 3u);
    EXPECT_EQ(group.currentCount.load(), 0u);

    owner.setRefreshPeriod(100);
    EXPECT_FALSE(owner.isRefreshDue(5'100)) << "the period began at the last roll-over";
    EXPECT_TRUE(owner.isRefreshDue(5'101));
    group.currentCount = 7;
    other.refreshShared(6'000);
    EXPECT_EQ(group.currentCount.load(), 7u) << "only the owner rolls the counter over";
    // The owner's positive answer at 5101 left this time stamp alone: asking whether a refresh is
    // due and rolling the counter over are separate steps.
    EXPECT_EQ(group.lastRefreshNanos.load(), 5'000);
    // The roll-over moves the 7 into lastPeriodCount, clears the current count and stamps the time
    // passed in.
    owner.refreshShared(6'000);
    EXPECT_EQ(group.lastPeriodCount.load(), 7u);
    EXPECT_EQ(group.currentCount.load(), 0u);
    EXPECT_EQ(group.lastRefreshNanos.load(), 6'000);
}

TEST(SamplingEntryTest, ShouldSampleOneOfEveryBlock)
{
    Entry entry(SamplingKey{}, 0, AnalyzerType::None, TraceCaptureReason::ATM, std::nullopt);
    // Exponent 4 means one path in 2^4 = 16. Checking ten blocks one by one demands exactly one
    // hit per 16 consecutive calls, which is stricter than the right average. An argument of -1
    // leaves the decision to the entry's own counting.
    entry.setExponent(4);
    for (int block = 0; block < 10; ++block) {
        int sampled = 0;
        for (int i = 0; i < 16; ++i) {
            sampled += entry.shouldSample(-1) ? 1 : 0;
        }
        EXPECT_EQ(sampled, 1);
    }
    // A non-negative argument carries a number in its upper 16 bits, and that number less one is
    // compared with the entry's exponent: 5 gives 4 >= 4, while 4 gives only 3. Here the entry's
    // counting plays no part.
    EXPECT_TRUE(entry.shouldSample(5 << 16)) << "the trace's decision: 5 - 1 >= 4";
    EXPECT_FALSE(entry.shouldSample(4 << 16));
    // Exponents are capped at 15, so no entry samples more rarely than one path in 32768.
    entry.setExponent(99);
    EXPECT_EQ(entry.exponent(), 15u);
}

TEST_F(SamplingControllerTest, FirstNodeSamplingByAFixedAgentExponent)
{
    // -1 makes the exponent adaptive; without it sampleFirstNode() does not consult the
    // controller, as the next test shows.
    config.setInteger("subPathSamplingExponent", -1, PRIORITY_SAMPLING_CONTROLLER, false);
    core->onRuntimeConfigUpdate(R"({"samplingConfiguration":{"fixedAgentExponent":3}})");
    FirstNodeSampler sampler;
    int recorded = 0;
    for (int i = 0; i < 16; ++i) {
        SubPath* path = nullptr;
        // The decision is stored in the path itself, so each round needs a new one. A recorded
        // path carries exponent 3 and thereby stands for 2^3 = 8 root paths.
        startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
        sampler.sampleFirstNode(*core, *path, 77);
        if (!path->isIgnored()) {
            ++recorded;
            EXPECT_EQ(path->multiplicityExponent(), 3);
            EXPECT_EQ(TraceCaptureReason::toString(path->traceCaptureReason()), "V1,FIXED,0x2");
        }
    }
    EXPECT_EQ(recorded, 2) << "one of every 8 root paths";
    // Ignored paths count as well: all 16 reach the controller, although only 2 are recorded.
    EXPECT_EQ(core->defaultSamplingController().overallCount(), 16u);
}

TEST_F(SamplingControllerTest, FirstNodeSamplingOnlyWhereItApplies)
{
    FirstNodeSampler sampler;
    SubPath* path = nullptr;
    startPath(0, false, &path);
    sampler.sampleFirstNode(*core, *path, 77);
    EXPECT_EQ(core->defaultSamplingController().overallCount(), 0u) << "exponent not adaptive";

    config.setInteger("subPathSamplingExponent", -1, PRIORITY_SAMPLING_CONTROLLER, false);
    config.setBoolean("debugSimulateIgnoringOfAllRootPathsNative", true,
                      PRIORITY_SAMPLING_CONTROLLER, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    // The same path again: the first call ended before any decision. Simulated ignoring acts on
    // the path only, so the controller still counts it.
    sampler.sampleFirstNode(*core, *path, 77);
    EXPECT_TRUE(path->isIgnored()) << "simulated";
    EXPECT_EQ(core->defaultSamplingController().overallCount(), 1u);

    // Method id 0 is still a key; the analyzer answers for the method alone.
    PathAnalyzerContext context;
    context.controller = &core->defaultSamplingController();
    context.attachmentId = 22;
    EXPECT_FALSE(core->pathAnalyzer().analyze(*core, context))
        << "a web-request context without its attachment decides nothing";
    // The context is reused with its controller still set; only the attachment and the service
    // data change. Now there is enough to form a key, so the answer is no longer empty.
    context.attachmentId = PathAnalyzerContext::ATTACHMENT_CUSTOMSERVICE_ID;
    context.customServiceId = util::HashableString("svc");
    context.methodId = 5;
    const NotifyResult custom = core->pathAnalyzer().analyze(*core, context);
    ASSERT_TRUE(custom);
    EXPECT_NE(custom.hash, 5u) << "service and method combined";
}

} // namespace
