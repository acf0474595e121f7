/*
 * Checks how the agent settles on a monitoring mode and how that mode, together with runtime
 * overrides, narrows the capabilities it may use. AgentMonitoringModeManager reads its sources
 * through an InputAccessor, picks one mode and later moves towards fewer capabilities but not
 * back. AgentCapabilityManager is given that manager, so the capability tests update the mode
 * manager first and the capability manager after it. FakeInputs supplies the sources there, while
 * the last test runs the real accessor on scratch files and environment variables. Log lines are
 * checked along with returned values, because rules such as reporting a refusal once show up only
 * in the log.
 */
#include <agent/AgentCapabilityManager.h>
#include <agent/AgentMonitoringModeManagerInputAccessor.h>
#include <agent/detail/AgentMonitoringModeManager.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using agent::AgentCapabilityManager;
using agent::detail::AgentMonitoringModeManager;
using logtest::RecordingLog;
using util::Log;

// The numbers grow as the modes shrink: CLOUD (2) allows seven capabilities in the log lines
// expected below, DISCOVERY (3) four of those. "Lower mode" in the test names therefore means a
// larger number.
constexpr std::uint32_t kFull = 1;
constexpr std::uint32_t kCloud = 2;
constexpr std::uint32_t kDiscovery = 3;

// Sources the test sets directly.
struct FakeInputs final : AgentMonitoringModeManager::InputAccessor {
    // An unset optional means that the source says nothing. The server source carries a number and
    // the others a name, so range checks are exercised through `server` and name parsing through
    // the strings.
    std::optional<std::string> limit;
    std::optional<std::uint32_t> server;
    std::optional<std::string> environment;
    std::optional<std::string> container;
    std::optional<std::string> processAgent;

    std::optional<std::string> getLimitMode() const override { return limit; }
    std::optional<std::uint32_t> getModeFromServer() const override { return server; }
    std::optional<std::string> getModeFromEnvironment() const override { return environment; }
    std::optional<std::string> getModeFromContainerConf() const override { return container; }
    std::optional<std::string> getModeFromProcessAgentConf() const override { return processAgent; }
};

class AgentMonitoringModeManagerTest : public ::testing::Test {
protected:
    // Runs exactly one update on a new manager. Reusing a manager between inputs would mix in the
    // rule that later updates only downgrade, and a case expecting FULL after one that gave
    // DISCOVERY would fail.
    std::uint32_t settle(const FakeInputs& inputs, bool enabled = true)
    {
        AgentMonitoringModeManager manager(log, enabled);
        manager.update(inputs);
        return manager.getCurrentMode();
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
};

TEST_F(AgentMonitoringModeManagerTest, SourcesInOrderOfPrecedence)
{
    struct Case {
        const char* name;
        FakeInputs inputs;
        std::uint32_t mode;
        std::vector<RecordingLog::Line> lines; // besides the mode and capability lines
    };
    // Starts with no source set and lets the case fill in what it needs, so whatever a case
    // doesn't mention is absent.
    auto inputs = [](auto set) {
        FakeInputs i;
        set(i);
        return i;
    };
    const std::vector<Case> cases{
        {"nothing configured",
         {},
         kFull,
         {{"Agent monitoring mode not configured, defaulting to FULL.", Log::LEVEL_FINE}}},
        {"server beats environment",
         inputs([](FakeInputs& i) {
             i.server = kDiscovery;
             i.environment = "FULL";
         }),
         kDiscovery,
         {}},
        {"invalid server mode",
         inputs([](FakeInputs& i) {
             // Zero counts as a bad value, not as "no value": the search stops at the server and
             // the DISCOVERY in the environment isn't consulted. A number outside the known modes,
             // as 7 below, also ends in FULL but with a different warning.
             i.server = 0;
             i.environment = "DISCOVERY";
         }),
         kFull,
         {{"Agent monitoring mode in config from server was INVALID, defaulting to FULL",
           Log::LEVEL_WARNING}}},
        {"unsupported server mode",
         inputs([](FakeInputs& i) { i.server = 7; }),
         kFull,
         {{"Agent monitoring mode 7 not supported, defaulting to FULL.", Log::LEVEL_WARNING}}},
        {"environment with a name cut short",
         inputs([](FakeInputs& i) {
             // Names must match in full. A bad name in the environment ends the search with FULL,
             // although container.conf holds a valid DISCOVERY; a bad container value, two cases
             // further down, is passed over instead.
             i.environment = "discover";
             i.container = "DISCOVERY";
         }),
         kFull,
         {{"Environment variable contains unrecognized value 'discover', defaulting to FULL.",
           Log::LEVEL_WARNING}}},
        {"empty environment falls through",
         inputs([](FakeInputs& i) {
             i.environment = "";
             i.container = "CLOUD_INFRASTRUCTURE_MONITORING";
         }),
         kCloud,
         {}},
        {"invalid container value is skipped",
         inputs([](FakeInputs& i) {
             // The one source whose bad value doesn't force FULL: it is warned about and the
             // process agent's value decides.
             i.container = "bogus";
             i.processAgent = "DISCOVERY";
         }),
         kDiscovery,
         {{"Agent monitoring mode in container.conf was INVALID, ignoring", Log::LEVEL_WARNING}}},
        {"invalid process agent value",
         inputs([](FakeInputs& i) { i.processAgent = "x"; }),
         kFull,
         {{"Process agent config setting 'agentMonitoringMode' contains unrecognized value 'x', "
           "defaulting to FULL.",
           Log::LEVEL_WARNING}}},
        {"limit lowers FULL",
         inputs([](FakeInputs& i) {
             // The limit is applied after a source was chosen. It works like taking the larger
             // number: FULL (1) limited to DISCOVERY (3) gives 3, and DISCOVERY limited to cloud
             // (2) stays 3.
             i.environment = "FULL";
             i.limit = "DISCOVERY";
         }),
         kDiscovery,
         {}},
        {"limit lowers cloud",
         inputs([](FakeInputs& i) {
             i.server = kCloud;
             i.limit = "DISCOVERY";
         }),
         kDiscovery,
         {}},
        {"limit never raises",
         inputs([](FakeInputs& i) {
             i.server = kDiscovery;
             i.limit = "CLOUD_INFRASTRUCTURE_MONITORING";
         }),
         kDiscovery,
         {}},
        {"invalid limit is ignored",
         inputs([](FakeInputs& i) {
             i.server = kCloud;
             // An unrecognized limit changes nothing and, unlike a bad source value, adds no line
             // to the log.
             i.limit = "NONE";
         }),
         kCloud,
         {}},
    };
    for (const Case& c : cases) {
        // A new log for each case, replaced before settle() hands it to the manager; otherwise
        // lines of earlier cases would be compared too.
        log = std::make_shared<RecordingLog>();
        EXPECT_EQ(settle(c.inputs), c.mode) << c.name;
        std::vector<RecordingLog::Line> others;
        for (const auto& line : log->lines()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test. The two prefixes belong to the lines that announce the settled mode.
            if (line.text.rfind("Agent monitoring mode is ", 0) != 0 &&
                line.text.rfind("Allowed capabilities in ", 0) != 0) {
                others.push_back(line);
            }
        }
        // Compares the whole list, so an unexpected extra warning fails the case as surely as a
        // missing one.
        EXPECT_EQ(others, c.lines) << c.name;
    }
}

TEST_F(AgentMonitoringModeManagerTest, DisabledManagerStaysFullAndLogsNothing)
{
    FakeInputs inputs;
    inputs.server = kDiscovery;
    // Either input alone would lead an enabled manager to DISCOVERY, so FULL shows that neither
    // was applied.
    inputs.limit = "DISCOVERY";
    EXPECT_EQ(settle(inputs, false), kFull);
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(AgentMonitoringModeManagerTest, LaterUpdatesOnlyDowngradeAndARefusalIsReportedOnce)
{
    AgentMonitoringModeManager manager(log, true);
    FakeInputs inputs;
    inputs.server = kCloud;
    manager.update(inputs);
    EXPECT_EQ(manager.getCurrentMode(), kCloud);
    // The first update may settle on any mode and writes exactly these two lines. It says "mode
    // is", while a later accepted change says "changed to".
    EXPECT_EQ(log->lines(),
              (std::vector<RecordingLog::Line>{
                  {"Agent monitoring mode is CLOUD_INFRASTRUCTURE_MONITORING.", Log::LEVEL_INFO},
                  {"Allowed capabilities in CLOUD_INFRASTRUCTURE_MONITORING mode: AppSec, "
                   "CrashAlerts, ProcessGroupTechDetection, Metrics_System_Basic, "
                   "Metrics_System_Detailed, Metrics_TechSpecific, LiveDebugger",
                   Log::LEVEL_INFO}}));

    const std::string refusal = "Ignoring unsupported agent monitoring mode change (current = "
                                "CLOUD_INFRASTRUCTURE_MONITORING, configured = FULL).";
    // Going from cloud (2) to FULL (1) would widen the mode, so it is refused. The second update
    // repeats the same refused value and must stay silent, or a periodic update would fill the
    // log.
    inputs.server = kFull;
    manager.update(inputs);
    manager.update(inputs);
    EXPECT_EQ(manager.getCurrentMode(), kCloud);
    EXPECT_EQ(log->containing("Ignoring unsupported").size(), 1u);
    EXPECT_TRUE(log->contains(refusal, Log::LEVEL_INFO));

    inputs.server = kDiscovery;
    manager.update(inputs);
    EXPECT_EQ(manager.getCurrentMode(), kDiscovery);
    EXPECT_TRUE(log->contains("Agent monitoring mode changed to DISCOVERY.", Log::LEVEL_INFO));
    EXPECT_TRUE(log->contains("Allowed capabilities in DISCOVERY mode: AppSec, CrashAlerts, "
                              "Metrics_System_Basic, LiveDebugger",
                              Log::LEVEL_INFO));

    // Another refused value is reported, and then the first one again.
    inputs.server = kCloud;
    manager.update(inputs);
    inputs.server = kFull;
    manager.update(inputs);
    // One refusal of FULL while in cloud mode, then one of cloud and one of FULL while in
    // DISCOVERY.
    EXPECT_EQ(log->containing("Ignoring unsupported").size(), 3u);
    EXPECT_EQ(manager.getCurrentMode(), kDiscovery);
}

class AgentCapabilityManagerTest : public ::testing::Test {
protected:
    // Bits 0, 2, 3, 4, 5, 7, 10 and 12, which are the eight names in the "supported capabilities"
    // line expected below, lowest bit first.
    static constexpr agent::AgentCapabilities kPythonSupported = 0x14BD;
    static constexpr agent::AgentCapabilities kCpuSampling = 1u << 7;

    // Goes through the server source and updates the mode manager only; the tests call the
    // capability manager's update() themselves. As modeManager lives for the whole test, a test
    // can't go back to a wider mode.
    void setMode(std::uint32_t mode)
    {
        inputs.server = mode;
        modeManager.update(inputs);
    }

    // The tests use -1 to take a capability away, 1 to ask for it and 0 for no override.
    void setOverride(const char* name, int value)
    {
        runtimeConfig.setInteger(name, value, 0, false);
    }

    // Must stay declared before modeManager, whose initializer uses it: members are initialized in
    // declaration order.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    util::RuntimeConfig runtimeConfig;
    AgentMonitoringModeManager modeManager{log, true};
    FakeInputs inputs;
};

TEST_F(AgentCapabilityManagerTest, ALowerModeWithdrawsCapabilitiesForGood)
{
    AgentCapabilityManager manager(log, &modeManager, runtimeConfig, kPythonSupported, 0);
    // Before the first update the whole supported set is allowed.
    EXPECT_EQ(manager.getAllowedCapabilities(), kPythonSupported);
    setMode(kFull);
    manager.update();
    EXPECT_EQ(manager.getAllowedCapabilities(), kPythonSupported);
    EXPECT_TRUE(log->contains("AgentCapabilityManager: supported capabilities: [AppSec, "
                              "ProcessGroupTechDetection, Metrics_System_Basic, "
                              "Metrics_System_Detailed, Metrics_TechSpecific, CpuSampling, "
                              "Tracing, LogEnrichment]",
                              Log::LEVEL_INFO));
    EXPECT_TRUE(log->containing("freely-switchable").empty());

    setMode(kDiscovery);
    manager.update();
    // DISCOVERY allows AppSec, CrashAlerts, Metrics_System_Basic and LiveDebugger. Of these the
    // supported set has only AppSec (bit 0) and Metrics_System_Basic (bit 3): 0x1 + 0x8 = 0x9.
    EXPECT_EQ(manager.getAllowedCapabilities(), 0x9u);
    EXPECT_TRUE(log->contains(
        "AgentCapabilityManager: effective allowed capabilities: AppSec, Metrics_System_Basic",
        Log::LEVEL_INFO));
    // Losing CpuSampling to the mode isn't a refused request, so nothing is reported until an
    // override asks for it.
    EXPECT_TRUE(log->containing("permanently disabled").empty());

    // The override asks for CPU sampling again: requested, but never regained.
    setOverride("agentCapability.cpuSampling", 1);
    manager.update();
    EXPECT_EQ(manager.getAllowedCapabilities(), 0x9u);
    EXPECT_TRUE(log->contains("AgentCapabilityManager: capabilities requested but permanently "
                              "disabled (requires restart): [CpuSampling]",
                              Log::LEVEL_INFO));
    manager.update();
    // Four updates have run by now. The refused request was reported once though it stood for two
    // of them, and the effective set was logged twice, for 0x14BD and for 0x9.
    EXPECT_EQ(log->containing("permanently disabled").size(), 1u);
    EXPECT_EQ(log->containing("supported capabilities").size(), 1u);
    EXPECT_EQ(log->containing("effective allowed").size(), 2u);
}

TEST_F(AgentCapabilityManagerTest, OverridesClearAndOnlyFreelySwitchableOnesComeBack)
{
    constexpr agent::AgentCapabilities kAllocationSampling = 1u << 8;
    // The last argument marks the capabilities that may return after being cleared; CpuSampling is
    // left out of it on purpose to show the difference.
    AgentCapabilityManager manager(log, &modeManager, runtimeConfig, 0xFFFF, kAllocationSampling);
    setMode(kFull);
    setOverride("agentCapability.cpuSampling", -1);
    setOverride("agentCapability.allocationSampling", -1);
    manager.update();
    // 0xFFFF without bits 7 and 8 is 0xFE7F.
    EXPECT_EQ(manager.getAllowedCapabilities(), 0xFFFFu & ~kCpuSampling & ~kAllocationSampling);
    EXPECT_TRUE(log->contains(
        "AgentCapabilityManager: freely-switchable capabilities: [AllocationSampling]",
        Log::LEVEL_INFO));

    setOverride("agentCapability.cpuSampling", 1);
    // Dropping the override is enough to bring AllocationSampling back, while CpuSampling stays
    // away even with an explicit 1. The result is 0xFF7F.
    setOverride("agentCapability.allocationSampling", 0);
    manager.update();
    EXPECT_EQ(manager.getAllowedCapabilities(), 0xFFFFu & ~kCpuSampling);
    EXPECT_TRUE(log->contains("AgentCapabilityManager: capabilities requested but permanently "
                              "disabled (requires restart): [CpuSampling]",
                              Log::LEVEL_INFO));
}

TEST_F(AgentCapabilityManagerTest, AFixedRequestIgnoresTheModeAndNullModeManagerIsRefused)
{
    // 0x1400 is the fixed request: bits 10 and 12, Tracing and LogEnrichment. DISCOVERY allows
    // neither, so getting both back shows that the mode wasn't applied.
    AgentCapabilityManager manager(log, &modeManager, runtimeConfig, kPythonSupported, 0, 0x1400);
    setMode(kDiscovery);
    manager.update();
    EXPECT_EQ(manager.getAllowedCapabilities(), 0x1400u);

    EXPECT_THROW(AgentCapabilityManager(log, nullptr, runtimeConfig, 0, 0),
                 util::IllegalArgumentException);
}

TEST(AgentMonitoringModeInputsTest, ReadsEnvironmentAndConfigurationFiles)
{
    pathtest::ScratchDirectory scratch;
    // Both files hold both sections with different values, so reading the wrong one would be
    // noticed: container.conf counts by [host], the process agent's file by [general].
    pathtest::writeFile(scratch / "container.conf",
                        "[general]\nagentMonitoringMode = FULL\n[host]\nagentMonitoringMode = "
                        "DISCOVERY\n");
    pathtest::writeFile(scratch / "proc.conf",
                        "[host]\nagentMonitoringMode = DISCOVERY\n[general]\n"
                        "agentMonitoringMode = CLOUD_INFRASTRUCTURE_MONITORING\n");
    agent::AgentMonitoringModeManagerInputAccessor::Sources sources;
    sources.agentConfigDirectory = scratch.path().string();
    sources.processAgentConfigPath = scratch / "proc.conf";
    sources.limitMode = "DISCOVERY";

    envtest::ScopedVariables variables;
    // Values inherited from the environment of the test run would break the nullopt expectation
    // below.
    variables.set("ZQ_AGENTMONITORINGMODE", nullptr).set("ZEMBO_AGENTMONITORINGMODE", nullptr);
    {
        agent::AgentMonitoringModeManagerInputAccessor accessor(sources);
        EXPECT_EQ(accessor.getLimitMode(), "DISCOVERY");
        EXPECT_EQ(accessor.getModeFromServer(), std::nullopt);
        EXPECT_EQ(accessor.getModeFromEnvironment(), std::nullopt);
        EXPECT_EQ(accessor.getModeFromContainerConf(), std::nullopt); // does not apply
        EXPECT_EQ(accessor.getModeFromProcessAgentConf(), "CLOUD_INFRASTRUCTURE_MONITORING");
        // The server mode isn't read from a source but handed in, so it is absent until this call.
        accessor.setModeFromServer(kCloud);
        EXPECT_EQ(accessor.getModeFromServer(), kCloud);
    }
    sources.containerConfApplies = true;
    // A cleared limit counts as not configured.
    sources.limitMode.clear();
    variables.set("ZEMBO_AGENTMONITORINGMODE", "DISCOVERY");
    {
        agent::AgentMonitoringModeManagerInputAccessor accessor(sources);
        EXPECT_EQ(accessor.getLimitMode(), std::nullopt);
        EXPECT_EQ(accessor.getModeFromContainerConf(), "DISCOVERY");
        EXPECT_EQ(accessor.getModeFromEnvironment(), "DISCOVERY");
        // Set after the accessor was built: the variables are read at each call, and the ZQ_ name
        // wins over the ZEMBO_ one, which still says DISCOVERY.
        variables.set("ZQ_AGENTMONITORINGMODE", "FULL");
        EXPECT_EQ(accessor.getModeFromEnvironment(), "FULL");
    }
    // Missing files give nothing.
    sources.agentConfigDirectory = scratch / "missing";
    // A file that can't be found leaves its source unset instead of throwing, so the search can go
    // on to the next one.
    sources.processAgentConfigPath = scratch / "missing/proc.conf";
    agent::AgentMonitoringModeManagerInputAccessor accessor(sources);
    EXPECT_EQ(accessor.getModeFromContainerConf(), std::nullopt);
    EXPECT_EQ(accessor.getModeFromProcessAgentConf(), std::nullopt);
}

} // namespace
