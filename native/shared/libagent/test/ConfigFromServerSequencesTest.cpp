// The start-up and response sequences of the server configuration store over real scratch
// directories: which kinds run, in which order, what reaches the disk, what is published, and
// what happens with a kind that fails or a cache directory that others could have written.

#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/AgentId64.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <AgentLogTestSupport.h>
#include <ConfigFromServerTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace configfromserversequencestest {

namespace fs = std::filesystem;
using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using agent::communication::MessageAllocator;

using MonitoringMessage = Protocols__Messages__Configuration__AgentMonitoringConfiguration;
using PathSamplingMessage = Protocols__Messages__Configuration__AgentPathSamplingConfiguration;
using SubscriptionsMessage = Protocols__Messages__Configuration__CodeModuleMetricSubscriptions;
using ResponseMessage = Protocols__Messages__Configuration__ConfigurationResponse;

constexpr std::uint32_t ALL_TYPED_KINDS = ConfigFromServer::CODE_MODULE_METRIC_SUBSCRIPTIONS |
                                          ConfigFromServer::AGENT_MONITORING |
                                          ConfigFromServer::AGENT_PATH_SAMPLING;
constexpr std::uint32_t TYPED_BITS = States::CODE_MODULE_METRIC_SUBSCRIPTIONS |
                                     States::AGENT_MONITORING_CONFIGURATION |
                                     States::AGENT_PATH_SAMPLING_CONFIGURATION;
constexpr std::int64_t SIX_HOURS = 21'600'000'000'000;
// An unprivileged owner for planted directories (tests run as root, who may chown).
constexpr uid_t OTHER_USER = 65534;

struct Publication {
    std::uint32_t changed;
    std::int32_t source;
    bool operator==(const Publication&) const = default;
};

/// The messages of the three typed kinds, as a response carries them or a cache holds them.
struct TypedKinds {
    MonitoringMessage monitoring =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    PathSamplingMessage pathSampling =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
    SubscriptionsMessage subscriptions =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;
    Protocols__Messages__Configuration__CodeModuleMetricSubscription subscription =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTION__INIT;
    Protocols__Messages__Configuration__CodeModuleMetricSubscription* subscriptionList[1] = {
        &subscription};

    TypedKinds(std::int64_t monitoringRevision, std::int64_t pathSamplingRevision,
               std::int64_t subscriptionsRevision)
    {
        monitoring.has_revision = true;
        monitoring.revision = monitoringRevision;
        monitoring.has_agentmonitoringmode = true;
        monitoring.agentmonitoringmode = PROTOCOLS__MESSAGES__SHARED__AGENT_MONITORING_MODE__FULL;
        pathSampling.has_revision = true;
        pathSampling.revision = pathSamplingRevision;
        pathSampling.has_adaptivesamplingrootpaththreshold = true;
        pathSampling.adaptivesamplingrootpaththreshold = 100;
        subscriptions.has_revision = true;
        subscriptions.revision = subscriptionsRevision;
        subscription.has_subscriptionid = true;
        subscription.subscriptionid = 42;
        subscriptions.n_subscription = 1;
        subscriptions.subscription = subscriptionList;
    }
    TypedKinds(const TypedKinds&) = delete;
    TypedKinds& operator=(const TypedKinds&) = delete;

    void addTo(ResponseMessage& response)
    {
        response.agentmonitoringconfiguration = &monitoring;
        response.agentpathsamplingconfiguration = &pathSampling;
        response.codemodulemetricsubscriptions = &subscriptions;
    }
};

std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

/// A store over a scratch directory that records what it publishes, on a clock the test moves.
class ConfigFromServerSequencesTest : public ::testing::Test {
protected:
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds,
                                                const std::string& groupDirectory = "")
    {
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory =
            groupDirectory.empty() ? pgDirectory() : groupDirectory;
        paths.sharedJsAgentDirectory = m_scratch / "shared-js";
        paths.sharedTopLevelDomainDirectory = m_scratch / "shared-tld";
        paths.sharedVulnerableFunctionDirectory = m_scratch / "shared-vf";
        auto store = std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, agent::AgentType::PYTHON, 0,
            kinds,
            [this](States::Changed changed, States::Source source) {
                m_published.push_back({changed, source});
            },
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
        store->setSteadyClock([this] { return m_now; });
        return store;
    }

    std::string pgDirectory() const { return m_scratch / "pg"; }

    void writeCaches(const std::string& directory, TypedKinds& kinds) const
    {
        pathtest::writeFile(directory + "/agentMonitoringConfiguration",
                            packed(kinds.monitoring.base));
        pathtest::writeFile(directory + "/agentPathSamplingConfiguration",
                            packed(kinds.pathSampling.base));
        pathtest::writeFile(directory + "/codeModuleMetricSubscriptions",
                            packed(kinds.subscriptions.base));
    }

    /// A ConfigurationResponse in the allocator, as the dispatcher hands it over.
    agent::communication::BaseMessageContext response(const ResponseMessage& message)
    {
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return {&copy->base, &m_allocator, &header};
    }

    static ResponseMessage emptyResponse()
    {
        ResponseMessage message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        return message;
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    /// Where the first line containing the part stands among all lines (npos when absent).
    std::size_t position(const std::string& part) const
    {
        const auto messages = m_log->messages();
        const auto found = std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
            return m.text.find(part) != std::string::npos;
        });
        return found == messages.end() ? std::string::npos
                                       : static_cast<std::size_t>(found - messages.begin());
    }

    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    MessageAllocator m_allocator{1 << 20};
    std::vector<Publication> m_published;
    std::int64_t m_now = 1'000'000'000;
};

TEST_F(ConfigFromServerSequencesTest, KindsThatWereNotEnabledHaveNoHolderAndAreNeverLoaded)
{
    fs::create_directory(pgDirectory());
    TypedKinds cached(5, 6, 7);
    writeCaches(pgDirectory(), cached);

    const auto expectAbsent = [](const std::function<void()>& use, const std::string& text) {
        try {
            use();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const util::AssertionErrorException& e) {
            EXPECT_EQ(e.getMessage(), text);
        }
    };
    auto none = makeStore(0);
    const ConfigFromServer& constNone = *none;
    expectAbsent([&] { (void)none->getAgentMonitoringConfiguration(); },
                 "AgentMonitoringConfiguration wasn't supposed to be needed");
    expectAbsent([&] { (void)constNone.getAgentMonitoringConfiguration(); },
                 "AgentMonitoringConfiguration wasn't supposed to be needed");
    expectAbsent([&] { (void)none->getAgentPathSamplingConfiguration(); },
                 "AgentPathSamplingConfiguration wasn't supposed to be needed");
    expectAbsent([&] { (void)constNone.getAgentPathSamplingConfiguration(); },
                 "AgentPathSamplingConfiguration wasn't supposed to be needed");
    expectAbsent([&] { (void)none->getCodeModuleMetricSubscriptions(); },
                 "CodeModuleMetricSubscriptions wasn't supposed to be needed");
    expectAbsent([&] { none->setCodeModuleMetricSubscriptions(nullptr); },
                 "CodeModuleMetricSubscriptions wasn't supposed to be needed");
    expectAbsent([&] { (void)none->getCodeModuleMetricSubscriptionsHolder(); },
                 "CodeModuleMetricSubscriptions wasn't supposed to be needed");

    // Every cache is there, but only the two enabled kinds are read.
    auto two =
        makeStore(ConfigFromServer::AGENT_PATH_SAMPLING | ConfigFromServer::AGENT_MONITORING);
    two->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{States::AGENT_MONITORING_CONFIGURATION |
                                                          States::AGENT_PATH_SAMPLING_CONFIGURATION,
                                                      States::DISK}}));
    EXPECT_EQ(count("code module metric subscriptions"), 0U);
    EXPECT_EQ(two->getAgentMonitoringConfiguration().getRevision(), 5);
    EXPECT_EQ(two->getAgentPathSamplingConfiguration().getRevision(), 6);
}

TEST_F(ConfigFromServerSequencesTest, StartUpLoadsPresentCachesInOrderAndPublishesOnce)
{
    fs::create_directory(pgDirectory());
    TypedKinds cached(5, 6, 7);
    writeCaches(pgDirectory(), cached);
    auto store = makeStore(ALL_TYPED_KINDS | ConfigFromServer::JS_AGENT);
    store->initFromDisk(true);
    EXPECT_EQ(m_published, (std::vector<Publication>{{TYPED_BITS, States::DISK}}));
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 5);
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getAgentMonitoringMode(),
              agent::AgentMonitoringMode::FULL);
    EXPECT_EQ(store->getAgentPathSamplingConfiguration().getAdaptiveSamplingRootPathThreshold(),
              100);
    const auto subscriptions = store->getCodeModuleMetricSubscriptions();
    ASSERT_NE(subscriptions, nullptr);
    EXPECT_EQ(subscriptions->revision, 7);
    ASSERT_EQ(subscriptions->subscriptions.size(), 1U);
    EXPECT_EQ(subscriptions->subscriptions[0].subscriptionId, 42U);

    // Runtime configuration first, then the kinds in their fixed order.
    const std::size_t runtime =
        position("ConfigFromServer: starting with empty runtime configuration");
    const std::size_t metrics =
        position("ConfigFromServer: Code module metric subscriptions revision 7 loaded.");
    const std::size_t monitoring =
        position("ConfigFromServer: agent monitoring configuration revision 5 loaded.");
    const std::size_t sampling =
        position("ConfigFromServer: agent path sampling configuration revision 6 loaded.");
    EXPECT_LT(runtime, metrics);
    EXPECT_LT(metrics, monitoring);
    EXPECT_LT(monitoring, sampling);
    EXPECT_NE(sampling, std::string::npos);

    // The deferred JavaScript-agent load publishes once more, from disk.
    store->initJSAgentFromDisk();
    EXPECT_EQ(m_published.back(), (Publication{0, States::DISK}));
    EXPECT_EQ(m_published.size(), 2U);
}

TEST_F(ConfigFromServerSequencesTest,
       StartUpFromAnEmptyDirectoryLogsEachKindAndPublishesTheEmptySet)
{
    fs::create_directory(pgDirectory());
    auto store = makeStore(ALL_TYPED_KINDS);
    store->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    for (const char* line :
         {"ConfigFromServer: starting with empty runtime configuration",
          "ConfigFromServer: No on-disk cache of code module metric subscriptions found: ",
          "ConfigFromServer: No on-disk cache of agent monitoring configuration found: ",
          "ConfigFromServer: No on-disk cache of agent path sampling configuration found: "}) {
        EXPECT_EQ(count(line), 1U) << line;
    }
    EXPECT_EQ(store->getCodeModuleMetricSubscriptions()->revision, 0);
    EXPECT_EQ(count("Ignoring"), 0U);
}

TEST_F(ConfigFromServerSequencesTest, ResponseAppliesKindsInOrderSavesThemAsFilesAndPublishesOnce)
{
    auto store = makeStore(ALL_TYPED_KINDS);
    TypedKinds sent(7, 8, 9);
    Protocols__Messages__Configuration__RuntimeConfiguration runtime =
        PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    runtime.revision = 3;
    runtime.json = const_cast<char*>(R"({"a":1})");
    auto message = emptyResponse();
    sent.addTo(message);
    message.runtimeconfiguration = &runtime;
    message.has_enabled = true;
    message.enabled = false;
    store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);

    EXPECT_EQ(m_published, (std::vector<Publication>{
                               {States::RUNTIME_CONFIGURATION | States::ACTIVE_STATE | TYPED_BITS,
                                States::PERIODIC_REQUEST}}));
    {
        const std::lock_guard guard(store->getLock());
        EXPECT_EQ(store->getLock().revision, 3);
        EXPECT_EQ(store->getLock().json, R"({"a":1})");
    }
    EXPECT_FALSE(store->isActive());
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 7);

    // The directory was made for the response; each file is whole, 0644, and nothing else is
    // left beside them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(pgDirectory())) {
        names.push_back(entry.path().filename());
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << entry.path();
        EXPECT_EQ(status.st_mode & 07777, 0644U) << entry.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"agentMonitoringConfiguration",
                                               "agentPathSamplingConfiguration",
                                               "codeModuleMetricSubscriptions",
                                               "runtimeConfiguration_v2"}));
    EXPECT_EQ(readWhole(pgDirectory() + "/agentMonitoringConfiguration"),
              packed(sent.monitoring.base));

    // Kinds in the response's order: runtime, active state, subscriptions, monitoring, sampling.
    const std::vector<std::string> order = {
        "ConfigFromServer: Updating runtime configuration from revision 0 to 3 (",
        "ConfigFromServer: Updating active state to OFF (",
        "ConfigFromServer: Updating code module metric subscriptions from revision 0 to 9 (",
        "ConfigFromServer: Updating agent monitoring configuration from revision 0 to 7 (",
        "ConfigFromServer: Updating agent path sampling configuration from revision 0 to 8 ("};
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i];
    }
    EXPECT_NE(position(order.back()), std::string::npos);

    // A response without kinds: each is up to date, files untouched, the empty set published.
    store->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    EXPECT_EQ(m_published.back(), (Publication{0, States::PERIODIC_REQUEST}));
    for (const char* line :
         {"Runtime configuration revision 3 is up-to-date",
          "ConfigFromServer: Code module metric subscriptions revision 9 is up-to-date",
          "Agent monitoring configuration revision 7 is up-to-date",
          "Agent path sampling configuration revision 8 is up-to-date"}) {
        EXPECT_EQ(count(line), 1U) << line;
    }
    EXPECT_EQ(readWhole(pgDirectory() + "/agentMonitoringConfiguration"),
              packed(sent.monitoring.base));

    // The next start begins where the responses left off.
    auto next = makeStore(ALL_TYPED_KINDS);
    next->initFromDisk(false);
    EXPECT_EQ(m_published.back(),
              (Publication{States::RUNTIME_CONFIGURATION | TYPED_BITS, States::DISK}));
    EXPECT_EQ(next->getLock().revision, 3);
    EXPECT_EQ(next->getAgentPathSamplingConfiguration().getRevision(), 8);
    EXPECT_EQ(next->getCodeModuleMetricSubscriptions()->revision, 9);
}

TEST_F(ConfigFromServerSequencesTest, AKindThatThrowsIsLoggedThroughItsGateAndTheOthersArePublished)
{
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    store->setResponseHook(
        [](const agent::communication::BaseMessageContext&, States::Source) -> States::Changed {
            throw std::runtime_error("the rule set does not parse");
        });
    TypedKinds sent(7, 8, 9);
    Protocols__Messages__Configuration__RuntimeConfiguration runtime =
        PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    runtime.revision = 4;
    runtime.json = const_cast<char*>("{}");
    auto message = emptyResponse();
    message.agentmonitoringconfiguration = &sent.monitoring;
    message.runtimeconfiguration = &runtime;
    Protocols__Dispatching__String reason = PROTOCOLS__DISPATCHING__STRING__INIT;
    reason.has_value = true;
    reason.value = {4, reinterpret_cast<std::uint8_t*>(const_cast<char*>("test"))};
    message.disablementreason = &reason;

    const std::string failure =
        "ConfigFromServer: Failed to apply the custom rule set: the rule set does not parse";
    struct Step {
        std::int64_t advance;
        std::size_t failureLines;
    };
    // First failure logged; again within 6 hours quiet; after 6 hours logged again.
    for (const Step step : {Step{0, 1}, Step{SIX_HOURS - 1, 1}, Step{1, 2}}) {
        m_now += step.advance;
        store->handleConfigurationResponse(response(message), States::INITIAL_SETUP);
        EXPECT_EQ(m_published.back(), (Publication{States::RUNTIME_CONFIGURATION |
                                                       States::AGENT_MONITORING_CONFIGURATION,
                                                   States::INITIAL_SETUP}));
        EXPECT_EQ(count(failure), step.failureLines);
    }
    EXPECT_EQ(m_published.size(), 3U);
    // The kinds after the failing step were applied as well.
    EXPECT_EQ(store->getDisablementReason(), "test");
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 7);
    for (const std::string& line : m_log->containing(failure)) {
        EXPECT_TRUE(line.ends_with(" (suppressing for the next 6h 0m 0s)")) << line;
    }
}

TEST_F(ConfigFromServerSequencesTest,
       PlantedCachesInADirectoryOthersControlAreIgnoredWithOneWarning)
{
    const bool root = ::geteuid() == 0;
    struct Plant {
        const char* name;
        std::function<std::string(const pathtest::ScratchDirectory&)> make; // the group directory
        bool needsRoot;
    };
    const std::vector<Plant> plants = {
        {"writable by others",
         [](auto& s) {
             fs::create_directory(s / "open");
             fs::permissions(s / "open", fs::perms::all);
             return s / "open";
         },
         false},
        {"a link to a private directory",
         [](auto& s) {
             fs::create_directory(s / "private");
             fs::create_directory_symlink(s / "private", s / "link");
             return s / "link";
         },
         false},
        {"made by another user",
         [](auto& s) {
             fs::create_directory(s / "theirs");
             if (::chown((s / "theirs").c_str(), OTHER_USER, OTHER_USER) != 0) {
                 throw std::runtime_error("chown");
             }
             return s / "theirs";
         },
         true},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        if (plant.needsRoot && !root) {
            continue;
        }
        m_published.clear();
        m_log->clear();
        const std::string directory = plant.make(m_scratch);
        TypedKinds planted(50, 60, 70);
        writeCaches(directory, planted);
        const std::string plantedBytes = readWhole(directory + "/agentMonitoringConfiguration");

        auto store = makeStore(ALL_TYPED_KINDS, directory);
        store->initFromDisk(false);
        EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
        EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 0);
        EXPECT_EQ(store->getCodeModuleMetricSubscriptions()->revision, 0);

        // Responses are applied in memory, but nothing is written into the directory.
        TypedKinds sent(7, 8, 9);
        auto message = emptyResponse();
        sent.addTo(message);
        for (int i = 0; i < 2; ++i) {
            store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
        }
        EXPECT_EQ(m_published.back(), (Publication{TYPED_BITS, States::PERIODIC_REQUEST}));
        EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 7);
        EXPECT_EQ(readWhole(directory + "/agentMonitoringConfiguration"), plantedBytes);
        EXPECT_EQ(
            count("ConfigFromServer: Ignoring the configuration caches in " + directory + ": "),
            1U);
        EXPECT_EQ(count("ConfigFromServer: Unable to store updated agent monitoring configuration: "
                        "untrusted directory: "),
                  1U);
    }
}

TEST_F(ConfigFromServerSequencesTest, SharedDirectoriesCountOnlyAsRealDirectoriesOfTrustedOwners)
{
    // The JavaScript agent's is a plain file, the top-level domains' open to all, the
    // vulnerable functions' absent: two warnings, once each, however often they are checked.
    pathtest::writeFile(m_scratch / "shared-js", "not a directory");
    fs::create_directory(m_scratch / "shared-tld");
    fs::permissions(m_scratch / "shared-tld", fs::perms::all);
    auto store = makeStore(ConfigFromServer::JS_AGENT | ConfigFromServer::TOPLEVEL_DOMAINS |
                           ConfigFromServer::VULNERABLE_FUNCTIONS);
    store->initFromDisk(false);
    for (int i = 0; i < 2; ++i) {
        store->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    }
    EXPECT_EQ(count("ConfigFromServer: Ignoring the configuration caches in " +
                    (m_scratch / "shared-js") + ": '" + (m_scratch / "shared-js") +
                    "' is not a directory"),
              1U);
    EXPECT_EQ(count("ConfigFromServer: Ignoring the configuration caches in " +
                    (m_scratch / "shared-tld") + ": '" + (m_scratch / "shared-tld") +
                    "' is writable by group or others"),
              1U);
    EXPECT_EQ(count("Ignoring"), 2U);
    EXPECT_EQ(m_published.size(), 3U);
}

using configfromserversupport::CountingAlertFactory;

TEST_F(ConfigFromServerSequencesTest, SupportAlertsGoThroughTheLimitedSenderOnceInitialised)
{
    auto store = makeStore(ConfigFromServer::VULNERABLE_FUNCTIONS);
    store->sendSupportAlert(m_log.get(), "early");
    EXPECT_EQ(
        count("[dorvcllcnt] ConfigFromServer: Cannot send support alert, ConfigFromServer not "
              "initialized yet. Support alert message: early"),
        1U);

    m_runtime.setInteger("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 1, 1, false);
    auto factory = std::make_shared<CountingAlertFactory>();
    store->initSupportAlerts(factory,
                             std::make_shared<agent::communication::AgentId64>(
                                 agent::communication::AgentId64::fromValue(7)),
                             99);
    store->sendSupportAlert(m_log.get(), "first");
    store->sendSupportAlert(m_log.get(), "second");
    EXPECT_EQ(factory->names, (std::vector<std::string>{"vulnerableFunctionProblem:"}));
    EXPECT_EQ(count("[dorvcllcnt] first. Sending support alert."), 1U);
    EXPECT_EQ(count("[dorvcllcnt] second. Not sending support alert (limit of 1 reached)."), 1U);

    // A new initialisation starts a new sender with its own count.
    store->initSupportAlerts(factory, nullptr, 99);
    store->sendSupportAlert(m_log.get(), "third");
    EXPECT_EQ(factory->names.size(), 2U);
}

} // namespace configfromserversequencestest
