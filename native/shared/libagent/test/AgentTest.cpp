#include <agent/Agent.h>
#include <agent/ConcurrentCachedStrings.h>
#include <agent/MetricsDelayer.h>
#include <agent/StandardIdentificationMessageFactory.h>
#include <agent/communication/IdentificationMessageFactory.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/Configuration.h>
#include <agent/IAgentState.h>
#include <agent/communication/AutosensorStatisticsMessageFactory.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/PathStatisticsMessageFactory.h>
#include <agent/module/SelfMonitoringModule.h>
#include <agent/multiprocess/SharedMemoryManager.h>

#include <osapi/clocks/ClockChoice.h>
#include <util/AgentLog.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>
#include <util/TaskExecutor.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <NullDispatcher.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Named (not anonymous) so that the modules' type names are known texts.
namespace agenttest {

using DispatcherDouble = testsupport::NullDispatcher;

class CenterDouble final : public agent::communication::NoopPeriodicMessageCenter {};

class StepModule : public agent::module::Module {
public:
    explicit StepModule(std::vector<std::string>& journal) : m_journal(journal) {}
    void init(agent::IAgentModule*) override { m_journal.push_back(getName() + " init"); }
    void shutdown(agent::IAgentModule*) override { m_journal.push_back(getName() + " shutdown"); }
    void onShutdownRequested(agent::IAgentModule*) override
    {
        m_journal.push_back(getName() + " requested");
    }

private:
    std::vector<std::string>& m_journal;
};

class FirstModule final : public StepModule {
public:
    using StepModule::StepModule;
};

class SecondModule final : public StepModule {
public:
    using StepModule::StepModule;
};

/// The agent with its module list in view.
class InspectableAgent : public agent::Agent {
public:
    using Agent::Agent;
    std::size_t getModuleCountForTesting() { return getModuleCollection().snapshot()->size(); }
    std::vector<std::string> getModuleNamesForTesting()
    {
        std::vector<std::string> names;
        for (const auto& module : *getModuleCollection().snapshot()) {
            names.push_back(module->getName());
        }
        return names;
    }
};

/// An agent over a configuration of the test's choice, a steady clock and a log in memory.
class AgentFixture : public ::testing::Test {
protected:
    std::shared_ptr<agent::Configuration> makeConfiguration(const char* tenant, const char* token)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        configuration->tenant = tenant;
        configuration->tenantToken = token;
        return configuration;
    }

    /// Span-protocol mode with its mandatory settings.
    std::shared_ptr<agent::Configuration> makeSpanConfiguration()
    {
        auto configuration = makeConfiguration("1", "");
        configuration->internalForceSpanProtocol = true;
        configuration->clusterId = 5;
        configuration->brevAuthToken = "token";
        configuration->connectionBaseUrl = "https://127.0.0.1:1/";
        return configuration;
    }

    std::unique_ptr<InspectableAgent> makeAgent(std::shared_ptr<agent::Configuration> configuration,
                                                agent::AgentSettings settings = {})
    {
        return agenttestsupport::makeAgentOver<InspectableAgent>(m_log, std::move(configuration),
                                                                 settings);
    }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
};

/// The modules an agent that talks the server protocol adds at construction, in order.
const std::vector<std::string> kBuiltInModules{
    "agent::module::AgentSuspensionDetectionModule", "agent::module::FileUploadModule",
    "SelfMonitoringConsumptionMetricsModule",        "agent::module::SelfMonitoringModule",
    "agent::module::SubAgentRegistryModule",         "agent::module::SupportArchiveUploadModule"};

/// The vtable slot of a virtual member function: the Itanium ABI stores 1 + the byte offset
/// in the pointer-to-member.
template <class F>
std::ptrdiff_t slotOf(F function)
{
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &function, sizeof raw);
    EXPECT_EQ(raw[0] % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not virtual";
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(AgentSlotTest, OperationsFollowOneAnotherInTheTablesOrder)
{
    using agent::Agent;
    using agent::IAgent;
    using agent::IAgentModule;
    using agent::communication::ICommunication;
    // Slot 0 and 1 are the two destructors of util::IRuntime.
    const std::vector<std::ptrdiff_t> communicationSlots{
        slotOf(&util::IRuntime::getLog),
        slotOf(&util::IRuntime::getRuntimeConfig),
        slotOf(&ICommunication::getTimeProvider),
        slotOf(&ICommunication::getCurrentThreadCpuTime),
        slotOf(&ICommunication::tryGetSelfMonitoring),
        slotOf(&ICommunication::getAgentId),
        slotOf(&ICommunication::getTenantId),
        slotOf(&ICommunication::getTenant),
        slotOf(&ICommunication::getTenantToken),
        slotOf(&ICommunication::getClusterId),
        slotOf(&ICommunication::getClockProvider),
        slotOf(&ICommunication::getCcsid),
        slotOf(&ICommunication::getHostName),
        slotOf(&ICommunication::getAgentVersion),
        slotOf(&ICommunication::getCommunicationOsiId),
        slotOf(&ICommunication::getAuthorizationHeader),
        slotOf(&ICommunication::usesSorbanixProtocol),
        slotOf(&IAgent::tryGetDispatcher),
        slotOf(&IAgent::getConfiguration),
        slotOf(&IAgent::getFileUploadModule),
        slotOf(&IAgent::getTaskExecutor),
        slotOf(&IAgent::isShuttingDown),
        slotOf(&IAgent::isShutdownRequested),
        slotOf(&IAgent::getConsumptionHandler),
        slotOf(&IAgent::getOsiId),
        slotOf(&IAgentModule::tryGetPeriodicMessageCenter),
        slotOf(&IAgentModule::isClusterTimeAvailable),
        slotOf(&IAgentModule::getProcessGroupInstanceId),
        slotOf(&IAgentModule::getProcessGroupId),
        slotOf(&IAgentModule::getProcessGroupIdResult),
        slotOf(&IAgentModule::getOsInfo),
        slotOf(&IAgentModule::getOsInfoShared),
        slotOf(&IAgentModule::getContainerState),
        slotOf(&IAgentModule::getOsiTypeCode),
        slotOf(&IAgentModule::isOsAgentCommunicationEnabled),
        slotOf(&IAgentModule::isStandalone),
        slotOf(&IAgentModule::isCloudNativeDeployment),
        slotOf(&IAgentModule::isRunningInContainer),
        slotOf(&IAgentModule::getAgentSettings),
        slotOf(&IAgentModule::getAprPool),
        slotOf(&IAgentModule::getAgentType),
        slotOf(&IAgentModule::getInstallerVersion),
        slotOf(&IAgentModule::getPid),
        slotOf(&IAgentModule::getStartupTime),
        slotOf(&IAgentModule::getNodeId),
        slotOf(&IAgentModule::getInjectionMode),
        slotOf(&IAgentModule::getHostGroup),
        slotOf(&IAgentModule::getDetectedName),
        slotOf(&IAgentModule::getIdentificationHostName),
        slotOf(&IAgentModule::getFaasAccountId),
        slotOf(&IAgentModule::getMeasurementSupplier),
        slotOf(&IAgentModule::getMeasurementContributor),
        slotOf(&IAgentModule::getOsMetricsIntervalMs),
        slotOf(&IAgentModule::getRuntimeConfigShared),
        slotOf(&IAgentModule::getLogShared),
        slotOf(&IAgentModule::getAgentCapabilities),
        slotOf(&IAgentModule::getMetricsDelayer),
        slotOf(&IAgentModule::isSameTenantAsOsAgent),
        slotOf(&IAgentModule::getTechnologyVersion),
        slotOf(&IAgentModule::isMessagingAvailable),
        slotOf(&IAgentModule::getAgentProperties),
        slotOf(&IAgentModule::getIdentificationResourceAttributes),
        slotOf(&IAgentModule::getIdentificationAttributeStorage),
        slotOf(&IAgentModule::tryGetCloudData),
        slotOf(&IAgentModule::getOtelResourceAttributes),
        // Overriders of the resource-attribute provider, a secondary base, take slots here.
        slotOf(&Agent::getEnrichmentResourceAttributes),
        slotOf(&Agent::getPrimaryQuarnEntries),
        slotOf(&Agent::getEnrichment),
        slotOf(&Agent::isActive),
        slotOf(&Agent::usesPathConfiguration),
        slotOf(&Agent::getAgentState),
        slotOf(&Agent::getBufferPressure),
        slotOf(&Agent::createPathStatisticsMessageFactory),
        slotOf(&Agent::createAutosensorStatisticsMessageFactory),
        slotOf(&Agent::getServerIdLogic),
        slotOf(&Agent::getMultiProcessHandler),
        slotOf(&Agent::getContainerControllerFilter),
        slotOf(&Agent::pinAgentLibrary),
        slotOf(&Agent::setUp),
        slotOf(&Agent::shouldContinueInitialization),
        slotOf(&Agent::preInitializeModules),
        slotOf(&Agent::postInitializeModules),
        slotOf(&Agent::preShutdownModules),
        slotOf(&Agent::postShutdownModules),
        slotOf(&Agent::shutdownImpl),
        slotOf(&Agent::onShutdownRequested),
        slotOf(&Agent::getCachedStringsSize),
        slotOf(&Agent::shouldCheckInstallationState),
        slotOf(&Agent::prepareFork),
        slotOf(&Agent::afterForkInParent),
        slotOf(&Agent::afterForkInChild),
        slotOf(&Agent::onInitialSetupResult),
        slotOf(&Agent::onAgentStateChanged),
        slotOf(&Agent::createMultiProcessHandler),
        slotOf(&Agent::destroyMultiProcessHandler),
        slotOf(&Agent::updateCustomRuleset),
        slotOf(&Agent::onConfigFromServerLoaded),
        slotOf(&Agent::createIdentificationMessageFactory),
    };
    for (std::size_t index = 0; index < communicationSlots.size(); ++index) {
        EXPECT_EQ(communicationSlots[index], static_cast<std::ptrdiff_t>(index) + 2) << index;
    }
    // The interface that lower layers take keeps its own order.
    EXPECT_EQ(slotOf(&util::IActiveStateProvider::isActive), 2);
    EXPECT_EQ(slotOf(&util::IActiveStateProvider::getBufferPressure), 3);
    EXPECT_EQ(slotOf(&util::IAgentStateProvider::isClusterTimeAvailable), 4);
}

class AgentTest : public AgentFixture {};

TEST_F(AgentTest, TheAgentSharesOneMetricsDelayerAndMakesItsStringCacheOnce)
{
    auto agent = makeAgent(makeConfiguration("1", ""));
    const auto delayer = agent->getMetricsDelayer();
    ASSERT_NE(delayer, nullptr);
    EXPECT_TRUE(delayer->isReady());
    delayer->markReady(false);
    EXPECT_FALSE(agent->getMetricsDelayer()->isReady()) << "one flag for every collector";

    EXPECT_EQ(agent->getCachedStrings(), nullptr) << "made by initialisation";
    agent->createCachedStrings();
    agent::ConcurrentCachedStrings* cache = agent->getCachedStrings();
    ASSERT_NE(cache, nullptr);
    agent->createCachedStrings();
    EXPECT_EQ(agent->getCachedStrings(), cache);
    EXPECT_EQ(
        m_log->containing("Using ConcurrentCachedStrings for String Caching, cacheSize=5120").size(),
        1u);
    agent->releaseCachedStrings();
    EXPECT_EQ(agent->getCachedStrings(), nullptr);
}

TEST_F(AgentTest, AnswersThroughEachInterfaceWithTheCoreBehaviour)
{
    agent::AgentSettings settings;
    settings.technologyVersion = "3.12.1";
    auto configuration = makeConfiguration("tenant-x", "");
    configuration->periodicTaskIntervalMs = std::chrono::milliseconds(2000);
    configuration->stringCacheSize = 777;
    auto agentObject = makeAgent(configuration, settings);
    agent::Agent& agent = *agentObject;
    util::IRuntime& runtime = agent;
    agent::communication::ICommunication& communication = agent;
    agent::IAgent& iagent = agent;
    agent::IAgentModule& module = agent;
    util::IAgentStateProvider& stateProvider = agent;
    util::IActiveStateProvider& activeProvider = static_cast<agent::IAgent&>(agent);

    struct Row {
        const char* operation;
        std::function<std::string()> call;
        std::string expected;
    };
    auto text = [](bool value) { return std::string(value ? "true" : "false"); };
    auto number = [](auto value) { return std::to_string(value); };
    const std::vector<Row> rows{
        {"getLog", [&] { return text(runtime.getLog() == m_log.get()); }, "true"},
        {"getRuntimeConfig",
         [&] {
             return text(&runtime.getRuntimeConfig() == configuration->getRuntimeConfig().get());
         },
         "true"},
        {"getTimeProvider", [&] { return text(communication.getTimeProvider() != nullptr); },
         "true"},
        {"getCurrentThreadCpuTime",
         [&] { return text(communication.getCurrentThreadCpuTime() != nullptr); }, "true"},
        {"tryGetSelfMonitoring",
         [&] { return text(communication.tryGetSelfMonitoring() != nullptr); }, "true"},
        {"getAgentId",
         [&] { return text(communication.getAgentId().get() == agent.getAgentId().get()); },
         "true"},
        {"getTenantId", [&] { return number(communication.getTenantId()); }, number(0x704c9d21)},
        {"getTenant", [&] { return communication.getTenant(); }, "tenant-x"},
        {"getTenantToken", [&] { return communication.getTenantToken(); }, "tenant-x"},
        {"getClusterId", [&] { return number(communication.getClusterId().get()); }, "-1"},
        // With the protocol, the cluster time provider, which waits for the server's time.
        {"getClockProvider",
         [&] {
             return text(communication.getClockProvider() != nullptr &&
                         !communication.getClockProvider()->isSynchronized());
         },
         "true"},
        {"getCcsid", [&] { return number(communication.getCcsid()); }, "367"},
        {"getHostName", [&] { return text(!communication.getHostName().empty()); }, "true"},
        {"getAgentVersion", [&] { return text(communication.getAgentVersion().text.has_value()); },
         "true"},
        {"getCommunicationOsiId", [&] { return number(communication.getCommunicationOsiId()); },
         "0"},
        {"getAuthorizationHeader", [&] { return communication.getAuthorizationHeader(); },
         "Basic dGVuYW50LXg6dGVuYW50LXg="},
        {"usesSorbanixProtocol", [&] { return text(communication.usesSorbanixProtocol()); },
         "true"},
        {"tryGetDispatcher", [&] { return text(iagent.tryGetDispatcher() == nullptr); }, "true"},
        {"getConfiguration", [&] { return text(iagent.getConfiguration() == configuration.get()); },
         "true"},
        {"getFileUploadModule", [&] { return text(iagent.getFileUploadModule() != nullptr); },
         "true"},
        {"getTaskExecutor", [&] { return text(iagent.getTaskExecutor() != nullptr); }, "true"},
        {"isShuttingDown", [&] { return text(iagent.isShuttingDown()); }, "false"},
        {"isShutdownRequested", [&] { return text(iagent.isShutdownRequested()); }, "false"},
        {"getConsumptionHandler", [&] { return text(iagent.getConsumptionHandler() == nullptr); },
         "true"},
        {"getOsiId", [&] { return number(iagent.getOsiId()); }, "0"},
        {"tryGetPeriodicMessageCenter",
         [&] { return text(module.tryGetPeriodicMessageCenter() == nullptr); }, "true"},
        {"isClusterTimeAvailable", [&] { return text(stateProvider.isClusterTimeAvailable()); },
         "false"},
        {"getProcessGroupInstanceId", [&] { return number(module.getProcessGroupInstanceId()); },
         "0"},
        {"getProcessGroupId", [&] { return number(module.getProcessGroupId()); }, "0"},
        {"getProcessGroupIdResult",
         [&] {
             return text(module.getProcessGroupIdResult() ==
                         configuration->processGroupIdResult.get());
         },
         "true"},
        {"getOsInfo", [&] { return text(module.getOsInfo() == module.getOsInfoShared().get()); },
         "true"},
        {"getContainerState", [&] { return text(module.getContainerState() == nullptr); }, "true"},
        {"getOsiTypeCode", [&] { return number(module.getOsiTypeCode()); }, "0"},
        {"isOsAgentCommunicationEnabled",
         [&] { return text(module.isOsAgentCommunicationEnabled()); }, "true"},
        {"isStandalone", [&] { return text(module.isStandalone()); }, "false"},
        {"isCloudNativeDeployment", [&] { return text(module.isCloudNativeDeployment()); },
         "false"},
        {"isRunningInContainer", [&] { return text(module.isRunningInContainer()); }, "false"},
        {"getAgentSettings", [&] { return module.getAgentSettings().technologyVersion; }, "3.12.1"},
        {"getAprPool", [&] { return text(module.getAprPool() != nullptr); }, "true"},
        {"getAgentType", [&] { return number(module.getAgentType()); }, "21"},
        {"getInstallerVersion", [&] { return text(module.getInstallerVersion().text.has_value()); },
         "false"},
        {"getPid", [&] { return number(module.getPid()); }, "-1"},
        {"getStartupTime", [&] { return text(module.getStartupTime() > 1700000000000ULL); },
         "true"},
        {"getNodeId", [&] { return number(module.getNodeId()); }, "0"},
        // Agent type 0 reads its injection status; without a store it counts as manual.
        {"getInjectionMode", [&] { return number(module.getInjectionMode()); }, "2"},
        {"getHostGroup", [&] { return module.getHostGroup(); }, ""},
        // The semantic host name (HostNamesTest): here the system call's, never empty.
        {"getIdentificationHostName",
         [&] { return text(!module.getIdentificationHostName().empty()); }, "true"},
        {"getFaasAccountId", [&] { return module.getFaasAccountId(); }, ""},
        {"getMeasurementSupplier", [&] { return text(module.getMeasurementSupplier() == nullptr); },
         "true"},
        {"getMeasurementContributor",
         [&] { return text(module.getMeasurementContributor() == nullptr); }, "true"},
        {"getOsMetricsIntervalMs", [&] { return number(module.getOsMetricsIntervalMs()); }, "2000"},
        {"getRuntimeConfigShared",
         [&] { return text(module.getRuntimeConfigShared() == configuration->getRuntimeConfig()); },
         "true"},
        {"getLogShared", [&] { return text(module.getLogShared() == m_log); }, "true"},
        {"getAgentCapabilities", [&] { return number(module.getAgentCapabilities()); }, "65535"},
        {"isSameTenantAsOsAgent", [&] { return text(module.isSameTenantAsOsAgent()); }, "true"},
        {"getTechnologyVersion", [&] { return module.getTechnologyVersion(); }, "3.12.1"},
        {"isMessagingAvailable", [&] { return text(module.isMessagingAvailable()); }, "false"},
        {"usesPathConfiguration", [&] { return text(agent.usesPathConfiguration()); }, "false"},
        {"getAgentState", [&] { return number(agent.getAgentState()); }, "0"},
        {"isActive", [&] { return text(activeProvider.isActive("test")); }, "true"},
        {"getBufferPressure", [&] { return text(activeProvider.getBufferPressure().limitReached); },
         "false"},
        {"createPathStatisticsMessageFactory",
         [&] { return text(agent.createPathStatisticsMessageFactory() != nullptr); }, "true"},
        {"createAutosensorStatisticsMessageFactory",
         [&] { return text(agent.createAutosensorStatisticsMessageFactory() != nullptr); }, "true"},
        {"getServerIdLogic", [&] { return text(agent.getServerIdLogic() != nullptr); }, "true"},
        {"getMultiProcessHandler", [&] { return text(agent.getMultiProcessHandler() == nullptr); },
         "true"},
        {"getContainerControllerFilter",
         [&] { return text(static_cast<bool>(agent.getContainerControllerFilter())); }, "false"},
        {"shouldContinueInitialization", [&] { return text(agent.shouldContinueInitialization()); },
         "true"},
        {"preInitializeModules", [&] { return text(agent.preInitializeModules()); }, "true"},
        {"postInitializeModules", [&] { return text(agent.postInitializeModules()); }, "true"},
        {"getCachedStringsSize", [&] { return number(agent.getCachedStringsSize()); }, "777"},
        {"shouldCheckInstallationState", [&] { return text(agent.shouldCheckInstallationState()); },
         "false"},
        {"updateCustomRuleset", [&] { return number(agent.updateCustomRuleset()); }, "0"},
        {"getProcessTypeName", [&] { return std::string(agent.getProcessTypeName()); }, "DEFAULT"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(), row.expected) << row.operation;
    }
}

TEST_F(AgentTest, TenantTokenAndAuthorisationHeader)
{
    struct Case {
        const char* tenant;
        const char* token;
        std::string expectedTenant;
        std::int32_t expectedId;
        std::string expectedToken;
        std::string expectedHeader;
    };
    const std::vector<Case> cases{
        // MD5 of "1" is c4ca4238 a0b92382 0dcc509a 6f75849b; their XOR is 0x06cab5bb.
        {"1", "", "1", 0x06cab5bb, "1", "Basic MTox"},
        {"tenant-x", "secret", "tenant-x", 0x704c9d21, "secret", "Basic dGVuYW50LXg6c2VjcmV0"},
        {"", "", "", 0, "", "Basic Og=="},
        // Bytes above 0x7F become "?" and the id is that of the replaced text.
        {"a\xc3\xa9", "t", "a??", 0x373ca6a5, "t", "Basic YT8/OnQ="},
    };
    for (const Case& c : cases) {
        auto agent = makeAgent(makeConfiguration(c.tenant, c.token));
        EXPECT_EQ(agent->getTenant(), c.expectedTenant) << c.tenant;
        EXPECT_EQ(agent->getTenantId(), c.expectedId) << c.tenant;
        EXPECT_EQ(agent->getTenantToken(), c.expectedToken) << c.tenant;
        EXPECT_EQ(agent->getAuthorizationHeader(), c.expectedHeader) << c.tenant;
    }
    EXPECT_EQ(agent::Agent::computeTenantId("a?b"), -915464995);
}

TEST_F(AgentTest, SecretsNeverReachTheLog)
{
    std::vector<std::string> journal;
    {
        auto agent = makeAgent(makeConfiguration("tenant-secret-x", "token-secret-y"));
        agent->setUp();
        agent->addModule(std::make_shared<FirstModule>(journal));
    }
    EXPECT_TRUE(m_log->containing("tenant-secret-x").empty());
    EXPECT_TRUE(m_log->containing("token-secret-y").empty());
    EXPECT_TRUE(m_log->containing("dGVuYW50").empty());
}

TEST_F(AgentTest, WithoutConfigurationTheDefaultsHold)
{
    auto agent = makeAgent(nullptr);
    EXPECT_EQ(agent->getCachedStringsSize(), 5120U);
    EXPECT_EQ(agent->getTenant(), "");
    EXPECT_EQ(agent->getTenantId(), 0);
    EXPECT_EQ(agent->getOsMetricsIntervalMs(), 10000);
    EXPECT_EQ(agent->getPid(), -1);
    agent->setUp();
    EXPECT_EQ(agent->getPid(), static_cast<std::int32_t>(::getpid()));
    EXPECT_THROW(agent::Enlisted<agent::Agent>({}, {}), util::IllegalArgumentException);
}

TEST_F(AgentTest, OsMetricsIntervalFollowsTheRuntimeMultiplier)
{
    auto configuration = makeConfiguration("1", "");
    auto agent = makeAgent(configuration);
    configuration->getRuntimeConfig()->setInteger("optionOsMetricsMultiplierNative", 3,
                                                  util::RuntimeConfig::PRIORITY_OPTION, false);
    EXPECT_EQ(agent->getOsMetricsIntervalMs(), 30000);
}

TEST_F(AgentTest, BufferPressureThresholds)
{
    struct Case {
        double queuePercent;
        std::uint64_t allocatedOf1000;
        bool pressure;
    };
    const std::vector<Case> cases{{0.0, 0, false},  {79.9, 0, false},  {80.0, 0, true},
                                  {100.0, 0, true}, {0.0, 499, false}, {10.0, 500, true},
                                  {79.0, 900, true}};
    for (const Case& c : cases) {
        auto agent = makeAgent(makeConfiguration("1", ""));
        EXPECT_FALSE(agent->getBufferPressure().limitReached);
        auto dispatcher = std::make_unique<DispatcherDouble>(1000);
        DispatcherDouble& d = *dispatcher;
        d.queuePercent = c.queuePercent;
        void* block = nullptr;
        if (c.allocatedOf1000 > 0) {
            block = d.allocator.alloc(c.allocatedOf1000 -
                                      agent::communication::MessageAllocator::HEADER_SIZE);
            ASSERT_EQ(d.allocator.getAllocatedSize(), c.allocatedOf1000);
        }
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher), std::make_unique<CenterDouble>()));
        EXPECT_EQ(agent->getBufferPressure().limitReached, c.pressure)
            << c.queuePercent << " " << c.allocatedOf1000;
        d.allocator.free(block);
    }
}

TEST_F(AgentTest, MessagingPartsAreReachedThroughTheGuardsOnlyWithTheProtocol)
{
    auto agent = makeAgent(makeConfiguration("1", ""));
    EXPECT_THROW(agent->getDispatcher2(), util::IllegalStateException);
    auto dispatcher = std::make_unique<DispatcherDouble>(1000);
    auto* dispatcherPointer = dispatcher.get();
    auto center = std::make_unique<CenterDouble>();
    auto* centerPointer = center.get();
    agent->setMessaging(std::make_unique<agent::communication::Messaging>(std::move(dispatcher),
                                                                          std::move(center)));
    EXPECT_EQ(&agent->getDispatcher2(), dispatcherPointer);
    EXPECT_EQ(&agent->getPeriodicMessageCenter2(), centerPointer);
    EXPECT_TRUE(agent->isMessagingAvailable());

    auto spanConfiguration = makeSpanConfiguration();
    auto spanAgent = makeAgent(spanConfiguration);
    EXPECT_FALSE(spanAgent->usesSorbanixProtocol());
    EXPECT_FALSE(spanAgent->isOsAgentCommunicationEnabled());
    EXPECT_THROW(spanAgent->getDispatcher2(), util::AssertionErrorException);
}

TEST_F(AgentTest, DerivedStateFollowsTheStateWord)
{
    auto agent = makeAgent(makeConfiguration("1", ""));
    agent::IAgentState& state = *agent->getAgentStateObject();
    EXPECT_EQ(agent->getAgentState(), 0);
    EXPECT_TRUE(agent->isActive("test"));
    state.setDisabled(true);
    EXPECT_EQ(agent->getAgentState(), 1);
    EXPECT_FALSE(agent->isActive("test"));
    state.setHostIdChanged(true);
    EXPECT_EQ(agent->getAgentState(), 2);
    state.setUninstalled(true);
    EXPECT_EQ(agent->getAgentState(), 3);
}

TEST_F(AgentTest, ACompanionWorkerAgentSharesItsStateWordWithTheProcessGroup)
{
    const std::string name = "zq_agent_test_" + std::to_string(::getpid());
    auto memory = std::make_shared<agent::multiprocess::SharedMemoryManager>(name, 64 * 1024);
    agent::AgentSettings settings;
    settings.useCompanionWorker = true;
    agent::AgentDependencies dependencies;
    dependencies.log = m_log;
    dependencies.sharedMemoryManager = memory;
    dependencies.timeProvider =
        osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
    {
        agent::Enlisted<agent::Agent> first(dependencies, settings);
        agent::Enlisted<agent::Agent> second(dependencies, settings);
        first.getAgentStateObject()->setUninstalled(true);
        EXPECT_EQ(second.getAgentState(), 3);
    }
    memory.reset();
    agent::multiprocess::SharedMemoryManager::removeSegment(name);
}

TEST_F(AgentTest, ProcessTypeNames)
{
    auto agent = makeAgent(nullptr);
    const std::vector<std::pair<agent::ProcessType, const char*>> names{
        {agent::ProcessType::DEFAULT, "DEFAULT"},
        {agent::ProcessType::MASTER, "MASTER"},
        {agent::ProcessType::COMPANION, "COMPANION"},
        {agent::ProcessType::WORKER, "WORKER"},
        {static_cast<agent::ProcessType>(4), "INVALID"}};
    for (const auto& [type, name] : names) {
        agent->setProcessType(type);
        EXPECT_EQ(agent->getProcessType(), type);
        EXPECT_STREQ(agent->getProcessTypeName(), name);
    }
}

TEST_F(AgentTest, ModulesAreAddedUntilInitialisedAndShutDownInOrder)
{
    std::vector<std::string> journal;
    auto agent = makeAgent(makeConfiguration("1", ""));
    const std::size_t before = m_log->messages().size();
    agent->addModule(nullptr);
    EXPECT_EQ(m_log->messages().size(), before);
    agent->addModule(std::make_shared<FirstModule>(journal));
    agent->addModule(std::make_shared<SecondModule>(journal));
    EXPECT_EQ(m_log->containing("agent::Agent::addModule: agenttest::FirstModule").size(), 1U);
    agent->initializeModules();

    try {
        agent->addModule(std::make_shared<FirstModule>(journal));
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& exception) {
        EXPECT_EQ(exception.getMessage(), "Assertion \"false\" failed. Failed to initialize agent "
                                          "module. For details see log.");
    }
    EXPECT_EQ(m_log
                  ->containing("agent::Agent::addModule: Adding module 'agenttest::FirstModule' "
                               "failed because the modules have already been initialized!")
                  .size(),
              1U);
    EXPECT_EQ(agent->getModuleCountForTesting(), kBuiltInModules.size() + 2);

    // The ordered shutdown is not a requested one: the modules are shut down, not told.
    agent->shutdown();
    EXPECT_FALSE(agent->isShutdownRequested());
    EXPECT_TRUE(agent->isShuttingDown());
    // Neither a second shutdown nor a request after it reaches the modules again.
    agent->shutdown();
    agent->requestShutdown();
    EXPECT_TRUE(agent->isShutdownRequested());
    const std::vector<std::string> expected{
        "agenttest::FirstModule init", "agenttest::SecondModule init",
        "agenttest::FirstModule shutdown", "agenttest::SecondModule shutdown"};
    EXPECT_EQ(journal, expected);
}

TEST_F(AgentTest, AForkedChildWithoutMultiProcessHandlerRequestsShutdown)
{
    std::vector<std::string> journal;
    auto agent = makeAgent(nullptr);
    agent->addModule(std::make_shared<FirstModule>(journal));
    agent->prepareFork();
    agent->afterForkInParent();
    EXPECT_FALSE(agent->isShutdownRequested());
    agent->afterForkInChild();
    EXPECT_TRUE(agent->isShutdownRequested());
    agent->afterForkInChild();
    EXPECT_EQ(journal, std::vector<std::string>{"agenttest::FirstModule requested"});
}

TEST_F(AgentTest, BuiltInModulesOnlyWithTheServerProtocol)
{
    auto agent = makeAgent(makeConfiguration("1", ""));
    EXPECT_EQ(agent->getModuleNamesForTesting(), kBuiltInModules);
    for (const std::string& name : kBuiltInModules) {
        EXPECT_EQ(m_log->containing("agent::Agent::addModule: " + name).size(), 1U) << name;
    }

    auto spanConfiguration = makeSpanConfiguration();
    auto spanAgent = makeAgent(spanConfiguration);
    EXPECT_TRUE(spanAgent->getModuleNamesForTesting().empty());
    EXPECT_EQ(spanAgent->tryGetSelfMonitoring(), nullptr);
    EXPECT_EQ(spanAgent->getFileUploadModule(), nullptr);
}

class SinkDouble final : public util::ISelfMonitoringDataSink {
public:
    void setValue(std::string_view key, double value) override
    {
        reports.emplace_back(std::string(key), value);
    }
    void setCounter(std::string_view, const util::SelfMonitoringCounter&) override {}
    std::vector<std::pair<std::string, double>> reports;
};

TEST_F(AgentTest, SelfMonitoringRunsTheRegisteredProviders)
{
    auto agent = makeAgent(makeConfiguration("1", ""));
    util::ISelfMonitoring* selfMonitoring = agent->tryGetSelfMonitoring();
    ASSERT_NE(selfMonitoring, nullptr);
    int owner = 0;
    selfMonitoring->registerProvider(
        util::ISelfMonitoring::keyOf(&owner),
        [](util::ISelfMonitoringDataSink& sink) { sink.setValue("threads", 3.0); });
    SinkDouble sink;
    auto& module = dynamic_cast<agent::module::SelfMonitoringModule&>(*selfMonitoring);
    module.collect(sink, nullptr);
    selfMonitoring->unregisterProvider(util::ISelfMonitoring::keyOf(&owner));
    module.collect(sink, nullptr);
    EXPECT_EQ(sink.reports, (std::vector<std::pair<std::string, double>>{{"threads", 3.0}}));
}

TEST_F(AgentTest, TheIdentificationTellsWhoTheAgentIsAndFreesItselfWhenTheAllocatorRunsOut)
{
    agent::AgentSettings settings;
    settings.technologyVersion = "3.12.1";
    auto configuration = makeConfiguration("tenant-x", "");
    configuration->agentName = "my app/1";
    auto agent = makeAgent(configuration, settings);
    auto factory = agent->createIdentificationMessageFactory();
    agent::communication::MessageAllocator allocator(1 << 20);
    Protocols__Messages__Identification* message = factory->createIdentification(allocator);
    ASSERT_NE(nullptr, message);
    ASSERT_NE(nullptr, message->name);
    EXPECT_EQ("my_app_1", std::string(reinterpret_cast<const char*>(message->name->value.data),
                                      message->name->value.len));
    EXPECT_TRUE(message->has_pid);
    EXPECT_EQ(agent->getPid(), message->pid);
    EXPECT_EQ(agent->getAgentType(), static_cast<int>(message->agenttype));
    EXPECT_EQ(static_cast<std::int64_t>(agent->getStartupTime()), message->startuptime);
    EXPECT_EQ(PROTOCOLS__MESSAGES__ABI__ABI_64, message->abibits);
    ASSERT_NE(nullptr, message->technologyversion);
    EXPECT_TRUE(message->has_isstandalone);
    agent::communication::MessageAllocator::freeMessage(&message->base, allocator);
    EXPECT_EQ(0U, allocator.getAllocatedSize());

    EXPECT_EQ("unnamed", agent::StandardIdentificationMessageFactory::agentNameText(""));
    // Every size that cuts the message short leaves nothing behind.
    for (std::uint64_t limit = 64; limit < 1024; limit += 16) {
        agent::communication::MessageAllocator small(limit);
        try {
            agent::communication::MessageAllocator::freeMessage(
                &factory->createIdentification(small)->base, small);
        } catch (const agent::communication::OutOfMessageBuffersException&) {
        }
        EXPECT_EQ(0U, small.getAllocatedSize()) << limit;
    }
}

} // namespace agenttest
