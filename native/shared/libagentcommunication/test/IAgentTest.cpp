#include <AgentDouble.h>

#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/ThrowWithLocation.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using agentdouble::AgentDouble;

const char* const kDispatcherCaller =
    "agent::communication::Dispatcher& agent::IAgent::getDispatcher2()";
const char* const kCenterCaller =
    "agent::communication::PeriodicMessageCenter& agent::IAgentModule::getPeriodicMessageCenter2()";

std::string protocolWarning(const std::string& caller)
{
    return caller + ": not using Sorbanix protocol - check usesSorbanixProtocol or use tryGetXxx "
                    "instead of getXxx";
}

struct GuardedAccess {
    const char* name;
    const char* caller;
    const char* missingText;
    std::function<void(AgentDouble&)> call;
    std::function<int(const AgentDouble&)> accessorCalls;
};

class GuardedAccessTest : public ::testing::TestWithParam<GuardedAccess> {};

TEST_P(GuardedAccessTest, WithoutTheProtocolWarnsNamingTheCallerAndThrowsBeforeAsking)
{
    logtest::RecordingLog log;
    AgentDouble agent;
    agent.log = &log;
    agent.protocol = false;
    try {
        GetParam().call(agent);
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& exception) {
        EXPECT_EQ(exception.getMessage(), protocolWarning(GetParam().caller));
        const auto* location = util::detail::findThrowLocation(exception);
        ASSERT_NE(location, nullptr);
        EXPECT_STREQ(location->getFunction(),
                     "void agent::IAgent::requireSorbanixProtocol(std::string_view) const");
        EXPECT_NE(std::strstr(location->getFile(), "agent/IAgent"), nullptr);
    }
    EXPECT_EQ(GetParam().accessorCalls(agent), 0);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_NE(log.lines()[0].text.find(protocolWarning(GetParam().caller)), std::string::npos);
    EXPECT_EQ(log.lines()[0].level, util::Log::LEVEL_WARNING);
}

TEST_P(GuardedAccessTest, WithTheProtocolButNoMessagingTheStateIsIllegal)
{
    logtest::RecordingLog log;
    AgentDouble agent;
    agent.log = &log;
    try {
        GetParam().call(agent);
        FAIL() << "no exception";
    } catch (const util::IllegalStateException& exception) {
        EXPECT_EQ(exception.getMessage(), GetParam().missingText);
    }
    EXPECT_EQ(GetParam().accessorCalls(agent), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_P(GuardedAccessTest, AWarningTheLogRefusesIsNotWrittenButTheGuardStillThrows)
{
    logtest::RecordingLog log(util::Log::LEVEL_SEVERE);
    AgentDouble agent;
    agent.log = &log;
    agent.protocol = false;
    EXPECT_THROW(GetParam().call(agent), util::AssertionErrorException);
    EXPECT_TRUE(log.lines().empty());
    agent.log = nullptr;
    EXPECT_THROW(GetParam().call(agent), util::AssertionErrorException);
}

INSTANTIATE_TEST_SUITE_P(
    Accessors, GuardedAccessTest,
    ::testing::Values(GuardedAccess{"dispatcher", kDispatcherCaller, "Dispatcher not available",
                                    [](AgentDouble& agent) { agent.getDispatcher2(); },
                                    [](const AgentDouble& agent) { return agent.dispatcherCalls; }},
                      GuardedAccess{"periodicMessageCenter", kCenterCaller,
                                    "PeriodicMessageCenter not available",
                                    [](AgentDouble& agent) { agent.getPeriodicMessageCenter2(); },
                                    [](const AgentDouble& agent) { return agent.centerCalls; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IAgentTest, GuardedAccessorsReturnTheMessagingParts)
{
    agentdouble::DispatcherDouble dispatcher;
    agentdouble::PeriodicMessageCenterDouble center;
    AgentDouble agent;
    agent.dispatcher = &dispatcher;
    agent.center = &center;
    EXPECT_EQ(&agent.getDispatcher2(), &dispatcher);
    EXPECT_EQ(&agent.getPeriodicMessageCenter2(), &center);
}

TEST(IAgentTest, FreeGuardChecksTheAgentAndReturnsIt)
{
    AgentDouble agent;
    EXPECT_EQ(agent::requireSorbanixProtocol(&agent, "caller"), &agent);
    agent.protocol = false;
    EXPECT_THROW(agent::requireSorbanixProtocol(&agent, "caller"), util::AssertionErrorException);
    try {
        agent::requireSorbanixProtocol(static_cast<AgentDouble*>(nullptr), "caller");
        FAIL() << "no exception";
    } catch (const util::IllegalArgumentException& exception) {
        EXPECT_EQ(exception.getMessage(), "agent != nullptr");
        const auto* location = util::detail::findThrowLocation(exception);
        ASSERT_NE(location, nullptr);
        EXPECT_NE(std::strstr(location->getFile(), "agent/IAgent"), nullptr);
    }
}

} // namespace
