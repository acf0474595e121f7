// The agent's side of the server's configuration: the primary and the public constructor, the
// store made at set-up, the request registration and the reaction to changes.

#include <agent/Agent.h>
#include <agent/AgentActivationState.h>
#include <agent/Configuration.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/module/Module.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/Identification.pb-c.h>
#include <protocols/messages/InitialSetupRequest.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>
#include <protocols/messages/shared/PingResponse.pb-c.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <CannedSyncDispatcher.h>
#include <EnvironmentTestSupport.h>
#include <NullDispatcher.h>
#include <AgentDouble.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace agentserverconfigurationtest {

using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

/// Records the calls the store makes into the agent, in order.
class RecordingAgent : public agent::Agent {
public:
    using Agent::Agent;

    bool usesPathConfiguration() const override { return pathConfiguration; }
    void propagateConfigUpdates(States::Changed changed, States::Source source) override
    {
        calls.push_back(fmt::format("propagate {} {}", static_cast<std::uint32_t>(changed),
                                    static_cast<std::int32_t>(source)));
        Agent::propagateConfigUpdates(changed, source);
    }
    void onConfigFromServerLoaded() override
    {
        calls.emplace_back("loaded");
        if (switchOnProcessGroupIdDebug) {
            getRuntimeConfig().setBoolean("debugProcessGroupIdNative", true, 1, false);
        }
    }
    void fillCustomRulesetRequest(ConfigFromServer::Request& request,
                                  agent::communication::MessageAllocator&) override
    {
        request.has_customsensorrevisionsum = true;
        request.customsensorrevisionsum = -1;
    }
    std::int32_t updateCustomRuleset() override { return States::CUSTOM_RULESET; }
    bool shouldContinueInitialization() override { return continueInitialization; }
    void onInitialSetupResult(std::int32_t status, const std::string& text) override
    {
        calls.push_back(fmt::format("result {} {}", status, text));
    }

    std::size_t moduleCount() { return getModuleCollection().snapshot()->size(); }

    bool pathConfiguration = false;
    bool switchOnProcessGroupIdDebug = false;
    bool continueInitialization = true;
    std::vector<std::string> calls;
};

/// Made by the primary constructor alone.
class PrimaryOnlyAgent : public RecordingAgent {
public:
    PrimaryOnlyAgent(const agent::AgentDependencies& dependencies,
                     const agent::AgentSettings& settings)
        : RecordingAgent(PrimaryCtorTag{}, dependencies, settings)
    {
    }
};

class AgentServerConfigurationTest : public ::testing::Test {
protected:
    std::shared_ptr<agent::Configuration> makeConfiguration()
    {
        return agenttestsupport::makePythonConfiguration(m_log, "tenant-a");
    }

    template <class A = RecordingAgent>
    std::unique_ptr<A> makeAgent(agent::AgentSettings settings = {},
                                 std::shared_ptr<agent::Configuration> configuration = {})
    {
        return agenttestsupport::makeAgentOver<A>(
            m_log, configuration != nullptr ? std::move(configuration) : makeConfiguration(),
            settings);
    }

    /// Gives the agent messaging whose periodic centre records the registrations.
    agentdouble::PeriodicMessageCenterDouble& connect(agent::Agent& agent)
    {
        auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        auto& kept = *center;
        agent.setMessaging(std::make_unique<agent::communication::Messaging>(
            std::make_unique<testsupport::NullDispatcher>(), std::move(center)));
        return kept;
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
};

TEST_F(AgentServerConfigurationTest, ThePublicConstructorAttachesWhatThePrimaryOneBuilt)
{
    agent::AgentSettings settings;
    settings.installForkHandlers = true;
    auto primary = makeAgent<PrimaryOnlyAgent>(settings);
    // Members only: not in the list, no module in the collection, the log as it was.
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), IsEmpty());
    EXPECT_EQ(primary->moduleCount(), 0U);
    EXPECT_NE(primary->tryGetSelfMonitoring(), nullptr);
    EXPECT_EQ(m_log->getFlags(), util::AgentLog::DEFAULT_FLAGS);

    auto full = makeAgent(settings);
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), ElementsAre(full.get()));
    EXPECT_EQ(full->moduleCount(), 6U);
    EXPECT_EQ(m_log->getFlags(), util::AgentLog::FLAG_MILLISECONDS);
    EXPECT_TRUE(m_log->isProcessGroupIdLogEnabled());
    primary.reset();
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), ElementsAre(full.get()));

    // A decoration the log's creator chose (process and thread ids) survives the agent.
    constexpr int kDecorated = util::AgentLog::FLAG_MICROSECONDS |
                               util::AgentLog::FLAG_PROCESS_ID | util::AgentLog::FLAG_THREAD_ID;
    m_log->setFlags(kDecorated);
    auto decorated = makeAgent(settings);
    EXPECT_EQ(m_log->getFlags(), kDecorated);
}

TEST_F(AgentServerConfigurationTest, SetUpMakesTheStoreWithTheAgentsKindsAndLoadsIt)
{
    struct Case {
        std::uint32_t flags;
        bool pathConfiguration;
        std::vector<ConfigFromServer::ConfigKind> requested;
        std::vector<ConfigFromServer::ConfigKind> notRequested;
    };
    const std::vector<Case> cases = {
        {0x41,
         false,
         {ConfigFromServer::UEM, ConfigFromServer::AGENT_MONITORING},
         {ConfigFromServer::AGENT_PATH_SAMPLING, ConfigFromServer::JS_AGENT}},
        {0x40,
         true,
         {ConfigFromServer::AGENT_MONITORING, ConfigFromServer::AGENT_PATH_SAMPLING},
         {ConfigFromServer::UEM}},
    };
    for (const Case& c : cases) {
        agent::AgentSettings settings;
        settings.configFromServerFlags = c.flags;
        auto agent = makeAgent(settings);
        agent->pathConfiguration = c.pathConfiguration;
        EXPECT_EQ(agent->getConfigFromServer(), nullptr);
        EXPECT_THROW(agent->getConfigFromServerLock(), util::IllegalStateException);
        agent->setUp();
        ConfigFromServer* store = agent->getConfigFromServer();
        ASSERT_NE(store, nullptr);
        for (const auto kind : c.requested) {
            EXPECT_TRUE(store->isKindRequested(kind)) << kind;
        }
        for (const auto kind : c.notRequested) {
            EXPECT_FALSE(store->isKindRequested(kind)) << kind;
        }
        // Loaded from disk (nothing changed), then the agent is told.
        EXPECT_THAT(agent->calls, ElementsAre("propagate 0 0", "loaded"));
        EXPECT_EQ(store->getPaths().processGroupConfigurationDirectory,
                  agent->getProcessGroupConfigurationDirectory().c_str());
        // A second set-up keeps the store.
        agent->setUp();
        EXPECT_EQ(agent->getConfigFromServer(), store);
    }
}

TEST_F(AgentServerConfigurationTest, TheRequestIsRegisteredAndRunsThroughTheAgentsHooks)
{
    auto agent = makeAgent();
    agent->setUp();
    auto& center = connect(*agent);
    agent->setUpConfiguration(true);
    ASSERT_EQ(center.requests().size(), 1U);
    const auto registration = center.requests().front();
    EXPECT_TRUE(registration.options.runImmediately);

    agent::communication::MessageAllocator allocator(1 << 16);
    auto* request = reinterpret_cast<ConfigFromServer::Request*>(registration.request(allocator));
    EXPECT_TRUE(request->has_customsensorrevisionsum);
    EXPECT_EQ(request->customsensorrevisionsum, -1);
    agent::communication::MessageAllocator::freeMessage(&request->base, allocator);

    // A response: the custom-ruleset answer of the agent joins the published bits.
    Protocols__Messages__Configuration__ConfigurationResponse message =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    auto* copy = agent::communication::MessageBase::copy(message, allocator);
    Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    registration.answer(agent::communication::BaseMessageContext(&copy->base, &allocator, &header));
    EXPECT_EQ(agent->calls.back(), "propagate 64 2");

    // Processes that do not talk to the server register nothing.
    agent->setProcessType(agent::ProcessType::WORKER);
    agent->setUpConfiguration(false);
    EXPECT_EQ(center.requests().size(), 1U);
}

TEST_F(AgentServerConfigurationTest, ChangesReachTheActivationStateAndTheRuntimeConfiguration)
{
    auto agent = makeAgent();
    agent->setUp();
    ASSERT_TRUE(agent->isActive(""));
    EXPECT_EQ(m_log->getLogFileCount(), 5);
    {
        auto& runtime = agent->getConfigFromServerLock();
        const std::lock_guard guard(runtime);
        runtime.revision = 3;
        runtime.json = R"({"longMap": {"debugLogFileCount": "7"}})";
    }

    // The active state alone leaves the runtime configuration as it is.
    Protocols__Messages__Configuration__ConfigurationResponse message =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    message.has_enabled = true;
    message.enabled = false;
    agent::communication::MessageAllocator allocator(1 << 16);
    auto* copy = agent::communication::MessageBase::copy(message, allocator);
    Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    agent->getConfigFromServer()->handleConfigurationResponse(
        agent::communication::BaseMessageContext(&copy->base, &allocator, &header),
        States::PERIODIC_REQUEST);
    EXPECT_FALSE(agent->isActive(""));
    EXPECT_EQ(count("Agent configuration updated; agent is now inactive"), 1U);
    EXPECT_EQ(count("Agent::propagateConfigUpdates"), 0U);
    EXPECT_EQ(agent->getRuntimeConfig().registerInteger("debugLogFileCount", 5).get(), 5);

    agent->propagateConfigUpdates(States::RUNTIME_CONFIGURATION, States::PERIODIC_REQUEST);
    EXPECT_EQ(count("Agent::propagateConfigUpdates 3"), 1U);
    EXPECT_EQ(agent->getRuntimeConfig().registerInteger("debugLogFileCount", 5).get(), 7);
    EXPECT_EQ(m_log->getLogFileCount(), 7);
}

TEST_F(AgentServerConfigurationTest, ProcessGroupIdIsComputedAgainOnlyWhenItsDebugSwitchCameOn)
{
    struct Case {
        bool recheck;
        bool onBefore;
        bool switchedOnDuringSetUp;
        bool rechecked;
    };
    for (const Case c : {Case{true, false, true, true}, Case{false, false, true, false},
                         Case{true, true, true, false}, Case{true, false, false, false}}) {
        m_log->clear();
        auto configuration = makeConfiguration();
        // No computation gives this instance id: the second result differs.
        configuration->processGroupIdResult->groupInstanceId = 0xdead;
        if (c.onBefore) {
            configuration->getRuntimeConfig()->setBoolean("debugProcessGroupIdNative", true, 1,
                                                          false);
        }
        agent::AgentSettings settings;
        settings.debugProcessGroupIdRecheck = c.recheck;
        auto agent = makeAgent(settings, configuration);
        agent->switchOnProcessGroupIdDebug = c.switchedOnDuringSetUp;
        agent->setUp();
        const std::size_t expected = c.rechecked ? 1U : 0U;
        EXPECT_EQ(count("Re-running group ID calculation for debug log output..."), expected);
        EXPECT_EQ(count("Group ID result from 2nd computation doesn't match original result."),
                  expected);
        EXPECT_EQ(count("*** original result:"), expected);
        EXPECT_EQ(count("*** 2nd computation result:"), expected);
    }
}

/// A received message in the allocator, with the header's target.
template <class T>
agent::communication::BaseMessageContext
received(const T& message, agent::communication::MessageAllocator& allocator,
         std::optional<std::pair<std::int32_t, std::int64_t>> target = std::nullopt)
{
    auto* copy = agent::communication::MessageBase::copy(message, allocator);
    Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
    if (target) {
        header.has_target = true;
        header.target = static_cast<Protocols__Dispatching__ENTITYTYPE>(target->first);
        header.has_targetid64 = true;
        header.targetid64 = target->second;
    }
    return {&copy->base, &allocator, &header};
}

TEST_F(AgentServerConfigurationTest, InitialSetupRequestCarriesItsThreeParts)
{
    auto agent = makeAgent();
    agent::communication::MessageAllocator allocator(1 << 20);
    using Record = agent::communication::Message<Protocols__Messages__InitialSetupRequest,
                                                 protocols__messages__initial_setup_request__init>;
    for (const bool setUp : {false, true}) {
        if (setUp) {
            agent->setUp();
        }
        auto* request = Record::create(allocator);
        agent->fillInitialSetupRequest(*request, allocator);
        EXPECT_NE(request->identification, nullptr);
        EXPECT_NE(request->clusterruntimeinforequest, nullptr);
        EXPECT_EQ(request->clustertimerequest, nullptr);
        // The configuration request exists once the store does, with the agent's hook applied.
        ASSERT_EQ(request->configurationrequest != nullptr, setUp);
        if (setUp) {
            EXPECT_EQ(request->configurationrequest->customsensorrevisionsum, -1);
        }
        agent::communication::MessageAllocator::freeMessage(&request->base, allocator);
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);
}

TEST_F(AgentServerConfigurationTest, InitialSetupResponseHandsOnItsPartsAndWarnsAboutMissingOnes)
{
    auto agent = makeAgent();
    agent->setUp();
    agent->calls.clear();
    agent::communication::MessageAllocator allocator(1 << 20);

    Protocols__Messages__Configuration__ConfigurationResponse configuration =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    configuration.has_enabled = true;
    configuration.enabled = false;
    Protocols__Messages__Shared__ClusterTimeResponse time =
        PROTOCOLS__MESSAGES__SHARED__CLUSTER_TIME_RESPONSE__INIT;
    Protocols__Messages__InitialSetupResponse response =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    response.configurationresponse = &configuration;
    response.clustertimeresponse = &time;
    agent->handleInitialSetupResponse(received(response, allocator));
    // The active state and the custom-ruleset answer, from the initial setup.
    EXPECT_THAT(agent->calls, ElementsAre("propagate 66 1"));
    EXPECT_FALSE(agent->isActive(""));
    EXPECT_EQ(count("Did not receive configuration response"), 0U);
    EXPECT_EQ(count("Did not receive cluster runtimeinfo response"), 1U);
    EXPECT_EQ(count("Ignoring unexpected cluster time response in initial setup response"), 1U);

    Protocols__Messages__InitialSetupResponse empty =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    agent->handleInitialSetupResponse(received(empty, allocator));
    EXPECT_EQ(count("Did not receive configuration response"), 1U);
    EXPECT_EQ(count("Did not receive cluster runtimeinfo response"), 2U);
    EXPECT_EQ(agent->calls.size(), 1U);
}

TEST_F(AgentServerConfigurationTest, AgentStateEventAndIdentificationAnswers)
{
    auto agent = makeAgent();
    agent::communication::MessageAllocator allocator(1 << 20);
    auto* event = agent->createAgentStateEvent(allocator);
    EXPECT_TRUE(event->has_active);
    EXPECT_TRUE(event->active);
    agent::communication::MessageAllocator::freeMessage(&event->base, allocator);
    agent->getActivationState().setDeactivated(true);
    event = agent->createAgentStateEvent(allocator);
    EXPECT_TRUE(event->has_active);
    EXPECT_FALSE(event->active);
    agent::communication::MessageAllocator::freeMessage(&event->base, allocator);

    Protocols__Messages__InitialSetupResponse any =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    const auto own = static_cast<std::int64_t>(agent->getAgentId().get());
    auto* identification =
        agent->handleIdentification(received(any, allocator, {{0, own}}), allocator);
    ASSERT_NE(identification, nullptr);
    EXPECT_EQ(identification->base.descriptor, &protocols__messages__identification__descriptor);
    agent::communication::MessageAllocator::freeMessage(&identification->base, allocator);
    EXPECT_EQ(agent->handleIdentification(received(any, allocator, {{0, own + 1}}), allocator),
              nullptr);
    try {
        (void)agent->handleIdentification(received(any, allocator, {{3, own}}), allocator);
        ADD_FAILURE() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "request.target().isAgent()");
    }
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);
}

/// A module that notes its initialisation.
class NotingModule final : public agent::module::Module {
public:
    explicit NotingModule(bool& initialised) : m_initialised(initialised) {}
    void init(agent::IAgentModule*) override { m_initialised = true; }

private:
    bool& m_initialised;
};

/// Keeps the content types of the request handlers.
class HandlerRecordingDispatcher final : public testsupport::NullDispatcher {
public:
    void registerRequestHandler(agent::communication::ContentType contentType,
                                RequestHandler handler, bool,
                                const ProtobufCMessageDescriptor*) override
    {
        handlers.emplace_back(contentType, std::move(handler));
    }
    std::vector<std::pair<agent::communication::ContentType, RequestHandler>> handlers;
};

TEST_F(AgentServerConfigurationTest, InitialisationStopsWhereTheProcessOrTheAgentSaysSo)
{
    struct Case {
        const char* name;
        bool protocol;
        agent::ProcessType type;
        bool continueInitialization;
        bool result;
        bool modules;
        std::vector<std::string> calls; // after set-up
    };
    const std::vector<Case> cases = {
        {"protocol off",
         false,
         agent::ProcessType::DEFAULT,
         true,
         true,
         true,
         {"result 3 Not using Sorbanix protocol"}},
        {"worker", true, agent::ProcessType::WORKER, true, true, false, {}},
        {"stopped",
         false,
         agent::ProcessType::DEFAULT,
         false,
         false,
         false,
         {"result 3 Not using Sorbanix protocol", "propagate 0 0"}},
    };
    for (const Case& c : cases) {
        envtest::ScopedVariables variables;
        if (!c.protocol) {
            variables.set("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL", "1");
        }
        m_log->clear();
        agent::AgentSettings settings;
        // The deferred JavaScript-agent load runs even when initialisation stops early.
        settings.deferJsAgentInit = !c.continueInitialization;
        auto agent = makeAgent(settings);
        agent->setProcessType(c.type);
        agent->continueInitialization = c.continueInitialization;
        bool initialised = false;
        agent->addModule(std::make_shared<NotingModule>(initialised));
        EXPECT_EQ(agent->initialize(), c.result) << c.name;
        EXPECT_EQ(initialised, c.modules) << c.name;
        EXPECT_EQ(agent->getPid(), ::getpid()) << c.name;
        ASSERT_GE(agent->calls.size(), 2U) << c.name;
        EXPECT_EQ(std::vector<std::string>(agent->calls.begin() + 2, agent->calls.end()), c.calls)
            << c.name;
        EXPECT_EQ(count("deferred initJSAgentFromDisk"), c.continueInitialization ? 0U : 1U);
        EXPECT_FALSE(agent->isMessagingAvailable()) << c.name;
    }
}

TEST_F(AgentServerConfigurationTest, InitialisationRegistersTheServersHandlersAndTasks)
{
    auto agent = makeAgent();
    auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
    auto dispatcher = std::make_unique<HandlerRecordingDispatcher>();
    auto& centerView = *center;
    auto& dispatcherView = *dispatcher;
    agent->setMessaging(std::make_unique<agent::communication::Messaging>(std::move(dispatcher),
                                                                          std::move(center)));
    bool initialised = false;
    agent->addModule(std::make_shared<NotingModule>(initialised));
    EXPECT_TRUE(agent->initialize());
    EXPECT_TRUE(initialised);
    EXPECT_THAT(agent->calls, Not(Contains("result 3 Not using Sorbanix protocol")));

    std::vector<agent::communication::ContentType> handlerTypes;
    for (const auto& [type, handler] : dispatcherView.handlers) {
        handlerTypes.push_back(type);
    }
    // The last is the file upload module's: the server's cancellation of an upload.
    EXPECT_THAT(handlerTypes,
                ElementsAre(PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
                            PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING,
                            PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION,
                            PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL));
    EXPECT_NE(nullptr, agent->getCachedStrings()) << "a server-facing agent caches strings";
    agent::communication::MessageAllocator allocator(1 << 16);
    Protocols__Messages__InitialSetupResponse any =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    ProtobufCMessage* pong = dispatcherView.handlers[1].second(received(any, allocator), allocator);
    EXPECT_EQ(pong->descriptor, &protocols__messages__shared__ping_response__descriptor);
    agent::communication::MessageAllocator::freeMessage(pong, allocator);

    std::vector<agent::communication::ContentType> requestTypes;
    for (const auto& request : centerView.requests()) {
        requestTypes.push_back(request.contentType);
    }
    EXPECT_THAT(requestTypes,
                Contains(PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_RUNTIME_INFO));
    // The agent's own modules (suspension detection) register events of their own.
    const auto events = centerView.events();
    const auto found = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) {
                                        return e.contentType ==
                                               PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_STATE;
                                    });
    ASSERT_NE(found, events.end());
    const auto& state = *found;
    EXPECT_TRUE(state.options.toAllServers);
    EXPECT_TRUE(state.options.runWhenInactive);
    EXPECT_FALSE(state.options.runImmediately);
    EXPECT_TRUE(state.options.runWhenDeactivated);
    ProtobufCMessage* event = state.handler(allocator);
    EXPECT_EQ(event->descriptor, &protocols__messages__configuration__agent_state__descriptor);
    agent::communication::MessageAllocator::freeMessage(event, allocator);
}

TEST_F(AgentServerConfigurationTest, InitialSetupEndsInOneResultWhateverTheServerDoes)
{
    Protocols__Messages__Configuration__ConfigurationResponse configuration =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    configuration.has_enabled = true;
    configuration.enabled = false;
    Protocols__Messages__InitialSetupResponse response =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    response.configurationresponse = &configuration;
    struct Case {
        const char* name;
        std::function<void(testsupport::CannedSyncDispatcher&)> script;
        std::vector<std::string> calls;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"answered",
         [&](auto& d) { d.answerWith(response.base); },
         {"propagate 66 1", "result 0 "},
         "Got initial setup response ("},
        {"unanswered",
         [](auto& d) { d.answerNothing(); },
         {"result 3 No response"},
         "Got no response"},
        {"failed",
         [](auto& d) { d.failWith("connection reset"); },
         {"result 3 connection reset"},
         "Initial setup failed after "},
    };
    for (const Case& c : cases) {
        m_log->clear();
        auto agent = makeAgent();
        agent->setUp();
        agent->calls.clear();
        auto dispatcher = std::make_unique<testsupport::CannedSyncDispatcher>();
        auto& canned = *dispatcher;
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher),
            std::make_unique<agentdouble::PeriodicMessageCenterDouble>()));
        c.script(canned);
        agent->runInitialSetup(nullptr, 0, "");
        EXPECT_EQ(agent->calls, c.calls) << c.name;
        EXPECT_GE(count(c.line), 1U) << c.name;
        const auto requests = canned.requests();
        ASSERT_GE(requests.size(), 2U) << c.name;
        EXPECT_EQ(requests[0].messageType, "protocols.messages.InitialSetupRequest");
        EXPECT_EQ(requests[0].context.target.type, 3);
        EXPECT_EQ(requests[0].context.target.id, 0);
        EXPECT_EQ(requests[0].context.priority, 3);
        // The initial cluster time request follows in every case.
        EXPECT_EQ(requests[1].messageType, "protocols.messages.shared.ClusterTimeRequest")
            << c.name;
    }

    // Without a reachable server: the warning and the dispatcher's status, nothing sent.
    m_log->clear();
    auto agent = makeAgent();
    auto dispatcher = std::make_unique<testsupport::CannedSyncDispatcher>();
    auto& canned = *dispatcher;
    agent->setMessaging(std::make_unique<agent::communication::Messaging>(
        std::move(dispatcher), std::make_unique<agentdouble::PeriodicMessageCenterDouble>()));
    agent->calls.clear();
    agent->runInitialSetup(nullptr, 7, "all servers down");
    EXPECT_THAT(agent->calls, ElementsAre("result 7 all servers down"));
    EXPECT_EQ(count("Unable to do initial setup because no server is reachable. Last error: all "
                    "servers down"),
              1U);
    EXPECT_THAT(canned.requests(), IsEmpty());
}

} // namespace agentserverconfigurationtest
