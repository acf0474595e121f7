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
#include <util/LockedScope.h>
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
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

// Flags that tell the constructor which kinds to hold. They are a different set from the bits
// reported when something changed, so the two must not be mixed.
constexpr std::uint32_t ALL_TYPED_KINDS = ConfigFromServer::CODE_MODULE_METRIC_SUBSCRIPTIONS |
                                          ConfigFromServer::AGENT_MONITORING |
                                          ConfigFromServer::AGENT_PATH_SAMPLING;
// The bits a publication carries when the same three kinds have changed.
constexpr std::uint32_t TYPED_BITS = States::CODE_MODULE_METRIC_SUBSCRIPTIONS |
                                     States::AGENT_MONITORING_CONFIGURATION |
                                     States::AGENT_PATH_SAMPLING_CONFIGURATION;
// In nanoseconds, the unit of the clock the tests supply: 6 x 3600 s = 21,600 s, times 10^9.
constexpr std::int64_t SIX_HOURS = 21'600'000'000'000;
// An unprivileged owner for planted directories (tests run as root, who may chown).
constexpr uid_t OTHER_USER = 65534;

// One call of the store's change callback. The defaulted comparison lets a test compare the whole
// list, and so the number of publications as well as their content.
struct Publication {
    std::uint32_t changed;
    std::int32_t source;
    bool operator==(const Publication&) const = default;
};

/// The messages of the three typed kinds, as a response carries them or a cache holds them.
struct TypedKinds {
    // The generated INIT values set the descriptor in the base, which packing and copying depend
    // on. A zeroed struct would not do.
    MonitoringMessage monitoring =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    PathSamplingMessage pathSampling =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
    SubscriptionsMessage subscriptions =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;
    Protocols__Messages__Configuration__CodeModuleMetricSubscription subscription =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTION__INIT;
    // protobuf-c represents a repeated message as an array of pointers. This one points at the
    // member above, so it is valid for as long as this object stays where it is.
    Protocols__Messages__Configuration__CodeModuleMetricSubscription* subscriptionList[1] = {
        &subscription};

    TypedKinds(std::int64_t monitoringRevision, std::int64_t pathSamplingRevision,
               std::int64_t subscriptionsRevision)
    {
        // Optional fields are packed only if their has_ flag is set. Without it the revision would
        // be lost on the way to the file or the response, and the tests would read a default.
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
    // A copy would still point at the subscription and the list of the original, so copying is
    // ruled out.
    TypedKinds(const TypedKinds&) = delete;
    TypedKinds& operator=(const TypedKinds&) = delete;

    // Just lends the addresses. This object must exist until response() has copied the message.
    void addTo(ResponseMessage& response)
    {
        response.agentmonitoringconfiguration = &monitoring;
        response.agentpathsamplingconfiguration = &pathSampling;
        response.codemodulemetricsubscriptions = &subscriptions;
    }
};

// Gives the bytes a cache file is expected to hold, both for planting files and for comparing what
// the store wrote. The string is sized first because the pack call writes without a bound of its
// own.
std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with packed bytes fails
// instead of throwing.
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
    // Builds a store on the scratch paths, with the fixture's log, clock and recorder behind it.
    // The callbacks capture this, so a store must not outlive the fixture. No directory is created
    // here: whether one exists, and with which permissions, is part of what each test sets up.
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds,
                                                const std::string& groupDirectory = "")
    {
        ConfigFromServer::Paths paths;
        // An empty argument selects the default scratch directory. Other paths are passed by the
        // test with directories that the store should refuse.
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
        // Replaces the real clock, so that the quiet period of six hours can be passed by adding
        // to m_now.
        store->setSteadyClock([this] { return m_now; });
        return store;
    }

    std::string pgDirectory() const { return m_scratch / "pg"; }

    // Writes each message bare, without header or checksum, under the file name the store looks
    // for. The directory must exist already.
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
        // A copy in the allocator lets a test keep its message on the stack and send the same one
        // several times, as the loops below do.
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return {&copy->base, &m_allocator, &header};
    }

    static ResponseMessage emptyResponse()
    {
        // The INIT macro is a brace list that needs a declaration, hence the named variable
        // instead of a direct return.
        ResponseMessage message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        return message;
    }

    // Counts lines that contain the part, over everything logged since the fixture was made or the
    // log was last cleared. Expected counts in loops therefore add up.
    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    /// Where the first line containing the part stands among all lines (npos when absent).
    std::size_t position(const std::string& part) const
    {
        // Both iterators must come from one list, so the messages are fetched once.
        const auto messages = m_log->messages();
        const auto found = std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
            return m.text.find(part) != std::string::npos;
        });
        // npos is the largest value, so in a chain of "less than" checks a missing line fails
        // wherever it stands on the left. A missing last line would pass, which is why tests check
        // the last position against npos as well.
        return found == messages.end() ? std::string::npos
                                       : static_cast<std::size_t>(found - messages.begin());
    }

    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    MessageAllocator m_allocator{1 << 20};
    std::vector<Publication> m_published;
    // Starts at one second rather than 0, and moves only when a test adds to it.
    std::int64_t m_now = 1'000'000'000;
};

TEST_F(ConfigFromServerSequencesTest, KindsThatWereNotEnabledHaveNoHolderAndAreNeverLoaded)
{
    fs::create_directory(pgDirectory());
    TypedKinds cached(5, 6, 7);
    // All three caches are valid and in place, so a kind that is not loaded is left out because of
    // the flags and not for lack of a file.
    writeCaches(pgDirectory(), cached);

    // Checks the exact message, which names the kind that was asked for. ADD_FAILURE does not
    // throw, so a call that returns normally is reported and the next one still runs.
    const auto expectAbsent = [](const std::function<void()>& use, const std::string& text) {
        try {
            use();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const util::AssertionErrorException& e) {
            EXPECT_EQ(e.getMessage(), text);
        }
    };
    auto none = makeStore(0);
    // The const and non-const getters are separate overloads, so each is checked.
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
    // Null is no obstacle here: the absent holder is noticed whatever the argument is.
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
    // Not even a "not found" line appears. An enabled kind would log either its load or its
    // missing cache, so the disabled one was not looked at.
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
    // With true the JavaScript agent's part is left for initJSAgentFromDisk, called at the end of
    // this test. The one publication here covers the three typed kinds.
    store->initFromDisk(true);
    EXPECT_EQ(m_published, (std::vector<Publication>{{TYPED_BITS, States::DISK}}));
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 5);
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getAgentMonitoringMode(),
              agent::AgentMonitoringMode::FULL);
    EXPECT_EQ(store->getAgentPathSamplingConfiguration().getAdaptiveSamplingRootPathThreshold(),
              100);
    const auto subscriptions = store->getCodeModuleMetricSubscriptions();
    ASSERT_NE(subscriptions, nullptr);
    // The revision, the one subscription and its id 42 come from TypedKinds, so the nested
    // repeated message survived the way through the file.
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
    // Needed because a missing sampling line gives npos, which would satisfy the comparison above.
    EXPECT_NE(sampling, std::string::npos);

    // The deferred JavaScript-agent load publishes once more, from disk.
    store->initJSAgentFromDisk();
    // There is no shared-js directory, so nothing has changed, yet the load still publishes. A
    // listener has to cope with an empty set.
    EXPECT_EQ(m_published.back(), (Publication{0, States::DISK}));
    EXPECT_EQ(m_published.size(), 2U);
}

TEST_F(ConfigFromServerSequencesTest,
       StartUpFromAnEmptyDirectoryLogsEachKindAndPublishesTheEmptySet)
{
    fs::create_directory(pgDirectory());
    auto store = makeStore(ALL_TYPED_KINDS);
    store->initFromDisk(false);
    // A start that finds nothing also publishes exactly once, with no bits set.
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    for (const char* line :
         {"ConfigFromServer: starting with empty runtime configuration",
          "ConfigFromServer: No on-disk cache of code module metric subscriptions found: ",
          "ConfigFromServer: No on-disk cache of agent monitoring configuration found: ",
          "ConfigFromServer: No on-disk cache of agent path sampling configuration found: "}) {
        EXPECT_EQ(count(line), 1U) << line;
    }
    // Before any load the subscriptions are an object of revision 0 and not a null pointer.
    EXPECT_EQ(store->getCodeModuleMetricSubscriptions()->revision, 0);
    // An ordinary private directory draws no warning just because it is empty.
    EXPECT_EQ(count("Ignoring"), 0U);
}

TEST_F(ConfigFromServerSequencesTest, ResponseAppliesKindsInOrderSavesThemAsFilesAndPublishesOnce)
{
    // The process group directory is not created by the test, so the store has to make it before
    // it can save.
    auto store = makeStore(ALL_TYPED_KINDS);
    // Three different revisions (monitoring 7, sampling 8, subscriptions 9), so that a mix-up
    // between kinds would show in the checks below.
    TypedKinds sent(7, 8, 9);
    Protocols__Messages__Configuration__RuntimeConfiguration runtime =
        PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    runtime.revision = 3;
    // Generated string fields are char*, while a literal is const. The cast is harmless as long as
    // the message is only read and copied.
    runtime.json = const_cast<char*>(R"({"a":1})");
    auto message = emptyResponse();
    sent.addTo(message);
    message.runtimeconfiguration = &runtime;
    message.has_enabled = true;
    message.enabled = false;
    store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);

    // One response with five kinds gives one publication with all their bits, not five calls.
    EXPECT_EQ(m_published, (std::vector<Publication>{
                               {States::RUNTIME_CONFIGURATION | States::ACTIVE_STATE | TYPED_BITS,
                                States::PERIODIC_REQUEST}}));
    {
        // The object returned by getLock is both the mutex and the holder of the runtime
        // configuration, so revision and text are read together under the guard.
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
        // lstat does not follow links, so a link to a regular file would fail the check.
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << entry.path();
        // The mask includes the set-id and sticky bits, so the mode must be exactly 0644 with none
        // of these added.
        EXPECT_EQ(status.st_mode & 07777, 0644U) << entry.path();
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    // Five kinds changed but there are four files: the active state is not saved. A temporary file
    // left over from writing would show up here as an extra name.
    EXPECT_EQ(names, (std::vector<std::string>{"agentMonitoringConfiguration",
                                               "agentPathSamplingConfiguration",
                                               "codeModuleMetricSubscriptions",
                                               "runtimeConfiguration_v2"}));
    // The file holds the message byte for byte as it was sent, which is also the form that the
    // start-up load reads.
    EXPECT_EQ(readWhole(pgDirectory() + "/agentMonitoringConfiguration"),
              packed(sent.monitoring.base));

    // Kinds in the response's order: runtime, active state, subscriptions, monitoring, sampling.
    const std::vector<std::string> order = {
        "ConfigFromServer: Updating runtime configuration from revision 0 to 3 (",
        "ConfigFromServer: Updating active state to OFF (",
        "ConfigFromServer: Updating code module metric subscriptions from revision 0 to 9 (",
        "ConfigFromServer: Updating agent monitoring configuration from revision 0 to 7 (",
        "ConfigFromServer: Updating agent path sampling configuration from revision 0 to 8 ("};
    // Compares neighbours only, which is enough for the whole order. The check after the loop
    // covers a missing last line.
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i];
    }
    EXPECT_NE(position(order.back()), std::string::npos);

    // A response without kinds: each is up to date, files untouched, the empty set published.
    store->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    // Absent kinds are not reset: their revisions stay, each logs that it is current, and the
    // publication carries no bits.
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
    // A second store over the same directory gets everything back except the active state, which
    // has no file and so no bit here.
    EXPECT_EQ(m_published.back(),
              (Publication{States::RUNTIME_CONFIGURATION | TYPED_BITS, States::DISK}));
    EXPECT_EQ(next->getLock().revision, 3);
    EXPECT_EQ(next->getAgentPathSamplingConfiguration().getRevision(), 8);
    EXPECT_EQ(next->getCodeModuleMetricSubscriptions()->revision, 9);
}

TEST_F(ConfigFromServerSequencesTest, AKindThatThrowsIsLoggedThroughItsGateAndTheOthersArePublished)
{
    auto store = makeStore(ConfigFromServer::AGENT_MONITORING);
    // The hook stands in for the step that applies a custom rule set. By throwing it shows that an
    // exception from one step is contained while the others go on.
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
    // A length and a pointer, with no terminator counted: four bytes for "test".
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
        // The same bits return in each round although revisions 4 and 7 are sent again. Content
        // that is present is applied and reported even at an unchanged revision. The failing step
        // adds no bit.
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
    // Giving a directory to another user takes root. Without it that one case is skipped and the
    // other two still run.
    const bool root = ::geteuid() == 0;
    // One way in which a directory can be under the control of others. The function creates it in
    // the scratch directory and returns the path that is handed to the store.
    struct Plant {
        const char* name;
        std::function<std::string(const pathtest::ScratchDirectory&)> make; // the group directory
        bool needsRoot;
    };
    const std::vector<Plant> plants = {
        {"writable by others",
         [](auto& s) {
             fs::create_directory(s / "open");
             // Mode 0777, set explicitly because the umask would narrow the mode given at
             // creation.
             fs::permissions(s / "open", fs::perms::all);
             return s / "open";
         },
         false},
        {"a link to a private directory",
         [](auto& s) {
             fs::create_directory(s / "private");
             // The target itself is private, so it is the link alone that gets this directory
             // refused.
             fs::create_directory_symlink(s / "private", s / "link");
             return s / "link";
         },
         false},
        {"made by another user",
         [](auto& s) {
             fs::create_directory(s / "theirs");
             // An exception here fails the test, since a directory that kept its owner would be
             // accepted and the checks below would mislead.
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
        // Publications and log belong to the fixture, and the counts below are meant for one
        // directory, so both are emptied for each case.
        m_published.clear();
        m_log->clear();
        const std::string directory = plant.make(m_scratch);
        // Revisions no response uses. Any of them appearing in the store would show that a planted
        // file had been read.
        TypedKinds planted(50, 60, 70);
        writeCaches(directory, planted);
        const std::string plantedBytes = readWhole(directory + "/agentMonitoringConfiguration");

        auto store = makeStore(ALL_TYPED_KINDS, directory);
        store->initFromDisk(false);
        EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
        // The planted revision is 50. The 0 shows that the store kept its defaults.
        EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 0);
        EXPECT_EQ(store->getCodeModuleMetricSubscriptions()->revision, 0);

        // Responses are applied in memory, but nothing is written into the directory.
        TypedKinds sent(7, 8, 9);
        auto message = emptyResponse();
        sent.addTo(message);
        // Two rounds, because one would not show that the warnings are written once and not
        // repeated for each response.
        for (int i = 0; i < 2; ++i) {
            store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
        }
        EXPECT_EQ(m_published.back(), (Publication{TYPED_BITS, States::PERIODIC_REQUEST}));
        EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 7);
        // Compared with the bytes read before the store was made: refusing to load from the
        // directory also means not overwriting what lies in it.
        EXPECT_EQ(readWhole(directory + "/agentMonitoringConfiguration"), plantedBytes);
        // The check runs at start-up and again for the responses, yet the directory is named in a
        // single warning.
        EXPECT_EQ(
            count("ConfigFromServer: Ignoring the configuration caches in " + directory + ": "),
            1U);
        // Failing to save is reported apart from the ignored caches, also once for two responses.
        // It does not keep the new values from taking effect in memory.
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
    // Three kinds that share directories outside the process group's, so each of the shared paths
    // from makeStore comes into play.
    auto store = makeStore(ConfigFromServer::JS_AGENT | ConfigFromServer::TOPLEVEL_DOMAINS |
                           ConfigFromServer::VULNERABLE_FUNCTIONS);
    store->initFromDisk(false);
    // With the start-up this makes three passes over the directories, which matches the three
    // publications at the end.
    for (int i = 0; i < 2; ++i) {
        store->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    }
    // The path appears twice: first as the directory whose caches are ignored, then inside the
    // reason.
    EXPECT_EQ(count("ConfigFromServer: Ignoring the configuration caches in " +
                    (m_scratch / "shared-js") + ": '" + (m_scratch / "shared-js") +
                    "' is not a directory"),
              1U);
    EXPECT_EQ(count("ConfigFromServer: Ignoring the configuration caches in " +
                    (m_scratch / "shared-tld") + ": '" + (m_scratch / "shared-tld") +
                    "' is writable by group or others"),
              1U);
    // A total over all warnings. The vulnerable functions' directory and the process group
    // directory do not exist, and an absent directory is no ground for a warning.
    EXPECT_EQ(count("Ignoring"), 2U);
    EXPECT_EQ(m_published.size(), 3U);
}

using configfromserversupport::CountingAlertFactory;

TEST_F(ConfigFromServerSequencesTest, SupportAlertsGoThroughTheLimitedSenderOnceInitialised)
{
    auto store = makeStore(ConfigFromServer::VULNERABLE_FUNCTIONS);
    // Before initSupportAlerts there is no sender. The call does not throw but logs the text, so
    // the message is not lost.
    store->sendSupportAlert(m_log.get(), "early");
    EXPECT_EQ(
        count("[dorvcllcnt] ConfigFromServer: Cannot send support alert, ConfigFromServer not "
              "initialized yet. Support alert message: early"),
        1U);

    // Limits the sender to one alert, so that the second call already runs into the limit.
    m_runtime.setInteger("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 1, 1, false);
    auto factory = std::make_shared<CountingAlertFactory>();
    store->initSupportAlerts(factory,
                             std::make_shared<agent::communication::AgentId64>(
                                 agent::communication::AgentId64::fromValue(7)),
                             99);
    store->sendSupportAlert(m_log.get(), "first");
    store->sendSupportAlert(m_log.get(), "second");
    // The factory notes each alert it is asked for, so one name after two calls means that the
    // second was stopped before an alert was built. It leaves a log line instead.
    EXPECT_EQ(factory->names, (std::vector<std::string>{"vulnerableFunctionProblem:"}));
    EXPECT_EQ(count("[dorvcllcnt] first. Sending support alert."), 1U);
    EXPECT_EQ(count("[dorvcllcnt] second. Not sending support alert (limit of 1 reached)."), 1U);

    // A new initialisation starts a new sender with its own count.
    store->initSupportAlerts(factory, nullptr, 99);
    // The limit is still 1, yet this alert goes out because the count began again with the new
    // sender: two alerts in total. The second initialisation also passes a null agent id.
    store->sendSupportAlert(m_log.get(), "third");
    EXPECT_EQ(factory->names.size(), 2U);
}

} // namespace configfromserversequencestest

namespace configfromserversequencestest {

using MobileRumMessage = Protocols__Messages__Configuration__MobileRUMConfiguration;
using VolatileSettingsMessage = Protocols__Messages__Configuration__UemVolatileSettings;
// As with the typed kinds, the first constant enables kinds in the constructor and the second
// names the bits that are published. The flag UEM corresponds to the bit for the volatile
// settings.
constexpr std::uint32_t MODELLED_KINDS = ConfigFromServer::UEM | ConfigFromServer::MOBILE_RUM;
constexpr std::uint32_t MODELLED_BITS =
    States::MOBILE_RUM_CONFIGURATION | States::UEM_VOLATILE_SETTINGS;

/// The two kinds kept as text and model, as a response carries them or a cache holds them.
struct ModelledKinds {
    MobileRumMessage mobileRum = PROTOCOLS__MESSAGES__CONFIGURATION__MOBILE_RUMCONFIGURATION__INIT;
    VolatileSettingsMessage volatileSettings =
        PROTOCOLS__MESSAGES__CONFIGURATION__UEM_VOLATILE_SETTINGS__INIT;
    std::string mobileRumJson;
    std::string volatileSettingsJson;

    ModelledKinds(std::int64_t mobileRumRevision, std::string mobileRumText,
                  std::int64_t volatileRevision, std::string volatileText)
        : mobileRumJson(std::move(mobileRumText)), volatileSettingsJson(std::move(volatileText))
    {
        // The text pointers must be taken from the members, after the arguments were moved into
        // them. Revision and text are plain assignments, with no has_ flag to set as in
        // TypedKinds.
        mobileRum.revision = mobileRumRevision;
        mobileRum.json = mobileRumJson.data();
        volatileSettings.revision = volatileRevision;
        volatileSettings.json = volatileSettingsJson.data();
    }
    // The messages point into the strings of this very object, so a copy would refer to the text
    // of another.
    ModelledKinds(const ModelledKinds&) = delete;
    ModelledKinds& operator=(const ModelledKinds&) = delete;

    // Lends pointers, as TypedKinds::addTo does, so the object must last until the response has
    // been copied.
    void addTo(ResponseMessage& response)
    {
        response.mobilerumconfiguration = &mobileRum;
        response.uemvolatilesettings = &volatileSettings;
    }
    void writeCaches(const std::string& directory) const
    {
        pathtest::writeFile(directory + "/mobileRUMConfiguration", packed(mobileRum.base));
        pathtest::writeFile(directory + "/uemVolatileSettings", packed(volatileSettings.base));
    }
};

/// Revision and text of a raw holder, read under its lock.
std::pair<std::int64_t, std::string> rawOf(agent::configuration::RawJsonConfiguration* holder)
{
    // The pair is built while the lock is held and stays valid after it is released. The holder
    // must not be null, so this is for stores that have the kind enabled.
    const util::LockedScope<agent::configuration::RawJsonConfiguration> raw(holder);
    return {raw->revision, raw->json};
}

/// The mobile application ids of the volatile model and their percentages, read under its lock.
std::map<std::string, std::int32_t> volatileMobileOf(ConfigFromServer& store)
{
    // Copies the model out under its lock, so the caller can compare it without holding anything.
    // The ids become strings of their own and no longer depend on the model.
    const util::LockedScope<agent::configuration::UemVolatileSettingsHolder> holder(
        store.getUemVolatileSettingsModel());
    std::map<std::string, std::int32_t> out;
    for (const auto& [id, percentage] : holder->model.mobileApplications) {
        out.emplace(std::string(id), percentage);
    }
    return out;
}

std::vector<std::string> mobileRumApplicationsOf(ConfigFromServer& store)
{
    // Same pattern for the Mobile RUM model, reduced to the application ids in the order in which
    // the model yields them.
    const util::LockedScope<agent::configuration::MobileRumModel> holder(store.getMobileRumModel());
    std::vector<std::string> out;
    for (const auto& entry : holder->model.applications) {
        out.push_back(entry.first);
    }
    return out;
}

TEST_F(ConfigFromServerSequencesTest, MobileRumAndVolatileSettingsAreCachedAndModelledByRevision)
{
    fs::create_directory(pgDirectory());
    // The two documents differ in shape: Mobile RUM lists its applications in an array, while the
    // volatile settings use an object keyed by application id.
    const ModelledKinds cached(4, R"({"mobileRUMConfigs":[{"applicationId":"cached"}]})", 5,
                               R"({"mobileRUMConfigs":{"cached":{"adaptiveVisitPercentage":3}}})");
    cached.writeCaches(pgDirectory());
    auto store = makeStore(MODELLED_KINDS);
    store->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{MODELLED_BITS, States::DISK}}));
    // Text and model are checked separately, because the store keeps both and a load has to fill
    // them together.
    EXPECT_EQ(rawOf(store->getMobileRumConfiguration()),
              std::make_pair(std::int64_t{4}, cached.mobileRumJson));
    EXPECT_EQ(rawOf(store->getUemVolatileSettings()),
              std::make_pair(std::int64_t{5}, cached.volatileSettingsJson));
    EXPECT_EQ(mobileRumApplicationsOf(*store), std::vector<std::string>{"cached"});
    EXPECT_EQ(volatileMobileOf(*store), (std::map<std::string, std::int32_t>{{"cached", 3}}));
    const std::size_t mobileLoaded =
        position("ConfigFromServer: Mobile RUM configuration revision 4 loaded.");
    const std::size_t volatileLoaded =
        position("ConfigFromServer: Uem Volatile Settings revision 5 loaded.");
    EXPECT_LT(position("ConfigFromServer: Loading agent Mobile RUM configuration from " +
                       pgDirectory() + "/mobileRUMConfiguration"),
              mobileLoaded);
    EXPECT_LT(mobileLoaded, volatileLoaded);
    // As before, the last position needs its own check for a missing line.
    EXPECT_NE(volatileLoaded, std::string::npos);

    // A response replaces text, model and file, even at an older revision.
    ModelledKinds sent(3, R"({"mobileRUMConfigs":[{"applicationId":"sent"}]})", 7,
                       R"({"mobileRUMConfigs":{"sent":{}}})");
    auto message = emptyResponse();
    sent.addTo(message);
    store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
    EXPECT_EQ(m_published.back(), (Publication{MODELLED_BITS, States::PERIODIC_REQUEST}));
    // Revision 3 replaces 4. What the server sends wins, with no comparison for the newer one.
    EXPECT_EQ(rawOf(store->getMobileRumConfiguration()).first, 3);
    EXPECT_EQ(mobileRumApplicationsOf(*store), std::vector<std::string>{"sent"});
    // The entry for "sent" is empty, so its percentage is the default of 100000, whereas the
    // cached document gave 3 explicitly. The id "cached" is gone: the model is replaced, not
    // merged.
    EXPECT_EQ(volatileMobileOf(*store), (std::map<std::string, std::int32_t>{{"sent", 100000}}));
    for (const auto& [name, bytes] :
         {std::pair{"/mobileRUMConfiguration", packed(sent.mobileRum.base)},
          std::pair{"/uemVolatileSettings", packed(sent.volatileSettings.base)}}) {
        // The saved file is the message as sent, so revision and text reach the disk together.
        EXPECT_EQ(readWhole(pgDirectory() + name), bytes) << name;
        struct stat status {};
        ASSERT_EQ(::stat((pgDirectory() + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644U) << name;
    }
    EXPECT_EQ(count("ConfigFromServer: Updating Mobile RUM configuration from revision 4 to 3 ("),
              1U);
    EXPECT_EQ(count("ConfigFromServer: Updating Uem Volatile Settings from revision 5 to 7 ("), 1U);

    // Absent from a response: up to date, nothing changes.
    store->handleConfigurationResponse(response(emptyResponse()), States::PERIODIC_REQUEST);
    // Leaving a kind out of a response does not clear it, it only logs that the present version
    // stands.
    EXPECT_EQ(m_published.back(), (Publication{0, States::PERIODIC_REQUEST}));
    EXPECT_EQ(count("Mobile RUM configuration version 3 is up-to-date"), 1U);
    EXPECT_EQ(count("UEM volatile settings version 7 is up-to-date"), 1U);

    // The next start begins from the response's content.
    auto next = makeStore(MODELLED_KINDS);
    next->initFromDisk(false);
    EXPECT_EQ(m_published.back(), (Publication{MODELLED_BITS, States::DISK}));
    // The model is rebuilt from the text in the file, including the default percentage.
    EXPECT_EQ(volatileMobileOf(*next), (std::map<std::string, std::int32_t>{{"sent", 100000}}));

    // An agent without the kinds has no holders and says nothing about them.
    m_log->clear();
    auto without = makeStore(ALL_TYPED_KINDS);
    without->initFromDisk(false);
    // The message still carries both modelled kinds. A store without them skips them and publishes
    // no bits.
    without->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
    EXPECT_EQ(m_published.back(), (Publication{0, States::PERIODIC_REQUEST}));
    // These getters return null for a kind that is not enabled, unlike the typed ones, which
    // throw. Callers have to check before locking.
    EXPECT_EQ(without->getMobileRumModel(), nullptr);
    EXPECT_EQ(without->getUemVolatileSettings(), nullptr);
    EXPECT_EQ(count("Mobile RUM"), 0U);
    // Leaves out the first letter so that it matches both "Volatile" and "volatile".
    EXPECT_EQ(count("olatile"), 0U);
}

TEST_F(ConfigFromServerSequencesTest, CachesThatDoNotLoadAreReportedAndLeaveTheirKindUnpublished)
{
    fs::create_directory(pgDirectory());
    // The volatile settings' text does not parse: neither the raw holder nor the model takes
    // it. The Mobile RUM file is no message at all.
    const ModelledKinds cached(4, "{}", 5, R"({"mobileRUMConfigs":)");
    cached.writeCaches(pgDirectory());
    // Must follow writeCaches, which has just put a valid file at this path. The two kinds now
    // fail at different stages: this file does not unpack, while the other unpacks and then holds
    // broken JSON.
    pathtest::writeFile(pgDirectory() + "/mobileRUMConfiguration", "\x0a\xff");
    auto store = makeStore(MODELLED_KINDS);
    store->initFromDisk(false);
    EXPECT_EQ(m_published, (std::vector<Publication>{{0, States::DISK}}));
    // The parser's message is appended to the ordinary "not found" line, so a damaged cache is
    // told apart from an absent one by the end of the line.
    EXPECT_EQ(count("ConfigFromServer: No on-disk cache of agent Uem Volatile Settings found: "
                    "rapidjsonutil: JSON parse error at offset "),
              1U);
    EXPECT_EQ(count("ConfigFromServer: No on-disk cache of agent Mobile RUM configuration found: "
                    "Failed to parse."),
              1U);
    // The file's revision 5 could be read, yet the holder stays at 0 with no text. Taking the
    // revision without its model would make the broken content look current.
    EXPECT_EQ(rawOf(store->getUemVolatileSettings()),
              std::make_pair(std::int64_t{0}, std::string()));
    EXPECT_TRUE(volatileMobileOf(*store).empty());
    EXPECT_EQ(rawOf(store->getMobileRumConfiguration()).first, 0);
}

TEST_F(ConfigFromServerSequencesTest,
       VolatileSettingsThatFailToExtractStayInsideTheirKindAndTheResponseIsPublishedOnce)
{
    auto store = makeStore(ALL_TYPED_KINDS | MODELLED_KINDS);
    ModelledKinds good(1, "{}", 1, R"({"mobileRUMConfigs":{"kept":{}}})");
    auto first = emptyResponse();
    good.addTo(first);
    // Sets the state that must survive, revision 1 with "kept", and accounts for the one
    // publication that the loop later sees as before == 1.
    store->handleConfigurationResponse(response(first), States::INITIAL_SETUP);

    // Every other kind rides along with the bad document, before and after its step.
    ModelledKinds bad(2, R"({"mobileRUMConfigs":[{"applicationId":"new"}]})", 2, "not json");
    TypedKinds sent(7, 8, 9);
    Protocols__Messages__Configuration__RuntimeConfiguration runtime =
        PROTOCOLS__MESSAGES__CONFIGURATION__RUNTIME_CONFIGURATION__INIT;
    runtime.revision = 4;
    runtime.json = const_cast<char*>("{}");
    Protocols__Dispatching__String reason = PROTOCOLS__DISPATCHING__STRING__INIT;
    reason.has_value = true;
    reason.value = {4, reinterpret_cast<std::uint8_t*>(const_cast<char*>("test"))};
    auto message = emptyResponse();
    bad.addTo(message);
    sent.addTo(message);
    message.runtimeconfiguration = &runtime;
    message.disablementreason = &reason;
    // The store is active up to here, so this is a change in the first round and a repetition in
    // the next two.
    message.has_enabled = true;
    message.enabled = false;

    const std::string failure = "ConfigFromServer: Failed to apply uemVolatileSettings: "
                                "rapidjsonutil: JSON parse error at offset ";
    struct Step {
        std::int64_t advance;
        std::size_t failureLines;
    };
    // Logged through the kind's gate: once, quiet for 6 hours, then again.
    for (const Step step : {Step{0, 1}, Step{SIX_HOURS - 1, 1}, Step{1, 2}}) {
        SCOPED_TRACE(step.advance);
        const std::size_t before = m_published.size();
        m_now += step.advance;
        store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
        // Must hold before back() is used, which could otherwise be the publication of an earlier
        // round.
        ASSERT_EQ(m_published.size(), before + 1);
        // The volatile settings' bit is left out in each round. The active state appears only in
        // the first, where it goes from on to off, while kinds with a revision are reported
        // whenever they are sent.
        const std::uint32_t expected = States::RUNTIME_CONFIGURATION |
                                       States::MOBILE_RUM_CONFIGURATION | TYPED_BITS |
                                       (before == 1 ? States::ACTIVE_STATE : States::NONE);
        EXPECT_EQ(m_published.back(), (Publication{expected, States::PERIODIC_REQUEST}));
        EXPECT_EQ(count(failure), step.failureLines);
    }
    for (const std::string& line : m_log->containing(failure)) {
        EXPECT_TRUE(line.ends_with(" (suppressing for the next 6h 0m 0s)")) << line;
    }
    // The kinds on both sides were applied; the volatile settings keep the last text that
    // parsed, in memory and in the file, with its model.
    EXPECT_EQ(store->getLock().revision, 4);
    EXPECT_EQ(mobileRumApplicationsOf(*store), std::vector<std::string>{"new"});
    EXPECT_EQ(store->getAgentPathSamplingConfiguration().getRevision(), 8);
    EXPECT_EQ(store->getDisablementReason(), "test");
    EXPECT_FALSE(store->isActive());
    EXPECT_EQ(volatileMobileOf(*store), (std::map<std::string, std::int32_t>{{"kept", 100000}}));
    // The raw text stays with the model it was parsed into, so a reader of either gets revision 1.
    EXPECT_EQ(rawOf(store->getUemVolatileSettings()),
              std::make_pair(std::int64_t{1}, good.volatileSettingsJson));
    // The file was not touched either, so the next start would load the last text that parsed.
    EXPECT_EQ(readWhole(pgDirectory() + "/uemVolatileSettings"),
              packed(good.volatileSettings.base));
    // The update line is absent, so the parse happens before the store announces a change.
    EXPECT_EQ(count("ConfigFromServer: Updating Uem Volatile Settings from revision 1 to 2"), 0U);
}

TEST_F(ConfigFromServerSequencesTest, ReadersUnderTheModelLocksSeeOnlyWholeModels)
{
    auto store = makeStore(MODELLED_KINDS);
    // Two documents of different sizes: a reader holding a model's lock sees one or the other
    // (or the empty start), never one half rebuilt.
    std::string small = R"({"mobileRUMConfigs":{"a":{}}})";
    std::string large = R"({"mobileRUMConfigs":{)";
    std::string largeMobileRum = R"({"mobileRUMConfigs":[)";
    for (int i = 0; i < 50; ++i) {
        // Builds entries such as "m0":{} with a comma before all but the first. One operand has to
        // be a std::string for the concatenation to work.
        large += (i == 0 ? "" : ",") + std::string("\"m") + std::to_string(i) + "\":{}";
        largeMobileRum +=
            (i == 0 ? "" : ",") + std::string(R"({"applicationId":"m)") + std::to_string(i) + "\"}";
    }
    large += "}}";
    largeMobileRum += "]}";
    std::atomic<bool> stop{false};
    // Filled by the reader thread and read here after the join, so the sets need no lock.
    std::set<std::size_t> volatileSizes;
    std::set<std::size_t> mobileRumSizes;
    std::thread reader([&] {
        while (!stop.load()) {
            {
                // The inner block releases this lock before the other model's is taken. The reader
                // therefore never holds both and cannot block the store through their order.
                const util::LockedScope<agent::configuration::UemVolatileSettingsHolder> holder(
                    store->getUemVolatileSettingsModel());
                volatileSizes.insert(holder->model.mobileApplications.size());
            }
            const util::LockedScope<agent::configuration::MobileRumModel> holder(
                store->getMobileRumModel());
            mobileRumSizes.insert(holder->model.applications.size());
        }
    });
    for (int i = 0; i < 40; ++i) {
        // Even rounds send 50 applications of both kinds. Odd rounds send one volatile entry and a
        // Mobile RUM document without any.
        ModelledKinds sent(i, i % 2 == 0 ? largeMobileRum : "{}", i, i % 2 == 0 ? large : small);
        auto message = emptyResponse();
        sent.addTo(message);
        store->handleConfigurationResponse(response(message), States::PERIODIC_REQUEST);
    }
    // Set after the last response, so the reader runs alongside all forty updates.
    stop = true;
    reader.join();
    EXPECT_EQ(m_published.size(), 40U);
    for (const std::size_t size : volatileSizes) {
        // 0 is the empty start, 1 the small document and 50 the large one. Any other size would be
        // a model seen while it was being rebuilt.
        EXPECT_TRUE(size == 0 || size == 1 || size == 50) << size;
    }
    for (const std::size_t size : mobileRumSizes) {
        // Here 0 stands for the empty start as well as for the document "{}", so only two sizes
        // are possible.
        EXPECT_TRUE(size == 0 || size == 50) << size;
    }
}

} // namespace configfromserversequencestest
