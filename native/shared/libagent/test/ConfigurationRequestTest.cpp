// The configuration request: its fields over the states of the holders, the top-level-domain
// multiplier, the vulnerable-function entries, the count of built requests, and one periodic
// round against the loopback monitoring server.

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/configuration/ConfigFromServer.h>
#include <util/AprInitializer.h>
#include <util/LockedScope.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>
#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>
#include <protocols/messages/configuration/CodeModuleMetricSubscriptions.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/VulnerableFunctionDefinitionRevision.pb-c.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace configurationrequesttest {

using agent::communication::MessageAllocator;
using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using Request = ConfigFromServer::Request;

// The kinds form a bit mask. A kind left out of this union would silently go untested in the cases
// that ask for everything.
constexpr std::uint32_t ALL_KINDS =
    ConfigFromServer::UEM | ConfigFromServer::MOBILE_RUM | ConfigFromServer::TOPLEVEL_DOMAINS |
    ConfigFromServer::JS_AGENT | ConfigFromServer::CODE_MODULE_METRIC_SUBSCRIPTIONS |
    ConfigFromServer::AGENT_MONITORING | ConfigFromServer::VULNERABLE_FUNCTIONS |
    ConfigFromServer::AGENT_PATH_SAMPLING;

/// What a request says, field by field; absent optional fields are nullopt.
struct Fields {
    std::optional<std::int64_t> runtime;
    std::optional<std::int64_t> uem;
    std::optional<std::int64_t> mobileRum;
    std::optional<std::int64_t> volatileSettings;
    std::optional<std::int64_t> topLevelDomains;
    std::optional<std::int64_t> subscriptions;
    std::optional<std::int64_t> monitoring;
    std::optional<std::int64_t> pathSampling;
    // Keyed by agent type and therefore sorted, so comparing Fields does not check the order of
    // the entries in a request; the log lines are used for that.
    std::map<int, std::int64_t> vulnerableFunctions;
    bool needJsAgent = false;

    // Compares the members one by one, so a new field takes part without further work. The output
    // operator below has to be extended by hand.
    bool operator==(const Fields&) const = default;
};

// Lets googletest print readable values when a comparison fails. An absent field prints as "-" and
// a sent -1 as "-1", a difference the cases depend on. Vulnerable functions appear as, for
// example, "vf21=4".
std::ostream& operator<<(std::ostream& out, const Fields& f)
{
    const auto show = [&](const char* name, const std::optional<std::int64_t>& v) {
        out << name << '=' << (v ? std::to_string(*v) : "-") << ' ';
    };
    show("runtime", f.runtime);
    show("uem", f.uem);
    show("mobileRum", f.mobileRum);
    show("volatile", f.volatileSettings);
    show("tld", f.topLevelDomains);
    show("subscriptions", f.subscriptions);
    show("monitoring", f.monitoring);
    show("pathSampling", f.pathSampling);
    for (const auto& [type, revision] : f.vulnerableFunctions) {
        out << "vf" << type << '=' << revision << ' ';
    }
    return out << "js=" << f.needJsAgent;
}

// Copies the values out, so the result remains usable after the request has gone back to its
// allocator.
Fields fieldsOf(const Request& r)
{
    const auto field = [](protobuf_c_boolean has, std::int64_t value) {
        // The flag alone decides: a value without its flag is absent, while a flagged -1 is
        // present.
        return has ? std::optional(value) : std::nullopt;
    };
    Fields f;
    f.runtime = field(r.has_runtimeconfigurationrevision, r.runtimeconfigurationrevision);
    f.uem = field(r.has_uemconfigurationrevision, r.uemconfigurationrevision);
    f.mobileRum = field(r.has_mobilerumconfigurationrevision, r.mobilerumconfigurationrevision);
    f.volatileSettings = field(r.has_uemvolatilesettingsrevision, r.uemvolatilesettingsrevision);
    f.topLevelDomains = field(r.has_topleveldomainversion, r.topleveldomainversion);
    f.subscriptions =
        field(r.has_codemodulemetricsubscriptionsrevision, r.codemodulemetricsubscriptionsrevision);
    f.monitoring =
        field(r.has_agentmonitoringconfigurationrevision, r.agentmonitoringconfigurationrevision);
    f.pathSampling = field(r.has_agentpathsamplingconfigurationrevision,
                           r.agentpathsamplingconfigurationrevision);
    for (std::size_t i = 0; i < r.n_vulnerablefunctiondefinitionrevisions; ++i) {
        const auto* entry = r.vulnerablefunctiondefinitionrevisions[i];
        EXPECT_TRUE(entry->has_agenttype && entry->has_revision);
        // Should an agent type appear twice, the later revision is kept.
        f.vulnerableFunctions[entry->agenttype] = entry->revision;
    }
    // An unset flag and an explicit false both mean that the JavaScript agent is not asked for.
    f.needJsAgent = r.has_needjsagentmultibinaries && r.needjsagentmultibinaries;
    return f;
}

class ConfigurationRequestTest : public ::testing::Test {
protected:
    // The store gets a raw pointer to the log, so it must not outlive the fixture. Publishing does
    // nothing here, and files for the process group go below the scratch directory. Tests set
    // options in m_runtime after this call and expect the store to follow them.
    std::unique_ptr<ConfigFromServer> makeStore(std::uint32_t kinds)
    {
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory = m_scratch / "pg";
        return std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, agent::AgentType::PYTHON, 0,
            kinds, [](States::Changed, States::Source) {},
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
    }

    /// Builds one request, reads it and gives it back to the allocator.
    Fields requestFrom(ConfigFromServer& store)
    {
        Request* request = store.createConfigurationRequest(m_allocator);
        EXPECT_EQ(request->messageversion, 2U);
        EXPECT_TRUE(request->has_messageversion);
        // 21 is the number of the PYTHON agent type that makeStore() passes in.
        EXPECT_EQ(request->agenttype, 21);
        EXPECT_TRUE(request->has_agenttype);
        // The content type stays at its default, unmarked.
        EXPECT_FALSE(request->has_contenttype);
        EXPECT_EQ(request->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG);
        EXPECT_FALSE(request->has_jsagentbinaryversion);
        Fields fields = fieldsOf(*request);
        // Comes after the fields are copied, since the request lives in the allocator's memory.
        // With this the allocated size can return to 0, which a caller checks at its end.
        MessageAllocator::freeMessage(&request->base, m_allocator);
        return fields;
    }

    // Distinct from the other revisions in use, so a value that ends up in the wrong field is
    // noticed.
    static constexpr std::int64_t MOBILE_RUM_REVISION = 9;
    static constexpr std::int64_t VOLATILE_SETTINGS_REVISION = 10;

    static void holdRevisions(ConfigFromServer& store, std::int64_t runtime,
                              std::map<std::int32_t, std::int64_t> vulnerableFunctions)
    {
        {
            // The block releases this lock before the next holder is locked, so the helper holds
            // no two locks at once.
            const util::LockedScope<ConfigFromServer::RuntimeConfigurationHolder> holder(
                &store.getLock());
            holder->revision = runtime;
        }
        // Mobile RUM and the volatile settings report what their raw holders hold.
        for (auto [holder, revision] :
             {std::pair{store.getMobileRumConfiguration(), MOBILE_RUM_REVISION},
              std::pair{store.getUemVolatileSettings(), VOLATILE_SETTINGS_REVISION}}) {
            // A store made without the kind may have no holder for it, so a null pointer is
            // skipped rather than treated as a failure.
            if (holder != nullptr) {
                const util::LockedScope<agent::configuration::RawJsonConfiguration> raw(holder);
                raw->revision = revision;
            }
        }
        if (auto* revisions = store.getVulnerableFunctionRevisions()) {
            const util::LockedScope<ConfigFromServer::VulnerableFunctionRevisions> holder(
                revisions);
            holder->revisions = std::move(vulnerableFunctions);
        }
    }

    /// A response carrying the three typed kinds at these revisions.
    agent::communication::BaseMessageContext
    typedKinds(std::int64_t subscriptions, std::int64_t monitoring, std::int64_t pathSampling)
    {
        Protocols__Messages__Configuration__CodeModuleMetricSubscriptions s =
            PROTOCOLS__MESSAGES__CONFIGURATION__CODE_MODULE_METRIC_SUBSCRIPTIONS__INIT;
        s.has_revision = 1;
        s.revision = subscriptions;
        Protocols__Messages__Configuration__AgentMonitoringConfiguration m =
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
        m.has_revision = 1;
        m.revision = monitoring;
        Protocols__Messages__Configuration__AgentPathSamplingConfiguration p =
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
        p.has_revision = 1;
        p.revision = pathSampling;
        Protocols__Messages__Configuration__ConfigurationResponse response =
            PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        response.codemodulemetricsubscriptions = &s;
        response.agentmonitoringconfiguration = &m;
        response.agentpathsamplingconfiguration = &p;
        // A deep copy is needed: the response merely points at the three records on this stack
        // frame.
        auto* copy = agent::communication::MessageBase::copy(response, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        return {&copy->base, &m_allocator, &header};
    }

    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    // One mebibyte, far more than a single request or response needs here, so running out of room
    // is left to the test that uses small allocators of its own.
    MessageAllocator m_allocator{1 << 20};
};

// Each case makes a new store, fills its holders with the same revisions and compares the complete
// request. Differences between the rows thus come from the kinds, the mask and the two switches
// for vulnerable functions.
TEST_F(ConfigurationRequestTest, FieldsFollowTheHoldersTheKindsAndTheDisabledMask)
{
    struct Case {
        const char* name;
        std::uint32_t kinds;
        std::uint32_t disabled;
        bool autoUpdate;
        bool updatesDisabled;
        Fields expected;
    };
    // Kinds that hold nothing, or are not requested: -1 where the field is always sent, absent
    // otherwise. The UEM holder and the top-level-domain store hold version 0 until a
    // configuration arrives.
    Fields none;
    none.runtime = 12;
    // -1 is a value that is really sent. The remaining fields stay nullopt and must not appear in
    // the request.
    none.uem = none.mobileRum = none.volatileSettings = none.topLevelDomains = -1;
    // The JavaScript agent is asked for whenever its kind is requested, with no version held.
    Fields all = none;
    all.needJsAgent = true;
    all.uem = 0;
    all.topLevelDomains = 0;
    all.mobileRum = MOBILE_RUM_REVISION;
    all.volatileSettings = VOLATILE_SETTINGS_REVISION;
    // Starts from none, so disabling UEM and mobile RUM leaves their fields at -1. The volatile
    // settings have no bit in the mask and go back to -1 as well. The top-level domains and the
    // JavaScript agent are not in the mask and are still asked for.
    Fields cachedDisabled = none;
    cachedDisabled.needJsAgent = true;
    cachedDisabled.topLevelDomains = 0;
    // These match the arguments 5, 6 and 8 that typedKinds() gets in the loop.
    all.subscriptions = 5;
    all.monitoring = 6;
    all.pathSampling = 8;
    all.vulnerableFunctions = {{1, 3}, {21, 4}};
    // Copied once all is complete; a field set in all after this line would be missing here.
    Fields allButVulnerable = all;
    allButVulnerable.vulnerableFunctions.clear();
    const std::vector<Case> cases = {
        {"no kinds", 0, 0, true, false, none},
        {"every kind", ALL_KINDS, 0, true, false, all},
        {"every kind, the cached ones disabled", ALL_KINDS,
         ConfigFromServer::CODE_MODULE_METRIC_SUBSCRIPTIONS | ConfigFromServer::AGENT_MONITORING |
             ConfigFromServer::AGENT_PATH_SAMPLING | ConfigFromServer::VULNERABLE_FUNCTIONS |
             ConfigFromServer::MOBILE_RUM | ConfigFromServer::UEM,
         true, false, cachedDisabled},
        {"vulnerable functions not auto-updated", ALL_KINDS, 0, false, false, allButVulnerable},
        {"vulnerable-function updates disabled", ALL_KINDS, 0, true, true, allButVulnerable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below count log lines, so lines from the previous case must be gone.
        m_log->clear();
        auto store = makeStore(c.kinds);
        m_runtime.setBoolean("optionVulnerableFunctionAutoUpdateNative", c.autoUpdate, 1, false);
        // Runs for every case, including the one without kinds, where the runtime revision 12 is
        // still expected in the request.
        holdRevisions(*store, 12, {{21, 4}, {1, 3}});
        // The typed kinds get their revisions the way the server sends them.
        store->handleConfigurationResponse(typedKinds(5, 6, 8), States::PERIODIC_REQUEST);
        // Set after the response was handled, so the holders already have their revisions. The
        // case with disabled kinds therefore shows that held revisions are withheld, not that they
        // never arrived.
        store->setDisabledKinds(c.disabled);
        store->setUpdatesDisabled(c.updatesDisabled);
        EXPECT_EQ(requestFrom(*store), c.expected);
        // Entries are reported in ascending agent-type order, and only when sent.
        const auto reported = m_log->containing("  - ");
        // A case without entries must log neither the heading nor a line for an agent type.
        if (c.expected.vulnerableFunctions.empty()) {
            EXPECT_TRUE(reported.empty());
            EXPECT_TRUE(m_log->containing("reporting following vulnerable function").empty());
        } else {
            EXPECT_EQ(m_log
                          ->containing("[dorvcllcnt] ConfigFromServer: Creating config request; "
                                       "reporting following vulnerable function config "
                                       "versions to the server:")
                          .size(),
                      1U);
            // Type 1 is logged as java and type 21 as python. The revisions were given with 21
            // first, so the order here is not that of the call.
            EXPECT_EQ(reported, (std::vector<std::string>{"  - java: 3", "  - python: 4"}));
        }
    }
    // Covers the requests and the copied responses of all cases; a remainder would mean that one
    // of them was not given back.
    EXPECT_EQ(m_allocator.getAllocatedSize(), 0U);
}

// The version goes along when the zero-based number of the request is divisible by the multiplier:
// with 3 these are requests 0, 3 and 6. With 1, 0 or a negative multiplier it goes into each
// request, so 0 must not end up as a divisor.
TEST_F(ConfigurationRequestTest, TopLevelDomainVersionGoesIntoEveryNthRequestFromTheFirst)
{
    const std::vector<std::pair<int, std::vector<bool>>> cases = {
        {3, {true, false, false, true, false, false, true}},
        {2, {true, false, true, false, true, false, true}},
        {1, std::vector<bool>(7, true)},
        {0, std::vector<bool>(7, true)},
        {-4, std::vector<bool>(7, true)},
    };
    for (const auto& [multiplier, expected] : cases) {
        SCOPED_TRACE(multiplier);
        // A new store per multiplier starts its request count at zero, and the pattern depends on
        // that count.
        auto store = makeStore(ConfigFromServer::TOPLEVEL_DOMAINS);
        m_runtime.setInteger("optionTopLevelDomainRequestMultiplierNative", multiplier, 1, false);
        std::vector<bool> carried;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            carried.push_back(requestFrom(*store).topLevelDomains.has_value());
        }
        EXPECT_EQ(carried, expected);
        // Requests without the version count too; otherwise the pattern could not move on after
        // the first one.
        EXPECT_EQ(store->getRequestCount(), static_cast<std::int32_t>(expected.size()));
    }
}

TEST_F(ConfigurationRequestTest, ARequestThatDoesNotFitLeavesNothingBehindAndIsNotCounted)
{
    auto store = makeStore(ALL_KINDS);
    // Nine agent types: the entry array is taken twice, room for 8 and then for 16.
    std::map<std::int32_t, std::int64_t> nine;
    for (std::int32_t type = 1; type <= 9; ++type) {
        nine[type] = 100 + type;
    }
    holdRevisions(*store, 1, nine);
    // Every budget from too small for the record alone to enough for everything: a request is
    // either complete or not there at all, and only complete ones count.
    std::int32_t built = 0;
    bool refused = false;
    // The steps of 16 bytes make the allocation fail at different points of the build, so the
    // clean-up is tried with different amounts already taken.
    for (std::size_t budget = 64; budget <= 4096; budget += 16) {
        // Each budget gets a new allocator, while the store is shared, so a refused build must not
        // disturb the builds that follow it.
        MessageAllocator allocator(budget);
        Request* request = nullptr;
        try {
            request = store->createConfigurationRequest(allocator);
        } catch (const agent::communication::OutOfMessageBuffersException&) {
            refused = true;
            // What was taken before the failing allocation has been returned by the time the
            // exception gets here.
            EXPECT_EQ(allocator.getAllocatedSize(), 0U) << budget;
            // The count moves only after a complete build; a refused one leaves it at the number
            // of successes so far.
            EXPECT_EQ(store->getRequestCount(), built) << budget;
            continue;
        }
        ++built;
        EXPECT_EQ(store->getRequestCount(), built);
        std::map<int, std::int64_t> expected(nine.begin(), nine.end());
        // The nine entries must all be there: a list cut off at eight would be a partial request.
        EXPECT_EQ(fieldsOf(*request).vulnerableFunctions, expected) << budget;
        MessageAllocator::freeMessage(&request->base, allocator);
        EXPECT_EQ(allocator.getAllocatedSize(), 0U);
    }
    // Both outcomes must have occurred, or the budgets would have missed the boundary and the loop
    // would have shown nothing.
    EXPECT_TRUE(refused);
    EXPECT_GT(built, 0);
}

// One round against the loopback monitoring server: the periodic request that the agent
// registers reaches the server, and its answer is applied as a periodic one.

/// Records what the store publishes.
class PublishingAgent : public agent::Agent {
public:
    using Agent::Agent;

    // Notes the call and then passes it on, so the agent reacts to the update as usual. The lock
    // covers just the list and is released before the base class runs.
    void propagateConfigUpdates(States::Changed changed, States::Source source) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_published.emplace_back(changed, source);
        }
        Agent::propagateConfigUpdates(changed, source);
    }
    // Called by the waiting test while the agent may be publishing from another thread, hence the
    // lock. One publication can carry several change bits, so the bit is tested within the mask
    // instead of comparing for equality.
    bool publishedPeriodic(std::uint32_t bit) const
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [changed, source] : m_published) {
            if (source == States::PERIODIC_REQUEST && (changed & bit) != 0) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::uint32_t, std::int32_t>> m_published;
};

// The buffer is sized first because protobuf_c_message_pack() does not check for room. The string
// may contain zero bytes, so its length has to travel with it.
std::string packed(const ProtobufCMessage& message)
{
    std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
    protobuf_c_message_pack(&message, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

/// The configuration requests the server received (exchange pattern REQUEST).
std::size_t configurationRequests(const testserver::TestMonitoringServer& server)
{
    std::size_t n = 0;
    // A request without parsed envelopes is treated as having an empty list and adds nothing.
    for (const auto& request : server.requests()) {
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                // Both conditions are needed: an envelope can carry messages of other types, and
                // the content type alone does not tell a request from other exchange patterns.
                n += message.contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG &&
                             message.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST
                         ? 1
                         : 0;
            }
        }
    }
    return n;
}

// Checks every 20 ms for up to 20 seconds. The condition is tested before the deadline, so it runs
// at least once, and success returns without further waiting. The steady clock keeps changes of
// the system time out of the limit.
template <class Condition>
bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ConfigurationRequestRoundTest, ThePeriodicRequestReachesTheServerAndItsAnswerIsApplied)
{
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    pathtest::ScratchDirectory scratch;
    // The server's answer to every configuration request: agent monitoring revision 9.
    Protocols__Messages__Configuration__AgentMonitoringConfiguration monitoring =
        PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    monitoring.has_revision = 1;
    monitoring.revision = 9;
    Protocols__Messages__Configuration__ConfigurationResponse response =
        PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
    response.agentmonitoringconfiguration = &monitoring;
    // The route below captures this string by reference, so it is declared before the server and
    // destroyed after it.
    const std::string answer = packed(response.base);
    testserver::TestMonitoringServer server;
    server.route(testserver::COMMUNICATION_PATH, [&answer](const testserver::RecordedRequest& r) {
        if (r.method != "POST") {
            return testserver::Reply{};
        }
        return testserver::Reply::answersWith(r, [&answer](int type) {
            // Other message types get the usual cluster answers, so the exchanges at start-up work
            // while the configuration answer is the prepared one.
            return type == PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_CONFIG
                       ? std::optional(answer)
                       : testserver::clusterAnswer(type);
        });
    });

    auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant-r");
    configuration->server = server.url(testserver::COMMUNICATION_PATH).c_str();
    // Places the agent's runtime configuration below the scratch directory; the path check near
    // the end relies on it.
    configuration->detectedPaths.runtimeConfigPath = scratch.path().string();
    // A short interval, because the first attempt is made to fail and the test has to wait for a
    // later one.
    configuration->periodicTaskIntervalMs = std::chrono::milliseconds(100);
    configuration->httpTimeoutMs = 5'000'000;
    configuration->httpShortTimeoutMs = 2'000'000;
    configuration->httpCheckTimeoutMs = 2'000'000;
    configuration->httpConnectTimeoutMs = 2'000'000;
    agent::AgentSettings settings;
    settings.configFromServerFlags = ConfigFromServer::AGENT_MONITORING;
    auto agent = agenttestsupport::makeAgentOver<PublishingAgent>(log, configuration, settings);
    // Fatal on failure, since the store and the periodic work that follow depend on an initialised
    // agent.
    ASSERT_TRUE(agent->initialize());
    ConfigFromServer* store = agent->getConfigFromServer();
    ASSERT_NE(store, nullptr);

    // The first periodic request cannot be built; it is neither sent nor counted.
    std::atomic<int> attempts{0};
    store->setRequestHook([&attempts](Request&, MessageAllocator&) {
        // The increment yields the old value, so the first call alone throws and later ones let
        // the request through.
        if (attempts++ == 0) {
            throw agent::communication::OutOfMessageBuffersException(64);
        }
    });
    // Start-up may already have built or sent requests, so the checks below use differences from
    // these two values.
    const std::int32_t before = store->getRequestCount();
    const std::size_t receivedBefore = configurationRequests(server);
    agent->setUpConfiguration(true);

    // Waits for the publication rather than for the arrival at the server, because the answer has
    // then been applied and its revision can be read.
    EXPECT_TRUE(eventually(
        [&] { return agent->publishedPeriodic(States::AGENT_MONITORING_CONFIGURATION); }));
    EXPECT_EQ(store->getAgentMonitoringConfiguration().getRevision(), 9);
    // Comes before the counters are compared: another periodic attempt between two reads would
    // make them disagree.
    agent->shutdown();
    EXPECT_GE(attempts.load(), 2);
    // Each attempt but the first counts: with three attempts, two requests were built.
    EXPECT_EQ(store->getRequestCount() - before, attempts.load() - 1);
    EXPECT_GE(configurationRequests(server) - receivedBefore, 1U);
    // An upper bound instead of equality, since a request that was built need not have reached the
    // server when the agent shut down. More arrivals than builds would mean that the failed
    // attempt was sent.
    EXPECT_LE(configurationRequests(server) - receivedBefore,
              static_cast<std::size_t>(attempts.load() - 1));
    // The answer was cached where the agent's process group keeps its configuration.
    const std::string cached = std::string(agent->getProcessGroupConfigurationDirectory().c_str()) +
                               "/agentMonitoringConfiguration";
    // Searching backwards from position 0 can match only there, so this tests that the path begins
    // with the scratch directory.
    EXPECT_EQ(cached.rfind(scratch.path().string(), 0), 0U) << cached;
    agent::configuration::AgentMonitoringConfiguration fromDisk;
    // Read into a new holder, so the revision 9 can come from nowhere but the file.
    fromDisk.readFromFile(cached);
    EXPECT_EQ(fromDisk.getRevision(), 9);
    EXPECT_EQ(pathtest::modeOf(cached), 0644);
}

} // namespace configurationrequesttest
