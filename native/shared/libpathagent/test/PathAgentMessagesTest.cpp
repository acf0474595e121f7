// What the path agent adds to the agent core's messages: the monitoring mode in its
// identification, the heartbeat's statistics records and the method metadata and strings it sends
// ahead of its sub-paths.

#include <agent/ConcurrentCachedStrings.h>
#include <agent/PathAgent.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/SubPathSender.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/config/structured/ConfigHive.h>
#include <basics/time/Clocks.h>
#include <correlation/Correlation.h>
#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/Identification.pb-c.h>
#include <protocols/messages/IdentificationRequest.pb-c.h>
#include <protocols/messages/InitialSetupRequest.pb-c.h>
#include <protocols/messages/MethodMetaDataRequest.pb-c.h>
#include <protocols/messages/MethodMetaDataResponse.pb-c.h>
#include <protocols/messages/StringResponse.pb-c.h>
#include <protocols/messages/shared/HeartbeatMessage.pb-c.h>
#include <protocols/messages/shared/PathStatistics.pb-c.h>

#include "PathAgentTestSupport.h"

#include <PathTestSupport.h>
#include <ProtobufRoundTrip.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pathagentmessagestest {

using agent::configuration::ServerlessKind;
using pathagenttest::PathAgentFixture;
using pathagenttest::PathAgentOptions;

class PathAgentMessagesTest : public ::testing::Test, public PathAgentFixture {};

TEST_F(PathAgentMessagesTest, PreemptionIsOnByDefaultInStandaloneServerlessFunctionsAndResultKind20)
{
    struct Case {
        const char* name;
        ServerlessKind kind;
        const char* computeMode;
        bool standalone;
        std::uint32_t resultKind;
        bool expected;
    } cases[] = {
        {"Lambda, standalone", ServerlessKind::AWS_LAMBDA, "", true, 0, true},
        {"Lambda, not standalone", ServerlessKind::AWS_LAMBDA, "", false, 0, false},
        {"Azure Functions, Dynamic plan", ServerlessKind::AZURE_FUNCTIONS, "dynamic", true, 0,
         true},
        {"Azure Functions, dedicated plan", ServerlessKind::AZURE_FUNCTIONS, "Dedicated", true, 0,
         false},
        {"no function, standalone", ServerlessKind::NONE, "", true, 0, false},
        {"result kind 20", ServerlessKind::NONE, "", false, 20, true},
        {"result kind 19", ServerlessKind::NONE, "", false, 19, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = makePathAgent({.standaloneResult = c.standalone});
        agent::Configuration& configuration = *agent->getConfiguration();
        configuration.baseValues.serverless.kind = c.kind;
        configuration.baseValues.serverless.azureFunctions.computeMode = c.computeMode;
        configuration.processGroupIdResult->processGroupType = c.resultKind;
        EXPECT_EQ(agent->shouldPreemptByDefault(), c.expected);
    }
}

/// A path agent over a tracing core, with messaging over a recording dispatcher.
class PreemptingPathAgentTest : public PathAgentMessagesTest {
protected:
    void SetUp() override
    {
        agent = makePathAgent();
        dispatcher = &connect(*agent);
        auto core = collaborators.build(config, startup, *log);
        pathagenttest::initializeCore(*core);
        corePointer = core.get();
        ASSERT_TRUE(agent->setCorrelation(std::move(core)));
    }
    void TearDown() override { agent.reset(); }

    void configure(const char* json)
    {
        agent->getConfiguration()
            ->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1)
            .update(json);
    }

    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    correlationtest::CorrelationCollaborators collaborators;
    std::unique_ptr<pathagenttest::TestPathAgent> agent;
    pathagenttest::RecordingDispatcher* dispatcher = nullptr;
    correlation::Correlation* corePointer = nullptr;
};

TEST_F(PreemptingPathAgentTest, TheSenderSendsNewMethodsAndStringsToAllServersAheadOfItsPaths)
{
    agent->createCachedStrings();
    agent->startSubPathSender();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":true,)"
              R"("subpathsender.preemptStrings":true}})");
    agent->getMethodRegistry().addMethod(
        std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", 77));
    agent->getCachedStrings()->put(5, std::make_unique<util::HashableString>("five"));
    ASSERT_TRUE(pathagenttest::traceOneRequest(*corePointer));
    agent->getSubPathSender()->flush();
    agent->stopSubPathSending();

    const std::vector<pathagenttest::SentMessage> messages = dispatcher->messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION);
    EXPECT_EQ(messages[1].type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION);
    EXPECT_EQ(messages[2].type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH);
    for (std::size_t i = 0; i < 2; ++i) {
        const agent::communication::SendContext& context = messages[i].sendContext;
        EXPECT_EQ(context.target.type, PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS);
        EXPECT_EQ(context.target.id, -1);
        EXPECT_EQ(context.priority, 2);
        EXPECT_EQ(context.senderId, 0u);
        EXPECT_TRUE(context.attributes.empty());
    }

    auto* methods = protocols__messages__method_meta_data_response__unpack(
        nullptr, messages[0].bytes.size(), messages[0].bytes.data());
    ASSERT_NE(methods, nullptr);
    ASSERT_EQ(methods->n_methodmetadata, 1u);
    EXPECT_EQ(methods->methodmetadata[0]->methodid, 77u);
    EXPECT_FALSE(methods->methodmetadata[0]->isagentmethod);
    EXPECT_EQ(methods->methodmetadata[0]->returntype, nullptr);
    EXPECT_EQ(methods->methodmetadata[0]->n_signature, 0u);
    protobuf_c_message_free_unpacked(&methods->base, nullptr);
    auto* strings = protocols__messages__string_response__unpack(nullptr, messages[1].bytes.size(),
                                                                 messages[1].bytes.data());
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->n_message, 1u);
    EXPECT_EQ(strings->message[0]->hash, 5u);
    protobuf_c_message_free_unpacked(&strings->base, nullptr);

    // Every message went back to the dispatcher's allocator.
    EXPECT_EQ(dispatcher->getMessageAllocator().getAllocatedSize(), 0u);
}

TEST_F(PreemptingPathAgentTest, WithTheMethodOptionOffOnlyTheServersRequestsResolveMethods)
{
    agent->startSubPathSender();
    configure(R"({"booleanMap":{"subpathsender.preemptMethods":false}})");
    agent->getMethodRegistry().addMethod(
        std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", 77));
    agent->getSubPathSender()->flush();
    agent->stopSubPathSending();
    for (const pathagenttest::SentMessage& message : dispatcher->messages()) {
        EXPECT_NE(message.type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION);
    }
}

// The heartbeats an initialised agent sends to the loopback monitoring server.
class ServerAgentTest : public PathAgentMessagesTest {
protected:
    /// limitMode: the configured limit of the agent monitoring mode; when set, the agent decides
    /// its mode (as the Python agent does) instead of staying FULL.
    std::unique_ptr<pathagenttest::TestPathAgent> makeServerAgent(bool autosensorStatistics,
                                                                  const std::string& limitMode = {})
    {
        return makePathAgent({.standaloneResult = true,
                              .configFromServerFlags = limitMode.empty() ? 0U : 0x40U,
                              .server = server.url(testserver::COMMUNICATION_PATH),
                              .adjust = [this, autosensorStatistics,
                                         limitMode](agent::Configuration& configuration) {
                                  configuration.detectedPaths.dataStoragePath =
                                      scratch.path().string();
                                  configuration.limitMonitoringMode = limitMode.c_str();
                                  configuration.enableHostnameResolution = false;
                                  configuration.periodicTaskIntervalMs =
                                      std::chrono::milliseconds(100);
                                  configuration.getRuntimeConfig()->setBoolean(
                                      "debugEnableAutosensorStatisticsNative", autosensorStatistics,
                                      util::RuntimeConfig::PRIORITY_OPTION, false);
                              }});
    }

    using Heartbeat = Protocols__Messages__Shared__HeartbeatMessage;
    using HeartbeatPointer = std::unique_ptr<Heartbeat, testsupport::ProtobufHeapDeleter>;

    /// The heartbeats received so far, decoded.
    std::vector<HeartbeatPointer> heartbeats() const
    {
        std::vector<HeartbeatPointer> out;
        for (const auto& request : server.requests()) {
            if (!request.envelopes) {
                continue;
            }
            for (const auto& envelope : *request.envelopes) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType != PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT) {
                        continue;
                    }
                    out.emplace_back(protocols__messages__shared__heartbeat_message__unpack(
                        nullptr, message.content.size(),
                        reinterpret_cast<const std::uint8_t*>(message.content.data())));
                    EXPECT_NE(out.back(), nullptr) << "a heartbeat that does not unpack";
                }
            }
        }
        return out;
    }

    /// Waits until at least `count` heartbeats arrived; false after 20 s.
    bool waitForHeartbeats(std::size_t count) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (heartbeats().size() < count) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    /// Once ready is set, the answer to one heartbeat carries the server's request of the
    /// content type, aimed at targetAgent when that is set. Every other post gets the cluster's
    /// answers.
    void askOnceReady(int contentType, std::string content,
                      std::optional<std::int64_t> targetAgent = std::nullopt)
    {
        server.route(
            testserver::COMMUNICATION_PATH,
            [this, contentType, content, targetAgent](const testserver::RecordedRequest& received) {
                if (received.method != "POST") {
                    return testserver::Reply{};
                }
                testserver::Reply reply =
                    testserver::Reply::answersWith(received, testserver::clusterAnswer);
                // Server requests ride on replies of the synchronous channel (the heartbeat's): the
                // asynchronous sender ignores reply bodies.
                bool heartbeat = false;
                for (const auto& envelope :
                     received.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                    for (const auto& message : envelope.messages) {
                        heartbeat =
                            heartbeat ||
                            message.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
                    }
                }
                if (!ready.load() || !heartbeat || asked.exchange(true)) {
                    return reply;
                }
                auto envelopes = testserver::unpackEnvelopes(
                    testserver::Reply::serverRequests({{41, contentType, content}}).body);
                envelopes->front().messages.front().targetId64 = targetAgent;
                if (auto answers = testserver::unpackEnvelopes(reply.body);
                    answers && !answers->empty()) {
                    for (auto& message : answers->front().messages) {
                        envelopes->front().messages.push_back(message);
                    }
                }
                envelopes->front().tenantUUID = received.envelopes->front().tenantUUID;
                envelopes->front().tenantToken = received.envelopes->front().tenantToken;
                reply.body = testserver::packEnvelopes(*envelopes);
                return reply;
            });
    }

    /// The content of the first message of the type the server received.
    std::optional<std::string> firstReceived(int contentType) const
    {
        for (const auto& received : server.requests()) {
            for (const auto& envelope :
                 received.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType == contentType) {
                        return message.content;
                    }
                }
            }
        }
        return std::nullopt;
    }

    /// Waits for the first message of the type; nothing after 20 s.
    std::optional<std::string> waitForFirst(int contentType) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<std::string> content = firstReceived(contentType);
        while (!content && std::chrono::steady_clock::now() < end) {
            server.waitForRequests(server.requestCount() + 1, std::chrono::milliseconds(200));
            content = firstReceived(contentType);
        }
        return content;
    }

    pathtest::ScratchDirectory scratch;
    testserver::TestMonitoringServer server;
    std::atomic<bool> ready{false};
    std::atomic<bool> asked{false};
};

TEST_F(ServerAgentTest, PathStatisticsGoOnceAfterTrafficAndAutosensorOnesNotWhileSwitchedOff)
{
    auto agent = makeServerAgent(false);
    ASSERT_TRUE(agent->initialize());
    ASSERT_TRUE(waitForHeartbeats(2));
    correlation::Correlation* core = agent->getCorrelationIfPresent();
    ASSERT_NE(core, nullptr);
    correlation::StatisticsCollector* paths = core->statisticsCollector();
    correlation::AutosensorStatistics* sampler = core->autosensorStatistics();
    ASSERT_NE(paths, nullptr);
    ASSERT_NE(sampler, nullptr);

    // Three root paths, one of them ignored, in a period that is over.
    paths->signalRootPath(true, false);
    paths->signalRootPath(true, false);
    paths->signalRootPath(true, true);
    sampler->recordRemovedSamples(4);
    const std::int64_t later = basics::time::monotonicNanos() + 2 * 60'000'000'000LL;
    paths->rollTrafficControlPeriod(later);
    sampler->rollPeriod(later);
    const std::size_t before = heartbeats().size();
    ASSERT_TRUE(waitForHeartbeats(before + 4));
    agent->shutdown();

    std::size_t withPaths = 0;
    for (const HeartbeatPointer& heartbeat : heartbeats()) {
        ASSERT_NE(heartbeat, nullptr);
        EXPECT_EQ(heartbeat->autosensorstatistics, nullptr);
        if (const auto* record = heartbeat->pathstatistics) {
            ++withPaths;
            EXPECT_EQ(record->rootpathsprocessed, 3);
            EXPECT_EQ(record->rootpathssampledpercent, 33);
            EXPECT_EQ(record->allpathsprocessed, 3);
        }
    }
    EXPECT_EQ(withPaths, 1u) << "no traffic since: no record";
}

TEST_F(ServerAgentTest, TheServersMethodMetaDataRequestIsAnsweredFromTheRegistry)
{
    Protocols__Messages__MethodMetaDataRequest request =
        PROTOCOLS__MESSAGES__METHOD_META_DATA_REQUEST__INIT;
    std::uint64_t ids[] = {77};
    request.n_id = 1;
    request.id = ids;
    std::string packed(protocols__messages__method_meta_data_request__get_packed_size(&request),
                       '\0');
    protocols__messages__method_meta_data_request__pack(
        &request, reinterpret_cast<std::uint8_t*>(packed.data()));
    askOnceReady(PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION, packed);
    auto agent = makeServerAgent(false);
    ASSERT_TRUE(agent->initialize());
    agent->getMethodRegistry().addMethod(
        std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", 77));
    ready = true;

    // Preemption is off here: only the answer has this type.
    const std::optional<std::string> content =
        waitForFirst(PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION);
    agent->shutdown();
    ASSERT_TRUE(content.has_value()) << "no answer to the request";
    auto* response = protocols__messages__method_meta_data_response__unpack(
        nullptr, content->size(), reinterpret_cast<const std::uint8_t*>(content->data()));
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->n_methodmetadata, 1u);
    EXPECT_EQ(response->methodmetadata[0]->methodid, 77u);
    protobuf_c_message_free_unpacked(&response->base, nullptr);
}

// The server learns the monitoring mode from the identification once the mode is settled (by the
// initial setup's result), and not before: the identification inside the initial setup goes out
// while the mode is still only the default.
TEST_F(ServerAgentTest, TheIdentificationCarriesTheMonitoringModeOnceItIsSettled)
{
    Protocols__Messages__IdentificationRequest request =
        PROTOCOLS__MESSAGES__IDENTIFICATION_REQUEST__INIT;
    std::string packed(protocols__messages__identification_request__get_packed_size(&request),
                       '\0');
    protocols__messages__identification_request__pack(
        &request, reinterpret_cast<std::uint8_t*>(packed.data()));
    auto agent = makeServerAgent(false, "CLOUD_INFRASTRUCTURE_MONITORING");
    askOnceReady(PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, packed,
                 static_cast<std::int64_t>(agent->getAgentId().get()));
    ASSERT_TRUE(agent->initialize());
    ready = true;
    const std::optional<std::string> answer =
        waitForFirst(PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION);
    agent->shutdown();

    ASSERT_TRUE(answer.has_value()) << "no answer to the identification request";
    auto* identification = protocols__messages__identification__unpack(
        nullptr, answer->size(), reinterpret_cast<const std::uint8_t*>(answer->data()));
    ASSERT_NE(identification, nullptr);
    EXPECT_TRUE(identification->has_agentmonitoringmode);
    EXPECT_EQ(identification->agentmonitoringmode,
              PROTOCOLS__MESSAGES__SHARED__AGENT_MONITORING_MODE__CLOUD_INFRASTRUCTURE_MONITORING);
    // The rest is the plain agent's identification.
    EXPECT_TRUE(identification->has_pid);
    EXPECT_NE(identification->name, nullptr);
    protobuf_c_message_free_unpacked(&identification->base, nullptr);

    const std::optional<std::string> setup =
        firstReceived(PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP);
    ASSERT_TRUE(setup.has_value());
    auto* setupRequest = protocols__messages__initial_setup_request__unpack(
        nullptr, setup->size(), reinterpret_cast<const std::uint8_t*>(setup->data()));
    ASSERT_NE(setupRequest, nullptr);
    ASSERT_NE(setupRequest->identification, nullptr);
    EXPECT_FALSE(setupRequest->identification->has_agentmonitoringmode);
    protobuf_c_message_free_unpacked(&setupRequest->base, nullptr);
}

TEST_F(PathAgentMessagesTest, StatisticsFactoriesFollowTheStoresAndTheAutosensorSwitch)
{
    agent::communication::MessageAllocator allocator(1 << 16);
    // Before initialisation there are no statistics: records are never made.
    auto fresh = makePathAgent();
    EXPECT_FALSE(
        fresh->createPathStatisticsMessageFactory()->createPathStatistics(allocator).isValid());

    // The switch is read when the factory is made.
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        pathtest::ScratchDirectory scratch;
        auto agent = makePathAgent(
            {.serverProtocol = false, .adjust = [&](agent::Configuration& configuration) {
                 configuration.detectedPaths.dataStoragePath = scratch.path().string();
                 configuration.enableHostnameResolution = false;
             }});
        ASSERT_TRUE(agent->initialize());
        agent->getRuntimeConfig().setBoolean("debugEnableAutosensorStatisticsNative", enabled,
                                             util::RuntimeConfig::PRIORITY_OPTION, false);
        auto factory = agent->createAutosensorStatisticsMessageFactory();
        correlation::AutosensorStatistics* sampler =
            agent->getCorrelationIfPresent()->autosensorStatistics();
        ASSERT_NE(sampler, nullptr);
        sampler->recordRemovedSamples(4);
        sampler->rollPeriod(basics::time::monotonicNanos() + 2 * 60'000'000'000LL);
        EXPECT_EQ(factory->createAutosensorStatistics(allocator).isValid(), enabled);
        agent->shutdown();
    }
}

} // namespace pathagentmessagestest
