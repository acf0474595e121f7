#include <virtualization/cloud/AgentCloudDetection.h>
#include <virtualization/cloud/CloudData.h>

#include "../../libagent/test/AgentTestSupport.h"
#include "DetectionTestSupport.h"

#include <agent/CloudDetection.h>

#include <AgentLogTestSupport.h>
#include <LoopbackGuard.h>
#include <monitoringserver/CloudMetadataStandIns.h>
#include <monitoringserver/PlatformStandIn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace agentclouddetectiontest {

using namespace std::chrono_literals;
using testserver::Reply;
using testserver::platform::PlatformStandIn;
using virtualization::cloud::CLOUD_TYPE;

[[maybe_unused]] testing::Environment* const loopbackGuard =
    testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment);

const std::string GCE_ID = std::string(testserver::platform::GCE_ROOT) + "instance/id";

class AgentCloudDetectionTest : public testing::Test {
protected:
    void SetUp() override { virtualization::cloud::installAgentCloudDetection(); }
    void TearDown() override { agent::setCloudDetectionStarter({}); }

    std::unique_ptr<agent::Agent> makeAgent()
    {
        return agenttestsupport::makeAgentOver(m_log,
                                               agenttestsupport::makeBareConfiguration(m_log));
    }

    std::size_t warningsContaining(const std::string& part) const
    {
        std::size_t count = 0;
        for (const auto& message : m_log->messages()) {
            count += message.level == util::Log::LEVEL_WARNING &&
                     message.text.find(part) != std::string::npos;
        }
        return count;
    }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    platformtest::FixtureTree m_tree;
    PlatformStandIn m_standIn;
    // The agent gives no host: every detector takes the stand-in from the endpoint settings.
    platformtest::EndpointsScope m_endpoints{m_tree, m_standIn.base(), m_standIn.base()};
};

TEST_F(AgentCloudDetectionTest, DetectsOnceAndSharesTheResult)
{
    testserver::platform::serveGce(
        m_standIn,
        {{"instance/id", PlatformStandIn::delayed(testserver::platform::gceText("42"), 300ms)}});
    const auto agent = makeAgent();

    // The first request starts the detection and does not wait for it.
    EXPECT_EQ(agent->tryGetCloudData(), nullptr);
    const auto data = agent->waitForCloudData(20000ms);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->type, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);
    EXPECT_EQ(agent->tryGetCloudData(), data);
    EXPECT_EQ(agent->waitForCloudData(0ms), data);
    EXPECT_EQ(m_standIn.requestsTo(GCE_ID).size(), 1u);
}

TEST_F(AgentCloudDetectionTest, AShortWaitReturnsNothingAndLeavesTheDetectionRunning)
{
    m_standIn.answer(GCE_ID, {}, PlatformStandIn::delayed(Reply::withStatus(404), 1000ms));
    const auto agent = makeAgent();

    EXPECT_EQ(agent->waitForCloudData(50ms), nullptr);
    EXPECT_EQ(agent->tryGetCloudData(), nullptr);
    const auto data = agent->waitForCloudData(20000ms);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->type, CLOUD_TYPE::UNKNOWN);
    // One detection only: the short wait neither stopped nor restarted it.
    EXPECT_EQ(m_standIn.requestsTo(GCE_ID).size(), 1u);
}

TEST_F(AgentCloudDetectionTest, TheDebugStopGivesNotDetectedWithoutAsking)
{
    const auto agent = makeAgent();
    agent->getRuntimeConfig().setBoolean("debugStopCloudDataDetectionNative", true, 10000, false);
    const auto data = agent->tryGetCloudData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->type, CLOUD_TYPE::UNKNOWN);
    EXPECT_FALSE(data->ec2Metadata || data->azureMetadata || data->gceMetadata);
    EXPECT_EQ(agent->waitForCloudData(1000ms), data);
    EXPECT_TRUE(m_standIn.requests().empty());
}

TEST_F(AgentCloudDetectionTest, AFailedStartIsWarnedOnceAndNeverRetried)
{
    int starts = 0;
    agent::CloudDetectionStarter starter = agent::getCloudDetectionStarter();
    starter.start = [&starts](util::Log*, std::chrono::milliseconds, std::chrono::milliseconds,
                              bool) -> std::shared_ptr<agent::ICloudDetection> {
        ++starts;
        throw std::runtime_error("no threads left");
    };
    agent::setCloudDetectionStarter(starter);
    const auto agent = makeAgent();

    const auto data = agent->tryGetCloudData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->type, CLOUD_TYPE::UNKNOWN);
    EXPECT_EQ(agent->waitForCloudData(1000ms), data);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(warningsContaining(
                  "Exception when creating CloudDetectionSingleThread thread: no threads left"),
              1u);
}

TEST_F(AgentCloudDetectionTest, AfterShutdownNoDetectionStarts)
{
    const auto agent = makeAgent();
    agent->shutdown();
    EXPECT_EQ(agent->tryGetCloudData(), nullptr);
    EXPECT_EQ(agent->waitForCloudData(100ms), nullptr);
    EXPECT_TRUE(m_standIn.requests().empty());
}

} // namespace agentclouddetectiontest
