// The sampler's captured stacks reach the current node of a traced path as autosensor samples.

#include <technology/python/sampling/AutoSensor.h>

#include "AutoSensorTestSupport.h"

#include <CorrelationTestSupport.h>
#include <LogTestSupport.h>

#include <correlation/Correlation.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

using technology::python::sampling::attachAutoSensorSample;
using technology::python::sampling::MAX_AUTOSENSOR_FRAMES;

// Each test hands method id stacks to attachAutoSensorSample and checks either what the path's
// current node then holds or that the call returns false. SetUp builds a new Correlation for each
// test, so samples and paths don't carry over. Samples are read back through the current node, so
// a path needs an open method node first.
class AutoSensorTest : public ::testing::Test, public correlationtest::CorrelationCollaborators {
protected:
    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    logtest::RecordingLog log{util::Log::LEVEL_INFO};
    // Declared last so that it is destroyed first, while config, startup and log still exist.
    std::unique_ptr<correlation::Correlation> core;

    void SetUp() override { core = build(config, startup, log); }

    correlation::HTrelline pathWithOpenNode() { return autosensortest::pathWithOpenNode(*core); }

    std::shared_ptr<correlation::AutosensorAttachment> currentNodeSamples(correlation::HTrelline h)
    {
        return autosensortest::currentNodeSamples(*core, h);
    }
};

TEST_F(AutoSensorTest, DeepStackKeepsItsOutermostFramesInnermostFirst)
{
    const correlation::HTrelline h = pathWithOpenNode();
    std::vector<correlation::MethodId> frames(3000);
    std::iota(frames.begin(), frames.end(), 1); // 1 innermost .. 3000 outermost
    ASSERT_TRUE(attachAutoSensorSample(*core, h, 42, frames));
    // Same arguments but another stack: it must become a second sample, not merge into the first.
    ASSERT_TRUE(attachAutoSensorSample(*core, h, 42, std::vector<correlation::MethodId>{7, 8}));

    const auto samples = currentNodeSamples(h);
    ASSERT_NE(samples, nullptr);
    ASSERT_EQ(samples->samples().size(), 2u);
    const correlation::AutosensorSample& deep = samples->samples()[0];
    ASSERT_EQ(deep.frames.size(), MAX_AUTOSENSOR_FRAMES);
    // The cut drops the low ids, the innermost frames. A cap of 1000, say, would leave 2001 to
    // 3000, with 3000 - 1000 + 1 = 2001 in front.
    EXPECT_EQ(deep.frames.front().methodId, 3000u - MAX_AUTOSENSOR_FRAMES + 1);
    EXPECT_EQ(deep.frames.back().methodId, 3000u);
    EXPECT_EQ(deep.quantity, 1);
    EXPECT_EQ(deep.reuse, 0);
    EXPECT_EQ(samples->samples()[1].frames.size(), 2u);
    EXPECT_EQ(samples->creationValue(), 0u);
}

TEST_F(AutoSensorTest, RefusedWithoutARunningPathOrNode)
{
    const std::vector<correlation::MethodId> frames{1, 2};
    EXPECT_FALSE(attachAutoSensorSample(*core, 0, 1, frames));
    // A path without a method node has no current node to take the sample.
    const correlation::HTrelline bare = correlationtest::startPlainPath(*core);
    EXPECT_FALSE(attachAutoSensorSample(*core, bare, 1, frames));
    // A path that ended takes nothing more.
    const correlation::HTrelline ended = pathWithOpenNode();
    // The node is still open here, so the refusal below comes from the path's end, not from a
    // missing node.
    correlationtest::endPlainPath(*core, ended);
    EXPECT_FALSE(attachAutoSensorSample(*core, ended, 1, frames));
}

} // namespace
