// The load and update steps the cached configuration kinds share, and their 6-hour failure
// gates on an injected steady clock.

#include <agent/configuration/CachedConfigurationKinds.h>
#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/AprInitializer.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>
#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>
#include <protocols/messages/configuration/CodeModuleMetricSubscriptions.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cachedkindstest {

using namespace agent::configuration;
using agent::communication::BaseMessageContext;
using agent::communication::MessageAllocator;
using Response = Protocols__Messages__Configuration__ConfigurationResponse;

// Clock values in this test are in nanoseconds: 3600 s times 10^9 gives 3.6 * 10^12 for an hour.
// The LL suffix makes the product 64-bit, since it does not fit in 32 bits.
constexpr std::int64_t HOUR = 3600LL * 1000 * 1000 * 1000;
// The gate adds this to a store failure it does log. Tests compare it as the end of the line,
// because the path and the reason before it vary.
constexpr const char* NOTE = "(suppressing for the next 6h 0m 0s)";

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The three typed messages of one response, owned here.
struct ResponseFixture {
    AgentMonitoringConfiguration::Message monitoring =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    AgentPathSamplingConfiguration::Message pathSampling =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
    CodeModuleMetricSubscriptions::Message subscriptions =
        PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;
    // carry() makes this message point at the three members above. The fixture must therefore
    // outlive each message built from it, and a copy made after carry() would still point into the
    // fixture it was copied from.
    Response response = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;

    /// Carries the three kinds, all at the revision.
    void carry(std::int64_t revision)
    {
        // In protobuf-c an optional scalar counts as present only when its has_ flag is set;
        // without the flag the revision next to it would be left out.
        monitoring.has_revision = pathSampling.has_revision = subscriptions.has_revision = 1;
        monitoring.revision = pathSampling.revision = subscriptions.revision = revision;
        monitoring.has_agentmonitoringmode = 1;
        monitoring.agentmonitoringmode = PROTOCOLS__MESSAGES__SHARED__AGENT_MONITORING_MODE__FULL;
        // Setting the pointer is what makes a kind "carried". A fixture on which carry() was never
        // called leaves the three pointers null, which stands for a response without these kinds.
        response.agentmonitoringconfiguration = &monitoring;
        response.agentpathsamplingconfiguration = &pathSampling;
        response.codemodulemetricsubscriptions = &subscriptions;
    }
};

class CachedConfigurationKindsTest : public ::testing::Test {
protected:
    /// The response in the allocator, as the dispatcher hands it over (target: collector 42).
    BaseMessageContext context(const Response& message)
    {
        // The message goes into m_allocator, so the context does not refer to the caller's
        // fixture. What is passed on is the copy's base, the generic protobuf-c header of the
        // message.
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        // Target and id are optional fields too. The id 42 is 0x2a, which is why the update lines
        // expected below end in "(collector 0x0000002a)".
        header.has_target = header.has_targetid64 = 1;
        header.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR;
        header.targetid64 = 42;
        return {&copy->base, &m_allocator, &header};
    }

    // Kind has to be named at the call: it cannot be deduced from a Kind::Holder pointer. The
    // directory and the gates are read from the fixture at each call, so a test can redirect the
    // store by assigning m_directory, and failures of successive calls meet in the same gates.
    template <class Kind>
    bool update(typename Kind::Holder* holder, const Response& message)
    {
        return updateCachedKind<Kind>(m_log.get(), m_directory, m_gates, holder, context(message));
    }

    // Counts log lines since the last clear() that contain the text, so a test that wants the
    // lines of one step clears the log first.
    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    // Declared first, hence constructed before the other members and destroyed after them.
    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_scratch;
    // Initialised from m_scratch, so it has to stay below it.
    std::string m_directory = m_scratch.path().string();
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    MessageAllocator m_allocator{1 << 20};
    std::int64_t m_now = 1000;
    // The lambda reads m_now at each call instead of keeping a value, so a test moves time by
    // assigning m_now. No test has to wait for the 6 hours.
    FailureGates m_gates{[this] { return m_now; }};
};

// Writes the three caches through update(), loads them into new holders, then spoils and finally
// removes each file to see both failure reasons.
TEST_F(CachedConfigurationKindsTest, LoadReadsEachKindsCacheOrSaysWhyThereIsNone)
{
    ResponseFixture fixture;
    fixture.carry(21);
    // Each kind's cache as an update writes it.
    AgentMonitoringConfiguration monitoring;
    AgentPathSamplingConfiguration pathSampling;
    CodeModuleMetricSubscriptions subscriptions;
    // ASSERT, not EXPECT: without the file written here the loads below would fail for an
    // unrelated reason.
    ASSERT_TRUE(update<AgentMonitoringKind>(&monitoring, fixture.response));
    ASSERT_TRUE(update<AgentPathSamplingKind>(&pathSampling, fixture.response));
    ASSERT_TRUE(update<CodeModuleMetricSubscriptionsKind>(&subscriptions, fixture.response));

    // The kinds are template arguments and cannot be looped over, so each row wraps its
    // instantiation in functions and lists the file name and log texts that go with it.
    struct Kind {
        const char* file;
        std::function<bool()> load;
        std::function<std::int64_t()> revision;
        const char* loading;
        const char* loaded;
        const char* noCache;
    };
    // Separate from the holders updated above, so a revision of 21 in them can have come only from
    // the files.
    AgentMonitoringConfiguration monitoringLoaded;
    AgentPathSamplingConfiguration pathSamplingLoaded;
    CodeModuleMetricSubscriptions subscriptionsLoaded;
    // The lambdas hold references to the loaded holders and to the fixture, so the table must not
    // outlive them. The "loaded" text of the third kind starts with a capital, unlike the other
    // two.
    const std::vector<Kind> kinds = {
        {"agentMonitoringConfiguration",
         [&] {
             return loadCachedKind<AgentMonitoringKind>(m_log.get(), m_directory,
                                                        &monitoringLoaded);
         },
         [&] { return monitoringLoaded.getRevision(); },
         "ConfigFromServer: Loading agent monitoring configuration from ",
         "ConfigFromServer: agent monitoring configuration revision 21 loaded.",
         "ConfigFromServer: No on-disk cache of agent monitoring configuration found: "},
        {"agentPathSamplingConfiguration",
         [&] {
             return loadCachedKind<AgentPathSamplingKind>(m_log.get(), m_directory,
                                                          &pathSamplingLoaded);
         },
         [&] { return pathSamplingLoaded.getRevision(); },
         "ConfigFromServer: Loading agent path sampling configuration from ",
         "ConfigFromServer: agent path sampling configuration revision 21 loaded.",
         "ConfigFromServer: No on-disk cache of agent path sampling configuration found: "},
        {"codeModuleMetricSubscriptions",
         [&] {
             return loadCachedKind<CodeModuleMetricSubscriptionsKind>(m_log.get(), m_directory,
                                                                      &subscriptionsLoaded);
         },
         [&] { return subscriptionsLoaded.getRevision(); },
         "ConfigFromServer: Loading code module metric subscriptions from ",
         "ConfigFromServer: Code module metric subscriptions revision 21 loaded.",
         "ConfigFromServer: No on-disk cache of code module metric subscriptions found: "},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.file);
        const std::string path = m_directory + "/" + kind.file;
        // Cleared before each load, so a count of 1 means once in this step and not once in the
        // whole test.
        m_log->clear();
        EXPECT_TRUE(kind.load());
        EXPECT_EQ(kind.revision(), 21);
        EXPECT_EQ(count(std::string(kind.loading) + path), 1U);
        EXPECT_EQ(count(kind.loaded), 1U);

        // Bytes that are no message: the parse failure as the reason, the value kept.
        pathtest::writeFile(path, std::string("\xff\xff", 2));
        m_log->clear();
        EXPECT_FALSE(kind.load());
        // The holder still has the 21 of the successful load: a failed parse must not leave it
        // empty or half replaced.
        EXPECT_EQ(kind.revision(), 21);
        EXPECT_EQ(count(std::string(kind.noCache) + "Failed to parse "), 1U);

        // No file: the opening failure, without the exception's source location.
        std::filesystem::remove(path);
        m_log->clear();
        EXPECT_FALSE(kind.load());
        const auto lines = m_log->containing(kind.noCache);
        // Has to hold before lines[0] is read.
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find("Error opening file"), std::string::npos) << lines[0];
    }

    // A kind without a holder is not loaded and says nothing.
    m_log->clear();
    EXPECT_FALSE(loadCachedKind<AgentMonitoringKind>(m_log.get(), m_directory, nullptr));
    EXPECT_FALSE(update<AgentMonitoringKind>(nullptr, fixture.response));
    EXPECT_TRUE(m_log->messages().empty());
}

// One holder goes through all steps, so their order matters: 7 is replaced by 7, then by 3, and
// the last step expects the 3 left by the step before.
TEST_F(CachedConfigurationKindsTest, UpdateAppliesWhateverRevisionComesAndStoresIt)
{
    AgentMonitoringConfiguration holder(7, std::nullopt);
    const std::string path = m_directory + "/agentMonitoringConfiguration";
    struct Step {
        const char* what;
        // Empty means that carry() is not called and the response lacks the kind.
        std::optional<std::int64_t> carried;
        bool changed;
        std::int64_t held;
        const char* line;
    };
    // The equal and the older revision both count as a change: the server's revision is taken as
    // it comes, not compared for being newer. From 7 to 3 the holder goes backwards.
    const std::vector<Step> steps = {
        {"the revision held", 7, true, 7,
         "ConfigFromServer: Updating agent monitoring configuration from revision 7 to 7 "
         "(collector 0x0000002a)"},
        {"an older revision", 3, true, 3,
         "ConfigFromServer: Updating agent monitoring configuration from revision 7 to 3 "
         "(collector 0x0000002a)"},
        {"not carried", std::nullopt, false, 3,
         "Agent monitoring configuration revision 3 is up-to-date"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A new fixture for each step; a reused one would still carry the kind in the last step.
        ResponseFixture fixture;
        if (step.carried) {
            fixture.carry(*step.carried);
        }
        m_log->clear();
        EXPECT_EQ(update<AgentMonitoringKind>(&holder, fixture.response), step.changed);
        EXPECT_EQ(holder.getRevision(), step.held);
        // Exactly one line also means that no store failure was logged beside it.
        ASSERT_EQ(m_log->messages().size(), 1U);
        EXPECT_EQ(m_log->messages()[0].text, step.line);
        // A change is reported at INFO, while the up-to-date answer stays at the quieter FINER
        // level.
        EXPECT_EQ(m_log->messages()[0].level,
                  step.changed ? util::Log::LEVEL_INFO : util::Log::LEVEL_FINER);
        // The file is what the server sent last; an absent kind leaves it alone.
        AgentMonitoringConfiguration cached;
        // Read into a new holder, so the revision compared is the one on disk. After the last step
        // that is still 3.
        cached.readFromFile(path);
        EXPECT_EQ(cached.getRevision(), step.held);
        EXPECT_EQ(pathtest::modeOf(path), 0644);
    }
}

TEST_F(CachedConfigurationKindsTest, StoreFailuresAreLoggedOnceIn6HoursPerKindAndTheUpdateHolds)
{
    m_directory = m_scratch / "missing"; // no directory: every store fails
    ResponseFixture fixture;
    AgentMonitoringConfiguration monitoring;
    AgentPathSamplingConfiguration pathSampling;
    // Matches up to the colon, leaving out the path and the reason, and counts over the whole test
    // because the log is not cleared here.
    const auto failures = [this] {
        return m_log->containing("ConfigFromServer: Unable to store updated agent monitoring "
                                 "configuration: ");
    };
    struct Step {
        std::int64_t advance;
        std::size_t lines;
    };
    // The first failure is logged; within 6 hours of it nothing; then again, with the note.
    const std::vector<Step> steps = {{0, 1}, {HOUR, 1}, {5 * HOUR - 1, 1}, {1, 2}, {HOUR, 2}};
    std::int64_t revision = 0;
    for (const Step& step : steps) {
        m_now += step.advance;
        // A new revision at each step lets the check on the holder tell this update from the one
        // before.
        fixture.carry(++revision);
        // The result says that the value in memory changed; the failed store does not turn it into
        // false.
        EXPECT_TRUE(update<AgentMonitoringKind>(&monitoring, fixture.response));
        EXPECT_EQ(monitoring.getRevision(), revision); // kept in memory all the same
        const auto lines = failures();
        ASSERT_EQ(lines.size(), step.lines) << "at step " << revision;
        EXPECT_NE(lines.back().find(m_directory + "/agentMonitoringConfiguration"),
                  std::string::npos)
            << lines.back();
        EXPECT_EQ(lines.back().substr(lines.back().size() - std::string(NOTE).size()), NOTE);
    }
    // Another kind has a gate of its own: its first failure is logged now.
    EXPECT_TRUE(update<AgentPathSamplingKind>(&pathSampling, fixture.response));
    EXPECT_EQ(count("ConfigFromServer: Unable to store updated agent path sampling "
                    "configuration: "),
              1U);
    EXPECT_EQ(failures().size(), 2U);
}

// Goes through the whole ConfigFromServer instead of the shared steps, to show that the clock set
// on the store reaches its gates.
TEST_F(CachedConfigurationKindsTest, TheStoresGatesFollowTheClockItIsGiven)
{
    util::RuntimeConfig runtime;
    ConfigFromServer::Paths paths;
    // A file where the directory should be: every store of every response fails.
    paths.processGroupConfigurationDirectory = m_scratch / "pg";
    pathtest::writeFile(paths.processGroupConfigurationDirectory, "in the way");
    // The callback below writes here through a reference, so this is declared before the store and
    // outlives it.
    std::vector<std::uint32_t> published;
    // Of the three kinds the response carries, path sampling alone is enabled here, and it alone
    // is published below.
    ConfigFromServer store(
        m_log.get(), runtime, paths, std::nullopt, agent::AgentType::PYTHON, 0,
        ConfigFromServer::AGENT_PATH_SAMPLING,
        [&](ConfigFromServerStates::Changed changed, ConfigFromServerStates::Source) {
            published.push_back(changed);
        },
        std::make_unique<VulnerableFunctionRulesetUtil>());
    // Set before the first response, so that the first failure is already timed by m_now.
    store.setSteadyClock([this] { return m_now; });
    ResponseFixture fixture;
    // The responses come at 1000, 1000 + 6 h - 1 and 1000 + 6 h. The first and the third failure
    // are logged and the second is suppressed, hence the 2 lines expected at the end.
    for (const std::int64_t step : {std::int64_t{0}, 6 * HOUR - 1, std::int64_t{1}}) {
        m_now += step;
        // The clock value serves as the revision, since it differs at each step.
        fixture.carry(m_now);
        store.handleConfigurationResponse(context(fixture.response),
                                          ConfigFromServerStates::PERIODIC_REQUEST);
        EXPECT_EQ(store.getAgentPathSamplingConfiguration().getRevision(), m_now);
    }
    // Published three times although no store succeeded: the change is announced for the value in
    // memory, whatever happens to the file.
    EXPECT_EQ(published, std::vector<std::uint32_t>(
                             3, ConfigFromServerStates::AGENT_PATH_SAMPLING_CONFIGURATION));
    EXPECT_EQ(count("ConfigFromServer: Unable to store updated agent path sampling configuration"),
              2U);
}

} // namespace cachedkindstest
