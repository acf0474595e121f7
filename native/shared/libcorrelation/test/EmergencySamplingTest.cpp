// Emergency sampling: activation, escalation, step-down and deactivation in both modes.

#include "CorrelationFixture.h"
#include "SamplingTestSupport.h"

#include <correlation/sampling/EmergencySampling.h>
#include <correlation/sampling/SamplingController.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace emergencytest {

using namespace correlation;
using namespace correlation::sampling;
using correlationtest::CorrelationFixture;
using samplingtest::clockNanos;
using samplingtest::manualClock;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

class EmergencySamplingTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        config.setBoolean("debugLogAdaptiveSamplingNative", true, PRIORITY, false);
        build();
    }
    void TearDown() override { setPoolUtil(0); }

    // One period's path starts and skips, then an evaluation.
    void evaluate(std::int64_t started, std::int64_t skipped)
    {
        auto& counters = core->state().getData()->counters.values;
        counters[CorrelationState::PATHS] += started;
        counters[CorrelationState::SKIPPED_NODE_POOL] += skipped;
        emergency.evaluate(*core);
    }
    void setPoolUtil(std::uint32_t percent)
    {
        const std::uint32_t limit = core->config().current().absoluteNodeLimit;
        core->state().getPoolData()->values[CorrelationState::PoolData::NODE_POOL_SIZE].store(
            static_cast<std::int64_t>(limit) * percent / 100);
    }
    void setFixedAgentExponent(int exponent)
    {
        core->onRuntimeConfigUpdate(R"({"samplingConfiguration":{"fixedAgentExponent":)" +
                                    std::to_string(exponent) + "}}");
    }
    std::uint64_t threshold() { return core->defaultSamplingController().threshold(); }
    std::int32_t exponent() { return core->config().current().fixedAgentExponent; }
    bool logged(const std::string& text)
    {
        const auto texts = log.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    EmergencySampling emergency;
};

TEST(EmergencyThresholdTest, ReduceThreshold)
{
    struct Case {
        std::uint64_t threshold;
        std::uint64_t ratio;
        std::uint64_t reduced;
    } cases[] = {{1000, 6, 940}, {940, 10, 846}, {50, 99, 1},     {5000, 100, 50},
                 {5000, 250, 50}, {50, 100, 1},  {0, 5, 1},       {1000, 0, 1000}};
    for (const Case& c : cases) {
        EXPECT_EQ(EmergencySampling::reduceThreshold(c.threshold, c.ratio), c.reduced)
            << c.threshold << " at " << c.ratio << " %";
    }
}

TEST_F(EmergencySamplingTest, AdaptiveLevelsRiseAndFall)
{
    ASSERT_EQ(threshold(), 1000u);
    evaluate(1000, 60);
    EXPECT_TRUE(emergency.isActive());
    EXPECT_EQ(emergency.level(), 1);
    EXPECT_EQ(threshold(), 940u);
    EXPECT_TRUE(logged("EmergencySampling activated (adaptive): skippedRatio=6% poolUtil=0%, "
                       "threshold 1000 -> 940, level=1"));
    EXPECT_TRUE(logged("EmergencySampling evaluate: started=1000, skipped=60, skippedRatio=6%, "
                       "poolUtil=0%, threshold=5%, active=false, level=0, mode=adaptive, "
                       "exponent=-1, adaptiveThreshold=1000"));

    evaluate(1000, 100);
    EXPECT_EQ(emergency.level(), 2);
    EXPECT_EQ(threshold(), 846u);

    // The escalating evaluation (10 % at level 1) blocks the step-down while it is among
    // the last ten.
    for (int i = 0; i < 9; ++i) {
        evaluate(1000, 0);
        EXPECT_EQ(emergency.level(), 2) << i;
        EXPECT_EQ(threshold(), 846u);
    }
    EXPECT_TRUE(logged("EmergencySampling hold: skippedRatio=0% poolUtil=0%, historySafe=false, "
                       "capacitySafe=true, keeping level=2"));
    evaluate(1000, 0);
    EXPECT_EQ(emergency.level(), 1);
    EXPECT_EQ(threshold(), 923u);

    evaluate(1000, 0);
    EXPECT_FALSE(emergency.isActive());
    EXPECT_EQ(emergency.level(), 0);
    EXPECT_EQ(threshold(), 1000u);
    EXPECT_TRUE(emergency.history().empty());
    EXPECT_TRUE(logged("EmergencySampling deactivated (adaptive): skippedRatio=0% poolUtil=0%, "
                       "restored threshold to 1000"));
}

TEST_F(EmergencySamplingTest, FixedModeRaisesTheExponentUpToSeven)
{
    setFixedAgentExponent(3);
    evaluate(100, 10);
    EXPECT_EQ(exponent(), 4);
    EXPECT_EQ(emergency.savedExponent(), 3);
    for (const int expected : {5, 6, 7, 7}) {
        evaluate(100, 10);
        EXPECT_EQ(exponent(), expected);
    }
    EXPECT_EQ(emergency.level(), 4) << "no escalation above 7";
    EXPECT_EQ(threshold(), 1000u) << "the threshold is not touched";

    // Activation at 7 keeps 7.
    EmergencySampling other;
    setFixedAgentExponent(7);
    auto& counters = core->state().getData()->counters.values;
    counters[CorrelationState::PATHS] += 100;
    counters[CorrelationState::SKIPPED_PATH_POOL] += 50;
    other.evaluate(*core);
    EXPECT_TRUE(other.isActive());
    EXPECT_EQ(exponent(), 7);
}

TEST_F(EmergencySamplingTest, HoldWhileThePoolsAreFullAndLeaveWithoutPaths)
{
    evaluate(1000, 60);
    setPoolUtil(80);
    evaluate(1000, 0);
    EXPECT_TRUE(emergency.isActive());
    EXPECT_TRUE(logged("EmergencySampling hold (deactivation blocked): skippedRatio=0% "
                       "poolUtil=80% >= 70%, keeping level=1"));
    evaluate(1000, 100);
    EXPECT_EQ(emergency.level(), 2);
    evaluate(0, 0);
    EXPECT_FALSE(emergency.isActive()) << "no started paths: deactivated at once";
    EXPECT_EQ(threshold(), 1000u);
}

TEST_F(EmergencySamplingTest, CountersGoingBackwardsVoidOneEvaluation)
{
    evaluate(1000, 60);
    ASSERT_EQ(emergency.history().size(), 1u);
    core->state().getData()->counters.values[CorrelationState::PATHS] = 0;
    emergency.evaluate(*core);
    EXPECT_EQ(emergency.history().size(), 1u);
    EXPECT_TRUE(emergency.isActive());
    EXPECT_EQ(threshold(), 940u);
}

// A value the server (or another controller's settings step) set while emergency sampling
// was on stays when it ends.
TEST_F(EmergencySamplingTest, RestoreLeavesValuesTheServerChanged)
{
    setFixedAgentExponent(3);
    evaluate(100, 10);
    ASSERT_EQ(exponent(), 4);
    setFixedAgentExponent(2);
    evaluate(0, 0);
    EXPECT_FALSE(emergency.isActive());
    EXPECT_EQ(exponent(), 2);

    setFixedAgentExponent(-1);
    evaluate(1000, 60);
    ASSERT_EQ(threshold(), 940u);
    core->defaultSamplingController().setThreshold(1200);
    evaluate(0, 0);
    EXPECT_FALSE(emergency.isActive());
    EXPECT_EQ(threshold(), 1200u);
}

TEST_F(EmergencySamplingTest, StepDownNeverPassesTheSavedThreshold)
{
    evaluate(1000, 60);
    evaluate(1000, 100);
    ASSERT_EQ(emergency.level(), 2);
    core->defaultSamplingController().setThreshold(1500);
    for (int i = 0; i < 10; ++i) {
        evaluate(1000, 0);
    }
    EXPECT_EQ(emergency.level(), 1);
    EXPECT_EQ(threshold(), 1500u) << "above the saved 1000 it stays";
}

// The controller evaluates after each period; its own settings step leaves its threshold
// while it is active, while the default controller's next settings step restores its own.
TEST_F(EmergencySamplingTest, ControllerEvaluatesAfterItsPeriod)
{
    config.setBoolean("correlation.experimental.enableEmergencySampling", true, PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    clockNanos = 1'000'000'000;
    SamplingController controller(std::make_shared<SamplingControllerKey>(4), &manualClock);
    controller.applySettings(*core);
    EXPECT_FALSE(controller.refresh(*core, true)) << "starts the first period";
    for (int i = 0; i < 1500; ++i) {
        SamplingKey key;
        key.hash = static_cast<std::uint64_t>(i % 5) + 1;
        controller.notify(*core, key, AnalyzerType::WebRequest, nullptr);
    }
    auto& counters = core->state().getData()->counters.values;
    counters[CorrelationState::PATHS] += 1000;
    counters[CorrelationState::SKIPPED_ATTACHMENT_POOL] += 100;
    clockNanos += 61'000'000'000;
    controller.setThreshold(1000);
    controller.refresh(*core, true);
    EXPECT_TRUE(controller.emergency().isActive());
    EXPECT_EQ(threshold(), 900u) << "the default controller's threshold";

    controller.setThreshold(777);
    controller.applySettings(*core);
    EXPECT_EQ(controller.threshold(), 777u) << "its own emergency state is active";
    core->defaultSamplingController().applySettings(*core);
    EXPECT_EQ(threshold(), 1000u);
}

} // namespace emergencytest
