// Initialisation around the dispatcher's first connection: the initial setup that the
// dispatcher's start runs, the identification a serverless function sends after it, the
// semantic tracing system and the log settings of set-up; then whole agents against the
// loopback monitoring server.

#include <agent/Agent.h>
#include <agent/AgentStateMessage.h>
#include <agent/Configuration.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/configuration/SemanticTracingConfiguration.h>
#include <util/LogSettings.h>
#include <util/sto/Trace.h>

#include <protocols/messages/IdentificationRequest.pb-c.h>
#include <protocols/messages/InitialSetupResponse.pb-c.h>
#include <protocols/messages/StringRequest.pb-c.h>
#include <protocols/messages/configuration/AgentState.pb-c.h>
#include <protocols/messages/configuration/Memory.pb-c.h>
#include <protocols/messages/shared/PingMessage.pb-c.h>

#include "AgentTestSupport.h"

#include <CgroupTestSupport.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <CannedSyncDispatcher.h>
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <RerunTestSupport.h>
#include <monitoringserver/TestCertificates.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace agentinitialsetuptest {

using testing::ElementsAre;
using testing::IsEmpty;
using Status = ::communication::UrlAvailabilityResult::Status;

/// Keeps every initial-setup result.
class ResultAgent : public agent::Agent {
public:
    using Agent::Agent;

    void onInitialSetupResult(std::int32_t status, const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        m_results.push_back(std::to_string(status) + " " + text);
    }
    std::vector<std::string> results() const
    {
        std::lock_guard lock(m_mutex);
        return m_results;
    }
    /// What the platform layer would say.
    bool runsAsFaasFunction() const override { return faas; }
    bool faas = false;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_results;
};

/// Starts as the agent's dispatcher does: it tells the callback how its first connection went.
/// It also records the collectors it is given and the messages queued for sending.
class StartingDispatcher final : public testsupport::CannedSyncDispatcher {
public:
    struct Queued {
        std::string messageType;
        SendContext context;
    };

    void start(StartCallback callback) override
    {
        calls.push_back("start");
        if (callback) {
            callback(*this, status, text);
        }
    }
    void updateEndpoints(const std::map<std::int32_t, PrioritizedUris>& endpoints) override
    {
        calls.push_back("endpoints " + std::to_string(endpoints.size()));
    }
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message,
                   const SendContext& context, std::uint32_t) override
    {
        queued.push_back({message.getMessage()->descriptor->name, context});
    }
    bool notifyAgentShuttingDown() override
    {
        calls.push_back("shutting down");
        return true;
    }

    ::communication::UrlAvailabilityStatus status = Status::AVAILABLE;
    std::string text = "http://collector/communication";
    std::vector<std::string> calls;
    std::vector<Queued> queued;
};

class AgentInitialSetupTest : public ::testing::Test {
protected:
    std::shared_ptr<agent::Configuration> makeConfiguration()
    {
        return agenttestsupport::makePythonConfiguration(m_log, "tenant-i");
    }

    /// An agent over the starting dispatcher and a recording centre.
    std::unique_ptr<ResultAgent> connectedAgent(std::shared_ptr<agent::Configuration> configuration)
    {
        auto agent = agenttestsupport::makeAgentOver<ResultAgent>(m_log, std::move(configuration));
        connect(*agent);
        return agent;
    }
    void connect(agent::Agent& agent)
    {
        auto dispatcher = std::make_unique<StartingDispatcher>();
        auto center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        m_dispatcher = dispatcher.get();
        m_center = center.get();
        agent.setMessaging(std::make_unique<agent::communication::Messaging>(std::move(dispatcher),
                                                                             std::move(center)));
    }

    bool enrichmentRequestRegistered() const
    {
        const auto requests = m_center->requests();
        return std::any_of(requests.begin(), requests.end(), [](const auto& request) {
            return request.contentType ==
                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_ENRICHMENT_MAPPINGS;
        });
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    StartingDispatcher* m_dispatcher = nullptr;
    agentdouble::PeriodicMessageCenterDouble* m_center = nullptr;
};

TEST_F(AgentInitialSetupTest, TheDispatchersFirstConnectionDecidesWhatTheInitialSetupDoes)
{
    Protocols__Messages__InitialSetupResponse empty =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    struct Case {
        const char* name;
        ::communication::UrlAvailabilityStatus status;
        std::string text;
        std::string result;
        std::vector<std::string> sent;
        bool enrichment;
    };
    const std::vector<Case> cases = {
        {"reachable",
         Status::AVAILABLE,
         "http://collector/communication",
         "0 ",
         {"protocols.messages.InitialSetupRequest", "protocols.messages.shared.ClusterTimeRequest"},
         true},
        {"certificate refused",
         Status::PEER_VERIFICATION_FAILED,
         "SSL peer certificate was not OK",
         "1 SSL peer certificate was not OK",
         {},
         false},
        {"nothing reachable",
         Status::FAILED,
         "Connection refused",
         "3 Connection refused",
         {},
         false},
    };
    for (const Case& c : cases) {
        // Shutdown closes the log's file side: each agent gets a log of its own.
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        auto agent = agenttestsupport::makeAgentOver<ResultAgent>(m_log, makeConfiguration());
        // Collectors known before the dispatcher existed reach it before it connects.
        agent::configuration::ClusterRuntimeInfoConfig record;
        record.revision = 4;
        record.serverIds = {1};
        record.collectors = {{1, {{"https://collector-a/communication"}}}};
        agent->updateClusterRuntimeInfo(record);
        connect(*agent);
        m_dispatcher->status = c.status;
        m_dispatcher->text = c.text;
        m_dispatcher->answerWith(empty.base);

        EXPECT_TRUE(agent->initialize()) << c.name;
        EXPECT_THAT(agent->results(), ElementsAre(c.result)) << c.name;
        EXPECT_THAT(m_dispatcher->calls, ElementsAre("endpoints 1", "start")) << c.name;
        std::vector<std::string> sent;
        for (const auto& request : m_dispatcher->requests()) {
            sent.push_back(request.messageType);
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(enrichmentRequestRegistered(), c.enrichment) << c.name;
        EXPECT_EQ(count("Unable to do initial setup because no server is reachable. Last error: " +
                        c.text),
                  c.status == Status::AVAILABLE ? 0U : 1U)
            << c.name;
        // Not a serverless function: nothing is queued for all servers.
        EXPECT_THAT(m_dispatcher->queued, IsEmpty()) << c.name;
        agent->shutdown();
    }
}

TEST_F(AgentInitialSetupTest, ARequestedShutdownTellsTheDispatcher)
{
    Protocols__Messages__InitialSetupResponse empty =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    auto agent = connectedAgent(makeConfiguration());
    m_dispatcher->answerWith(empty.base);
    ASSERT_TRUE(agent->initialize());
    agent->requestShutdown();
    EXPECT_THAT(m_dispatcher->calls, ElementsAre("start", "shutting down"));
    agent->shutdown();
}

TEST_F(AgentInitialSetupTest, AServerlessFunctionIntroducesItselfToAllServersAfterTheSetup)
{
    Protocols__Messages__InitialSetupResponse empty =
        PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
    const struct {
        const char* name;
        bool faas;
        Status status;
        bool introduced;
    } cases[] = {
        {"FaaS function", true, Status::AVAILABLE, true},
        // Without a server there is nobody to introduce it to.
        {"FaaS function without a server", true, Status::FAILED, false},
        // The configuration's serverless kind counts every Functions plan: it does not decide.
        {"serverless kind of a process that is no FaaS function", false, Status::AVAILABLE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        auto configuration = makeConfiguration();
        configuration->baseValues.serverless.kind =
            agent::configuration::ServerlessKind::AZURE_FUNCTIONS;
        auto agent = connectedAgent(configuration);
        agent->faas = c.faas;
        m_dispatcher->status = c.status;
        m_dispatcher->answerWith(empty.base);
        agent->initialize();
        if (!c.introduced) {
            EXPECT_THAT(m_dispatcher->queued, IsEmpty());
            agent->shutdown();
            continue;
        }
        ASSERT_EQ(m_dispatcher->queued.size(), 1U);
        const auto& queued = m_dispatcher->queued.front();
        EXPECT_EQ(queued.messageType, "protocols.messages.Identification");
        EXPECT_EQ(queued.context.target.type, 4);
        EXPECT_EQ(queued.context.target.id, -1);
        EXPECT_EQ(queued.context.priority, 3);
        EXPECT_EQ(count("Enqueued identification message to all servers ("), 1U);
        agent->shutdown();
    }
}

TEST_F(AgentInitialSetupTest, InitialisationMakesTheSemanticTracingSystemAndShutdownStopsIt)
{
    for (const bool protocol : {true, false}) {
        envtest::ScopedVariables variables;
        if (!protocol) {
            variables.set("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL", "1");
        }
        auto agent = protocol
                         ? connectedAgent(makeConfiguration())
                         : agenttestsupport::makeAgentOver<ResultAgent>(m_log, makeConfiguration());
        EXPECT_EQ(agent->getSemanticTracing(), nullptr);
        agent->initialize();
        util::sto::Trace* trace = agent->getSemanticTracing();
        ASSERT_NE(trace, nullptr) << protocol;
        const auto* configuration =
            dynamic_cast<agent::configuration::SemanticTracingConfiguration*>(
                trace->getConfiguration());
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->getNetTracePath(),
                  std::string(agent->getDumpDirectory().c_str()) + "/" +
                      std::to_string(::getpid()) + ".nettrace");
        // The dispatcher only with the server protocol.
        EXPECT_EQ(configuration->getDispatcher() != nullptr, protocol);
        EXPECT_TRUE(configuration->isRegistered());
        EXPECT_EQ(trace->getDefaultBehavior()->getFirstFlag(), 1);
        agent->shutdown();
        EXPECT_FALSE(configuration->isRegistered()) << protocol;
    }
}

TEST_F(AgentInitialSetupTest, InitialisationChecksTheAgentPathsForNetworkDrivesUnlessSwitchedOff)
{
    envtest::ScopedVariables variables;
    variables.set("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL", "1");
    for (const bool check : {true, false}) {
        m_log->clear();
        auto configuration = makeConfiguration();
        if (!check) {
            configuration->getRuntimeConfig()->setBoolean("debugSorbanixPathCheckNative", false, 1,
                                                          false);
        }
        {
            auto agent = agenttestsupport::makeAgentOver<ResultAgent>(m_log, configuration);
            EXPECT_TRUE(agent->initialize());
            // The check runs in the background; shutdown silences the log.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (check && count("not on a network drive") == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            agent->shutdown();
        }
        // The bare configuration knows only its log directory, a local one.
        EXPECT_EQ(count("Unable to get agent path: agent path unknown"), check ? 1U : 0U);
        EXPECT_EQ(count("Unable to get datastorage path: "), check ? 1U : 0U);
        EXPECT_EQ(count("Unable to get log path"), 0U);
        EXPECT_EQ(count("Agent, storage, or log path are not on a network drive"), check ? 1U : 0U)
            << check;
    }
}

TEST_F(AgentInitialSetupTest, SetUpAppliesTheConfiguredLogSettingsToALogNotYetConfigured)
{
    {
        auto configuration = makeConfiguration();
        const std::string file = configuration->getLogFilePath();
        ASSERT_EQ(file.rfind(agenttestsupport::scratchLogDirectory(), 0), 0U) << file;
        auto agent = agenttestsupport::makeAgentOver<ResultAgent>(m_log, configuration);
        EXPECT_FALSE(m_log->isConfigured());
        agent->setUp();
        EXPECT_TRUE(m_log->isConfigured());
        EXPECT_EQ(m_log->getFileLogLevel(), util::Log::LEVEL_FINEST);
    }
    // A log configured by the agent's creation keeps its settings.
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    util::LogSettings settings;
    settings.fileLogLevel = util::Log::LEVEL_WARNING;
    log->applySettings(settings);
    auto configuration = agenttestsupport::makeBareConfiguration(log);
    auto agent = agenttestsupport::makeAgentOver<ResultAgent>(log, configuration);
    agent->setUp();
    EXPECT_EQ(log->getFileLogLevel(), util::Log::LEVEL_WARNING);
    EXPECT_FALSE(std::filesystem::exists(configuration->getLogFilePath()));
}

TEST(AgentStateMessageTest, ContainerMemoryCarriesTheKnownFiguresOnly)
{
    using Limits = agent::AgentStateMessage::Limits;
    using Stats = agent::AgentStateMessage::Stats;
    const auto failed = [](const char* text) { return tl::make_unexpected(util::Result(text)); };
    const auto stats = [](long current, long inactive, long peak) {
        osapi::info::ContainerMemoryStats s;
        s.current = osapi::Bytes(current);
        s.inactive_file = osapi::Bytes(inactive);
        s.peak_job_memory_used = osapi::Bytes(peak);
        return Stats(s);
    };
    const auto limit = [](long max) {
        return Limits(osapi::info::ContainerMemoryLimits{osapi::Bytes(max)});
    };
    struct Expected {
        bool block;
        std::optional<std::uint64_t> limit, usage, workingSet, peak;
    };
    struct Case {
        const char* name;
        Limits limits;
        Stats stats;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"both failed", failed("no limit"), failed("no stats"), {false, {}, {}, {}, {}}},
        {"zeros", limit(0), stats(0, 0, 0), {true, {}, {}, {}, {}}},
        {"all inactive", limit(1000), stats(500, 500, 0), {true, 1000, 500, {}, {}}},
        {"working set", limit(1000), stats(600, 500, 700), {true, 1000, 600, 100, 700}},
        {"limit failed", failed("no limit"), stats(600, 0, 0), {true, {}, 600, 600, {}}},
        {"stats failed", limit(1000), failed("no stats"), {true, 1000, {}, {}, {}}},
    };
    const auto optional = [](bool has, std::uint64_t value) {
        return has ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    agent::communication::MessageAllocator allocator(1 << 16);
    for (const Case& c : cases) {
        Protocols__Messages__Configuration__AgentState event =
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_STATE__INIT;
        agent::AgentStateMessage::enrichByContainerMemory(nullptr, event, allocator, c.limits,
                                                          c.stats);
        ASSERT_EQ(event.containermemory != nullptr, c.expected.block) << c.name;
        if (event.containermemory == nullptr) {
            continue;
        }
        const auto& m = *event.containermemory;
        EXPECT_EQ(optional(m.has_limitinbytes, m.limitinbytes), c.expected.limit) << c.name;
        EXPECT_EQ(optional(m.has_usageinbytes, m.usageinbytes), c.expected.usage) << c.name;
        EXPECT_EQ(optional(m.has_workingsetinbytes, m.workingsetinbytes), c.expected.workingSet)
            << c.name;
        EXPECT_EQ(optional(m.has_peakjobmemoryusedinbytes, m.peakjobmemoryusedinbytes),
                  c.expected.peak)
            << c.name;
        agent::communication::MessageAllocator::freeMessage(&event.containermemory->base,
                                                            allocator);
    }
    // No room for the block.
    agent::communication::MessageAllocator tiny(8);
    Protocols__Messages__Configuration__AgentState event =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_STATE__INIT;
    try {
        agent::AgentStateMessage::enrichByContainerMemory(nullptr, event, tiny, limit(1),
                                                          stats(1, 0, 0));
        ADD_FAILURE() << "no exception";
    } catch (const agent::communication::OutOfMessageBuffersException& e) {
        EXPECT_STREQ(e.what(), "out of message buffers for 88 bytes");
    }
    EXPECT_EQ(event.containermemory, nullptr);
}

// The figures as the container state's readers take them from a cgroup v2 tree.
TEST(AgentStateMessageTest, ContainerMemoryOfACgroupV2Tree)
{
    cgrouptest::CgroupTree tree(cgrouptest::Layout::v2);
    const auto state = tree.state();
    ASSERT_NE(state, nullptr);
    const osapi::Info info;
    struct Case {
        const char* name;
        const char* max;
        const char* current;
        const char* stat;
        std::optional<std::uint64_t> limit, usage, workingSet;
    };
    const std::vector<Case> cases = {
        {"limited", "1073741824\n", "600000\n",
         "anon 100\nfile 200\nfile_mapped 10\ninactive_file 500000\n", 1073741824, 600000, 100000},
        {"no limit, all inactive", "max\n", "500000\n", "inactive_file 500000\n", {}, 500000, {}},
        {"limit unreadable, nothing used", "lots\n", "0\n", "inactive_file 0\n", {}, {}, {}},
    };
    agent::communication::MessageAllocator allocator(1 << 16);
    for (const Case& c : cases) {
        tree.write("memory.max", c.max);
        tree.write("memory.current", c.current);
        tree.write("memory.stat", c.stat);
        Protocols__Messages__Configuration__AgentState event =
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_STATE__INIT;
        agent::AgentStateMessage::enrichByContainerMemory(
            nullptr, event, allocator, info.containerMemoryLimits(state.get(), ""),
            info.containerMemoryStats(state.get(), ""));
        ASSERT_NE(event.containermemory, nullptr) << c.name;
        const auto& m = *event.containermemory;
        const auto optional = [](bool has, std::uint64_t value) {
            return has ? std::optional<std::uint64_t>(value) : std::nullopt;
        };
        EXPECT_EQ(optional(m.has_limitinbytes, m.limitinbytes), c.limit) << c.name;
        EXPECT_EQ(optional(m.has_usageinbytes, m.usageinbytes), c.usage) << c.name;
        EXPECT_EQ(optional(m.has_workingsetinbytes, m.workingsetinbytes), c.workingSet) << c.name;
        EXPECT_FALSE(m.has_peakjobmemoryusedinbytes) << c.name;
        agent::communication::MessageAllocator::freeMessage(&event.containermemory->base,
                                                            allocator);
    }
}

// Each failure is reported once per process: the case runs in a process of its own.
TEST(AgentStateMessageTest, EachFailureIsReportedOncePerProcess)
{
    constexpr const char* NAME = "AgentStateMessageTest.EachFailureIsReportedOncePerProcess";
    if (!reruntest::isChildFor(NAME)) {
        EXPECT_EQ(reruntest::rerunTest(NAME, {}), 0);
        return;
    }
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    agent::communication::MessageAllocator allocator(1 << 16);
    const agent::AgentStateMessage::Limits limitFailed =
        tl::make_unexpected(util::Result("no limit"));
    const agent::AgentStateMessage::Stats statsFailed =
        tl::make_unexpected(util::Result("no stats"));
    const agent::AgentStateMessage::Limits limit(osapi::info::ContainerMemoryLimits{});
    const agent::AgentStateMessage::Stats stats(osapi::info::ContainerMemoryStats{});
    // A round while info lines are off uses up no flag.
    log->setLevel(util::Log::LEVEL_WARNING);
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            log->setLevel(util::Log::LEVEL_FINEST);
        }
        for (const auto& [l, s] : {std::pair(limitFailed, statsFailed),
                                   std::pair(limit, statsFailed), std::pair(limitFailed, stats)}) {
            Protocols__Messages__Configuration__AgentState event =
                PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_STATE__INIT;
            agent::AgentStateMessage::enrichByContainerMemory(log.get(), event, allocator, l, s);
            if (event.containermemory != nullptr) {
                agent::communication::MessageAllocator::freeMessage(&event.containermemory->base,
                                                                    allocator);
            }
        }
    }
    const std::string name = "agent::AgentStateMessage::enrichByContainerMemory: ";
    EXPECT_EQ(log->containing(name + "Could not retrieve memory usage and limit. Usage: no stats; "
                                     "Limit: no limit")
                  .size(),
              1U);
    EXPECT_EQ(log->containing(name + "Could not retrieve memory usage: no stats").size(), 1U);
    EXPECT_EQ(log->containing(name + "Could not retrieve memory limit: no limit").size(), 1U);
}

// Whole agents against the loopback monitoring server.

const testserver::TestCertificates& certificates()
{
    static pathtest::ScratchDirectory directory;
    static testserver::TestCertificates made(directory.path().string());
    return made;
}

/// The messages of one kind that the server received, by their exchange pattern.
std::size_t receivedCount(const testserver::TestMonitoringServer& server, int contentType,
                          int mepType)
{
    std::size_t n = 0;
    for (const auto& request : server.requests()) {
        if (!request.envelopes) {
            continue;
        }
        for (const auto& envelope : *request.envelopes) {
            for (const auto& message : envelope.messages) {
                n += message.contentType == contentType && message.mepType == mepType ? 1 : 0;
            }
        }
    }
    return n;
}

bool holds(const testserver::RecordedRequest& request, int contentType)
{
    if (!request.envelopes) {
        return false;
    }
    for (const auto& envelope : *request.envelopes) {
        for (const auto& message : envelope.messages) {
            if (message.contentType == contentType) {
                return true;
            }
        }
    }
    return false;
}

std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

/// Answers the initial setup with an empty response and puts the server's identification, ping
/// and string requests into that same answer: they arrive while the dispatcher makes its first
/// connection, before initialisation has gone any further.
class SetupServer {
public:
    explicit SetupServer(const testserver::TestMonitoringServer::Options& options) : server(options)
    {
    }

    void answerFor(std::int64_t agentId)
    {
        server.route(testserver::COMMUNICATION_PATH,
                     [agentId](const testserver::RecordedRequest& r) {
                         if (r.method != "POST" ||
                             !holds(r, PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP)) {
                             return testserver::Reply{};
                         }
                         Protocols__Messages__InitialSetupResponse response =
                             PROTOCOLS__MESSAGES__INITIAL_SETUP_RESPONSE__INIT;
                         const std::string content = packed(response.base);
                         testserver::Reply reply = testserver::Reply::answersWith(r, [&](int type) {
                             return type == PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP
                                        ? std::optional(content)
                                        : std::nullopt;
                         });
                         auto envelopes = testserver::unpackEnvelopes(reply.body);
                         auto requests = testserver::unpackEnvelopes(serverRequests().body);
                         // The agent takes requests of its own tenant, and the identification
                         // aimed at it.
                         requests->front().messages.front().targetId64 = agentId;
                         for (auto& message : requests->front().messages) {
                             envelopes->front().messages.push_back(std::move(message));
                         }
                         reply.body = testserver::packEnvelopes(*envelopes);
                         return reply;
                     });
    }

    testserver::TestMonitoringServer server;

private:
    static testserver::Reply serverRequests()
    {
        Protocols__Messages__IdentificationRequest identification =
            PROTOCOLS__MESSAGES__IDENTIFICATION_REQUEST__INIT;
        Protocols__Messages__Shared__PingMessage ping =
            PROTOCOLS__MESSAGES__SHARED__PING_MESSAGE__INIT;
        std::uint64_t ids[] = {0x1234};
        Protocols__Messages__StringRequest strings = PROTOCOLS__MESSAGES__STRING_REQUEST__INIT;
        strings.n_id = 1;
        strings.id = ids;
        return testserver::Reply::serverRequests(
            {{41, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
              packed(identification.base)},
             {42, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING, packed(ping.base)},
             {43, PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION,
              packed(strings.base)}});
    }
};

/// Waits until the server saw the count of messages.
bool waitFor(const testserver::TestMonitoringServer& server, int contentType, int mepType,
             std::size_t n)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (receivedCount(server, contentType, mepType) < n) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(AgentInitialSetupTest, AWholeAgentRunsItsInitialSetupAgainstTheMonitoringServer)
{
    constexpr int REQUEST = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
    constexpr int RESPONSE = PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
    struct Case {
        const char* name;
        bool tls;
        bool protocol;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"reachable", false, true, 0},
        {"certificate not trusted", true, true, 1},
        {"protocol off", false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        envtest::ScopedVariables variables;
        if (!c.protocol) {
            variables.set("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL", "1");
        }
        testserver::TestMonitoringServer::Options options;
        if (c.tls) {
            options.transport = testserver::TestMonitoringServer::Transport::TLS;
            options.certificates = &certificates();
        }
        SetupServer setup(options);
        auto configuration = makeConfiguration();
        configuration->server = setup.server.url(testserver::COMMUNICATION_PATH).c_str();
        configuration->periodicTaskIntervalMs = std::chrono::milliseconds(200);
        configuration->httpTimeoutMs = 5'000'000;
        configuration->httpShortTimeoutMs = 2'000'000;
        configuration->httpCheckTimeoutMs = 2'000'000;
        configuration->httpConnectTimeoutMs = 2'000'000;
        auto agent = agenttestsupport::makeAgentOver<ResultAgent>(m_log, configuration);
        setup.answerFor(static_cast<std::int64_t>(agent->getAgentId().get()));

        EXPECT_TRUE(agent->initialize());
        const std::vector<std::string> results = agent->results();
        ASSERT_EQ(results.size(), 1U);
        EXPECT_EQ(results[0].substr(0, results[0].find(' ')), std::to_string(c.status));
        const std::size_t setups = receivedCount(
            setup.server, PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP, REQUEST);
        EXPECT_EQ(setups, c.status == 0 ? 1U : 0U);
        if (c.status == 0) {
            EXPECT_EQ(count("Got initial setup response ("), 1U);
            // The server's requests that came with the setup's answer are answered.
            for (const int type : {PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING,
                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION}) {
                EXPECT_TRUE(waitFor(setup.server, type, RESPONSE, 1)) << type;
            }
            EXPECT_EQ(count("Could not find a handler"), 0U);
        }
        if (!c.protocol) {
            EXPECT_EQ(results[0], "3 Not using Sorbanix protocol");
            EXPECT_EQ(setup.server.requestCount(), 0U);
        }
        agent->shutdown();
    }
}

} // namespace agentinitialsetuptest
