// The path agent's life cycle: construction by standalone mode, host tenant and
// protocol, the metric modules it activates, the span exporter's URL rule,
// tracing set-up and the ordered shutdown, and whole agents against the
// loopback monitoring server.

#include <agent/AgentCapability.h>
#include <agent/CorrelationNotInitializedException.h>
#include <agent/PathAgent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/exporter/SpanHttpExporter.h>
#include <agent/communication/resolver/HostnameResolverAsync.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/module/Module.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/NoOpStringCache.h>
#include <agent/vornv2/VornV2Module.h>
#include <communication/detail/CurlException.h>
#include <correlation/Correlation.h>
#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Enumerations.pb-c.h>

#include "PathAgentTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <RerunTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pathagentlifecycletest {

using agent::PathAgent;
using CollectingMode = agent::PathAgent::CollectingMode;

/// A path agent whose module list the test reads.
class ModulePathAgent : public PathAgent {
public:
    using PathAgent::PathAgent;

    std::multiset<std::string> moduleNames()
    {
        std::multiset<std::string> names;
        for (const auto& module : *getModuleCollection().snapshot()) {
            names.insert(module->getName());
        }
        return names;
    }
};

struct Options {
    bool standalone = false;
    bool serverProtocol = true;
    std::uint64_t capabilities = 0x14bd;
    std::string baseUrl = "https://127.0.0.1:1/";
    std::string proxy = ""; // none
};

class LifeCycleFixture {
public:
    std::shared_ptr<agent::Configuration> configuration(const Options& options)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "1");
        // Support alerts and dumps go below the scratch directory.
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        // Paths need time: the tests have no server that gives cluster time.
        configuration->useSystemTime = true;
        if (!options.serverProtocol) {
            configuration->internalForceSpanProtocol = true;
            configuration->clusterId = 5;
            configuration->brevAuthToken = "token";
            configuration->connectionBaseUrl = options.baseUrl;
            configuration->proxy = options.proxy.c_str();
        }
        configuration->processGroupIdResult->standalone = options.standalone ? 1 : 0;
        return configuration;
    }

    static agent::AgentSettings settings(const Options& options)
    {
        agent::AgentSettings settings;
        settings.flag6 = true;
        settings.supportedCapabilities = options.capabilities;
        return settings;
    }

    std::unique_ptr<ModulePathAgent> make(const Options& options)
    {
        return agenttestsupport::makeAgentOver<ModulePathAgent>(log, configuration(options),
                                                                settings(options));
    }

    std::size_t count(const std::string& part) const { return log->containing(part).size(); }

    /// A new log for the next agent: a shut-down agent closes the log it was
    /// given.
    void freshLog() { log = std::make_shared<logtest::KeepingAgentLog>(); }

    std::shared_ptr<logtest::KeepingAgentLog> log = std::make_shared<logtest::KeepingAgentLog>();
};

/// Paths need a cluster and its servers: the cluster runtime information the server would send
/// (the agent's signal hands the cluster id to the tracing core, and the server ids to the
/// server-id logic).
void giveClusterRuntimeInfo(PathAgent& agent)
{
    agent::configuration::ClusterRuntimeInfoConfig record;
    record.revision = 1;
    record.clusterId = id::ClusterId{1};
    record.serverIds = {1};
    agent.updateClusterRuntimeInfo(record);
}

/// The OS agent's configuration directory below the scratch ZQ_VAR_CONFIG_DIR
/// of a rerun child.
std::filesystem::path agentConfigDirectory()
{
    const char* root = std::getenv("ZQ_VAR_CONFIG_DIR");
    return std::filesystem::path(root != nullptr ? root : "") / "vostrelan/sorbanix/agent/config";
}

void writeContainerConf(const std::optional<std::string>& content)
{
    const std::filesystem::path file = agentConfigDirectory() / "container.conf";
    std::filesystem::create_directories(agentConfigDirectory());
    if (!content.has_value()) {
        std::filesystem::remove(file);
        return;
    }
    std::ofstream(file) << *content;
}

/// Runs the test again in a child whose agent configuration directory is a
/// scratch one (the directory is fixed once per process).
void rerunInScratchConfigDirectory(const char* test)
{
    pathtest::ScratchDirectory scratch;
    EXPECT_EQ(reruntest::rerunTest(test, {{"ZQ_VAR_CONFIG_DIR", scratch.path().string()}}), 0);
}

class PathAgentConstructionTest : public ::testing::Test, public LifeCycleFixture {};

TEST_F(PathAgentConstructionTest, TenantCollectingModeAndOsInformationFollowTheHostsConfiguration)
{
    constexpr const char* self = "PathAgentConstructionTest."
                                 "TenantCollectingModeAndOsInformationFollowTheHostsConfiguration";
    if (!reruntest::isChildFor(self)) {
        rerunInScratchConfigDirectory(self);
        return;
    }
    struct Case {
        const char* name;
        bool standalone;
        bool protocol;
        std::optional<std::string> containerConf;
        bool sameTenant;
        CollectingMode mode;
        bool cloudNative;
        const char* hostTenantLine; // null: no tenant line
        const char* osiLine;        // null: no OSI line
    };
    const Case cases[] = {
        {"not standalone: nothing is read", false, true, "[host]\ntenant = 2\n", true,
         CollectingMode::Minimal, false, nullptr, nullptr},
        {"standalone without a host tenant", true, true, "[host]\nisCloudNativeFullStack = true\n",
         false, CollectingMode::All, true, "Agent tenant = '1', host tenant = ''",
         "Agent will send OSI INFO messages"},
        {"standalone with the same tenant", true, true,
         "[host]\ntenant = 1\nisCloudNativeFullStack = on\n", true, CollectingMode::Minimal, true,
         "Agent tenant = '1', host tenant = '1'", "Agent will NOT send OSI INFO messages"},
        {"standalone with another tenant", true, true,
         "[host]\ntenant = 12\nisCloudNativeFullStack = True\n", false, CollectingMode::All, false,
         "Agent tenant = '1', host tenant = '12'", "Agent will send OSI INFO messages"},
        {"standalone without container.conf", true, true, std::nullopt, false, CollectingMode::All,
         false, "Agent tenant = '1', host tenant = ''", "Agent will send OSI INFO messages"},
        {"standalone without the protocol", true, false, "[host]\ntenant = 2\n", false,
         CollectingMode::Disabled, false, "Agent tenant = '1', host tenant = '2'",
         "Agent will NOT send OSI INFO messages"},
        {"not standalone without the protocol", false, false, std::nullopt, true,
         CollectingMode::Disabled, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshLog();
        writeContainerConf(c.containerConf);
        auto agent = make({.standalone = c.standalone, .serverProtocol = c.protocol});
        EXPECT_EQ(agent->isSameTenantAsOsAgent(), c.sameTenant);
        EXPECT_EQ(agent->getOsMetricsCollectingMode(), c.mode);
        EXPECT_EQ(agent->isCloudNativeDeployment(), c.cloudNative);
        const bool osi = c.mode == CollectingMode::All;
        EXPECT_EQ(agent->getOsiInfoModule() != nullptr, osi);
        EXPECT_EQ(agent->moduleNames().count("agent::module::OsiInfoModule"), osi ? 1U : 0U);
        EXPECT_EQ(count("Agent tenant = "), c.hostTenantLine != nullptr ? 1U : 0U);
        if (c.hostTenantLine != nullptr) {
            EXPECT_EQ(count(c.hostTenantLine), 1U);
        }
        EXPECT_EQ(count("send OSI INFO messages"), c.osiLine != nullptr ? 1U : 0U);
        if (c.osiLine != nullptr) {
            EXPECT_EQ(count(c.osiLine), 1U);
        }
        // The span exporter exists exactly without the protocol.
        EXPECT_EQ(agent->getSpanHttpExporter() != nullptr, !c.protocol);
    }
}

TEST_F(PathAgentConstructionTest, TheMetricModulesFollowCapabilitiesAndCollectingMode)
{
    constexpr const char* self = "PathAgentConstructionTest."
                                 "TheMetricModulesFollowCapabilitiesAndCollectingMode";
    if (!reruntest::isChildFor(self)) {
        rerunInScratchConfigDirectory(self);
        return;
    }
    // No host tenant: a standalone agent monitors the whole host.
    writeContainerConf(std::nullopt);
    constexpr std::uint64_t B = 0x8, D = 0x10, T = 0x20, SDK = 0x40;
    const std::string vorn = "VornV2Module";
    const std::string supplier = "agent::module::OsMeasurementSupplierModule";
    const std::string core = "agent::module::CoreProcessMetricsModule";
    const std::string host = "agent::module::HostMetricsModule";
    const std::string container = "agent::module::ContainerMetricsModule";
    const std::string code = "agent::metrics2::CodeModuleMetricsModule";
    struct Case {
        const char* name;
        bool standalone;
        bool protocol;
        std::uint64_t caps;
        CollectingMode mode;
        std::multiset<std::string> added;
        // Providers of the vorn v2 module: host, disk and NIC (outside a
        // container), then container and core-process.
        bool hostProviders;
        bool containerProviders;
    };
    const std::vector<Case> cases = {
        {"disabled", true, false, B | D | T | SDK, CollectingMode::Disabled, {}, false, false},
        {"minimal, tech-specific only",
         false,
         true,
         T,
         CollectingMode::Minimal,
         {vorn},
         false,
         false},
        {"minimal, detailed",
         false,
         true,
         D,
         CollectingMode::Minimal,
         {vorn, supplier, core},
         false,
         false},
        {"minimal, basic only", false, true, B, CollectingMode::Minimal, {}, false, false},
        {"all, basic only",
         true,
         true,
         B,
         CollectingMode::All,
         {vorn, supplier, host},
         true,
         false},
        {"all, detailed",
         true,
         true,
         D,
         CollectingMode::All,
         {vorn, supplier, core, container},
         false,
         true},
        {"all, nothing allowed", true, true, 0, CollectingMode::All, {supplier}, false, false},
        {"sdk metrics", false, true, SDK, CollectingMode::Minimal, {code}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshLog();
        auto agent = make(
            {.standalone = c.standalone, .serverProtocol = c.protocol, .capabilities = c.caps});
        ASSERT_EQ(agent->getOsMetricsCollectingMode(), c.mode);
        // Not a DEFAULT process: the modules only, no tracing.
        agent->setProcessType(agent::ProcessType::MASTER);
        const std::multiset<std::string> before = agent->moduleNames();
        EXPECT_TRUE(agent->preInitializeModules());
        std::multiset<std::string> added;
        const std::multiset<std::string> after = agent->moduleNames();
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::inserter(added, added.end()));
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(agent->getCorrelationIfPresent(), nullptr);
        std::size_t providers = 0;
        if (c.hostProviders && !agent->isRunningInContainer()) {
            providers += 3;
        }
        if (c.containerProviders) {
            providers += 2;
        }
        if (agent->getVornV2Module() != nullptr) {
            EXPECT_EQ(agent->getVornV2Module()->getProviderCount(), providers);
        }
        EXPECT_EQ(agent->getMeasurementSupplier() != nullptr, c.added.count(supplier) == 1);
        EXPECT_EQ(count("agent::PathAgent::preInitializeModules: Try activating "
                        "metrics modules "
                        "based on following criteria: {\"usesSorbanixProtocol\"="),
                  1U);
    }
    // The criteria line names the mode and the allowed capabilities by their
    // short names.
    freshLog();
    auto agent = make({.standalone = true, .capabilities = B | D});
    agent->setProcessType(agent::ProcessType::WORKER);
    EXPECT_TRUE(agent->preInitializeModules());
    EXPECT_EQ(count("{\"usesSorbanixProtocol\"=true, \"osMetricsCollectingMode\": All, "
                    "\"allowedFeatures\": Metrics_System_Basic, "
                    "Metrics_System_Detailed}"),
              1U);
}

TEST_F(PathAgentConstructionTest, TheSpanExporterTakesHttpsOrALoopbackPeerOnly)
{
    struct Case {
        std::string baseUrl;
        const char* url; // null: refused
    };
    const Case cases[] = {
        {"https://collector.example/", "https://collector.example/brev/v1/spans"},
        {"https://collector.example/api", "https://collector.example/api/brev/v1/spans"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/brev/v1/spans"},
        {"http://[::1]:9", "http://[::1]:9/brev/v1/spans"},
        {"http://localhost:9/", "http://localhost:9/brev/v1/spans"},
        // The token would cross the network in the clear.
        {"http://collector.example/", nullptr},
        {"http://127.0.0.1.collector.example/", nullptr},
        {"http://10.0.0.1/", nullptr},
        {"ftp://127.0.0.1/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseUrl);
        freshLog();
        const Options options{.serverProtocol = false, .baseUrl = c.baseUrl};
        if (c.url != nullptr) {
            auto agent = make(options);
            ASSERT_NE(agent->getSpanHttpExporter(), nullptr);
            EXPECT_EQ(agent->getSpanExportUrl(), c.url);
            continue;
        }
        try {
            make(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create HttpExporter");
        }
        EXPECT_EQ(count("Can't create HttpExporter: the base URL must use https"), 1U);
    }
}

TEST_F(PathAgentConstructionTest, TheSpanExporterTakesTheSpanExportTimeOutsAndLeavesASilentPeer)
{
    testserver::TestMonitoringServer server;
    const Options options{.serverProtocol = false, .baseUrl = server.url("/")};
    {
        auto agent = make(options);
        ASSERT_NE(agent->getSpanHttpExporter(), nullptr);
        EXPECT_EQ(agent->getSpanHttpExporter()->getConnectTimeout(), 10'000'000);
        EXPECT_EQ(agent->getSpanHttpExporter()->getTimeout(), 60'000'000);
    }
    freshLog();
    auto config = configuration(options);
    config->spanExportSettings.spanExportConnectTimeoutMs = 2000;
    config->spanExportSettings.spanExportTimeoutMs = 300;
    auto agent = agenttestsupport::makeAgentOver<ModulePathAgent>(log, config, settings(options));
    auto* exporter = agent->getSpanHttpExporter();
    ASSERT_NE(exporter, nullptr);
    ASSERT_EQ(exporter->getConnectTimeout(), 2'000'000);
    ASSERT_EQ(exporter->getTimeout(), 300'000);
    // A peer that takes the request and never answers is left after the transfer time-out.
    server.setSilent(true);
    const char body[] = "span";
    try {
        exporter->send(body, sizeof(body));
        ADD_FAILURE() << "a silent peer answered";
    } catch (const communication::detail::CurlException& e) {
        EXPECT_EQ(e.getCode(), CURLE_OPERATION_TIMEDOUT);
    }
    EXPECT_EQ(server.requestCount(), 1U);
}

class PathAgentTracingTest : public ::testing::Test, public LifeCycleFixture {
protected:
    /// A DEFAULT agent with messaging over a recording dispatcher and a tracing
    /// core.
    std::unique_ptr<ModulePathAgent> tracingAgent()
    {
        auto agent = make({});
        dispatcher = &fixture.connect(*agent);
        agent->setUpCorrelation();
        giveClusterRuntimeInfo(*agent);
        return agent;
    }
    pathagenttest::PathAgentFixture fixture;
    pathagenttest::RecordingDispatcher* dispatcher = nullptr;
};

TEST_F(PathAgentTracingTest, SetUpMakesTheCoreOnceFromTheStartUpRecord)
{
    auto agent = make({});
    // A DEFAULT process without a core does not try to initialise a worker.
    EXPECT_THROW(agent->getCorrelation(), agent::CorrelationNotInitializedException);
    fixture.connect(*agent);
    agent->getConfiguration()->absoluteNodeLimit = 1234;
    agent->getConfiguration()->enableUseMsgStrExceptionAggregation = true;
    agent->setUpCorrelation();
    correlation::Correlation* core = agent->getCorrelation();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->startupConfig().absoluteNodeLimit, 1234U);
    // Unset limits take their defaults.
    EXPECT_EQ(core->startupConfig().absoluteSubPathLimit, 10000U);
    EXPECT_TRUE(core->startupConfig().enableUseMsgStrExceptionAggregation);
    EXPECT_EQ(core->startupConfig().protocol, 0U);
    // The core names methods from the agent's registry, which the Python layer fills.
    EXPECT_EQ(core->methodCache(), &agent->getMethodRegistry());
    agent->getMethodRegistry().addMethod(
        std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", 77));
    EXPECT_EQ(core->getMethodNameString(77), "0x000000000000004d,handle.handle");
    agent->setUpCorrelation();
    EXPECT_EQ(agent->getCorrelation(), core);
    EXPECT_EQ(count("Correlation already instantiated"), 1U);
}

TEST_F(PathAgentTracingTest, WithoutTracingTheStartUpRecordSwitchesPathsOff)
{
    auto traced = make({});
    EXPECT_FALSE(traced->createCorrelationStartupConfig().pathCreationDisabled);
    auto untraced = make({.capabilities = 0x14bd & ~0x400U});
    const correlation::CorrelationStartupConfig startup =
        untraced->createCorrelationStartupConfig();
    EXPECT_TRUE(startup.pathCreationDisabled);
    EXPECT_TRUE(startup.pathSendingDisabled);
    untraced->startHostnameResolver();
    EXPECT_EQ(untraced->getHostnameResolver(), nullptr);
    EXPECT_EQ(count("Hostnameresolver not started because the Tracing feature "
                    "isn't enabled"),
              1U);
}

TEST_F(PathAgentTracingTest, AShortRefreshPeriodGivesTheResolverTenMinutes)
{
    auto agent = make({});
    agent->getConfiguration()->hostnameResolutionRefreshPeriod = 30;
    agent->startHostnameResolver();
    ASSERT_NE(agent->getHostnameResolver(), nullptr);
    // The start line shows the period as configured.
    EXPECT_EQ(count("cache refresh period is 30, "), 1U);
    EXPECT_THROW(agent->startHostnameResolver(), util::AssertionErrorException);
}

TEST_F(PathAgentTracingTest, ShutdownStopsTheSenderBeforeTheCoreGoesAndShipsItsLastPaths)
{
    auto agent = tracingAgent();
    agent->getRuntimeConfig().setBoolean("debugLogAgentShutdownNative", true, 1, false);
    agent->startSubPathSender();
    ASSERT_TRUE(pathagenttest::traceOneRequest(*agent->getCorrelation()));
    agent->shutdown();

    // The last pass of the sender shipped the path.
    const auto messages = dispatcher->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().type, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH);
    EXPECT_EQ(agent->getSubPathSender(), nullptr);
    EXPECT_THROW(agent->getCorrelation(), agent::CorrelationNotInitializedException);

    const std::vector<std::string> order = {
        "PathAgent::shutdownImpl: Unregistering agent config "
        "provider/listener...",
        "Agent::shutdownImpl: Call preShutdownModules...",
        "PathAgent::postShutdownModules: Shutting down sub-path sender...",
        "PathAgent::postShutdownModules: Cleaning up correlation...",
        "PathAgent::postShutdownModules: Deleting sub-path sender...",
        "Agent::shutdownImpl: Shutting down messaging...",
    };
    std::vector<std::string> seen;
    for (const auto& message : log->messages()) {
        if (std::find(order.begin(), order.end(), message.text) != order.end()) {
            seen.push_back(message.text);
        }
    }
    EXPECT_EQ(seen, order);
}

TEST_F(PathAgentTracingTest, AWorkerKeepsItsCoreAfterShutdown)
{
    auto agent = tracingAgent();
    correlation::Correlation* core = agent->getCorrelationIfPresent();
    agent->setProcessType(agent::ProcessType::WORKER);
    agent->postShutdownModules();
    EXPECT_EQ(agent->getCorrelationIfPresent(), core);
    // Shutting down, a worker does not initialise itself again; it keeps its
    // core.
    agent->setProcessType(agent::ProcessType::DEFAULT);
    agent->postShutdownModules();
    EXPECT_EQ(agent->getCorrelationIfPresent(), nullptr);
}

/// A forking server's handler as a worker sees it: its registry proxy, and the worker's core
/// made when the worker is first used.
class ProxyRegistryHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    ProxyRegistryHandler(PathAgent& agent,
                         std::shared_ptr<instrumentation::core::IMethodRegistry> proxy)
        : m_agent(agent), m_proxy(std::move(proxy))
    {
    }
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
    void initializeWorker() override
    {
        m_agent.setUpWorkerCorrelation(m_strings, nullptr, nullptr, nullptr);
    }
    std::shared_ptr<instrumentation::core::IMethodRegistry> getWorkerProxyMethodRegistry() override
    {
        return m_proxy;
    }

private:
    PathAgent& m_agent;
    std::shared_ptr<instrumentation::core::IMethodRegistry> m_proxy;
    agent::multiprocess::NoOpStringCache m_strings;
};

// A worker's core names methods from the handler's registry proxy (the methods this worker
// registered) and lets go of it when the handler goes; a reader that loaded the proxy just
// before (the sender's thread naming a span's method) still finds it alive.
TEST_F(PathAgentTracingTest, AWorkersCoreReadsTheProxyRegistryUntilTheHandlerGoes)
{
    auto agent = make({});
    fixture.connect(*agent);
    auto proxy = std::make_shared<instrumentation::core::MethodRegistry>();
    proxy->addMethod(std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", 77));
    const std::weak_ptr<instrumentation::core::MethodRegistry> watch = proxy;
    agent->setMultiProcessHandler(std::make_unique<ProxyRegistryHandler>(*agent, std::move(proxy)));
    agent->setProcessType(agent::ProcessType::WORKER);
    correlation::Correlation* core = agent->getCorrelation();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->methodCache(), watch.lock().get());
    EXPECT_EQ(core->getMethodNameString(77), "0x000000000000004d,handle.handle");
    instrumentation::core::IMethodRegistry* loaded = core->methodCache();

    agent->destroyMultiProcessHandler();
    EXPECT_EQ(core->methodCache(), nullptr);
    EXPECT_EQ(core->getMethodNameString(77), "0x000000000000004d,<no methodregistry>");
    EXPECT_FALSE(watch.expired());
    ASSERT_NE(loaded->getMethod(77), nullptr);
    EXPECT_EQ(loaded->getMethod(77)->getMethodName().text(), "handle");
    agent->setProcessType(agent::ProcessType::DEFAULT);
    agent->postShutdownModules();
    agent.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(PathAgentTracingTest, AMasterOrWorkerWithoutHandlerFailsItsAssertion)
{
    auto agent = make({});
    agent->setProcessType(agent::ProcessType::WORKER);
    EXPECT_THROW(agent->getCorrelation(), util::AssertionErrorException);
    EXPECT_THROW(agent->getMethodRegistry(), util::AssertionErrorException);
    agent->setProcessType(agent::ProcessType::COMPANION);
    // The companion's registries are its own.
    EXPECT_NO_THROW(agent->getMethodRegistry());
    EXPECT_NO_THROW(agent->getDeployedSensors());
}

TEST_F(PathAgentTracingTest, TheDestructorShutsDownOnceAndNeverAfterASwitchOff)
{
    const std::string line =
        "PathAgent::shutdownImpl: Unregistering agent config provider/listener";
    struct Case {
        const char* name;
        bool shutDownFirst;
        bool switchedOff;
        std::size_t runs;
    };
    const Case cases[] = {
        {"left to the destructor", false, false, 1},
        {"shut down before", true, false, 1},
        {"switched off", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshLog();
        {
            auto agent = tracingAgent();
            agent->getRuntimeConfig().setBoolean("debugLogAgentShutdownNative", true, 1, false);
            agent->startSubPathSender();
            if (c.shutDownFirst) {
                agent->shutdown();
            }
            if (c.switchedOff) {
                agent->requestShutdown();
            }
        }
        EXPECT_EQ(count(line), c.runs);
    }
}

// Whole agents against the loopback monitoring server.

std::size_t receivedCount(const testserver::TestMonitoringServer& server, int contentType)
{
    std::size_t n = 0;
    for (const auto& request : server.requests()) {
        if (!request.envelopes) {
            continue;
        }
        for (const auto& envelope : *request.envelopes) {
            for (const auto& message : envelope.messages) {
                n += message.contentType == contentType ? 1 : 0;
            }
        }
    }
    return n;
}

template <class Predicate>
bool waitUntil(Predicate predicate)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class PathAgentServerTest : public ::testing::Test, public LifeCycleFixture {};

TEST_F(PathAgentServerTest, AnInitialisedAgentSendsItsSetUpAndTheEndedPathsBeforeItStops)
{
    testserver::TestMonitoringServer server;
    // A standalone process: no host installation whose state could switch the agent off.
    auto config = configuration({.standalone = true});
    config->server = server.url(testserver::COMMUNICATION_PATH).c_str();
    config->periodicTaskIntervalMs = std::chrono::milliseconds(200);
    config->httpTimeoutMs = 5'000'000;
    config->httpShortTimeoutMs = 2'000'000;
    config->httpCheckTimeoutMs = 2'000'000;
    config->httpConnectTimeoutMs = 2'000'000;
    auto agent = agenttestsupport::makeAgentOver<ModulePathAgent>(log, config,
                                                                  settings({.standalone = true}));
    ASSERT_TRUE(agent->initialize());
    EXPECT_EQ(receivedCount(server, PROTOCOLS__DISPATCHING__CONTENT__TYPE__INITIAL_SETUP), 1U);
    ASSERT_NE(agent->getSubPathSender(), nullptr);
    giveClusterRuntimeInfo(*agent);
    ASSERT_TRUE(pathagenttest::traceOneRequest(*agent->getCorrelation()));
    agent->shutdown();
    EXPECT_GE(receivedCount(server, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH), 1U);
    EXPECT_THROW(agent->getCorrelation(), agent::CorrelationNotInitializedException);
}

// Whether the process is a FaaS function is the platform's answer: Azure Functions count only
// on the Dynamic plan, whatever the configuration's serverless kind says.
TEST_F(PathAgentServerTest, OnlyAFaasFunctionIntroducesItselfToAllServersAfterTheSetup)
{
    using agent::configuration::ServerlessKind;
    const struct {
        const char* name;
        const char* sku;
        ServerlessKind kind;
        bool introduced;
    } cases[] = {
        {"Functions on the Dynamic plan", "Dynamic", ServerlessKind::NONE, true},
        {"Functions on a Premium plan", "ElasticPremium", ServerlessKind::AZURE_FUNCTIONS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshLog();
        envtest::ScopedVariables variables;
        variables.set("WEBSITE_SITE_NAME", "zq-site")
            .set("WEBSITE_SKU", c.sku)
            .set("AWS_LAMBDA_FUNCTION_NAME", nullptr)
            .set("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", nullptr);
        testserver::TestMonitoringServer server;
        auto config = configuration({.standalone = true});
        config->server = server.url(testserver::COMMUNICATION_PATH).c_str();
        config->httpTimeoutMs = 5'000'000;
        config->httpShortTimeoutMs = 2'000'000;
        config->httpCheckTimeoutMs = 2'000'000;
        config->httpConnectTimeoutMs = 2'000'000;
        config->baseValues.serverless.kind = c.kind;
        auto agent = agenttestsupport::makeAgentOver<ModulePathAgent>(
            log, config, settings({.standalone = true}));
        ASSERT_TRUE(agent->initialize());
        EXPECT_EQ(count("Enqueued identification message to all servers ("),
                  c.introduced ? 1U : 0U);
        agent->shutdown();
    }
}

TEST_F(PathAgentServerTest, InSpanModeAFinishedPathIsPostedWithTheToken)
{
    testserver::TestMonitoringServer server;
    constexpr const char* spans = "/brev/v1/spans";
    server.route(spans, [](const testserver::RecordedRequest&) { return testserver::Reply{}; });
    const std::string base = server.url("/");
    // A loopback peer is reached directly: through the configured proxy (a closed port here)
    // nothing would arrive, and a real one would carry the token in the clear.
    const Options options{.standalone = true,
                          .serverProtocol = false,
                          .baseUrl = base,
                          .proxy = "http://127.0.0.1:1"};
    auto config = configuration(options);
    // The transport's debugging switch also makes the export verbose.
    ASSERT_NE(config->getRuntimeConfig(), nullptr);
    config->getRuntimeConfig()->setBoolean("debugHttpNative", true,
                                           util::RuntimeConfig::PRIORITY_OPTION, false);
    auto agent = agenttestsupport::makeAgentOver<ModulePathAgent>(log, config, settings(options));
    ASSERT_TRUE(agent->initialize());
    ASSERT_NE(agent->getSubPathSender(), nullptr);
    EXPECT_EQ(agent->getCorrelation()->startupConfig().protocol, 1U);
    giveClusterRuntimeInfo(*agent);
    ASSERT_TRUE(pathagenttest::traceOneRequest(*agent->getCorrelation()));
    agent->shutdown();
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() >= 1; }));
    const auto requests = server.requests();
    EXPECT_EQ(requests.front().method, "POST");
    EXPECT_EQ(requests.front().path, spans);
    EXPECT_EQ(requests.front().header("Authorization"),
              std::optional<std::string>("Vostrelan token"));
    EXPECT_EQ(requests.front().header("Content-Type"),
              std::optional<std::string>("application/x-zq-span-export"));
    EXPECT_FALSE(log->containing("HttpExporter: Sending SpanExport message of").empty());
    // Nothing of the token reaches the log.
    EXPECT_TRUE(log->containing("Vostrelan token").empty());
}

} // namespace pathagentlifecycletest
