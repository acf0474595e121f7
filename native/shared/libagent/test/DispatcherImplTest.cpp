#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/IAgentState.h>
#include <agent/IManagedRuntime.h>
#include <agent/TimerFactory.h>
#include <agent/communication/DispatcherException.h>
#include <agent/communication/DispatcherImpl.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/HeartbeatResult.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <agent/config/structured/ConfigHub.h>
#include <agent/configuration/SemanticTracingConfiguration.h>
#include <agent/module/SubAgentRegistryImpl.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/Condition.h>
#include <util/ISelfMonitoring.h>
#include <util/IllegalArgumentException.h>
#include <util/ManualClockProvider.h>
#include <util/MonotonicClockProvider.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/sto/Channel.h>
#include <util/sto/Trace.h>
#include <util/timer/Timer.h>

#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/metrics2/CodeModuleMetricRegistry.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>

#include "OsMetricsTestSupport.h"

#include <CgroupTestSupport.h>
#include <agent/AgentCapability.h>
#include <agent/MetricsDelayer.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/module/ContainerMetricsModule.h>
#include <agent/module/CoreProcessMetricsModule.h>
#include <agent/module/HostMetricsModule.h>
#include <agent/module/OsMeasurementSupplierModule.h>
#include <agent/vornv2/VornV2ModuleImpl.h>
#include <agent/vornv2/providers/ContainerMetricsProvider.h>
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>
#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/HostMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include "RecordingTimerFactory.h"

#include <AgentLogTestSupport.h>
#include <CodeModuleMetricRecorder.h>
#include <OsAgentStandIn.h>
#include <VornV2LineReader.h>
#include <VornV2ModuleTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/dispatching/String.pb-c.h>
#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingRequest.pb-c.h>
#include <protocols/messages/metricbrowser/SorbanixSdkMetricBrowsingResponse.pb-c.h>
#include <protocols/messages/metrics/ContainerMetricsReportBulk.pb-c.h>
#include <protocols/messages/metrics/CustomMetricsReport.pb-c.h>
#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>
#include <protocols/messages/semantictracing/SemanticTracingMessage.pb-c.h>
#include <protocols/messages/timeseries/AgentMeasurementV3List.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dispatcherimpltest {

using agent::communication::DispatcherImpl;
using agent::communication::MessageAllocator;

// The id the test agent reports. Its eight bytes all differ, so a truncated or byte-swapped id
// shows up when sender ids are compared.
constexpr std::uint64_t AGENT_ID = 0x0102030405060708;
constexpr auto SHUTDOWN = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN;
constexpr auto PING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING;

/// The OS agent's configuration directory below a short temporary directory, set as
/// ZQ_VAR_CONFIG_DIR before any test computes the agent's paths.
const std::string& varConfigDir()
{
    // A function-local static, so the directory is made once, by whichever call comes first, and
    // later calls return the same path.
    static const std::string dir = mqtest::makeVarConfigDir("/tmp/diXXXXXX");
    return dir;
}

// Ties the directory to the run of the test program: SetUp forces its creation before the first
// test, TearDown removes the tree after the last. With the error_code overload a failed removal
// does not throw.
class VarConfigEnvironment : public ::testing::Environment {
public:
    void SetUp() override { varConfigDir(); }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(varConfigDir(), ec);
    }
};

// Runs during static initialisation, before main() starts the tests. Googletest takes ownership of
// the environment and deletes it, so nothing here may free it; the variable only gives the call a
// place to run.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new VarConfigEnvironment);

/// Keeps the registered providers, so a test can call them and see what stays registered.
class SelfMonitoringDouble final : public util::ISelfMonitoring {
public:
    void registerProvider(std::uint64_t key, Provider provider) override
    {
        // Tests collect and count on their own thread while a dispatcher may register or take away
        // its provider, so the map is used under the mutex throughout. A second registration with
        // the same key replaces the first, which makes registered() a count of owners and not of
        // calls.
        std::lock_guard lock(m_mutex);
        m_callbacks[key] = std::move(provider);
    }
    void unregisterProvider(std::uint64_t key) override
    {
        std::lock_guard lock(m_mutex);
        m_callbacks.erase(key);
    }
    std::size_t registered() const
    {
        std::lock_guard lock(m_mutex);
        return m_callbacks.size();
    }
    std::map<std::string, double> collect()
    {
        // This sink keeps plain values and drops the summary records. The providers run while the
        // mutex is held, so a provider must not register or unregister from within its callback:
        // the mutex is not recursive. If two owners write the same key, the one with the higher
        // registration key wins, because the map is walked in key order.
        struct Sink final : util::ISelfMonitoringDataSink {
            std::map<std::string, double> values;
            void setValue(std::string_view key, double value) override
            {
                values[std::string(key)] = value;
            }
            void setCounter(std::string_view, const util::SelfMonitoringCounter&) override {}
        } sink;
        std::lock_guard lock(m_mutex);
        for (auto& [owner, callback] : m_callbacks) {
            callback(sink);
        }
        return sink.values;
    }

    /// The summary records of one collection.
    std::map<std::string, util::SelfMonitoringCounter> collectRecords()
    {
        // The counterpart of the sink in collect(): records are kept, plain values dropped. Both
        // methods call the same providers, so either one also starts a new period for figures that
        // begin again once they are read.
        struct Sink final : util::ISelfMonitoringDataSink {
            std::map<std::string, util::SelfMonitoringCounter> records;
            void setValue(std::string_view, double) override {}
            void setCounter(std::string_view key,
                            const util::SelfMonitoringCounter& counter) override
            {
                records[std::string(key)] = counter;
            }
        } sink;
        std::lock_guard lock(m_mutex);
        for (auto& [owner, callback] : m_callbacks) {
            callback(sink);
        }
        return sink.records;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Provider> m_callbacks;
};

/// The agent with the state, type and OS agent channel of the test's choice.
class TestAgent : public agent::Agent, public agent::IManagedRuntime {
public:
    using Agent::Agent;
    bool isRuntimeAvailable() override { return true; }
    void attachCurrentThread(const char* name, bool daemon) override
    {
        // Notes the call instead of attaching to a runtime. A daemon thread named n leaves the
        // text "attach n daemon". Handler threads write here while the test polls
        // runtimeCallsSoFar(), hence the lock and the copy that method returns.
        std::lock_guard lock(runtimeMutex);
        runtimeCalls.push_back(std::string("attach ") + name + (daemon ? " daemon" : ""));
    }
    void detachCurrentThread() override
    {
        std::lock_guard lock(runtimeMutex);
        runtimeCalls.push_back("detach");
    }
    std::vector<std::string> runtimeCallsSoFar()
    {
        std::lock_guard lock(runtimeMutex);
        return runtimeCalls;
    }
    std::mutex runtimeMutex;
    std::vector<std::string> runtimeCalls;
    std::int32_t getAgentState() const override { return state.load(); }
    std::int32_t getAgentType() const override { return type; }
    agent::communication::AgentId64 getAgentId() const override
    {
        return agent::communication::AgentId64::fromValue(AGENT_ID);
    }
    util::ISelfMonitoring* tryGetSelfMonitoring() override { return &monitoring; }
    bool isOsAgentCommunicationEnabled() const override { return osAgentChannel; }
    std::uint16_t getAgentCapabilities() const override
    {
        // Loaded once, so that the check and the cast see the same number even if a test changes
        // the value in between. -1 falls back to the real agent's answer, while 0 means that no
        // capability is allowed at all.
        const int set = capabilities.load();
        return set >= 0 ? static_cast<std::uint16_t>(set) : Agent::getAgentCapabilities();
    }
    /// The OS measurement supplier as the path agent owns it, when the test made one.
    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override
    {
        return supplier;
    }
    /// The test's container state; the agent's own while it sets none.
    osapi::Info::ContainerState* getContainerState() override
    {
        return containerState != nullptr ? containerState : Agent::getContainerState();
    }

    // Tests change the state between sends to move the dispatcher's guard; it is atomic because
    // sender and timer threads may ask for it at the same time.
    std::atomic<std::int32_t> state{0};
    /// The allowed capabilities; below 0 the agent's own.
    std::atomic<int> capabilities{-1};
    std::int32_t type = 0;
    bool osAgentChannel = true;
    // Lives inside the agent, and the dispatcher takes its provider away from here when it is shut
    // down or destroyed. The dispatcher therefore has to go before the agent does.
    SelfMonitoringDouble monitoring;
    std::shared_ptr<osmetrics::IMeasurementSupplier> supplier;
    // Not owned. Whoever sets it keeps the state alive for as long as the agent may be asked for
    // it.
    osapi::Info::ContainerState* containerState = nullptr;
};

/// A dispatcher of a test agent over a plain loopback server, with its own senders.
class DispatcherImplTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default route answers the messages of each request. Tests that need an error or a
        // request from the server install another route for the same path, which then takes the
        // place of this one.
        m_server.route("/communication", [](const testserver::RecordedRequest& request) {
            return testserver::Reply::answers(request, "ok");
        });
    }

    // Makes the agent, its information, the two senders and the dispatcher in this order, as each
    // step takes the results of the ones before. m_useSystemTime and m_agentSettings are read
    // here, so a test has to change them before the call. A second call needs a TearDown() in
    // between: otherwise assigning m_agent would destroy the old agent while the old dispatcher
    // still refers to it.
    void build(std::int32_t agentType = 0, bool managedThreads = false)
    {
        agent::BootstrapSettings bootstrap{m_log, {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        auto configuration = std::make_shared<agent::Configuration>(
            bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
        // The agent accepts server requests for its own tenant only, so routes that send one have
        // to put this same name into the envelope.
        configuration->tenant = "tenant-d";
        configuration->tenantToken = "token-d";
        configuration->server = m_server.url("/communication").c_str();
        configuration->httpTimeoutMs = 5'000'000;
        configuration->httpShortTimeoutMs = 1'000'000;
        configuration->httpCheckTimeoutMs = 2'000'000;
        configuration->httpConnectTimeoutMs = 2'000'000;
        // The base period of the periodic centre. Sampling calls, heartbeats and the waits in the
        // tests below are reckoned in steps of 200 ms, so another value here changes how long
        // their periods last.
        configuration->periodicTaskIntervalMs = std::chrono::milliseconds(200);
        configuration->bufferSize = 16 << 20;
        configuration->jumboBufferSize = 16 << 20;
        configuration->useSystemTime = m_useSystemTime;
        agent::AgentDependencies dependencies;
        dependencies.log = m_log;
        dependencies.configuration = configuration;
        dependencies.timeProvider =
            osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
        m_agent = agent::makeAgent<TestAgent>(dependencies, m_agentSettings);
        // Set before the agent's information is read and the dispatcher is created, so that both
        // already see the type the test asked for.
        m_agent->type = agentType;
        m_info = agent::communication::dispatcher::CoreDispatcher::readAgentInformation(*m_agent);
        // Normal and jumbo messages get a sender and an allocator each. Connections, statistics
        // and the message id counter are shared by both senders and the dispatcher, so ids come
        // out of one sequence and figures add up in one place.
        m_sender = makeSender(m_allocator);
        m_jumboSender = makeSender(m_jumboAllocator);
        m_dispatcher =
            DispatcherImpl::create(m_agent.get(), managedThreads, m_allocator, m_ids, m_connections,
                                   m_statistics, *m_sender, *m_jumboSender);
    }

    std::unique_ptr<agent::communication::dispatcher::AsyncSender>
    makeSender(MessageAllocator& allocator)
    {
        agent::communication::dispatcher::AsyncSender::Settings s;
        s.log = m_log.get();
        s.clusterClock = &m_clusterClock;
        s.agentId = agent::communication::AgentId64::fromValue(AGENT_ID);
        s.payloadLimit.cell()->set(524288);
        s.waitIntervalUs = 50'000;
        return std::make_unique<agent::communication::dispatcher::AsyncSender>(
            m_connections, allocator, m_info, m_statistics, m_ids, std::move(s));
    }

    // Takes things down in the reverse order of build(): the dispatcher uses both senders and the
    // agent, the senders use the allocators, connections and statistics, which are members and go
    // later. reset() on an empty pointer does nothing, so a test may call this itself and
    // googletest may then call it again.
    void TearDown() override
    {
        m_dispatcher.reset();
        m_jumboSender.reset();
        m_sender.reset();
        m_agent.reset();
    }

    // The message comes from m_allocator, so getAllocatedSize() shows whether the dispatcher gave
    // it back. Ownership passes to the send call: the tests do not free the message themselves,
    // even when the call refuses it.
    ProtobufCMessage* text(const std::string& value)
    {
        return &agent::communication::MessageBase::createString(m_allocator, value.data(),
                                                                value.size(), 1209)
                    ->base;
    }

    /// The content types of every message the server received, in order.
    std::vector<int> receivedContentTypes() const
    {
        std::vector<int> types;
        for (const auto& request : m_server.requests()) {
            // Requests without envelopes, such as a plain connection check, have no messages to
            // list and are passed over.
            if (request.envelopes) {
                for (const auto& envelope : *request.envelopes) {
                    for (const auto& message : envelope.messages) {
                        types.push_back(message.contentType);
                    }
                }
            }
        }
        return types;
    }

    /// Whether the server saw at least n messages of the type within the wait. Each pass
    /// waits for the server's next recorded request: the count is taken before the messages
    /// are counted, so a request that comes in between ends the wait at once.
    bool waitForCount(int contentType, std::size_t n,
                      std::chrono::milliseconds wait = std::chrono::seconds(2)) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            const std::size_t seen = m_server.requestCount();
            if (countOf(contentType) >= n) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero() ||
                !m_server.waitForRequests(seen + 1, left)) {
                // Time is up or no new request came. The last count still catches a message that
                // arrived after the count at the top of this pass.
                return countOf(contentType) >= n;
            }
        }
    }

    std::size_t countOf(int contentType) const
    {
        std::size_t n = 0;
        for (int type : receivedContentTypes()) {
            n += type == contentType ? 1 : 0;
        }
        return n;
    }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    /// The agent's clock provider is the trusted system clock (time known at once).
    bool m_useSystemTime = false;
    agent::AgentSettings m_agentSettings;
    testserver::TestMonitoringServer m_server;
    util::ManualClockProvider m_clusterClock{1'765'000'000'000'000'000, true};
    std::unique_ptr<TestAgent> m_agent;
    agent::communication::dispatcher::AgentInformation m_info;
    // The senders and the dispatcher are handed these objects by reference. Being members they
    // outlive both, since TearDown() destroys the users first; tests also reach into the allocator
    // and the statistics directly.
    MessageAllocator m_allocator{16 << 20};
    MessageAllocator m_jumboAllocator{16 << 20};
    agent::communication::dispatcher::ConnectionList m_connections;
    agent::communication::DispatcherStatistics m_statistics;
    agent::communication::dispatcher::MessageIdCounter m_ids;
    std::unique_ptr<agent::communication::dispatcher::AsyncSender> m_sender;
    std::unique_ptr<agent::communication::dispatcher::AsyncSender> m_jumboSender;
    std::unique_ptr<agent::communication::Dispatcher> m_dispatcher;
};

TEST_F(DispatcherImplTest, FactoryRefusesANullAgent)
{
    // Built first so that the other arguments are real objects and the null agent is the only
    // reason left for the exception.
    build();
    EXPECT_THROW(DispatcherImpl::create(nullptr, false, m_allocator, m_ids, m_connections,
                                        m_statistics, *m_sender, *m_jumboSender),
                 util::IllegalArgumentException);
}

TEST_F(DispatcherImplTest, TheStateGuardLetsThroughOnlyWhatTheAgentStateAllows)
{
    build();
    m_dispatcher->start({});
    struct Case {
        std::int32_t state;
        bool sendWhenDeactivated;
        bool passes;
    };
    // States 0 and 1 pass without the flag, state 2 passes only with sendWhenDeactivated, and
    // state 3 is refused even with it.
    const std::vector<Case> cases{{0, false, true}, {1, false, true},  {2, false, false},
                                  {2, true, true},  {3, false, false}, {3, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "state " << c.state << " flag " << c.sendWhenDeactivated);
        m_agent->state = c.state;
        agent::communication::SendContext context;
        context.sendWhenDeactivated = c.sendWhenDeactivated;
        // Baseline for the ownership check: each operation allocates one message through text(),
        // and the allocated size has to return to this figure afterwards, whether the message was
        // sent or refused.
        const std::uint64_t before = m_allocator.getAllocatedSize();
        struct Op {
            std::string refusal;
            std::function<void()> call;
        };
        // The three entry points refuse with different texts, so a refused case also shows that
        // the guard of the right method spoke.
        const std::vector<Op> ops{
            {"sending sync message failed. Task is not allowed.",
             [&] { m_dispatcher->sendSync0(text("a"), PING, nullptr, context, nullptr); }},
            {"sending sync event message failed. Task is not allowed.",
             [&] { m_dispatcher->sendSyncEvent(text("b"), PING, context, nullptr); }},
            {"sending sync response message failed. Task is not allowed.",
             [&] { m_dispatcher->sendSyncResponse(text("c"), PING, context, 77, nullptr); }}};
        for (const Op& op : ops) {
            const std::size_t requests = m_server.requestCount();
            if (c.passes) {
                EXPECT_NO_THROW(op.call());
                // A synchronous send is one request and has finished when the call returns, so the
                // count can be compared exactly and without waiting.
                EXPECT_EQ(requests + 1, m_server.requestCount());
            } else {
                try {
                    op.call();
                    ADD_FAILURE() << "no refusal";
                } catch (const agent::communication::IllegalStateException& e) {
                    EXPECT_NE(std::string(e.what()).find(op.refusal), std::string::npos)
                        << e.what();
                }
                EXPECT_EQ(requests, m_server.requestCount());
            }
            // The message is freed whether it went out or was refused.
            EXPECT_EQ(before, m_allocator.getAllocatedSize());
        }
        // The asynchronous path reports a refusal neither by exception nor by result, so arrival
        // at the server is the only sign. Earlier cases may have sent pings already; the count is
        // taken afresh and one more is expected.
        const std::size_t pings = countOf(PING);
        m_dispatcher->sendAsyncBytes({0x0a, 0x01, 0x61}, PING, context, 0);
        // The guard judges the message when sendAsyncBytes() takes it, not when it is sent: going
        // back to state 0 before the flush must not let a refused message through.
        m_agent->state = 0;
        m_dispatcher->flushAsyncSender();
        // A refusal can only be seen as silence, so 300 ms without another ping count as dropped,
        // while an accepted message gets up to 2 s and ends the wait as soon as it arrives.
        EXPECT_EQ(c.passes,
                  waitForCount(PING, pings + 1, std::chrono::milliseconds(c.passes ? 2000 : 300)));
        EXPECT_EQ(before, m_allocator.getAllocatedSize());
    }
}

TEST_F(DispatcherImplTest, StartConnectsOnceAndShutdownSendsItsMessageOnce)
{
    build();
    m_dispatcher->start({});
    // The second start() finds the dispatcher running and does nothing: the log below holds one
    // line, not two.
    m_dispatcher->start({});
    EXPECT_EQ(
        1U,
        m_log->containing("Dispatcher started - using " + m_server.url("/communication")).size());
    ASSERT_EQ(m_server.url("/communication"), m_dispatcher->getCurrentUrl().value_or(""));

    // Once this has sent the message, the shutdown() calls that follow only stop the dispatcher.
    // One SHUTDOWN message and one log line must remain after all three calls.
    m_dispatcher->sendShutdownMessage();
    m_dispatcher->shutdown();
    m_dispatcher->shutdown();
    EXPECT_EQ(1U, countOf(SHUTDOWN));
    EXPECT_EQ(1U, m_log->containing("Successfully sent shutdown message").size());
    // The shutdown went out as a HIGH request to all servers.
    for (const auto& request : m_server.requests()) {
        // value_or() yields an empty list for a request without envelopes, so the loop needs no
        // check of its own. The returned vector is a temporary that the range-for keeps alive
        // until the loop ends.
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                if (message.contentType == SHUTDOWN) {
                    EXPECT_EQ(PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST, message.mepType);
                    EXPECT_EQ(PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS, message.target);
                }
            }
        }
    }
}

TEST_F(DispatcherImplTest, ShutdownAloneSendsTheMessageAndWritesTheConnectionStatus)
{
    build();
    m_dispatcher->start({});
    m_dispatcher->shutdown();
    EXPECT_EQ(1U, countOf(SHUTDOWN));
    EXPECT_FALSE(m_log->containing("Connection Status").empty());
    // The provider is gone after shutdown() already, while the dispatcher object still exists, so
    // a collection between shutdown and destruction no longer asks it.
    EXPECT_EQ(0U, m_agent->monitoring.registered());
    // Stopped: the guard passes, the core refuses.
    EXPECT_THROW(m_dispatcher->sendSyncEvent(text("late"), PING, {}, nullptr),
                 agent::communication::IllegalStateException);
}

TEST_F(DispatcherImplTest, AnAgentSwitchedOffStartsNoExchangeButStillSaysGoodbye)
{
    build();
    m_dispatcher->start({});
    m_dispatcher->sendSyncEvent(text("before"), PING, {}, nullptr);
    // The result tells whether the notice had been given before: false for the first call, true
    // for the second. From the first call on new exchanges are refused, yet shutdown() still gets
    // its own message through, so the server ends up with one PING from before the notice and one
    // SHUTDOWN.
    EXPECT_FALSE(m_dispatcher->notifyAgentShuttingDown());
    EXPECT_TRUE(m_dispatcher->notifyAgentShuttingDown()) << "told before";
    EXPECT_THROW(m_dispatcher->sendSyncEvent(text("after"), PING, {}, nullptr),
                 agent::communication::IllegalStateException);
    m_dispatcher->shutdown();
    EXPECT_EQ(1U, countOf(SHUTDOWN));
    EXPECT_EQ(1U, countOf(PING));
}

TEST_F(DispatcherImplTest, AShutdownMessageThatFailsDoesNotCutTheStopShort)
{
    build();
    m_dispatcher->start({});
    // The route is swapped after start(), so the dispatcher is connected and it is the shutdown
    // message that meets the status 500.
    m_server.route("/communication", [](const testserver::RecordedRequest&) {
        return testserver::Reply::withStatus(500);
    });
    m_dispatcher->shutdown();
    EXPECT_FALSE(m_log->containing("Failed to send shutdown message").empty());
    // The member is held as the Dispatcher interface, but DispatcherImpl::create() made the
    // object, so the cast leads to the real type. A failed attempt must not be remembered as a
    // message sent.
    EXPECT_FALSE(static_cast<DispatcherImpl&>(*m_dispatcher).isShutdownMessageSent());
    // The core went through its whole stop: it is uninitialised and refuses to send.
    EXPECT_FALSE(static_cast<DispatcherImpl&>(*m_dispatcher).partiallyInitialized());
    EXPECT_THROW(m_dispatcher->sendSyncEvent(text("late"), PING, {}, nullptr),
                 agent::communication::IllegalStateException);
}

TEST_F(DispatcherImplTest, AgentsWithoutServerNeverConnect)
{
    for (std::int32_t type : {14, 24}) {
        SCOPED_TRACE(type);
        // Both rounds write to the same log, so each one counts from the number of lines it found
        // and not from zero.
        const std::size_t lines =
            m_log->containing("Dispatcher started - not connected to any server").size();
        build(type);
        m_dispatcher->start({});
        m_dispatcher->start({});
        // Unlike an agent with a server, this one logs its line at each of the two start() calls,
        // hence two more.
        EXPECT_EQ(lines + 2,
                  m_log->containing("Dispatcher started - not connected to any server").size());
        EXPECT_EQ(0U, m_server.requestCount());
        EXPECT_THROW(m_dispatcher->sendSyncEvent(text("x"), PING, {}, nullptr),
                     agent::communication::IllegalStateException);
        EXPECT_EQ(1U, m_agent->monitoring.registered());
        // Its core was never initialised, so shutdown does nothing; destruction must still
        // take the provider away before the object is gone.
        m_dispatcher->shutdown();
        m_dispatcher.reset();
        EXPECT_EQ(0U, m_agent->monitoring.registered());
        // Called by hand so that the next round's build() finds neither dispatcher nor agent left
        // over. Googletest's own call after the test then meets empty pointers.
        TearDown();
    }
}

TEST_F(DispatcherImplTest, ADispatcherNeverStartedLeavesNoProviderBehind)
{
    build();
    // The provider is registered on creation, not on start. Destruction has to take it away as
    // well, because the callback would otherwise refer to an object that is gone.
    EXPECT_EQ(1U, m_agent->monitoring.registered());
    m_dispatcher.reset();
    EXPECT_EQ(0U, m_agent->monitoring.registered());
}

TEST_F(DispatcherImplTest, SelfMonitoringFiguresComeFromTheAllocatorQueuesAndStatistics)
{
    build();
    // Counted directly in the statistics object the dispatcher was given, so the test needs no
    // broken connection: two calls must show up as 2.0.
    m_statistics.countReconnect();
    m_statistics.countReconnect();
    const auto first = m_agent->monitoring.collect();
    // The comparison is exact: size and percent for four queues, plus allocator, dropped buffers
    // and reconnects, eleven keys in all. A figure added to the dispatcher's provider, or taken
    // from it, has to be changed here too.
    const std::set<std::string> expected{"agent.communication.allocator.percent",
                                         "agent.communication.asyncqueue.size",
                                         "agent.communication.asyncqueue.percent",
                                         "agent.communication.backupqueue.size",
                                         "agent.communication.backupqueue.percent",
                                         "agent.communication.droppedMessageBuffers",
                                         "agent.communication.reconnects",
                                         "agent.communication.jumboasyncqueue.size",
                                         "agent.communication.jumboasyncqueue.percent",
                                         "agent.communication.jumbobackupqueue.size",
                                         "agent.communication.jumbobackupqueue.percent"};
    std::set<std::string> keys;
    for (const auto& [key, value] : first) {
        keys.insert(key);
    }
    EXPECT_EQ(expected, keys);
    EXPECT_EQ(2.0, first.at("agent.communication.reconnects"));
    // The statistics are a period snapshot: taking them starts the count again.
    EXPECT_EQ(0.0, m_agent->monitoring.collect().at("agent.communication.reconnects"));
}

TEST_F(DispatcherImplTest, SelfMonitoringRecordsSummariseTransfersAndEnvelopesPerPeriod)
{
    build();
    m_dispatcher->start({});
    m_dispatcher->sendSync0(text("ping"), PING, nullptr, {}, nullptr);
    // Two entries of 3 and 4 skipped messages have to be summarised as count 2, sum 7, minimum 3
    // and maximum 4, whatever the flag in the second argument says.
    m_statistics.recordSkipped(3, false);
    m_statistics.recordSkipped(4, true);
    m_statistics.recordEnvelope(1000, 2);
    const auto records = m_agent->monitoring.collectRecords();
    std::set<std::string> keys;
    for (const auto& [key, record] : records) {
        keys.insert(key);
    }
    std::set<std::string> expected;
    // Three kinds of transfer times three figures give nine keys; with the three names added after
    // the loop the provider has to write exactly twelve records, also for transfers that have not
    // taken place, such as the jumbo ones here.
    for (const char* kind : {"async", "sync", "jumboasync"}) {
        for (const char* figure : {"time.ms", "upload.bytes", "download.bytes"}) {
            expected.insert(std::string("agent.communication.transfer.") + kind + "." + figure);
        }
    }
    expected.insert("agent.communication.skippedMessages");
    expected.insert("agent.communication.transfer.async.envelope.payload.bytes");
    expected.insert("agent.communication.transfer.async.envelope.messagecount");
    EXPECT_EQ(expected, keys);
    // The connect check and the request went over the default connection.
    const auto& upload = records.at("agent.communication.transfer.sync.upload.bytes");
    EXPECT_GE(upload.count, 1U);
    EXPECT_GT(upload.max, 0.0);
    const auto& skipped = records.at("agent.communication.skippedMessages");
    EXPECT_EQ(2U, skipped.count);
    EXPECT_EQ(7.0, skipped.sum);
    EXPECT_EQ(3.0, skipped.min);
    EXPECT_EQ(4.0, skipped.max);
    EXPECT_EQ(1000.0, records.at("agent.communication.transfer.async.envelope.payload.bytes").sum);
    // Each record covers the period since it was last reported.
    const auto next = m_agent->monitoring.collectRecords();
    EXPECT_EQ(0U, next.at("agent.communication.transfer.sync.upload.bytes").count);
    EXPECT_EQ(0U, next.at("agent.communication.skippedMessages").count);
}

TEST_F(DispatcherImplTest, ManagedRequestHandlersJoinTheAgentsRuntimeForTheirWork)
{
    m_server.route("/communication", [](const testserver::RecordedRequest& request) {
        // A request that is not a POST gets an empty reply; only the answer to a POST can bring a
        // request from the server along.
        if (request.method != "POST") {
            return testserver::Reply{};
        }
        // The reply carries a server request with id 41 and content type PING. It is unpacked once
        // more to put the tenant into the envelope and then packed again, because serverRequests()
        // is not told the tenant.
        testserver::Reply reply = testserver::Reply::serverRequests({{41, PING, ""}});
        // The agent takes requests of its own tenant only.
        auto envelopes = testserver::unpackEnvelopes(reply.body);
        envelopes->front().tenantUUID = "tenant-d";
        reply.body = testserver::packEnvelopes(*envelopes);
        return reply;
    });
    // The second argument asks for managed threads: those that run request handlers then report to
    // the agent's IManagedRuntime when they begin and when they end, and here that is the
    // TestAgent, which writes the calls down.
    build(0, true);
    m_dispatcher->start({});
    std::atomic<int> handled{0};
    m_dispatcher->registerRequestHandler(
        PING,
        [&](const agent::communication::BaseMessageContext&, MessageAllocator&) {
            ++handled;
            return nullptr;
        },
        true, &protocols__dispatching__string__descriptor);
    agent::communication::SendContext context;
    m_dispatcher->sendSyncEvent(text("e"), PING, context, nullptr);
    // The handler runs on a thread of its own, so the test polls for both calls, attach and
    // detach: 200 rounds of 10 ms make 2 s at most.
    for (int i = 0; i < 200 && m_agent->runtimeCallsSoFar().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_dispatcher->shutdown();
    // At least one and not exactly one, since the route adds a server request to the reply of each
    // POST and the other exchanges of this test are POSTs too.
    EXPECT_GE(handled.load(), 1);
    const auto calls = m_agent->runtimeCallsSoFar();
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ("attach sorbanixrequesthandler daemon", calls[0]);
    EXPECT_EQ("detach", calls.back());
}

/// The dispatching header of a frame the stand-in received.
struct ReceivedHeader {
    std::uint64_t senderId = 0;
    int sender = -1;
    int target = -1;
    int contentType = -1;
    std::string content;
};

// Copies the header fields and the content out of the protobuf message and frees it at once, so
// callers hold plain values and have nothing to release. A payload that cannot be unpacked is
// recorded as a test failure and gives the defaults, with -1 for sender, target and content type.
ReceivedHeader unpackHeader(const std::vector<std::uint8_t>& payload)
{
    ReceivedHeader out;
    Protocols__Dispatching__Message* m =
        protocols__dispatching__message__unpack(nullptr, payload.size(), payload.data());
    if (m == nullptr) {
        ADD_FAILURE() << "no dispatching message";
        return out;
    }
    out.senderId = m->senderid64;
    out.sender = m->sender;
    out.target = m->target;
    out.contentType = m->contenttype;
    out.content.assign(reinterpret_cast<const char*>(m->messagecontent.data),
                       m->messagecontent.len);
    protocols__dispatching__message__free_unpacked(m, nullptr);
    return out;
}

TEST_F(DispatcherImplTest, MessagesToTheOsAgentCarryTheHeaderAndTheAgentId)
{
    build();
    const std::uint64_t before = m_allocator.getAllocatedSize();
    // Not connected yet: dropped and freed.
    m_dispatcher->sendToOsAgent(text("early"), PING, 0,
                                PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
    EXPECT_EQ(before, m_allocator.getAllocatedSize());

    mqtest::OsAgentStandIn standIn(mqtest::discoverySocketPathIn(varConfigDir()));
    ASSERT_NE(nullptr, m_dispatcher->connectOsAgent());
    EXPECT_FALSE(m_log
                     ->containing("Using socket/pipe communication with OS Agent: "
                                  "discovery_entry_point")
                     .empty());
    // A sender id of 0 stands for the agent itself, so AGENT_ID goes out in the header. Any other
    // id, such as the 0x55 of the next message, is passed on as it is, which lets the agent send
    // on behalf of a sub-agent.
    m_dispatcher->sendToOsAgent(text("own"), PING, 0, PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
    m_dispatcher->sendToOsAgent(text("sub"), PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION,
                                0x55, PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
    m_agent->state = 2;
    m_dispatcher->sendToOsAgent(text("deactivated"), PING, 0,
                                PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT);
    m_agent->state = 0;
    EXPECT_EQ(before, m_allocator.getAllocatedSize());
    // HELLO, then the two messages; nothing of the refused one.
    ASSERT_TRUE(standIn.waitForFrames(3));
    // The message sent in state 2 must not turn up: 200 ms without a fourth frame count as proof.
    // That it was freed all the same is covered by the allocator check above.
    EXPECT_FALSE(standIn.waitForFrames(4, 200));
    const auto frames = standIn.frames();
    const ReceivedHeader own = unpackHeader(frames[1].payload);
    EXPECT_EQ(AGENT_ID, own.senderId);
    EXPECT_EQ(PING, own.contentType);
    EXPECT_EQ(PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT, own.target);
    // The content of the dispatching message is itself a packed string message, so it takes a
    // second unpack to get at the text. Both unpacked messages are allocated and need their own
    // free_unpacked call.
    Protocols__Dispatching__String* inner = protocols__dispatching__string__unpack(
        nullptr, own.content.size(), reinterpret_cast<const std::uint8_t*>(own.content.data()));
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ("own",
              std::string(reinterpret_cast<const char*>(inner->value.data), inner->value.len));
    protocols__dispatching__string__free_unpacked(inner, nullptr);
    const ReceivedHeader sub = unpackHeader(frames[2].payload);
    EXPECT_EQ(0x55U, sub.senderId);
    EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION, sub.contentType);

    m_dispatcher->disconnectOsAgent();
    EXPECT_FALSE(
        m_log->containing("Disconnecting socket/pipe communication channel with OS Agent").empty());
}

TEST_F(DispatcherImplTest, AnAgentWithoutTheOsAgentChannelGetsNoTransport)
{
    build();
    m_agent->osAgentChannel = false;
    // Null is an ordinary answer here and not a failure: the agent has switched the channel off.
    // Callers of connectOsAgent() have to expect it.
    EXPECT_EQ(nullptr, m_dispatcher->connectOsAgent());
}

/// A message's content and id as the server received it.
struct EnvelopeContent {
    std::string content;
    std::optional<std::uint32_t> messageId;
};

/// The messaging set-up of the test agent, with real timers.
TEST_F(DispatcherImplTest, SemanticTracingEventsReachTheServerAsOneMessageEach)
{
    constexpr int SEMANTIC_TRACING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SEMANTIC_TRACING;
    build();
    m_dispatcher->start({});
    // The tracing configuration gets the hub and the dispatcher as plain pointers and is then
    // owned by the trace. The hub is declared before the trace so that it is destroyed after it.
    agent::config::structured::ConfigHub hub(m_log.get());
    auto configuration = std::make_unique<agent::configuration::SemanticTracingConfiguration>(
        m_log.get(), &hub, m_dispatcher.get());
    util::sto::Trace trace(std::move(configuration));
    // The runtime configuration as the agent feeds it to hive 1; the queue hands the events
    // to the writer on the dispatcher thread.
    hub.resolveHive(agent::config::structured::CONFIG_HIVE_1).update(R"({
        "booleanMap": {"debugEnableSemanticTracingNative": true},
        "semanticTracingConfiguration": {
            "componentDefinitions": [
                {"identifier": "server", "type": "MessageWriter"},
                {"identifier": "queue", "type": "Queue", "target": "server", "itemLimit": 64}
            ],
            "channelDirectives": [
                {"targetIdentifier": "queue", "channelMatches": [{"wildcardMatch": "agent.*"}]}
            ]}})");
    // One property for each of five value types. The id 17 and the names are expected again in the
    // event descriptor of each message, and the position of a property gives its field number in
    // the event data, starting at 1.
    const auto type = std::make_shared<util::sto::EventType>(
        util::sto::EventType{17,
                             "Figures",
                             {{util::sto::PropertyType::BOOL, "flag"},
                              {util::sto::PropertyType::UINT16, "small"},
                              {util::sto::PropertyType::UINT32, "word"},
                              {util::sto::PropertyType::INT64, "delta"},
                              {util::sto::PropertyType::STRING, "label"}}});
    auto channel = trace.getChannel("agent.figures");
    // hasTarget() tells whether a channel directive matched the name. The wildcard "agent.*" takes
    // agent.figures, which is therefore led to the queue, and leaves python.figures without a
    // target.
    ASSERT_TRUE(channel->hasTarget());
    EXPECT_FALSE(trace.getChannel("python.figures")->hasTarget());
    for (int i = 0; i < 3; ++i) {
        // The values sit at the edges of their types: 65535 and 4294967295 are the largest of
        // theirs, -3 is negative, and the first of the three events has an empty label.
        channel->emitValues(type, true, std::uint16_t{65535}, std::uint32_t{4294967295U},
                            std::int64_t{-3}, std::string(i == 0 ? "" : "x"));
    }
    ASSERT_TRUE(waitForCount(SEMANTIC_TRACING, 3, std::chrono::seconds(10)));
    // The trace stops before the dispatcher because its writer sends through the dispatcher. After
    // both calls nothing more arrives, and the requests can be read at leisure.
    trace.shutdown();
    m_dispatcher->shutdown();

    std::vector<std::string> contents;
    for (const auto& request : m_server.requests()) {
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                if (message.contentType == SEMANTIC_TRACING) {
                    EXPECT_EQ(PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY, message.mepType);
                    contents.push_back(message.content);
                }
            }
        }
    }
    ASSERT_EQ(3U, contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto* message = protocols__messages__semantictracing__semantic_tracing_message__unpack(
            nullptr, contents[i].size(), reinterpret_cast<const std::uint8_t*>(contents[i].data()));
        ASSERT_NE(nullptr, message);
        // Each message brings the channel and event descriptors along with its single event, the
        // second and third one too, so a message can be read without the ones before it.
        ASSERT_EQ(1U, message->n_channeldescriptor);
        ASSERT_EQ(1U, message->n_eventdescriptor);
        ASSERT_EQ(1U, message->n_eventdata);
        EXPECT_STREQ("agent.figures", message->channeldescriptor[0]->name);
        EXPECT_EQ(static_cast<std::int32_t>(channel->getId()), message->channeldescriptor[0]->id);
        const auto* descriptor = message->eventdescriptor[0];
        EXPECT_EQ(17, descriptor->id);
        EXPECT_STREQ("Figures", descriptor->name);
        ASSERT_EQ(5U, descriptor->n_propertydescriptor);
        // In the order of the properties: the flag is described as STRING, and both unsigned types
        // as INT32. The type in the descriptor alone therefore does not give back the type the
        // event was declared with.
        const std::vector<int> types = {
            PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING,
            PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32,
            PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32,
            PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64,
            PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING};
        for (std::size_t p = 0; p < types.size(); ++p) {
            EXPECT_EQ(types[p], descriptor->propertydescriptor[p]->type) << p;
        }
        const auto* data = message->eventdata[0];
        EXPECT_EQ(17, data->eventid);
        EXPECT_EQ(static_cast<std::int32_t>(channel->getId()), data->channelid);
        // Fields in reverse order of writing: label (5), delta (4, zigzag -3 = 5), word (3,
        // zigzag of -1 = 1), small (2, 131070), flag (1, varint 1).
        std::string expected = i == 0 ? std::string("\x2a\x00", 2) : std::string("\x2a\x01x", 3);
        expected += std::string("\x20\x05\x18\x01\x10\xfe\xff\x07\x08\x01", 10);
        // An empty label is still written, as a field of length 0, so the first event takes 12
        // bytes and the other two 13. The lengths are given when the expected strings are built
        // because a zero byte would otherwise end them.
        EXPECT_EQ(expected,
                  std::string(reinterpret_cast<const char*>(data->data.data), data->data.len))
            << i;
        protocols__messages__semantictracing__semantic_tracing_message__free_unpacked(message,
                                                                                      nullptr);
    }
}

// Adds the timer factory, clock and consumption handler that Messaging needs. Messaging makes a
// dispatcher and senders of its own for the same agent, and the tests start and use that one; the
// dispatcher from build() exists beside it but is never started here.
class MessagingTest : public DispatcherImplTest {
protected:
    // Returns a factory of relative timers that run on m_handler; the role the centre names is not
    // used. The lambda captures the fixture, and its timers use the agent, clock and handler, so a
    // Messaging made with it has to be stopped before those are destroyed.
    agent::communication::Messaging::TimerFactory timers()
    {
        return [this](agent::communication::DispatcherPeriodicMessageCenter::TimerRole,
                      const char* name, std::int64_t period) {
            return std::make_unique<util::timer::Timer>(
                *m_agent, m_monotonic, m_handler, period, true, name, nullptr,
                util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
        };
    }

    util::MonotonicClockProvider m_monotonic;
    util::RuntimeConfig m_handlerConfig;
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_handlerConfig, nullptr);
};

TEST_F(MessagingTest, BuildsTheStackThatSendsHeartbeatsAndStopsTheCentreBeforeTheDispatcher)
{
    build();
    auto messaging = std::make_unique<agent::communication::Messaging>(*m_agent, timers());
    ASSERT_NE(nullptr, messaging->getDispatcher());
    ASSERT_NE(nullptr, messaging->getPeriodicMessageCenter());
    messaging->getDispatcher()->start({});
    messaging->getPeriodicMessageCenter()->start();
    // Waiting for the second heartbeat gives the first one time to be answered before
    // lastHeartbeatSucceeded() is asked.
    ASSERT_TRUE(waitForCount(PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT, 2));
    EXPECT_TRUE(messaging->getPeriodicMessageCenter()->lastHeartbeatSucceeded());
    messaging->shutdown();
    EXPECT_EQ(1U, countOf(SHUTDOWN));
    // Nothing goes out after the shutdown message.
    const auto types = receivedContentTypes();
    // SHUTDOWN has to be the last message, which holds only if shutdown() stops the periodic
    // centre before the dispatcher says goodbye. A heartbeat timer that went on would put its
    // message behind it.
    EXPECT_EQ(SHUTDOWN, types.back());
    const std::size_t heartbeats = countOf(PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT);
    // 300 ms are longer than the base period of 200 ms, so a heartbeat timer that was still
    // running would show itself here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(heartbeats, countOf(PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT));
    // Destroying a stack that was shut down already must not send the message again.
    messaging.reset();
    EXPECT_EQ(1U, countOf(SHUTDOWN));
}

// The centre's tasks read the agent's runtime switch "debugPeriodicTasks" at each run: turned on
// while they run, each success is logged from the next heartbeat on.
TEST_F(MessagingTest, TheAgentsDebugPeriodicTasksSwitchReachesTheCentresTasks)
{
    build();
    auto messaging = std::make_unique<agent::communication::Messaging>(*m_agent, timers());
    messaging->getDispatcher()->start({});
    messaging->getPeriodicMessageCenter()->start();
    ASSERT_TRUE(waitForCount(PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT, 2));
    // At info level the line follows only a failed run; at debug level every success.
    const std::string line = "Successfully handled periodic task heartbeat";
    // Counts the debug lines with this text from index "from" on, in a copy of the log. Matching
    // the level as well as the text is necessary, since the same line may appear at info level.
    const auto debugLines = [&](std::size_t from) {
        const auto messages = m_log->messages();
        return std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                             [&](const auto& m) {
                                 return m.level == util::Log::LEVEL_DEBUG &&
                                        m.text.find(line) != std::string::npos;
                             });
    };
    EXPECT_EQ(debugLines(0), 0) << "the switch is off by default";
    // Noted before the switch is turned on, so that a line written right after it already lies in
    // the range that is counted.
    const std::size_t from = m_log->size();
    m_agent->getRuntimeConfig().setBoolean("debugPeriodicTasks", true,
                                           util::RuntimeConfig::PRIORITY_OPTION, false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (debugLines(from) == 0 && std::chrono::steady_clock::now() < end) {
        // waitFor() looks at the text only, while debugLines() looks at the level too. The loop
        // therefore asks again after each line or each second, for 20 s at most.
        m_log->waitFor(line, m_log->size(), std::chrono::seconds(1));
    }
    EXPECT_GT(debugLines(from), 0);
    messaging->shutdown();
}

TEST_F(MessagingTest, HeartbeatsSpeakForTheSubAgentsAndARejectionDeactivatesTheAgent)
{
    constexpr std::uint64_t SUB_A = 0x1111;
    constexpr std::uint64_t SUB_B = 0x2222;
    constexpr auto HEARTBEAT = PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
    std::atomic<bool> reject{false};
    // Answers everything normally at first. Once reject is set, it looks up the message id of the
    // agent's own heartbeat in the request and puts the error code into the answer with the same
    // id. The sub-agents' heartbeats travel in that request too and keep their normal answers.
    m_server.route("/communication", [&reject](const testserver::RecordedRequest& request) {
        testserver::Reply reply = testserver::Reply::answers(request, "");
        if (!reject.load() || !request.envelopes) {
            return reply;
        }
        // The agent's own heartbeat is refused; the sub-agents' are answered.
        std::optional<std::uint32_t> own;
        for (const auto& envelope : *request.envelopes) {
            for (const auto& message : envelope.messages) {
                if (message.contentType == HEARTBEAT &&
                    message.senderId64 == static_cast<std::int64_t>(AGENT_ID)) {
                    own = message.messageId;
                }
            }
        }
        auto answers = testserver::unpackEnvelopes(reply.body);
        for (auto& envelope : *answers) {
            for (auto& message : envelope.messages) {
                if (message.messageId == own) {
                    message.errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__REQUEST_REJECTED;
                }
            }
        }
        reply.body = testserver::packEnvelopes(*answers);
        return reply;
    });
    build();
    agent::module::SubAgentRegistryImpl& registry = *m_agent->getSubAgentRegistry();
    // B is added before A although its id is the larger one. The order of senders checked below
    // can therefore only come from sorting by id and not from the order of registration.
    registry.addSubAgent(agent::communication::AgentId64::fromValue(SUB_B), {});
    registry.addSubAgent(agent::communication::AgentId64::fromValue(SUB_A), {});
    std::mutex mutex;
    std::vector<agent::communication::HeartbeatResult> results;
    // Runs on the thread of the heartbeat task, so the result is copied under the mutex for the
    // test thread to read. Of each sub-agent's answer only the error code is kept.
    registry.setHeartbeatCallback([&](const agent::communication::HeartbeatResult& result) {
        std::lock_guard lock(mutex);
        agent::communication::HeartbeatResult copy;
        copy.status = result.status;
        copy.succeeded = result.succeeded;
        copy.rejected = result.rejected;
        copy.text = result.text;
        for (const auto& [id, answer] : result.subAgentResults) {
            copy.subAgentResults[id].errorCode = answer.errorCode;
        }
        results.push_back(std::move(copy));
    });
    // Hands out a copy, so the caller can look at a result without holding the lock while further
    // heartbeats append theirs. Empty until the first heartbeat has been evaluated.
    auto lastResult = [&] {
        std::lock_guard lock(mutex);
        return results.empty() ? std::optional<agent::communication::HeartbeatResult>()
                               : std::optional(results.back());
    };
    // The agent library's own TimerFactory takes the place of timers() here, on the same
    // consumption handler. It is declared before the messaging that uses it and is destroyed after
    // it.
    agent::TimerFactory timerFactory(*m_agent, m_handler);
    agent::communication::Messaging messaging(*m_agent, timerFactory);
    messaging.getDispatcher()->start({});
    messaging.getPeriodicMessageCenter()->start();
    ASSERT_TRUE(waitForCount(HEARTBEAT, 3));

    // One exchange holds the agent's heartbeat and then one per sub-agent, in id order.
    std::vector<std::int64_t> senders;
    for (const auto& request : m_server.requests()) {
        // Finds the first request that begins with a heartbeat and stops there, since later
        // exchanges would append the same senders again. The check for an empty list comes before
        // front(), which needs at least one envelope.
        if (request.envelopes && !request.envelopes->empty() &&
            request.envelopes->front().messages.front().contentType == HEARTBEAT) {
            for (const auto& message : request.envelopes->front().messages) {
                EXPECT_EQ(PROTOCOLS__DISPATCHING__PRIORITY__LOW, message.priority);
                senders.push_back(message.senderId64);
            }
            break;
        }
    }
    EXPECT_EQ((std::vector<std::int64_t>{static_cast<std::int64_t>(AGENT_ID), SUB_A, SUB_B}),
              senders);
    // The server has recorded the request before the agent has evaluated the reply and called
    // back, so the result may lag behind the count. Up to 200 rounds of 10 ms allow it 2 s.
    for (int i = 0; i < 200 && !lastResult(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(lastResult().has_value());
    EXPECT_TRUE(lastResult()->succeeded);
    EXPECT_EQ(2U, lastResult()->subAgentResults.size());
    EXPECT_FALSE(m_agent->getAgentStateObject()->getDeactivated());

    reject = true;
    // A heartbeat under way when reject was set may still succeed, so the loop waits, for about 3
    // s at most, until the latest result says rejected.
    for (int i = 0; i < 300 && !(lastResult() && lastResult()->rejected); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken once, so that the checks below all look at the same result.
    const auto rejected = lastResult();
    ASSERT_TRUE(rejected.has_value());
    EXPECT_TRUE(rejected->rejected);
    EXPECT_FALSE(rejected->succeeded);
    // Rejected is not the same as unsent: the status says that the exchange itself worked, while
    // succeeded is false because of the error code in the answer. It is this answer that
    // deactivates the agent.
    EXPECT_EQ(agent::communication::HeartbeatResult::STATUS_SENT, rejected->status);
    EXPECT_EQ("received message with error code: REQUEST_REJECTED - no error message provided by "
              "sender",
              rejected->text);
    // The sub-agents were answered normally.
    ASSERT_EQ(2U, rejected->subAgentResults.size());
    EXPECT_EQ(PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR,
              rejected->subAgentResults.begin()->second.errorCode);
    EXPECT_TRUE(m_agent->getAgentStateObject()->getDeactivated());
    EXPECT_EQ(1U, m_log->containing("Agent DEACTIVATED").size());
    messaging.shutdown();
    // A shut down centre no longer claims a successful heartbeat, whatever the last exchange
    // brought.
    EXPECT_FALSE(messaging.getPeriodicMessageCenter()->lastHeartbeatSucceeded());
}

TEST_F(MessagingTest, AgentsWithoutServerGetTheNoopCentre)
{
    build(14);
    agent::communication::Messaging messaging(*m_agent, timers());
    // Agents without a server get a centre that does nothing instead of a null pointer, so code
    // that starts or stops the centre need not tell the agent types apart.
    EXPECT_NE(nullptr, dynamic_cast<agent::communication::NoopPeriodicMessageCenter*>(
                           messaging.getPeriodicMessageCenter()));
    // The senders registered the signal threshold with the same default as the slim set-up.
    EXPECT_EQ(20,
              m_agent->getRuntimeConfig()
                  .registerInteger("communication.dispatcher.asyncSenderSignalThresholdPercent", 0)
                  .get());
}

/// A module's series through the real dispatcher and periodic centre (base period 200 ms), the
/// way a metric module sets them up; the agent's time is known at once.
class TimeseriesPipelineTest : public MessagingTest {
protected:
    void SetUp() override
    {
        MessagingTest::SetUp();
        // Has to be set before build() copies it into the configuration. With it the agent has a
        // valid time from the start, which the time stamps in these tests depend on.
        m_useSystemTime = true;
    }

    void startMetrics(agent::communication::Messaging& messaging,
                      const agent::metrics::MetricsDispatcherOptions& options)
    {
        // Hooks the series into the periodic centre of the given messaging, so build() and the
        // Messaging object have to come first. Of the two ids at the end, 0xABC comes back as the
        // OS entity id of the timeseries message.
        m_metrics.init(options, m_agent->getRuntimeConfig(), m_log.get(),
                       *m_agent->getTimeProvider(), *m_agent->getClockProvider(),
                       *messaging.getPeriodicMessageCenter(), 0xABC, 0xDEF);
        agent::metrics::TimeSeriesObject::Options series(
            agent::TimeseriesId::HOST_PERFORMANCE_CPU_USER, 0x1234);
        series.reportingPeriods = 1;
        series.aggregationType = agent::metrics::AggregationType::MAX;
        // The number is sent as text in hexadecimal: 0x2A arrives as "2A" under the key "zb_nic".
        series.dimensions.add(agent::metrics::DimensionKeyType::NIC, 0x2A);
        m_series = m_metrics.addTimeSeries(series);
        m_metrics.startSampling(
            [this](agent::metrics::IMetricsDispatcher&,
                   osapi::IClock::time_point t) -> std::optional<osapi::IClock::time_point> {
                // The samples count up from 10, so the value follows from the number of the call:
                // the first books 10, the second 11, the n-th 10 + n - 1. The tests work out sums
                // and the largest value from m_calls in this way.
                m_series->addSample(t, static_cast<std::uint64_t>(10 + m_calls++), false);
                {
                    // The empty critical section is needed. m_calls changes outside the mutex, and
                    // a waiter may have checked it just before and not be asleep yet; a
                    // notification in that gap would be lost. Taking the lock once makes sure the
                    // waiter either sees the new value or is already waiting.
                    const std::lock_guard<std::mutex> lock(m_callsMutex);
                }
                m_callsChanged.notify_all();
                return std::nullopt;
            });
    }

    bool waitForCalls(int n, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(m_callsMutex);
        return m_callsChanged.wait_for(lock, wait, [&] { return m_calls.load() >= n; });
    }

    /// Every timeseries message the server received, in order of arrival.
    std::vector<Protocols__Messages__Timeseries__AgentTimeseriesMessage3*> receivedTimeseries()
        const
    {
        // The caller owns the messages and has to release each of them with free_unpacked. An
        // element is null if its content could not be unpacked, so it has to be checked before
        // use.
        std::vector<Protocols__Messages__Timeseries__AgentTimeseriesMessage3*> messages;
        for (const auto& request : m_server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType ==
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3) {
                        messages.push_back(
                            protocols__messages__timeseries__agent_timeseries_message3__unpack(
                                nullptr, message.content.size(),
                                reinterpret_cast<const std::uint8_t*>(message.content.data())));
                    }
                }
            }
        }
        return messages;
    }

    static std::string textOf(const Protocols__Dispatching__String* s)
    {
        // The string carries its length and need not end in a zero byte, so both parts go into the
        // constructor.
        return std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
    }

    agent::metrics::ManagedMetricsDispatcher m_metrics{"HostMetricsDispatcher"};
    agent::metrics::TimeSeriesObjectHandle m_series;
    std::atomic<int> m_calls{0};
    std::mutex m_callsMutex;
    std::condition_variable m_callsChanged;
};

TEST_F(TimeseriesPipelineTest, SeriesArriveAtTheServerAsTimeseriesMessages)
{
    constexpr int TIMESERIES = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3;
    build();
    agent::communication::Messaging messaging(*m_agent, timers());
    messaging.getDispatcher()->start({});
    messaging.getPeriodicMessageCenter()->start();
    agent::metrics::MetricsDispatcherOptions options;
    // One sampling call runs per base period of 200 ms, so a reporting period of two calls closes
    // after about 400 ms.
    options.samplingCallsPerPeriod = 2;
    startMetrics(messaging, options);
    ASSERT_TRUE(waitForCount(TIMESERIES, 1, std::chrono::seconds(10)));
    // After the shutdown no further request arrives, so the list read below is complete. What the
    // shutdown itself still sends comes after the first message, the one this test looks at.
    messaging.shutdown();

    std::optional<std::string> content;
    for (const auto& request : m_server.requests()) {
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                // Keeps the first message only, since the expected figures, 10 and 11 with a sum
                // of 21, belong to the first period.
                if (message.contentType == TIMESERIES && !content) {
                    EXPECT_EQ(static_cast<std::int64_t>(AGENT_ID), message.senderId64);
                    content = message.content;
                }
            }
        }
    }
    ASSERT_TRUE(content.has_value());
    Protocols__Messages__Timeseries__AgentTimeseriesMessage3* message =
        protocols__messages__timeseries__agent_timeseries_message3__unpack(
            nullptr, content->size(), reinterpret_cast<const std::uint8_t*>(content->data()));
    ASSERT_NE(nullptr, message);
    EXPECT_TRUE(message->has_osientityid);
    EXPECT_EQ(0xABCU, message->osientityid);
    EXPECT_TRUE(message->has_vornv2copysent);
    EXPECT_FALSE(message->vornv2copysent);
    ASSERT_EQ(1U, message->n_metriclist);
    const auto* list = message->metriclist[0];
    // Milliseconds of cluster time, the middle of the period just closed. Cluster time is the
    // server's clock as the agent estimates it: on this machine the same clock, give or take
    // the error of the estimate (up to half a synchronisation's round trip, tens of
    // milliseconds on a loaded machine), so "in the past" holds within a second.
    const auto nowMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    EXPECT_LE(list->timestamp, nowMs + 1'000);
    EXPECT_GE(list->timestamp + 60'000, nowMs);
    ASSERT_EQ(1U, list->n_metricitems);
    const auto* item = list->metricitems[0];
    EXPECT_EQ(0x1234U, item->monitoredentityid);
    EXPECT_EQ(agent::TimeseriesId::HOST_PERFORMANCE_CPU_USER, item->tsidentifier);
    ASSERT_EQ(1U, item->n_dimensions);
    EXPECT_EQ("zb_nic", textOf(item->dimensions[0]->key));
    EXPECT_EQ("2A", textOf(item->dimensions[0]->value));
    EXPECT_EQ(367, item->dimensions[0]->value->ccsid);
    ASSERT_NE(nullptr, item->statcounter);
    // The first period: the first two sampling calls.
    EXPECT_EQ(2, item->statcounter->count);
    EXPECT_DOUBLE_EQ(10, item->statcounter->min);
    EXPECT_DOUBLE_EQ(11, item->statcounter->max);
    EXPECT_DOUBLE_EQ(21, item->statcounter->sum);
    protocols__messages__timeseries__agent_timeseries_message3__free_unpacked(message, nullptr);
}

TEST_F(TimeseriesPipelineTest, MeasurementsGoToTheOsAgentStandInAndNotToTheServer)
{
    constexpr int MEASUREMENTS = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_MEASUREMENTS_V3;
    build();
    // Declared before the messaging, so it is still listening when the messaging closes the
    // channel, and in place before connectOsAgent() looks for it.
    mqtest::OsAgentStandIn standIn(mqtest::discoverySocketPathIn(varConfigDir()));
    agent::communication::Messaging messaging(*m_agent, timers());
    messaging.getDispatcher()->start({});
    ASSERT_NE(nullptr, messaging.getDispatcher()->connectOsAgent());
    agent::metrics::MetricsDispatcherOptions options;
    options.behavior = agent::metrics::MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT;
    options.samplingCallsPerPeriod = 1;
    startMetrics(messaging, options);

    std::optional<ReceivedHeader> measurement;
    // Each round waits for one more frame and goes through all of them again from the start, since
    // the handshake and perhaps other messages come before the first measurement. The search ends
    // with a find, after 39 frames, or as a failure if a frame takes longer than 5 s.
    for (std::size_t n = 2; n < 40 && !measurement; ++n) {
        ASSERT_TRUE(standIn.waitForFrames(n, 5000));
        for (const auto& frame : standIn.frames()) {
            if (frame.payload.empty() || frame.kind >= 100) {
                continue; // the handshake
            }
            ReceivedHeader header = unpackHeader(frame.payload);
            if (header.contentType == MEASUREMENTS) {
                measurement = header;
                break;
            }
        }
    }
    messaging.shutdown();
    ASSERT_TRUE(measurement.has_value());
    EXPECT_EQ(AGENT_ID, measurement->senderId);
    EXPECT_EQ(PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT, measurement->target);
    Protocols__Messages__Timeseries__AgentMeasurementV3List* list =
        protocols__messages__timeseries__agent_measurement_v3_list__unpack(
            nullptr, measurement->content.size(),
            reinterpret_cast<const std::uint8_t*>(measurement->content.data()));
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(list->has_timestamp);
    ASSERT_EQ(1U, list->n_measurements);
    const auto* item = list->measurements[0];
    EXPECT_EQ(agent::TimeseriesId::HOST_PERFORMANCE_CPU_USER, item->tsidentifier);
    EXPECT_EQ(0x1234U, item->monitoredentityid);
    EXPECT_TRUE(item->has_value);
    // Only a lower bound: the samples start at 10 and count up, and which of them the first
    // measurement found carries is not fixed.
    EXPECT_GE(item->value, 10.0);
    EXPECT_EQ(PROTOCOLS__MESSAGES__TIMESERIES__AGGREGATION__TYPE__AGGREGATION_TYPE_MAX,
              item->aggregation);
    protocols__messages__timeseries__agent_measurement_v3_list__free_unpacked(list, nullptr);
    // Nothing of the series went to the server.
    EXPECT_EQ(0U, countOf(MEASUREMENTS));
    EXPECT_EQ(0U, countOf(PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3));
}

// A clean shutdown sends what was sampled since the last closing: every sample reaches the
// server exactly once. The agent stops the centre first, then the messaging, whose own second
// stop of the centre sends nothing more.
class TimeseriesShutdownTest : public TimeseriesPipelineTest {
protected:
    // Samples until enough calls have run, stops, and compares what was sampled with what arrived.
    // The sum of all counts equals the number of calls only if no sample is lost or sent twice,
    // and the largest maximum is 10 + calls - 1 only if the last sample came through. After three
    // calls that is a count of 3 and a maximum of 12.
    void expectEverySampleOnceAfterShutdown(std::uint16_t callsPerPeriod, int callsBeforeShutdown)
    {
        build();
        {
            agent::communication::Messaging messaging(*m_agent, timers());
            messaging.getDispatcher()->start({});
            messaging.getPeriodicMessageCenter()->start();
            agent::metrics::MetricsDispatcherOptions options;
            options.samplingCallsPerPeriod = callsPerPeriod;
            startMetrics(messaging, options);
            // On failure ASSERT leaves this method and not the test body. The messaging is local
            // to the inner scope, so it is destroyed in that case too.
            ASSERT_TRUE(waitForCalls(callsBeforeShutdown, std::chrono::seconds(10)));
            messaging.stopPeriodicMessages();
            messaging.shutdown();
        }
        // Read only after the messaging is stopped and destroyed: no sampling call can raise the
        // number any more. More calls than asked for may have run by then, so the checks use this
        // figure and not the parameter.
        const int calls = m_calls.load();
        std::int64_t sampled = 0;
        double largest = 0;
        std::size_t messages = 0;
        for (auto* message : receivedTimeseries()) {
            ASSERT_NE(nullptr, message);
            ++messages;
            // One series makes one list with one item in each message, so index 0 is enough and no
            // count is overlooked.
            ASSERT_EQ(1U, message->n_metriclist);
            ASSERT_EQ(1U, message->metriclist[0]->n_metricitems);
            const auto* counter = message->metriclist[0]->metricitems[0]->statcounter;
            ASSERT_NE(nullptr, counter);
            sampled += counter->count;
            largest = std::max(largest, counter->max);
            protocols__messages__timeseries__agent_timeseries_message3__free_unpacked(message,
                                                                                      nullptr);
        }
        EXPECT_LE(1U, messages);
        EXPECT_EQ(calls, sampled);
        EXPECT_DOUBLE_EQ(10 + calls - 1, largest);
    }
};

// The first period would close only after 50 calls (10 s): it is still open at the stop.
TEST_F(TimeseriesShutdownTest, TheFirstPeriodStillOpenReachesTheServer)
{
    // Three calls take some 600 ms of the 10 s period, so whatever the server has of this series
    // must have been sent by the stop.
    expectEverySampleOnceAfterShutdown(50, 3);
}

// Periods of two calls close as the agent runs: the open one (if any) follows them, and the
// ones already sent do not come again.
TEST_F(TimeseriesShutdownTest, AfterClosedPeriodsOnlyTheOpenOneFollows)
{
    // If exactly five calls ran, two periods of two have closed and one sample is still open:
    // messages with counts 2, 2 and 1 add up to 5. An even number of calls leaves nothing open,
    // which the helper accepts as well.
    expectEverySampleOnceAfterShutdown(2, 5);
}

/// The code-module metric pipeline on the real messaging stack: reports reach the server, and
/// the server's browsing request is answered.
class CodeModuleMetricsPipelineTest : public MessagingTest {
protected:
    void SetUp() override
    {
        MessagingTest::SetUp();
        m_useSystemTime = true;
    }

    /// The content of the first message of the type the server received.
    std::optional<EnvelopeContent> firstOf(int contentType) const
    {
        for (const auto& request : m_server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType == contentType) {
                        return EnvelopeContent{message.content, message.messageId};
                    }
                }
            }
        }
        return std::nullopt;
    }
};

TEST_F(CodeModuleMetricsPipelineTest, ReportsEachCompleteBucketAndAnswersTheBrowsingRequest)
{
    constexpr int REPORT = PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_METRICS_REPORT;
    constexpr int BROWSING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SORBANIXSDK_METRIC_BROWSING;
    Protocols__Messages__Metricbrowser__SorbanixSdkMetricBrowsingRequest request =
        PROTOCOLS__MESSAGES__METRICBROWSER__SORBANIX_SDK_METRIC_BROWSING_REQUEST__INIT;
    request.has_maxmetrics = 1;
    request.maxmetrics = 5;
    // The request is packed once up front, into a string of exactly the size protobuf-c asks for,
    // and the route copies it into its reply when the time comes.
    std::string packedRequest(protobuf_c_message_get_packed_size(&request.base), '\0');
    protobuf_c_message_pack(&request.base, reinterpret_cast<std::uint8_t*>(packedRequest.data()));
    std::atomic<bool> asked{false};
    m_server.route("/communication", [&](const testserver::RecordedRequest& received) {
        // Server requests ride on replies of the synchronous channel (the heartbeat's): the
        // asynchronous sender, which may well post the report first, ignores reply bodies.
        bool synchronous = false;
        for (const auto& envelope :
             received.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                synchronous = synchronous || message.contentType ==
                                                 PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;
            }
        }
        // The order of these conditions matters: exchange() comes last, so only a POST with a
        // heartbeat uses up the single chance. It is atomic, so the request goes out once even if
        // two requests are answered at the same time.
        if (received.method != "POST" || !synchronous || asked.exchange(true)) {
            return testserver::Reply::answers(received, "");
        }
        testserver::Reply reply =
            testserver::Reply::serverRequests({{77, BROWSING, packedRequest}});
        // The envelope needs the agent's tenant, or the agent would not take the request; the
        // reply is unpacked, changed and packed again for that.
        auto envelopes = testserver::unpackEnvelopes(reply.body);
        envelopes->front().tenantUUID = "tenant-d";
        reply.body = testserver::packEnvelopes(*envelopes);
        return reply;
    });
    build();
    agent::communication::Messaging messaging(*m_agent, timers());
    agent::metrics2::CodeModuleMetricsModule module;
    module.init0(m_log.get(), 55000, &m_agent->getRuntimeConfig(), m_agent->getClockProvider(),
                 messaging.getDispatcher(), messaging.getPeriodicMessageCenter(), {2, 0xABC, 7});
    auto data = std::make_shared<agent::configuration::CodeModuleMetricSubscriptionsData>();
    data->revision = 1;
    // Subscribes the metric under the id 21, which is what the report has to name: reports carry
    // the subscription id and not the metric's name.
    data->subscriptions.push_back({"hits", 1, 1, 0, 21, 0, 0, 0});
    module.setSubscriptions(data);
    auto hits = module.getRegistry()->getOrCreateIntegerMetric(
        {"hits", agent::metrics2::CodeModuleMetricsProvider::SORBANIXSDK,
         agent::metrics2::MetricType::INTEGER_COUNTER, 0});
    ASSERT_TRUE(hits);
    // Buckets are whole minutes since the epoch. Recording into the one before the current makes
    // it complete at once, so the test need not wait for a minute to end. At 150'000 ms, for
    // example, the current bucket is 2, the previous one 1, and the report carries the time stamp
    // 60'000.
    const std::int64_t previousBucket = m_agent->getClockProvider()->nowMillis() / 60000 - 1;
    // Recorded before the centre starts, so the first report task already finds it. Of the four
    // figures the 5 is the sum, and it is what the counter in the report is compared with.
    ASSERT_TRUE(metrics2test::record(*hits, previousBucket, "",
                                     metrics2test::stats<std::int64_t>(3, 1, 2, 5)));
    messaging.getDispatcher()->start({});
    messaging.getPeriodicMessageCenter()->start();
    // EXPECT and not ASSERT, so that a missing message does not skip the shutdown below. The
    // missing content then ends the test at the has_value() checks.
    EXPECT_TRUE(waitForCount(REPORT, 1, std::chrono::seconds(10)));
    EXPECT_TRUE(waitForCount(BROWSING, 1, std::chrono::seconds(10)));
    messaging.shutdown();
    EXPECT_EQ(1U, countOf(REPORT)) << "one complete bucket, one report";

    const auto report = firstOf(REPORT);
    ASSERT_TRUE(report.has_value());
    auto* message = protocols__messages__metrics__custom_metrics_report__unpack(
        nullptr, report->content.size(),
        reinterpret_cast<const std::uint8_t*>(report->content.data()));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(static_cast<std::uint64_t>(previousBucket * 60000), message->timestamp);
    ASSERT_EQ(1U, message->n_custommetricsbulk);
    ASSERT_EQ(1U, message->custommetricsbulk[0]->n_intcounter);
    EXPECT_EQ(21U, message->custommetricsbulk[0]->intcounter[0]->subscriptionid);
    EXPECT_EQ(5, message->custommetricsbulk[0]->intcounter[0]->counter);
    protocols__messages__metrics__custom_metrics_report__free_unpacked(message, nullptr);

    const auto answer = firstOf(BROWSING);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(77U, answer->messageId.value_or(0)) << "the answer to the server's request";
    auto* response =
        protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_response__unpack(
            nullptr, answer->content.size(),
            reinterpret_cast<const std::uint8_t*>(answer->content.data()));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(0, response->errorcodeenum);
    EXPECT_EQ(0U, response->n_availablemetric);
    protocols__messages__metricbrowser__sorbanix_sdk_metric_browsing_response__free_unpacked(
        response, nullptr);
}

/// The OS metric modules on the real messaging stack (base period 200 ms): a feeder stands in
/// for the supplier's timer and stores a measurement stamped with the agent's clock every
/// 100 ms, and the modules' reports reach the server.
class OsMetricModulesPipelineTest : public MessagingTest {
protected:
    // Three ids that differ from one another, so a figure booked for the wrong entity does not
    // pass for a right one.
    static constexpr std::uint64_t HOST_ID = 0x4A5B;
    static constexpr std::uint64_t PGI_ID = 0x6C7D;
    static constexpr std::uint64_t CGI_ID = 0x8E9F;

    void SetUp() override
    {
        MessagingTest::SetUp();
        m_useSystemTime = true;
    }
    void TearDown() override
    {
        // Assigning an empty jthread asks the running feeder to stop and joins it. That has to
        // come first, because feed() uses the agent's clock and the supplier until it returns.
        m_feeder = {};
        if (m_messaging != nullptr) {
            // The agent owns the messaging, so this pointer is valid only until the base
            // TearDown() destroys the agent. Tests that shut the messaging down themselves reach
            // this line as well, so it may be the second call.
            m_messaging->shutdown();
        }
        MessagingTest::TearDown();
    }

    /// The agent with its ids, a serverless container group and the messaging handed over.
    void start(osmetrics::CollectingMode mode)
    {
        build();
        ::ProcessGroupIdResult* result = m_agent->getProcessGroupIdResult();
        result->hostId = HOST_ID;
        result->groupInstanceId = PGI_ID;
        result->cgiId = CGI_ID;
        // One container group item and one node item are declared as filled. The instance key on
        // the node is what the report on the container side is expected to show as the serverless
        // orchestration type, with "instance-3" as its dimension.
        result->cgItems.count = 1;
        result->nodeItems.count = 1;
        result->nodeItems.items[0].key = PG_ID_CALC_INPUT_KEY_GAE_INSTANCE;
        result->nodeItems.items[0].value = ::strdup("instance-3");
        auto messaging = std::make_unique<agent::communication::Messaging>(*m_agent, timers());
        // Kept as a plain pointer before ownership goes to the agent, so that the fixture can
        // still start the messaging and shut it down.
        m_messaging = messaging.get();
        m_agent->setMessaging(std::move(messaging));
        m_supplier = std::make_shared<osmetricstest::FakeSupplier>(mode);
        m_feeder = std::jthread([this](std::stop_token stop) { feed(stop); });
        m_messaging->getDispatcher()->start({});
        m_messaging->getPeriodicMessageCenter()->start();
    }

    // Produces one measurement of each kind every 100 ms, two per base period, all three with the
    // same time stamp. Most figures are constant and only have to arrive. Those multiplied by
    // step, the bytes read and the container's CPU times, are running totals from which the
    // modules have to work out a rate.
    void feed(const std::stop_token& stop)
    {
        osmetrics::CoreProcessMeasurements core;
        osmetrics::HostMeasurements host;
        osmetrics::ContainerMeasurements container;
        for (long step = 1; !stop.stop_requested(); ++step) {
            const osapi::IClock::time_point now = m_agent->getTimeProvider()->now();
            osmetrics::CoreProcessMetrics c;
            c.aggregated.cpuUsagePercentage = 25;
            c.aggregated.processCountWorker = 1;
            c.aggregated.cpuTimeTotalDelta = std::chrono::microseconds(7);
            c.aggregated.workingSetSize = osapi::Bytes(4096);
            core.store({now, c});
            osmetrics::HostMetrics h;
            h.systemLoad = osapi::info::LoadAverage{0.5F, 0.25F, 0.125F};
            osapi::info::NetworkInterface nic;
            nic.name = "eth1";
            nic.hasIo = true;
            nic.io.bytesRead = osapi::Bytes(1000 * step);
            h.networkInterfaces = osmetrics::HostMetrics::NetworkInterfaces{{"eth1", nic}};
            osapi::info::Disk disk;
            disk.mount.mountPoint = "/data";
            disk.space.used = osapi::Bytes(70);
            h.disks = osapi::info::DiskSet{disk};
            host.store({now, h});
            osmetrics::ContainerMetrics k;
            k.cpuStats = osapi::info::ContainerCpuStats{{std::chrono::milliseconds(10 * step),
                                                         {},
                                                         std::chrono::milliseconds(10 * step),
                                                         {}}};
            k.memoryLimits = osapi::info::ContainerMemoryLimits{osapi::Bytes(1 << 24)};
            // An error instead of a value: the report has to leave this field out and must not
            // send a zero in its place.
            k.cpuShares = tl::unexpected(std::string("cpu.weight unreadable"));
            container.store({now, k});
            m_supplier->set(core);
            m_supplier->set(host);
            m_supplier->set(container);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    /// The items of every timeseries message the server received.
    std::vector<Protocols__Messages__Timeseries__AgentMetricItem3>
    items(std::vector<std::string>& dimensionTexts) const
    {
        std::vector<Protocols__Messages__Timeseries__AgentMetricItem3> all;
        for (const auto& request : m_server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType !=
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3) {
                        continue;
                    }
                    auto* unpacked =
                        protocols__messages__timeseries__agent_timeseries_message3__unpack(
                            nullptr, message.content.size(),
                            reinterpret_cast<const std::uint8_t*>(message.content.data()));
                    // Content that cannot be unpacked is skipped here and adds nothing to either
                    // list, so the two stay the same length.
                    if (unpacked == nullptr) {
                        continue;
                    }
                    for (std::size_t l = 0; l < unpacked->n_metriclist; ++l) {
                        for (std::size_t i = 0; i < unpacked->metriclist[l]->n_metricitems; ++i) {
                            const auto* item = unpacked->metriclist[l]->metricitems[i];
                            // The copy outlives the message, which is freed below, so the pointers
                            // into it are cleared. What a test needs of the statistics and
                            // dimensions is written as text to the same index of dimensionTexts.
                            Protocols__Messages__Timeseries__AgentMetricItem3 copy = *item;
                            copy.dimensions = nullptr;
                            copy.n_dimensions = 0;
                            copy.statcounter = nullptr;
                            all.push_back(copy);
                            std::string text =
                                item->statcounter != nullptr
                                    ? fmt::format("count={} sum={}", item->statcounter->count,
                                                  item->statcounter->sum)
                                    : "no statistics";
                            // The dimensions are appended as " key=value" with a leading blank.
                            // The tests search for exactly this form and also rely on "count=" at
                            // the very beginning, so a change of the layout has to be made in both
                            // places.
                            for (std::size_t d = 0; d < item->n_dimensions; ++d) {
                                text += " " +
                                        TimeseriesPipelineTestText::of(item->dimensions[d]->key) +
                                        "=" +
                                        TimeseriesPipelineTestText::of(item->dimensions[d]->value);
                            }
                            dimensionTexts.push_back(text);
                        }
                    }
                    protocols__messages__timeseries__agent_timeseries_message3__free_unpacked(
                        unpacked, nullptr);
                }
            }
        }
        return all;
    }

    // items() above can use this struct although it is declared after it, because the bodies of
    // member functions are compiled once the class is complete.
    struct TimeseriesPipelineTestText {
        static std::string of(const Protocols__Dispatching__String* s)
        {
            return std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
        }
    };

    /// Waits until the server saw items of every id (for the entity), within the wait.
    bool waitForItems(const std::vector<std::pair<std::int64_t, std::uint64_t>>& wanted,
                      std::chrono::milliseconds wait = std::chrono::seconds(15)) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::vector<std::string> texts;
            const auto received = items(texts);
            std::size_t found = 0;
            // Each wanted pair is counted once, however many items carry it, so the total equals
            // wanted.size() only when all pairs were seen. Each pass unpacks everything received
            // so far again, so one match may come from an early message and another from a late
            // one.
            for (const auto& [id, entity] : wanted) {
                for (const auto& item : received) {
                    if (item.tsidentifier == id && item.monitoredentityid == entity) {
                        ++found;
                        break;
                    }
                }
            }
            if (found == wanted.size()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    agent::communication::Messaging* m_messaging = nullptr;
    std::shared_ptr<osmetricstest::FakeSupplier> m_supplier;
    std::jthread m_feeder;
};

TEST_F(OsMetricModulesPipelineTest, ProcessHostAndContainerFiguresReachTheServer)
{
    start(osmetrics::CollectingMode::All);
    std::vector<std::shared_ptr<agent::module::Module>> modules{
        std::make_shared<agent::module::CoreProcessMetricsModule>(m_supplier),
        std::make_shared<agent::module::HostMetricsModule>(m_supplier),
        std::make_shared<agent::module::ContainerMetricsModule>(
            m_supplier, agent::module::ContainerPlatformQueries{})};
    for (const auto& module : modules) {
        module->init(m_agent.get());
    }
    using agent::TimeseriesId;
    // Interface and disk are known by ids derived from the host id and their name. The test
    // derives them with the same function the library offers and looks for them in hexadecimal in
    // the dimension texts.
    const std::uint64_t nic = agent::metrics::deriveEntityId(HOST_ID, std::string_view("eth1"));
    const std::uint64_t disk = agent::metrics::deriveEntityId(HOST_ID, std::string_view("/data"));
    EXPECT_TRUE(waitForItems({
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_USAGE, PGI_ID},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL, PGI_ID},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_WORKING_SET_SIZE, PGI_ID},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PROCESS_COUNT, PGI_ID},
        {TimeseriesId::HOST_PERFORMANCE_CPU_LOAD, HOST_ID},
        {TimeseriesId::HOST_PERFORMANCE_CPU_LOAD_UNIX_15, HOST_ID},
        {TimeseriesId::HOST_PERFORMANCE_NET_IFC_RECEIVED_ON_OSI, HOST_ID},
        {TimeseriesId::HOST_PERFORMANCE_DISK_USED_ON_OSI, HOST_ID},
    }));
    // Two reports, since the CPU usage is the difference between two measurements: the first
    // report has nothing to compare with.
    ASSERT_TRUE(waitForCount(PROTOCOLS__DISPATCHING__CONTENT__TYPE__CONTAINER_METRICS_REPORT_BULK,
                             2, std::chrono::seconds(15)));
    m_feeder = {};
    m_messaging->shutdown();

    std::vector<std::string> texts;
    const auto received = items(texts);
    bool sawNic = false;
    bool sawDisk = false;
    bool sawProcessCount = false;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& item = received[i];
        if (item.tsidentifier == TimeseriesId::HOST_PERFORMANCE_NET_IFC_RECEIVED_ON_OSI) {
            // 1000 bytes per 100 ms step, whatever measurements a call took.
            sawNic = true;
            EXPECT_NE(texts[i].find(fmt::format(" zb_nic={:X}", nic)), std::string::npos)
                << texts[i];
        }
        if (item.tsidentifier == TimeseriesId::HOST_PERFORMANCE_DISK_USED_ON_OSI) {
            sawDisk = true;
            EXPECT_NE(texts[i].find(fmt::format(" zb_disk={:X}", disk)), std::string::npos)
                << texts[i];
        }
        if (item.tsidentifier == TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PROCESS_COUNT) {
            sawProcessCount = true;
            EXPECT_EQ(texts[i].rfind("count=", 0), 0U) << texts[i];
            // Every booked value is 2: one worker and the process.
            const auto count = std::stod(texts[i].substr(6));
            // stod() stops at the first character that does not belong to the number, so the
            // dimensions after the sum do not matter. With every booked value at 2, three samples
            // give count 3 and sum 6.
            const auto sum = std::stod(texts[i].substr(texts[i].find("sum=") + 4));
            EXPECT_DOUBLE_EQ(sum, 2 * count) << texts[i];
        }
        if (item.tsidentifier == TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_MEMORY_USAGE) {
            EXPECT_EQ(item.monitoredentityid, PGI_ID);
        }
    }
    // The checks in the loop run only for items that exist. Without these flags the test would
    // pass if none of the three had arrived.
    EXPECT_TRUE(sawNic && sawDisk && sawProcessCount);

    std::optional<std::string> content;
    for (const auto& request : m_server.requests()) {
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                if (message.contentType ==
                    PROTOCOLS__DISPATCHING__CONTENT__TYPE__CONTAINER_METRICS_REPORT_BULK) {
                    content = message.content; // the last one: it has a reference
                }
            }
        }
    }
    ASSERT_TRUE(content.has_value());
    auto* report = protocols__messages__metrics__container_metrics_report_bulk__unpack(
        nullptr, content->size(), reinterpret_cast<const std::uint8_t*>(content->data()));
    ASSERT_NE(nullptr, report);
    EXPECT_EQ(report->entityid, static_cast<std::int64_t>(CGI_ID));
    EXPECT_TRUE(report->has_containerorchestrationtype);
    EXPECT_EQ(
        report->containerorchestrationtype,
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS);
    EXPECT_TRUE(report->has_vornv2copysent);
    ASSERT_EQ(1U, report->n_dimensions);
    EXPECT_EQ(TimeseriesPipelineTestText::of(report->dimensions[0]->dimension), "instance-3");
    ASSERT_EQ(1U, report->dimensions[0]->n_data);
    const auto* data = report->dimensions[0]->data[0];
    EXPECT_TRUE(data->has_containermemorylimitbytes);
    EXPECT_EQ(data->containermemorylimitbytes, 1U << 24);
    EXPECT_FALSE(data->has_containercpushares) << "not read, so not sent";
    // 10 ms of user time per 100 ms step: 6 s per minute, give or take the feeder's pace.
    ASSERT_TRUE(data->has_containercpuusageusernsperminute);
    // 6 s are 6'000'000'000 ns. A feeder slowed to 200 ms per step would still give 3'000'000'000,
    // the lower bound; the upper one can be close, as the feeder sleeps at least 100 ms per step
    // and so hardly runs ahead.
    EXPECT_GT(data->containercpuusageusernsperminute, 3'000'000'000U);
    EXPECT_LT(data->containercpuusageusernsperminute, 7'000'000'000U);
    const auto nowMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    EXPECT_LE(data->timestamp, nowMs);
    EXPECT_GE(data->timestamp + 60'000, nowMs);
    protocols__messages__metrics__container_metrics_report_bulk__free_unpacked(report, nullptr);
}

TEST_F(OsMetricModulesPipelineTest, MinimalSendsOnlyTheCpuTimeAndAWithdrawnCapabilityEndsIt)
{
    // Set before start(), because build() hands the settings to the agent when it creates it.
    m_agentSettings.sendWorkerCoreProcessMetrics = true;
    start(osmetrics::CollectingMode::Minimal);
    m_agent->capabilities =
        static_cast<int>(agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    auto module = std::make_shared<agent::module::CoreProcessMetricsModule>(m_supplier);
    module->init(m_agent.get());
    using agent::TimeseriesId;
    ASSERT_TRUE(
        waitForItems({{TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL, PGI_ID}}));

    m_agent->capabilities = 0;
    // The module notices the withdrawal at its next measurement; the period under way still
    // sends what was booked before.
    ASSERT_TRUE(m_log->waitFor("Capability Metrics_System_Detailed was disabled!", 0,
                               std::chrono::seconds(20)));
    m_agent->capabilities =
        static_cast<int>(agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    // Only the number of texts matters. Items are listed in order of arrival, so in the later list
    // those from before.size() on are the ones that came after this point.
    std::vector<std::string> before;
    items(before);
    // Two more sending periods: nothing new is booked, even with the capability back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    std::vector<std::string> texts;
    const auto received = items(texts);
    m_feeder = {};
    m_messaging->shutdown();
    // In minimal mode the CPU time is the only series allowed, for the whole run and not just
    // after the withdrawal, so all items are checked here.
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].tsidentifier,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL);
        EXPECT_EQ(received[i].monitoredentityid, PGI_ID);
    }
    // Whatever came after the withdrawal carries no samples booked after it.
    for (std::size_t i = before.size(); i < texts.size(); ++i) {
        EXPECT_TRUE(texts[i].rfind("count=0 ", 0) == 0 || texts[i] == "no statistics") << texts[i];
    }
    // One line, although the feeder kept delivering measurements and the capability came back: the
    // module has ended its work for good and does not notice a second time.
    EXPECT_EQ(1U, m_log->containing("Capability Metrics_System_Detailed was disabled!").size());
}

/// The vorn v2 module on the real messaging stack (base period 200 ms) with one fake provider:
/// nothing goes out while the metrics delayer holds the agent's metrics back, then reports whose
/// lines decode to metadata, the resource line and the provider's metric lines.
class VornV2PipelineTest : public MessagingTest {
protected:
    void SetUp() override
    {
        MessagingTest::SetUp();
        m_useSystemTime = true;
    }

    /// The texts of every vorn v2 report the server received, in order, with their times.
    std::vector<std::pair<std::uint64_t, std::string>> reports() const
    {
        std::vector<std::pair<std::uint64_t, std::string>> texts;
        for (const auto& request : m_server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType !=
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__VORN_V2_METRICS_REPORT) {
                        continue;
                    }
                    auto* report = protocols__messages__metrics__metric_vorn_v2_report__unpack(
                        nullptr, message.content.size(),
                        reinterpret_cast<const std::uint8_t*>(message.content.data()));
                    if (report == nullptr) {
                        ADD_FAILURE() << "a report that does not unpack";
                        continue;
                    }
                    texts.emplace_back(report->timestampmillis,
                                       std::string(reinterpret_cast<const char*>(report->data.data),
                                                   report->data.len));
                    protocols__messages__metrics__metric_vorn_v2_report__free_unpacked(report,
                                                                                       nullptr);
                }
            }
        }
        return texts;
    }

    void TearDown() override
    {
        // The centre stops with the messaging; then the modules find no task running.
        if (m_messaging != nullptr) {
            m_messaging->shutdown();
        }
        if (m_module != nullptr) {
            m_module->shutdown(m_agent.get());
        }
        if (m_supplier != nullptr) {
            m_supplier->shutdown(m_agent.get());
        }
        // The base goes last, since it destroys the agent that the two modules are given for their
        // shutdown and that owns the messaging.
        MessagingTest::TearDown();
    }

    /// The agent with full OS metrics as the path agent makes it: the real supplier over this
    /// machine, the five system providers in the real module, switched on by the server.
    void startSystemProviders(osapi::Info::ContainerState* containerState)
    {
        build();
        m_agent->capabilities =
            static_cast<int>(agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
                             agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
        m_agent->containerState = containerState;
        if (containerState != nullptr) {
            // A process in a container group: the container realm's resource has data, so its
            // lines go out.
            m_agent->getProcessGroupIdResult()->cgId = 7;
            m_agent->getProcessGroupIdResult()->cgiId = 8;
        }
        util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
        runtime.setBoolean("optionEnableVornV2ModuleNative", true, 100, false);
        runtime.setBoolean("debugStopCloudDataDetectionNative", true, 100, false);
        auto owned = std::make_unique<agent::communication::Messaging>(*m_agent, timers());
        m_messaging = owned.get();
        m_agent->setMessaging(std::move(owned));
        // Marked ready before anything starts, so no report of these tests is held back.
        m_agent->getMetricsDelayer()->markReady(true);

        // The agent was never set up: it has no consumption handler for its own timers.
        m_supplierTimers =
            std::make_shared<agenttimertest::RecordingTimerFactory>(*m_agent, m_handler);
        m_supplier = std::make_shared<agent::module::OsMeasurementSupplierModule>(
            osmetrics::CollectingMode::All, m_supplierTimers);
        // Set before the providers are made: they are given nothing but the agent, and the agent
        // answers getMeasurementSupplier() with this object.
        m_agent->supplier = m_supplier;
        m_supplier->init(m_agent.get());
        m_module =
            std::make_shared<agent::vornv2::VornV2ModuleImpl>(0, 1, 6, std::chrono::seconds(10));
        namespace providers = agent::vornv2::providers;
        m_module->add(std::make_unique<providers::HostMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::DiskMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::NicMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::ContainerMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::CoreProcessMetricsProvider>(m_agent.get()));
        // Init follows once all five providers are added, and the centre is started last, so its
        // first tick finds the module complete.
        m_module->init(m_agent.get());
        m_messaging->getDispatcher()->start({});
        m_messaging->getPeriodicMessageCenter()->start();
    }

    /// Every line of every report so far.
    std::vector<vornv2test::ReadLine> reportLines() const
    {
        std::vector<vornv2test::ReadLine> all;
        for (const auto& [time, text] : reports()) {
            // A new reader for each report, so nothing read from one can help with the next: each
            // report has to be readable on its own. A text that does not parse is a failure but
            // does not keep the others from being read.
            vornv2test::LineReader reader;
            const auto lines = reader.read(text);
            EXPECT_TRUE(lines.has_value()) << reader.error() << "\n" << text;
            if (lines) {
                all.insert(all.end(), lines->begin(), lines->end());
            }
        }
        return all;
    }

    /// Whether, within the wait, the reports held a metric line of each key.
    bool waitForMetrics(const std::vector<std::string>& keys) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            std::set<std::string> seen;
            for (const auto& line : reportLines()) {
                if (line.kind == 'm') {
                    seen.insert(line.key);
                }
            }
            if (std::all_of(keys.begin(), keys.end(),
                            [&](const std::string& key) { return seen.count(key) != 0; })) {
                return true;
            }
            // A timeout leaves behind what is needed to find the cause: the keys seen so far as a
            // test failure and the log lines about VornV2 on stderr.
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "seen: " << fmt::format("{}", fmt::join(seen, ", "));
                for (const auto& line : m_log->containing("VornV2")) {
                    std::fprintf(stderr, "log: %s\n", line.c_str());
                }
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    agent::communication::Messaging* m_messaging = nullptr;
    std::shared_ptr<agenttimertest::RecordingTimerFactory> m_supplierTimers;
    std::shared_ptr<agent::module::OsMeasurementSupplierModule> m_supplier;
    std::shared_ptr<agent::vornv2::VornV2ModuleImpl> m_module;
    // Outlives the supplier's thread, which reads it until TearDown.
    std::unique_ptr<osapi::Info::ContainerState> m_containerState;
};

TEST_F(VornV2PipelineTest, ReportsReachTheServerOnlyOnceTheDelayerIsReady)
{
    using Realm = ::resourceattributes::Realm;
    constexpr int VORN = PROTOCOLS__DISPATCHING__CONTENT__TYPE__VORN_V2_METRICS_REPORT;
    build();
    // The ids show up again in the resource line as sixteen hexadecimal digits after the entity
    // type: 0x4A5B becomes HOST-0000000000004A5B.
    m_agent->getProcessGroupIdResult()->hostId = 0x4A5B;
    m_agent->getProcessGroupIdResult()->groupInstanceId = 0x6C7D;
    m_agent->capabilities =
        static_cast<int>(agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
                         agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
    runtime.setBoolean("optionEnableVornV2ModuleNative", true, 100, false);
    runtime.setBoolean("optionVornV2SendMetadataNative", true, 100, false);
    // The module asks for the cloud record: no detection may leave the loopback.
    runtime.setBoolean("debugStopCloudDataDetectionNative", true, 100, false);
    auto owned = std::make_unique<agent::communication::Messaging>(*m_agent, timers());
    agent::communication::Messaging* messaging = owned.get();
    m_agent->setMessaging(std::move(owned));
    // Held back before the module and the centre start, so no tick can slip through before the
    // check below.
    m_agent->getMetricsDelayer()->markReady(false);

    auto module =
        std::make_shared<agent::vornv2::VornV2ModuleImpl>(0, 1, 6, std::chrono::seconds(10));
    // The last argument is the number of metrics the fake provider writes: the 2 gives
    // zq.fake.host.m0 and zq.fake.host.m1. Provider and resource both belong to the host realm, so
    // their dimensions have to meet in one resource line.
    module->add(std::make_unique<vornv2moduletest::FakeProvider>(
        runtime, "host", Realm::Host, vornv2moduletest::Dimensions{{"provider.dim", "p"}}, 2));
    module->add(std::make_unique<vornv2moduletest::FakeResource>(
        runtime, "fake", Realm::Host, vornv2moduletest::Dimensions{{"fake.resource", "r"}}));
    module->init(m_agent.get());
    messaging->getDispatcher()->start({});
    messaging->getPeriodicMessageCenter()->start();

    // Seven base periods held back: no tick counts and nothing is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    EXPECT_EQ(module->getTickCounter(), 0U);
    EXPECT_EQ(countOf(VORN), 0U);
    m_agent->getMetricsDelayer()->markReady(true);
    // Six readings at 200 ms make one report, so two are due after some 2.4 s. The wait of 15 s
    // leaves room for a slow machine.
    ASSERT_TRUE(waitForCount(VORN, 2, std::chrono::seconds(15)));
    messaging->shutdown();

    const auto sent = reports();
    ASSERT_GE(sent.size(), 2U);
    const auto nowMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        EXPECT_LE(sent[r].first, nowMs);
        EXPECT_GE(sent[r].first + 60'000, nowMs);
        vornv2test::LineReader reader;
        const auto lines = reader.read(sent[r].second);
        ASSERT_TRUE(lines.has_value()) << reader.error() << "\n" << sent[r].second;
        // Reduces each line to its kind and key, so that the order of a whole report can be
        // compared in one step. A resource line has no key, only dimensions, and is left as "+ ".
        std::vector<std::string> shape;
        for (const auto& line : *lines) {
            shape.push_back(std::string(1, line.kind) + " " + line.key);
            if (line.kind == '+') {
                std::map<std::string, std::string> pairs;
                for (const auto& [key, value] : line.dimensions) {
                    pairs[key] = value.text;
                }
                // The agent's own resources of General and Host, the added one and the
                // provider's own dimension.
                EXPECT_EQ(pairs["zq.source_entity"], "PROCESS_GROUP_INSTANCE-0000000000006C7D");
                EXPECT_EQ(pairs["zq.metrics.source"], "vostrelan_codemodule");
                EXPECT_EQ(pairs["zq.entity.host"], "HOST-0000000000004A5B");
                EXPECT_EQ(pairs.count("process.pid"), 0U) << "not of the host realm";
                EXPECT_EQ(pairs["fake.resource"], "r");
                EXPECT_EQ(pairs["provider.dim"], "p");
            }
            if (line.kind == 'm') {
                // One reading per base period, six per report (list form).
                EXPECT_EQ(line.payload.rfind("gauge,[", 0), 0U) << line.payload;
                EXPECT_EQ(std::count(line.payload.begin(), line.payload.end(), ' '), 11)
                    << line.payload;
            }
        }
        std::vector<std::string> expected = {"+ ", "m zq.fake.host.m0", "m zq.fake.host.m1"};
        // The metadata lines go out with the first report and are not repeated, so the second
        // begins with the resource line.
        if (r == 0) {
            expected.insert(expected.begin(), {"# zq.fake.host.m0", "# zq.fake.host.m1"});
        }
        EXPECT_EQ(shape, expected) << sent[r].second;
    }
}

TEST_F(VornV2PipelineTest, SystemProvidersReportThisHostsCpuDisksInterfacesAndTheProcessCount)
{
    startSystemProviders(nullptr);
    ASSERT_TRUE(waitForMetrics({"zq.host.cpu.usage", "zq.host.memory.avail.bytes",
                                "zq.host.disk.used", "zq.host.net.nic.bytes_rx", "zq.process.count",
                                "zq.process.memory.working_set_size"}));
    bool sawCount = false;
    bool sawDisk = false;
    for (const vornv2test::ReadLine& line : reportLines()) {
        if (line.kind != 'm') {
            continue;
        }
        // Outside a container the container provider writes nothing.
        EXPECT_NE(line.key.rfind("zq.containers.", 0), 0U) << line.key;
        if (line.key == "zq.process.count") {
            // This process alone: six readings of 1 per report.
            EXPECT_EQ(line.payload.rfind("gauge,", 0), 0U) << line.payload;
            EXPECT_NE(line.payload.find('1'), std::string::npos) << line.payload;
            sawCount = true;
        }
        if (line.key == "zq.host.disk.used") {
            const auto entity =
                std::find_if(line.dimensions.begin(), line.dimensions.end(),
                             [](const auto& d) { return d.first == "zq.entity.disk"; });
            ASSERT_NE(entity, line.dimensions.end());
            // The disk belongs to the machine the test runs on, so its id cannot be known
            // beforehand; the prefix of the entity name is all that can be compared.
            EXPECT_EQ(entity->second.text.rfind("DISK-", 0), 0U) << entity->second.text;
            sawDisk = true;
        }
    }
    // The loop checks only the lines it meets, so these flags make sure that it met a line of each
    // kind.
    EXPECT_TRUE(sawCount);
    EXPECT_TRUE(sawDisk);
}

TEST_F(VornV2PipelineTest, SystemProvidersReportAContainerReadFromACgroupTree)
{
    cgrouptest::CgroupTree tree(cgrouptest::Layout::v2);
    // The times are in microseconds, and user 3000 plus system 2000 add up to the usage of 5000.
    // One of ten periods was throttled, so there is something to report about throttling.
    tree.write("cpu.stat", "usage_usec 5000\nuser_usec 3000\nsystem_usec 2000\n"
                           "nr_periods 10\nnr_throttled 1\nthrottled_usec 40\n");
    // A quota of 200000 in a period of 100000 microseconds allows the container two full cores,
    // which agrees with the two CPUs, 0 and 1, in cpuset.cpus.effective.
    tree.write("cpu.max", "200000 100000\n");
    tree.write("cpu.weight", "100\n");
    // 1 GiB in bytes; the same digits are searched for in the metric line below, so the limit has
    // to arrive without rounding.
    tree.write("memory.max", "1073741824\n");
    tree.write("memory.stat", "anon 4096\nfile 8192\ninactive_file 1024\n");
    tree.write("memory.current", "16384\n");
    tree.write("cpuset.cpus.effective", "0-1\n");
    util::RuntimeIntegerProperty bits;
    auto state = osapi::Info::containerState(nullptr, bits, nullptr, tree.proc(),
                                             {tree.cgroupRoot().string()});
    ASSERT_TRUE(state.has_value()) << state.error().message();
    m_containerState = std::move(*state);

    startSystemProviders(m_containerState.get());
    ASSERT_TRUE(
        waitForMetrics({"zq.containers.memory.limit_bytes", "zq.containers.cpu.throttling_ratio",
                        "zq.containers.cpu.logical_cores"}));
    bool sawLimit = false;
    for (const vornv2test::ReadLine& line : reportLines()) {
        if (line.kind == 'm' && line.key == "zq.containers.memory.limit_bytes") {
            EXPECT_NE(line.payload.find("1073741824"), std::string::npos) << line.payload;
            sawLimit = true;
        }
    }
    EXPECT_TRUE(sawLimit);
}

} // namespace dispatcherimpltest
