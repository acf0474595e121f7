// Configuration changes in the path agent: the steps taken for each changed kind and source, the
// companion's hand-over to its workers, the workers' takeover from the shared records, and the
// monitoring mode with what it switches off.

#include <agent/AgentCapability.h>
#include <agent/AgentMonitoringMode.h>
#include <agent/PathAgent.h>
#include <agent/SensorConfiguration.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/IRevisionHandler.h>
#include <correlation/Correlation.h>
#include <instrumentation/core/Ruleset.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include "PathAgentTestSupport.h"
#include "RevisionHandlerTestSupport.h"

#include <CorrelationTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>
#include <RerunTestSupport.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pathagentconfigtest {

using agent::AgentMonitoringMode;
using agent::PathAgent;
using agent::configuration::AgentMonitoringConfiguration;
using agent::configuration::AgentPathSamplingConfiguration;
using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;

constexpr std::uint32_t kMonitoringKind = 0x40;
constexpr std::uint32_t kSubscriptionsKind = 0x20;
/// Every capability supported, none freely switchable.
constexpr std::uint64_t kAllCapabilities = 0xffff;

/// A runtime configuration with one enabled sensor and a fixed sampling exponent the tracing
/// core reports when it reads it.
std::string runtimeJson(const char* sensor, int exponent)
{
    return std::string(R"({"samplingConfiguration":{"fixedAgentExponent":)") +
           std::to_string(exponent) +
           R"(},"knowledgeSensorConfigurations":{"entries":[{"sensorKey":")" + sensor +
           R"(","enabled":true}]}})";
}

/// A path agent that records each configuration change it is told about.
class RecordingPathAgent : public PathAgent {
public:
    using PathAgent::PathAgent;

    void propagateConfigUpdates(States::Changed changed, States::Source source) override
    {
        propagated.emplace_back(static_cast<std::uint32_t>(changed), source);
        PathAgent::propagateConfigUpdates(changed, source);
    }

    std::vector<std::pair<std::uint32_t, std::int32_t>> propagated;
};

class ConfigurationUpdatesTest : public ::testing::Test, public pathagenttest::PathAgentFixture {
protected:
    void SetUp() override
    {
        // No environment, no process agent configuration: the mode comes from what a test sets.
        m_variables.set("ZQ_AGENTMONITORINGMODE", nullptr)
            .set("ZEMBO_AGENTMONITORINGMODE", nullptr);
        m_processAgentConf = m_scratch / "zemboagentproc.conf";
        pg_setAgentProcConfPathForTesting(m_processAgentConf.c_str());
    }
    void TearDown() override
    {
        agents.clear();
        pg_setAgentProcConfPathForTesting(nullptr);
    }

    /// A set-up agent over a server configuration store with the given kinds.
    RecordingPathAgent& make(std::uint32_t kinds = kMonitoringKind | kSubscriptionsKind,
                             std::uint64_t capabilities = kAllCapabilities,
                             const std::string& limit = "")
    {
        pathagenttest::PathAgentOptions options;
        options.configFromServerFlags = kinds;
        options.capabilities = capabilities;
        auto made = makeRecording(options, limit);
        made->setUp();
        made->propagated.clear();
        RecordingPathAgent& agent = *made;
        agents.push_back(std::move(made));
        return agent;
    }

    /// The store holds a runtime configuration, a monitoring configuration of the mode (when
    /// the kind is kept) and a path-sampling configuration with a root-path threshold.
    static void fillStore(PathAgent& agent, std::optional<AgentMonitoringMode> mode)
    {
        ConfigFromServer& store = *agent.getConfigFromServer();
        {
            auto& holder = agent.getConfigFromServerLock();
            const std::lock_guard guard(holder);
            holder.revision = 3;
            holder.json = runtimeJson("fromServer", 3);
        }
        if (store.isKindEnabled(ConfigFromServer::AGENT_MONITORING)) {
            store.getAgentMonitoringConfiguration() = AgentMonitoringConfiguration(5, mode);
        }
        store.getAgentPathSamplingConfiguration() = AgentPathSamplingConfiguration(7, 77);
    }

    /// Hands the agent a tracing core on the fake collaborators.
    correlation::Correlation& giveCore(PathAgent& agent)
    {
        m_cores.push_back(std::make_unique<Core>());
        Core& core = *m_cores.back();
        auto built = core.collaborators.build(core.config, core.startup, *log);
        pathagenttest::initializeCore(*built);
        correlation::Correlation& result = *built;
        EXPECT_TRUE(agent.setCorrelation(std::move(built)));
        return result;
    }

    /// The process agent configuration with the mode, or none for null.
    void writeProcessAgentConf(const char* mode)
    {
        if (mode == nullptr) {
            std::filesystem::remove(m_processAgentConf);
            return;
        }
        std::ofstream(m_processAgentConf) << "[general]\nagentMonitoringMode = " << mode << "\n";
    }

    std::size_t count(const std::string& text) const { return log->containing(text).size(); }

    std::vector<std::unique_ptr<RecordingPathAgent>> agents;
    envtest::ScopedVariables m_variables;

private:
    std::unique_ptr<RecordingPathAgent>
    makeRecording(const pathagenttest::PathAgentOptions& options, const std::string& limit)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(log);
        configuration->tenant = "1";
        configuration->limitMonitoringMode = limit.c_str();
        configuration->processGroupIdResult->standalone = options.standaloneResult ? 1 : 0;
        agent::AgentSettings settings;
        settings.flag6 = true;
        settings.supportedCapabilities = options.capabilities;
        settings.configFromServerFlags = options.configFromServerFlags;
        return agenttestsupport::makeAgentOver<RecordingPathAgent>(log, std::move(configuration),
                                                                   settings);
    }

    struct Core {
        util::RuntimeConfig config;
        correlation::CorrelationStartupConfig startup;
        correlationtest::CorrelationCollaborators collaborators;
    };
    // The agents go first (they hold the cores), then the cores' collaborators.
    std::vector<std::unique_ptr<Core>> m_cores;
    pathtest::ScratchDirectory m_scratch;
    std::string m_processAgentConf;
};

TEST_F(ConfigurationUpdatesTest, EachChangedKindAndSourceTakesItsSteps)
{
    struct Case {
        const char* name;
        std::uint32_t changed;
        States::Source source;
        bool modeUpdated;
        bool runtimeApplied;
        bool pathSamplingApplied;
    };
    const Case cases[] = {
        {"disk cache, path sampling only", 0x800, States::DISK, false, false, true},
        {"disk cache, runtime configuration", 0x001, States::DISK, false, true, false},
        {"initial setup, nothing changed", 0x000, States::INITIAL_SETUP, true, false, false},
        {"initial setup, active state", 0x002, States::INITIAL_SETUP, true, false, false},
        {"periodic, monitoring configuration", 0x200, States::PERIODIC_REQUEST, true, true, false},
        {"periodic, runtime configuration", 0x001, States::PERIODIC_REQUEST, true, true, false},
        {"periodic, other kinds", 0x10c, States::PERIODIC_REQUEST, false, false, false},
        {"periodic, all of them", 0xa01, States::PERIODIC_REQUEST, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        RecordingPathAgent& agent = make();
        fillStore(agent, AgentMonitoringMode::DISCOVERY);
        correlation::Correlation& core = giveCore(agent);

        agent.propagateConfigUpdates(static_cast<States::Changed>(c.changed), c.source);

        // The server's DISCOVERY mode takes tracing away, which stops the core.
        EXPECT_EQ(agent.getAgentMonitoringModeManager().getCurrentMode(),
                  static_cast<std::uint32_t>(c.modeUpdated ? AgentMonitoringMode::DISCOVERY
                                                           : AgentMonitoringMode::FULL));
        EXPECT_EQ(core.isActive(), !c.modeUpdated);
        EXPECT_EQ(agent.getSensorConfiguration().getEnabledSensors(),
                  c.runtimeApplied ? std::set<std::string>{"fromServer"} : std::set<std::string>{});
        EXPECT_EQ(count("FixedAgentExponent set to 3 = 12.5 %"), c.runtimeApplied ? 1U : 0U);
        EXPECT_EQ(
            count("TrafficControl: using RootPathThreshold 77 (AgentPathSamplingConfiguration)"),
            c.pathSamplingApplied ? 1U : 0U);
    }
}

TEST_F(ConfigurationUpdatesTest, CodeModuleMetricSubscriptionsReachTheModuleOnlyWhenTheyChanged)
{
    RecordingPathAgent& agent = make();
    auto subscriptions =
        std::make_shared<agent::configuration::CodeModuleMetricSubscriptionsData>();
    subscriptions->revision = 11;
    agent.getConfigFromServer()->setCodeModuleMetricSubscriptions(subscriptions);
    ASSERT_NE(agent.getCodeModuleMetricsModule(), nullptr);
    agent.propagateConfigUpdates(States::RUNTIME_CONFIGURATION, States::DISK);
    EXPECT_EQ(agent.getCodeModuleMetricsModule()->getSubscriptions(), nullptr);
    agent.propagateConfigUpdates(States::CODE_MODULE_METRIC_SUBSCRIPTIONS, States::DISK);
    ASSERT_NE(agent.getCodeModuleMetricsModule()->getSubscriptions(), nullptr);
    EXPECT_EQ(agent.getCodeModuleMetricsModule()->getSubscriptions()->revision, 11);

    // A store without that kind: the bit alone changes nothing and throws nothing.
    RecordingPathAgent& without = make(kMonitoringKind);
    EXPECT_NO_THROW(
        without.propagateConfigUpdates(States::CODE_MODULE_METRIC_SUBSCRIPTIONS, States::DISK));
    EXPECT_EQ(without.getCodeModuleMetricsModule()->getSubscriptions(), nullptr);
}

TEST_F(ConfigurationUpdatesTest, AnUnreadableRuntimeConfigurationIsReportedAndTheSensorsStay)
{
    RecordingPathAgent& agent = make();
    fillStore(agent, std::nullopt);
    agent.propagateConfigUpdates(States::RUNTIME_CONFIGURATION, States::PERIODIC_REQUEST);
    ASSERT_EQ(agent.getSensorConfiguration().getEnabledSensors(),
              std::set<std::string>{"fromServer"});
    {
        auto& holder = agent.getConfigFromServerLock();
        const std::lock_guard guard(holder);
        holder.json = R"({"knowledgeSensorConfigurations":{"entries":{}}})";
    }
    agent.propagateConfigUpdates(States::RUNTIME_CONFIGURATION, States::PERIODIC_REQUEST);
    EXPECT_EQ(count("agent::PathAgent::propagateConfigUpdates: Error reading runtime config from "
                    "JSON: SensorConfiguration: `entries` is not an array."),
              1U);
    EXPECT_EQ(agent.getSensorConfiguration().getEnabledSensors(),
              std::set<std::string>{"fromServer"});
}

TEST_F(ConfigurationUpdatesTest, OnlyACompanionHandsMonitoringAndPathSamplingToItsWorkers)
{
    struct Case {
        const char* name;
        agent::ProcessType type;
        std::uint32_t kinds;
        bool storeSucceeds;
        bool debug;
        bool monitoringDelegated;
        bool pathSamplingDelegated;
    };
    const Case cases[] = {
        {"companion", agent::ProcessType::COMPANION, kMonitoringKind, true, true, true, true},
        {"companion, records refuse", agent::ProcessType::COMPANION, kMonitoringKind, false, false,
         true, true},
        {"companion without the mode decision", agent::ProcessType::COMPANION, 0, true, false,
         false, true},
        {"default process", agent::ProcessType::DEFAULT, kMonitoringKind, true, true, false, false},
        {"worker", agent::ProcessType::WORKER, kMonitoringKind, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        RecordingPathAgent& agent = make(c.kinds);
        fillStore(agent, AgentMonitoringMode::FULL);
        FakeRevisionHandler revisions;
        revisions.storeSucceeds = c.storeSucceeds;
        auto handler = std::make_unique<FakeMultiProcessHandler>(&revisions);
        handler->debug = c.debug;
        agent.setMultiProcessHandler(std::move(handler));
        agent.setProcessType(c.type);

        agent.propagateConfigUpdates(States::AGENT_MONITORING_CONFIGURATION |
                                         States::AGENT_PATH_SAMPLING_CONFIGURATION,
                                     States::PERIODIC_REQUEST);

        EXPECT_EQ(revisions.storedMonitoring, c.monitoringDelegated ? std::vector<std::int64_t>{5}
                                                                    : std::vector<std::int64_t>{});
        EXPECT_EQ(revisions.storedPathSampling, c.pathSamplingDelegated
                                                    ? std::vector<std::int64_t>{7}
                                                    : std::vector<std::int64_t>{});
        EXPECT_EQ(count("agent::PathAgent::propagateConfigUpdates: Delegating agent monitoring "
                        "configuration revision 5 to worker processes"),
                  c.monitoringDelegated ? 1U : 0U);
        EXPECT_EQ(count("agent::PathAgent::propagateConfigUpdates: Delegating agent path sampling "
                        "configuration revision 7 to worker processes"),
                  c.pathSamplingDelegated && c.debug ? 1U : 0U);
        EXPECT_EQ(count("agent::PathAgent::propagateConfigUpdates: Agent monitoring configuration "
                        "revision 5 couldn't be delegated to workers"),
                  c.monitoringDelegated && !c.storeSucceeds ? 1U : 0U);
        EXPECT_EQ(count("agent::PathAgent::propagateConfigUpdates: Agent path sampling "
                        "configuration revision 7 couldn't be delegated to workers"),
                  c.pathSamplingDelegated && !c.storeSucceeds ? 1U : 0U);
        agent.destroyMultiProcessHandler();
    }
}

TEST_F(ConfigurationUpdatesTest, ACompanionWithoutSharedRecordsWarnsThatNothingWasDelegated)
{
    RecordingPathAgent& agent = make();
    fillStore(agent, AgentMonitoringMode::FULL);
    agent.setMultiProcessHandler(std::make_unique<FakeMultiProcessHandler>(nullptr));
    agent.setProcessType(agent::ProcessType::COMPANION);
    agent.propagateConfigUpdates(States::AGENT_MONITORING_CONFIGURATION |
                                     States::AGENT_PATH_SAMPLING_CONFIGURATION,
                                 States::PERIODIC_REQUEST);
    EXPECT_EQ(count("Agent monitoring configuration revision 5 couldn't be delegated to workers"),
              1U);
    EXPECT_EQ(
        count("Agent path sampling configuration revision 7 couldn't be delegated to workers"), 1U);
}

class WorkerSyncTest : public ConfigurationUpdatesTest {
protected:
    /// A worker agent over the shared records, its store filled as the companion last left it.
    RecordingPathAgent& worker(std::uint32_t kinds = kMonitoringKind, bool debug = true)
    {
        RecordingPathAgent& agent = make(kinds);
        fillStore(agent, AgentMonitoringMode::FULL);
        revisions.agent = &agent;
        auto handler = std::make_unique<FakeMultiProcessHandler>(&revisions);
        handler->debug = debug;
        agent.setMultiProcessHandler(std::move(handler));
        agent.setProcessType(agent::ProcessType::WORKER);
        log->clear();
        return agent;
    }

    static std::int64_t runtimeRevision(PathAgent& agent)
    {
        auto& holder = agent.getConfigFromServerLock();
        const std::lock_guard guard(holder);
        return holder.revision;
    }

    FakeRevisionHandler revisions;
};

TEST_F(WorkerSyncTest, WithoutHandlerOrSharedRecordsThereIsNothingToTakeOver)
{
    RecordingPathAgent& alone = make();
    EXPECT_FALSE(alone.syncRuntimeConfiguration(true));
    alone.setMultiProcessHandler(std::make_unique<FakeMultiProcessHandler>(nullptr));
    EXPECT_FALSE(alone.syncRuntimeConfiguration(false));
    EXPECT_TRUE(alone.propagated.empty());
}

TEST_F(WorkerSyncTest, UnchangedSharedRevisionsChangeNothing)
{
    RecordingPathAgent& agent = worker();
    correlation::Correlation& core = giveCore(agent);
    (void)core;
    revisions.runtime = {3, runtimeJson("shared", 2)};
    revisions.monitoringRevision = 5;
    revisions.pathSampling = AgentPathSamplingConfiguration(7, 99);
    log->clear();

    EXPECT_TRUE(agent.syncRuntimeConfiguration(false));

    EXPECT_EQ(count("Runtime configuration has changed."), 0U);
    EXPECT_EQ(count("FixedAgentExponent"), 0U);
    EXPECT_TRUE(agent.propagated.empty());
    EXPECT_TRUE(revisions.propagated.empty());
    EXPECT_EQ(runtimeRevision(agent), 3);
}

TEST_F(WorkerSyncTest, NewerSharedRevisionsAreTakenOverAndPropagated)
{
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "poll");
        const std::int32_t source = full ? States::INITIAL_SETUP : States::PERIODIC_REQUEST;
        RecordingPathAgent& agent = worker();
        giveCore(agent);
        const std::string shared = runtimeJson("shared", 1);
        revisions.runtime = {9, shared};
        revisions.pathSampling = AgentPathSamplingConfiguration(8, 88);
        revisions.monitoringRevision = 6;
        revisions.monitoringMode = AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING;
        revisions.propagated.clear();
        log->clear();

        EXPECT_TRUE(agent.syncRuntimeConfiguration(full));

        // The runtime configuration goes through the shared records' propagation, the other
        // kinds straight to the agent.
        EXPECT_EQ(revisions.propagated,
                  (std::vector<std::pair<std::uint32_t, std::int32_t>>{{0x001, source}}));
        EXPECT_EQ(agent.propagated, (std::vector<std::pair<std::uint32_t, std::int32_t>>{
                                        {0x001, source}, {0x800, source}, {0x200, source}}));
        EXPECT_EQ(runtimeRevision(agent), 9);
        EXPECT_EQ(agent.getSensorConfiguration().getEnabledSensors(),
                  std::set<std::string>{"shared"});
        EXPECT_GE(count("FixedAgentExponent set to 1 = 50.0 %"), 1U);
        ConfigFromServer& store = *agent.getConfigFromServer();
        EXPECT_EQ(store.getAgentPathSamplingConfiguration().getRevision(), 8);
        EXPECT_EQ(count("TrafficControl: using RootPathThreshold 88"), 1U);
        EXPECT_EQ(store.getAgentMonitoringConfiguration().getRevision(), 6);
        EXPECT_EQ(agent.getAgentMonitoringModeManager().getCurrentMode(),
                  static_cast<std::uint32_t>(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING));
        // The lines carry the process, as the handler's own lines do.
        EXPECT_EQ(count("Runtime configuration has changed. pid(42) processType(WORKER)"), 1U);
        EXPECT_EQ(count("Updating runtime configuration from revision 3 to 9 size " +
                        std::to_string(shared.size()) + " pid(42) processType(WORKER)"),
                  1U);
        EXPECT_EQ(count("Updating this workers agent path sampling configuration from revision 7 "
                        "to 8"),
                  1U);
        EXPECT_EQ(count("Updating this workers agent monitoring configuration from revision 5 to "
                        "6"),
                  1U);
    }
}

TEST_F(WorkerSyncTest, FailuresAreLoggedAndLeaveTheOwnConfiguration)
{
    RecordingPathAgent& agent = worker(kMonitoringKind, false);
    revisions.runtime = {9, runtimeJson("shared", 1)};
    revisions.runtimeReadable = false;
    revisions.pathSamplingThrows = true;

    EXPECT_TRUE(agent.syncRuntimeConfiguration(false));

    EXPECT_EQ(runtimeRevision(agent), 3);
    EXPECT_TRUE(agent.propagated.empty());
    // Debug lines only with the handler's debug switch.
    EXPECT_EQ(count("initRuntimeConfiguration failed."), 0U);
    EXPECT_EQ(count("Unable to update/reload agent path sampling configuration, reason: 'record "
                    "damaged'. pid(42) processType(WORKER)"),
              1U);

    RecordingPathAgent& debugging = worker(kMonitoringKind, true);
    EXPECT_TRUE(debugging.syncRuntimeConfiguration(false));
    EXPECT_EQ(count("initRuntimeConfiguration failed. pid(42) processType(WORKER)"), 1U);
}

TEST_F(WorkerSyncTest, WithoutTheModeDecisionTheMonitoringConfigurationIsLeftAlone)
{
    RecordingPathAgent& agent = worker(0);
    revisions.monitoringRevision = 6;
    EXPECT_TRUE(agent.syncRuntimeConfiguration(false));
    EXPECT_TRUE(agent.propagated.empty());
}

TEST_F(WorkerSyncTest, AnInitialisedWorkerTakesOverOrElseReappliesItsOwnConfiguration)
{
    struct Case {
        const char* name;
        std::uint32_t kinds;
        bool sharedRecords;
        std::vector<std::pair<std::uint32_t, std::int32_t>> propagated;
    };
    const std::vector<Case> cases = {
        {"no shared records, mode decision", kMonitoringKind, false, {{0xa41, 1}}},
        {"no shared records, no mode decision", 0, false, {{0x841, 1}}},
        {"shared records, nothing newer", kMonitoringKind, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPathAgent& agent = c.sharedRecords ? worker(c.kinds) : make(c.kinds);
        agent.onWorkerInitialized();
        EXPECT_EQ(agent.propagated, c.propagated);
    }
}

TEST(BlockedConfigurationKindsTest, FollowTheAllowedCapabilities)
{
    using agent::AgentCapability;
    using agent::capabilityBit;
    const auto rum = capabilityBit(AgentCapability::RealUserMonitoring);
    const auto tracing = capabilityBit(AgentCapability::Tracing);
    const auto sdk = capabilityBit(AgentCapability::Metrics_Sdk);
    const struct {
        std::uint32_t capabilities;
        std::uint32_t blocked;
    } cases[] = {
        {0xffff, 0},
        {0xffff & ~rum, 26},
        {0xffff & ~rum & ~tracing, 27},
        {0xffff & ~sdk, 32},
        {rum, 32},
        {0, 59},
        {agent::getAllowedCapabilities(AgentMonitoringMode::DISCOVERY), 59},
        {agent::getAllowedCapabilities(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING), 59},
        {agent::getAllowedCapabilities(AgentMonitoringMode::FULL), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathAgent::blockedConfigurationKinds(static_cast<std::uint16_t>(c.capabilities)),
                  c.blocked)
            << std::hex << c.capabilities;
    }
}

class MonitoringModeTest : public ConfigurationUpdatesTest {};

TEST_F(MonitoringModeTest, InputsDecideTheModeAndTheBlockedKinds)
{
    struct Case {
        const char* name;
        std::optional<AgentMonitoringMode> server;
        const char* environment;  // null: unset
        const char* processAgent; // null: no file
        const char* limit;
        AgentMonitoringMode mode;
        std::uint32_t blocked;
        const char* line; // null: none expected
    };
    const Case cases[] = {
        {"no input", std::nullopt, nullptr, nullptr, "", AgentMonitoringMode::FULL, 0,
         "Agent monitoring mode not configured, defaulting to FULL."},
        {"server DISCOVERY", AgentMonitoringMode::DISCOVERY, "FULL", nullptr, "",
         AgentMonitoringMode::DISCOVERY, 59, "Path creation/sending"},
        {"server INVALID counts as FULL", AgentMonitoringMode::INVALID, "DISCOVERY", nullptr, "",
         AgentMonitoringMode::FULL, 0,
         "Agent monitoring mode in config from server was INVALID, defaulting to FULL"},
        {"environment in lower case", std::nullopt, "discovery", nullptr, "",
         AgentMonitoringMode::DISCOVERY, 59, nullptr},
        {"unknown environment value", std::nullopt, "everything", "DISCOVERY", "",
         AgentMonitoringMode::FULL, 0,
         "Environment variable contains unrecognized value 'everything', defaulting to FULL."},
        {"a limit never raises", std::nullopt, "DISCOVERY", nullptr,
         "CLOUD_INFRASTRUCTURE_MONITORING", AgentMonitoringMode::DISCOVERY, 59, nullptr},
        {"a limit lowers", std::nullopt, nullptr, "FULL", "CLOUD_INFRASTRUCTURE_MONITORING",
         AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING, 59, nullptr},
        {"process agent configuration", std::nullopt, nullptr, "Cloud_Infrastructure_Monitoring",
         "", AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING, 59, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        envtest::ScopedVariables variables;
        variables.set("ZQ_AGENTMONITORINGMODE", c.environment);
        writeProcessAgentConf(c.processAgent);
        RecordingPathAgent& agent = make(kMonitoringKind, kAllCapabilities, c.limit);
        fillStore(agent, c.server);
        correlation::Correlation& core = giveCore(agent);
        const auto code = agent.getCodeModuleMetricsModule();
        auto subscriptions =
            std::make_shared<agent::configuration::CodeModuleMetricSubscriptionsData>();
        code->setSubscriptions(subscriptions);

        agent.updateAgentMonitoringMode();

        EXPECT_EQ(agent.getAgentMonitoringModeManager().getCurrentMode(),
                  static_cast<std::uint32_t>(c.mode));
        EXPECT_EQ(agent.getAgentCapabilities(), agent::getAllowedCapabilities(c.mode));
        EXPECT_EQ(agent.getConfigFromServer()->getDisabledKinds(), c.blocked);
        const bool tracing = c.mode == AgentMonitoringMode::FULL;
        EXPECT_EQ(core.isActive(), tracing);
        // Without the metrics SDK the subscriptions are dropped for good.
        EXPECT_EQ(code->getSubscriptions() != nullptr, tracing);
        if (c.line != nullptr) {
            EXPECT_EQ(count(c.line), 1U) << c.line;
        }
    }
}

TEST_F(MonitoringModeTest, TheUpdateOnlySwitchesOffWhileTheBlockedKindsFollowEachUpdate)
{
    RecordingPathAgent& agent = make();
    fillStore(agent, AgentMonitoringMode::DISCOVERY);
    correlation::Correlation& core = giveCore(agent);
    agent.updateAgentMonitoringMode();
    ASSERT_FALSE(core.isActive());
    ASSERT_EQ(agent.getConfigFromServer()->getDisabledKinds(), 59U);

    // A later FULL is refused; an earlier mask set elsewhere is replaced all the same.
    agent.getConfigFromServer()->getAgentMonitoringConfiguration() =
        AgentMonitoringConfiguration(6, AgentMonitoringMode::FULL);
    agent.getConfigFromServer()->setDisabledKinds(0x1ff);
    agent.updateAgentMonitoringMode();
    EXPECT_EQ(agent.getAgentMonitoringModeManager().getCurrentMode(),
              static_cast<std::uint32_t>(AgentMonitoringMode::DISCOVERY));
    EXPECT_FALSE(core.isActive());
    EXPECT_EQ(agent.getConfigFromServer()->getDisabledKinds(), 59U);
}

TEST_F(MonitoringModeTest, AStoreWithoutMonitoringConfigurationMeansNoServerModeAndNoException)
{
    // Neither the mode decision nor the store's holder: the initial setup's result still
    // updates, and never throws on the dispatcher's thread.
    for (const std::uint64_t capabilities : {kAllCapabilities, std::uint64_t{0x040b}}) {
        RecordingPathAgent& agent = make(0, capabilities);
        ASSERT_FALSE(
            agent.getConfigFromServer()->isKindEnabled(ConfigFromServer::AGENT_MONITORING));
        agent.getConfigFromServer()->setDisabledKinds(0x1ff);
        for (const int status : {0, 1, 3}) {
            EXPECT_NO_THROW(agent.onInitialSetupResult(status, "text"));
        }
        EXPECT_EQ(agent.getConfigFromServer()->getDisabledKinds(),
                  PathAgent::blockedConfigurationKinds(agent.getAgentCapabilities()));
        EXPECT_NO_THROW(
            agent.propagateConfigUpdates(States::RUNTIME_CONFIGURATION, States::INITIAL_SETUP));
    }
}

/// The OS agent's configuration directory below the scratch ZQ_VAR_CONFIG_DIR of a rerun child.
std::filesystem::path agentConfigDirectory()
{
    const char* root = std::getenv("ZQ_VAR_CONFIG_DIR");
    return std::filesystem::path(root != nullptr ? root : "") / "vostrelan/sorbanix/agent/config";
}

TEST_F(MonitoringModeTest, ContainerConfCountsOnlyForAStandaloneAgentOfTheHostsTenant)
{
    constexpr const char* self = "MonitoringModeTest."
                                 "ContainerConfCountsOnlyForAStandaloneAgentOfTheHostsTenant";
    if (!reruntest::isChildFor(self)) {
        pathtest::ScratchDirectory scratch;
        EXPECT_EQ(reruntest::rerunTest(self, {{"ZQ_VAR_CONFIG_DIR", scratch.path().string()}}), 0);
        return;
    }
    // Never the host's own directory.
    ASSERT_EQ(std::string(pg_getAgentConfigDir()), agentConfigDirectory().string());
    ASSERT_NE(std::string(pg_getVarConfigDir()), "/var/lib");
    std::filesystem::create_directories(agentConfigDirectory());
    struct Case {
        const char* name;
        bool standalone;
        const char* hostTenant;
        const char* containerMode;
        const char* processAgent;
        AgentMonitoringMode mode;
    };
    const Case cases[] = {
        {"standalone, same tenant", true, "1", "DISCOVERY", "FULL", AgentMonitoringMode::DISCOVERY},
        {"standalone, another tenant", true, "2", "DISCOVERY", "FULL", AgentMonitoringMode::FULL},
        {"not standalone", false, "1", "DISCOVERY", "FULL", AgentMonitoringMode::FULL},
        {"unrecognised text falls through", true, "1", "SOME", "CLOUD_INFRASTRUCTURE_MONITORING",
         AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(agentConfigDirectory() / "container.conf")
            << "[host]\ntenant = " << c.hostTenant << "\nagentMonitoringMode = " << c.containerMode
            << "\n";
        writeProcessAgentConf(c.processAgent);
        pathagenttest::PathAgentOptions options;
        options.standaloneResult = c.standalone;
        options.configFromServerFlags = kMonitoringKind;
        options.capabilities = kAllCapabilities;
        auto agent = makePathAgent(options);
        agent->setUp();
        agent->updateAgentMonitoringMode();
        EXPECT_EQ(agent->getAgentMonitoringModeManager().getCurrentMode(),
                  static_cast<std::uint32_t>(c.mode));
    }
}

} // namespace pathagentconfigtest
