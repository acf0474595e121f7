#include <agent/SlimAgent.h>
#include <agent/communication/SlimMessaging.h>
#include <agent/communication/TenantCredentials.h>
#include <agent/communication/dispatcher/ConfiguredSettings.h>
#include <communication/LibraryInitialization.h>
#include <util/IllegalStateException.h>
#include <util/NotImplementedException.h>

#include <LogTestSupport.h>
#include <ScratchConfiguration.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace slimmessagingtest {

using scratchconfig::ScratchConfiguration;

class SlimMessagingTest : public ::testing::Test {
protected:
    std::shared_ptr<agent::Configuration>
    configuration(const std::map<std::string, std::string>& values)
    {
        return scratch.build(log, values, runtime);
    }

    std::unique_ptr<agent::SlimAgent> slimAgent(const std::map<std::string, std::string>& values)
    {
        return std::make_unique<agent::SlimAgent>(agent::AgentType::PYTHON, log, runtime,
                                                  configuration(values));
    }

    std::unique_ptr<::communication::LibraryInitialization> libraries =
        ::communication::initializeLibrary();
    std::shared_ptr<logtest::RecordingLog> log = std::make_shared<logtest::RecordingLog>();
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    ScratchConfiguration scratch;
};

TEST_F(SlimMessagingTest, CredentialsComeFromTheConfiguredTenantAndToken)
{
    struct Case {
        std::string tenant;
        std::string token;
        std::string expectedTenant;
        std::string expectedToken;
        std::int32_t expectedHash;
        std::string expectedAuthorization;
    };
    const Case cases[] = {
        // Non-ASCII bytes go as "?", and the hash is over the replaced text.
        {"a\xFF"
         "b",
         "", "a?b", "a?b", -915464995, "Basic YT9iOmE/Yg=="},
        {"t", "tok", "t", "tok", agent::communication::computeTenantHash("t"), "Basic dDp0b2s="},
    };
    for (const Case& c : cases) {
        const auto slim = slimAgent({{"tenant", c.tenant}, {"tenantToken", c.token}});
        EXPECT_EQ(slim->getTenant(), c.expectedTenant) << c.tenant;
        EXPECT_EQ(slim->getTenantToken(), c.expectedToken) << c.tenant;
        EXPECT_EQ(slim->getTenantId(), c.expectedHash) << c.tenant;
        EXPECT_EQ(slim->getAuthorizationHeader(), c.expectedAuthorization) << c.tenant;
    }
    EXPECT_EQ(agent::communication::computeTenantHash(""), 0);
}

TEST_F(SlimMessagingTest, AnswersWhatTheDispatcherAsksAndRefusesTheRest)
{
    const auto slim = slimAgent({{"tenant", "t"}});
    EXPECT_EQ(slim->getLog(), log.get());
    EXPECT_EQ(&slim->getRuntimeConfig(), runtime.get());
    EXPECT_NE(slim->getTimeProvider(), nullptr);
    EXPECT_NE(slim->getClockProvider(), nullptr);
    EXPECT_EQ(slim->getCcsid(), 367);
    EXPECT_EQ(slim->getCommunicationOsiId(), 0u);
    EXPECT_FALSE(slim->getHostName().empty());
    EXPECT_NE(slim->getAgentId().get(), 0u);
    EXPECT_EQ(slim->getAgentVersion().major, agent::ownAgentVersion().major);

    const std::function<void()> refused[] = {
        [&] { slim->getCurrentThreadCpuTime(); },
        [&] { slim->tryGetSelfMonitoring(); },
        [&] { slim->getClusterId(); },
    };
    for (const auto& call : refused) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const util::NotImplementedException& e) {
            EXPECT_EQ(std::string(e.getMessage()), "Not implemented");
        }
    }
}

TEST_F(SlimMessagingTest, SenderWaitsThirtyPercentOfTheTaskIntervalTruncatedToMilliseconds)
{
    const std::map<std::string, std::uint64_t> cases = {
        {"1000", 300000}, {"5", 1000}, {"10000", 3000000}};
    for (const auto& [interval, expected] : cases) {
        const auto slim = slimAgent({{"periodicTaskIntervalMs", interval}});
        const auto settings = agent::communication::dispatcher::asyncSenderSettingsOf(
            *slim, *slim->getConfiguration(), 1, 1, "t");
        EXPECT_EQ(settings.waitIntervalUs, expected) << interval;
        EXPECT_EQ(settings.signalThresholdPercent.get(), 20);
    }
}

TEST_F(SlimMessagingTest, WithoutServerUrlTheConstructorThrowsBeforeConnecting)
{
    // ";" names no endpoint: the server option parses to no URL at all.
    try {
        agent::communication::SlimMessaging messaging(agent::AgentType::PYTHON, log, runtime,
                                                      configuration({{"server", ";"}}));
        ADD_FAILURE() << "constructed";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.getMessage()), "!serverUrls.empty()");
    }
    EXPECT_TRUE(log->containing("Communicating via").empty());
}

TEST_F(SlimMessagingTest, ConnectsToTheConfiguredServer)
{
    testserver::TestMonitoringServer server{testserver::TestMonitoringServer::Options{}};
    const std::string url = server.url(testserver::COMMUNICATION_PATH);
    agent::communication::SlimMessaging messaging(agent::AgentType::PYTHON, log, runtime,
                                                  configuration({{"server", url}}));
    EXPECT_EQ(messaging.getDispatcher().getCurrentUrl(), url);
    EXPECT_EQ(log->containing("Communicating via " + url).size(), 1u);
    EXPECT_EQ(messaging.getMessageIdCounter().current(), 1u);
}

} // namespace slimmessagingtest
