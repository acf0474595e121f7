/*
 * Tests the Python agent from its tag and settings tables up to full initialisation against a
 * local test monitoring server. Most tests build an agent through the fixture, swap in doubles for
 * the sampling module or the multi-process handler, drive one call, and then compare counters,
 * recorded set-up points and kept log lines. Small agent subclasses override the protected set-up
 * points to record or count them, and they shut the agent down in their own destructors. Tests
 * whose outcome is a process exit or a lock state after a fork do that part in a forked child and
 * judge it by exit code. The creation test reruns itself in a separate process because some state
 * is set up once per process.
 */
#include <basics/container/FunctionRegistry.h>
#include <technology/python/MethodFlags.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/dorv/PythonSoftwareComponent.h>
#include <technology/python/metrics/PythonMetrics.h>
#include <technology/python/metrics/PythonTimeseriesModule.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/AmbientSamplingMultiProcess.h>
#include <technology/python/sampling/IPCStackSamples.h>
#include <technology/python/sampling/SamplingModule.h>
#include <technology/python/sampling/ThreadDataRegistry.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/Correlation.h>
#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>

#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/ContentDomain.h>
#include <agent/communication/Dispatcher.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigListener.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/serveridlogic/ServerIdLogic.h>
#include <agent/vornv2/VornV2Module.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/NotSupportedException.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"
#include "KeepingForkableLog.h"

#include <ClosedPlatformEndpointsEnvironment.h>
#include <EnvironmentTestSupport.h>
#include <ForkedChildren.h>
#include <RerunTestSupport.h>
#include <ScratchConfiguration.h>
#include <WaitUntil.h>
#include <monitoringserver/TestMonitoringServer.h>
#include <stacksampling/AmbientStackSamplingPacket.pb-c.h>
#include <util/ForkableLog.h>
#include <virtualization/PlatformEndpoints.h>
#include <zarudazuzidavazir/ips2/Store.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pythonagenttest {

namespace tp = technology::python;

/// An agent made through createAgent detects its cloud, and the detection is the process's:
/// the metadata services of every agent here stay on a closed loopback port.
[[maybe_unused]] ::testing::Environment* const g_closedPlatformEndpoints =
    ::testing::AddGlobalTestEnvironment(new testsupport::ClosedPlatformEndpointsEnvironment);

using Changed = agent::configuration::ConfigFromServerStates::Changed;
using States = agent::configuration::ConfigFromServerStates;

// The agent refuses a null configuration callback, so tests that don't look at the text pass this
// one instead.
void ignoreText(const char*) {}

/// What the Python package's two callbacks were given, in order.
struct CallbackCalls {
    // Texts are stored as own strings, so the caller's buffer need not outlive the callback.
    std::vector<std::string> config;
    std::vector<std::string> capabilities;
};
// Global because the callbacks are plain functions with no context argument. It outlives a single
// test, so the fixture's SetUp empties it, and a test that loops over cases has to empty it again
// for each case.
CallbackCalls g_callbackCalls;

void recordConfig(const char* text)
{
    g_callbackCalls.config.emplace_back(text);
}

void recordCapabilities(const char* text)
{
    g_callbackCalls.capabilities.emplace_back(text);
}

/// Counts what the agent asks of its sampling module around forks.
class CountingSamplingModule final : public tp::sampling::SamplingModule {
public:
    // Nothing is stopped or started here, so a test can announce forks without a running sampler.
    // Plain ints are enough because the tests notify the agent from one thread.
    void stopForFork() override { ++stops; }
    void restartAfterFork() override { ++restarts; }
    int stops = 0;
    int restarts = 0;
};

/// The multi-process handler of a forking server as far as the agent's initialisation and fork
/// handling reach it. The companion's answer is scripted: it completes, never answers (the
/// handler then reports its time-out passed, at once), or reports that it has no watchdog.
class CompanionHandlerDouble final : public agent::multiprocess::IMultiProcessHandler {
public:
    enum class Companion { Completes, NeverAnswers, NoWatchdog };

    // The agent takes ownership of the handler afterwards. The reference back to it therefore owns
    // nothing and must name the same agent that the handler is given to.
    CompanionHandlerDouble(tp::PythonAgent& agent, Companion companion)
        : m_agent(agent), m_companion(companion)
    {
    }

    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    // The tests call the agent's child handling in their own process, without a real fork, which
    // is why this counter can be read back directly afterwards.
    void atfork_child() override { ++childForks; }
    /// A worker's (or master's) tracing core comes from its initialisation.
    void initializeWorker() override { m_agent.setUpCorrelation(); }
    bool waitForCompanionInitialization(std::int64_t timeoutMs) override
    {
        // Recorded before the answer is chosen, so a wait that ends in the exception is on record
        // as well. The master test expects exactly one wait of 10000 for all three answers.
        waits.push_back(timeoutMs);
        switch (m_companion) {
        case Companion::Completes:
            return true;
        case Companion::NeverAnswers:
            return false;
        case Companion::NoWatchdog:
            break;
        }
        // Reached by the NoWatchdog case, which breaks out of the switch. The master test looks
        // for "no connection to watchdog" in the logged line, so that part of the message has to
        // stay.
        throw util::BaseException("companion worker startup failed: no connection to watchdog");
    }

    std::vector<std::int64_t> waits;
    int childForks = 0;

private:
    tp::PythonAgent& m_agent;
    Companion m_companion;
};

/// Records the order of the set-up points of the initialisation.
class SetUpRecordingAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;

    // Filled in call order by the overrides below. They don't call the base versions, so this
    // agent gets no real timeseries module, metric providers, content handlers or sampler.
    std::vector<std::string> points;
    /// Whether the tracing core was still there when the sampling module went (shared: the
    /// module may go in the base's destructor).
    std::shared_ptr<std::optional<bool>> coreAliveWhenSamplingModuleWent =
        std::make_shared<std::optional<bool>>();

    /// The agent's threads call its virtual functions: the most derived class stops them
    /// before its own part goes, as the Python agent does for itself.
    ~SetUpRecordingAgent() override
    {
        // An exception that leaves a destructor ends the process, so it is swallowed here. Some
        // tests have already called shutdown themselves, in which case this is a second call and
        // must do no harm.
        try {
            shutdown();
        } catch (...) {
        }
    }

protected:
    // The strings are compared word for word, and in order, by the initialisation tests; a changed
    // name has to be changed there too.
    void setUpTimeseriesModule() override { points.emplace_back("timeseries"); }
    void setUpMetricProviders() override { points.emplace_back("providers"); }
    void setUpContentHandlers() override { points.emplace_back("content handlers"); }
    void setUpSamplingModule(tp::sampling::SampleReaderCreatorFunc) override
    {
        // The text depends on whether the tracing layer already exists. A comparison of the
        // recorded list therefore also fails when the sampling module is set up too early: the
        // entry would then read just "sampling".
        points.emplace_back(correlation != nullptr ? "sampling after tracing layer" : "sampling");
        samplingModule =
            std::make_unique<WatchingSamplingModule>(*this, coreAliveWhenSamplingModuleWent);
    }

private:
    // Its destructor is the probe: it notes whether the agent still has its tracing core at the
    // moment the sampling module is destroyed. The result has three states: empty while no module
    // has gone, true if the core was present, false if it was already gone.
    class WatchingSamplingModule final : public tp::sampling::SamplingModule {
    public:
        WatchingSamplingModule(tp::PythonAgent& agent, std::shared_ptr<std::optional<bool>> seen)
            : m_agent(agent), m_seen(std::move(seen))
        {
        }
        ~WatchingSamplingModule() override
        {
            *m_seen = m_agent.getCorrelationIfPresent() != nullptr;
        }

    private:
        tp::PythonAgent& m_agent;
        std::shared_ptr<std::optional<bool>> m_seen;
    };
};

/// The real set-up points; counts the vorn v2 module's providers around the metric providers'.
class ProviderCountingAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    // The base's threads call virtual functions, so they have to end while this class's override
    // still exists. Exceptions stay inside because the destructor must not throw.
    ~ProviderCountingAgent() override
    {
        try {
            shutdown();
        } catch (...) {
        }
    }

    // Both stay empty if the provider set-up point is not reached or there is no vorn v2 module.
    // The master test relies on the empty value, while the standalone test compares the two
    // counts.
    std::optional<std::size_t> providersBefore;
    std::optional<std::size_t> providersAfter;

protected:
    void setUpMetricProviders() override
    {
        if (getVornV2Module() != nullptr) {
            providersBefore = getVornV2Module()->getProviderCount();
        }
        // The real set-up runs between the two counts, so their difference is what it added.
        // Counting only afterwards would include providers that were registered earlier.
        PythonAgent::setUpMetricProviders();
        if (getVornV2Module() != nullptr) {
            providersAfter = getVornV2Module()->getProviderCount();
        }
    }
};

/// The real set-up points, one at a time.
class SetUpPointsAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    ~SetUpPointsAgent() override
    {
        try {
            shutdown();
        } catch (...) {
        }
    }
    // Opens the protected set-up point to a test, so that handler registration can be checked for
    // a process type without running a whole initialisation.
    void contentHandlers() { setUpContentHandlers(); }
};

// Agents built here use whatever log the fixture holds at that moment. A test that wants a fresh
// log for each case must replace the member before it calls configuration() or one of the agent
// makers.
class PythonAgentTest : public ::testing::Test {
protected:
    // The recorded callback texts are global and would otherwise carry over from an earlier test
    // in the same process.
    void SetUp() override { g_callbackCalls = {}; }

    std::shared_ptr<agent::Configuration> configuration()
    {
        // A new configuration for each call, so a test can change its copy, as makeServerAgent
        // does, without touching another agent's.
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        return configuration;
    }

    std::unique_ptr<tp::PythonAgent>
    makeAgent(bool forkable = false, tp::PythonAgent::RuntimeConfigCallback config = &ignoreText,
              tp::PythonAgent::RuntimeConfigCallback capabilities = nullptr)
    {
        // The ABI is fixed to 3.11 here and to 3.12 in makeServerAgent.
        // ConstructionNeedsTheConfigurationCallback checks for the 3.11 value.
        return agent::makeAgent<tp::PythonAgent>(log, configuration(), tp::PyAbiId::cpy311, config,
                                                 capabilities, forkable);
    }

    /// An agent that talks to the test monitoring server as a standalone process.
    template <class A = SetUpRecordingAgent>
    std::unique_ptr<A> makeServerAgent(const testserver::TestMonitoringServer& server)
    {
        auto config = configuration();
        config->server = server.url(testserver::COMMUNICATION_PATH).c_str();
        config->useSystemTime = true;
        // In milliseconds, 5'000'000 is about 83 minutes and 2'000'000 about 33. A slow or heavily
        // loaded test run therefore doesn't fail on an HTTP time-out.
        config->httpTimeoutMs = 5'000'000;
        config->httpShortTimeoutMs = 2'000'000;
        config->httpCheckTimeoutMs = 2'000'000;
        config->httpConnectTimeoutMs = 2'000'000;
        // Marks the process as standalone. The memory dump test depends on it, and it is also why
        // the technology test has to filter its list, since the path agent adds an entry of its
        // own for such a process.
        config->processGroupIdResult->standalone = 1;
        return agent::makeAgent<A>(log, std::move(config), tp::PyAbiId::cpy312, &ignoreText,
                                   nullptr, false);
    }

    // Counts lines, not occurrences: a line that holds the text twice still counts once.
    std::size_t count(const std::string& part) const { return log->containing(part).size(); }

    // Declared with its concrete type so that the tests can read the kept lines back. Loops assign
    // a new log for each case, which makes the expected count of one line hold for every case on
    // its own.
    std::shared_ptr<KeepingForkableLog> log = std::make_shared<KeepingForkableLog>();
};

TEST(PythonAgentAbi, SoabiTagsGiveTheIdOrTheReason)
{
    // The version is what stands between the first and the second hyphen, and it is matched whole.
    // So "3120" is unsupported although it begins with 312, and "31" although 311 begins with it.
    // "cpython-311" lacks the second hyphen and fails before its version is compared, and
    // "cpython" without any hyphen doesn't count as CPython at all.
    const struct {
        const char* tag;
        std::optional<tp::PyAbiId> id;
        const char* error;
    } cases[] = {
        {"cpython-311-x86_64-linux-gnu", tp::PyAbiId::cpy311, nullptr},
        {"cpython-312-x86_64-linux-gnu", tp::PyAbiId::cpy312, nullptr},
        {"cpython-313-x86_64-linux-gnu", tp::PyAbiId::cpy313, nullptr},
        {"cpython-314-x86_64-linux-gnu", tp::PyAbiId::cpy314, nullptr},
        {nullptr, std::nullopt, "ABI undefined"},
        {"pypy310-pp73", std::nullopt, "not cpython"},
        {"cpython", std::nullopt, "not cpython"},
        {"cpython-", std::nullopt, "version not terminated by hyphen"},
        {"cpython-311", std::nullopt, "version not terminated by hyphen"},
        {"cpython--x", std::nullopt, "version empty"},
        {"cpython-310-x", std::nullopt, "unsupported Python ABI"},
        {"cpython-3120-x", std::nullopt, "unsupported Python ABI"},
        {"cpython-31-x", std::nullopt, "unsupported Python ABI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag != nullptr ? c.tag : "(null)");
        const tp::PyAbiParseResult result = tp::parsePyAbiId(c.tag);
        EXPECT_EQ(result.id, c.id);
        // A result carries either an id or a reason. For the accepted tags the error pointer has
        // to be null, not an empty text.
        if (c.error == nullptr) {
            EXPECT_EQ(result.error, nullptr);
        } else {
            ASSERT_NE(result.error, nullptr);
            EXPECT_STREQ(result.error, c.error);
        }
    }
}

TEST(PythonAgentContentDomain, TheRegistrationLinesTextFormAndItsBadFormatStrings)
{
    const auto python = agent::ContentDomain::Python;
    // No enumerator is meant by this number. Formatting it must still give a text instead of
    // failing, and the L form appends the number, which gives "invalid ContentDomain enum:7".
    const auto bad = static_cast<agent::ContentDomain>(7);
    // Lower-case s and l give the name alone, short or qualified; the upper-case letters add a
    // colon and the number; n gives the number alone. No letter at all means s.
    const std::pair<std::string, std::string> cases[] = {
        {fmt::format("{}", python), "Python"},
        {fmt::format("{:s}", agent::ContentDomain::Core), "Core"},
        {fmt::format("{:l}", agent::ContentDomain::Ruby), "ContentDomain::Ruby"},
        {fmt::format("{:S}", python), "Python:1"},
        {fmt::format("{:L}", python), "ContentDomain::Python:1"},
        {fmt::format("{:n}", python), "1"},
        {fmt::format("{}", bad), "invalid ContentDomain enum"},
        {fmt::format("{:L}", bad), "invalid ContentDomain enum:7"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(written, expected);
    }
    const std::pair<const char*, const char*> errors[] = {
        {"{:sl}", "invalid fmt format. Expected single letter but got multiple"},
        {"{:x}", "invalid fmt format. Allowed are \"sSlLn\" but got 'x'"},
    };
    // The format goes through fmt::runtime because a wrong literal could be rejected while
    // compiling, and then the run-time message could not be checked.
    for (const auto& [format, message] : errors) {
        SCOPED_TRACE(format);
        try {
            (void)fmt::format(fmt::runtime(format), python);
            // Reached only when the formatting did not throw. Without this line a format string
            // that is wrongly accepted would pass unnoticed.
            ADD_FAILURE() << "no format error";
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(PythonAgentMethodFlags, TheCallersWordMovesIntoTheNodesLayout)
{
    // The low 16 bits move up by 16, bits 16 to 19 move down by 4, and the top two bits land
    // swapped in bits 1 and 0; bits 20 to 29 are dropped. For 0x80010002 that gives 0x00020000 +
    // 0x1000 + 0x1 = 0x00021001. The all-ones word shows the full mask, 0xfffff003.
    const struct {
        std::uint32_t caller;
        std::uint32_t node;
    } cases[] = {{0x80010002U, 0x00021001U}, {0x3ff00000U, 0U},
                 {0x40000000U, 0x2U},        {0x000f0000U, 0x0000f000U},
                 {0x0000ffffU, 0xffff0000U}, {0xffffffffU, 0xfffff003U}};
    for (const auto& c : cases) {
        EXPECT_EQ(tp::methodNodeFlagWord(c.caller), c.node) << std::hex << c.caller;
    }
}

TEST(PythonAgentForkability, OnlyTheNegativeWordsSwitchItOff)
{
    // White space around the word and its letter case don't matter, so " Off " and "\toff\n"
    // switch forking off. White space inside does: "of f" is no known word and leaves it on, just
    // like an unset, empty or unknown value.
    const struct {
        const char* value;
        bool forkable;
    } cases[] = {{nullptr, true}, {"", true},         {"true", true},   {"maybe", true},
                 {"1", true},     {" Off ", false},   {"FALSE", false}, {"no", false},
                 {"0", false},    {"\toff\n", false}, {"of f", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        envtest::ScopedVariables env;
        env.set("ZQ_PYTHON_FORKABLE", c.value);
        EXPECT_EQ(tp::isForkableByEnvironment(), c.forkable);
    }
}

TEST(PythonAgentSettings, TheTechnologysFlagsAndCapabilities)
{
    // Both values are run because exactly two of the flags below follow the argument:
    // useCompanionWorker and reinitializeOnFork. The others must come out the same both times.
    for (const bool forkable : {false, true}) {
        SCOPED_TRACE(forkable);
        const agent::AgentSettings s = tp::PythonAgent::makeSettings(forkable);
        // Matched to the expected array by position. A new flag has to go into both arrays at the
        // same index, or the comparison shifts for all entries after it.
        const bool flags[] = {s.installForkHandlers,
                              s.debugProcessGroupIdRecheck,
                              s.requireForkableLog,
                              s.useCompanionWorker,
                              s.directCompanion,
                              s.forkCompanion,
                              s.flag6,
                              s.sendWorkerCoreProcessMetrics,
                              s.flag8,
                              s.flag9,
                              s.flag10,
                              s.deferJsAgentInit,
                              s.flag12,
                              s.cachedStringsOption,
                              s.flag14,
                              s.flag15,
                              s.reinitializeOnFork,
                              s.flag17};
        const bool expected[] = {true, true,  true,  forkable, false, true, true, true,     true,
                                 true, false, false, true,     false, true, true, forkable, false};
        // The bound is the length of the flags array, so the expected array must have at least as
        // many entries; both hold 18.
        for (std::size_t i = 0; i < std::size(flags); ++i) {
            EXPECT_EQ(flags[i], expected[i]) << "flag " << i;
        }
        EXPECT_EQ(s.configFromServerFlags, 0x41u);
        EXPECT_TRUE(s.technologyVersion.empty());
        using agent::AgentCapability;
        // Compared as a whole mask, so an additional capability fails the test just as a missing
        // one does.
        EXPECT_EQ(s.supportedCapabilities,
                  agent::capabilityBit(AgentCapability::AppSec) |
                      agent::capabilityBit(AgentCapability::ProcessGroupTechDetection) |
                      agent::capabilityBit(AgentCapability::Metrics_System_Basic) |
                      agent::capabilityBit(AgentCapability::Metrics_System_Detailed) |
                      agent::capabilityBit(AgentCapability::Metrics_TechSpecific) |
                      agent::capabilityBit(AgentCapability::CpuSampling) |
                      agent::capabilityBit(AgentCapability::Tracing) |
                      agent::capabilityBit(AgentCapability::LogEnrichment));
    }
}

TEST_F(PythonAgentTest, ConstructionNeedsTheConfigurationCallback)
{
    // A null configuration callback is refused at construction, whereas the capabilities callback
    // may be null, as makeAgent's default shows.
    EXPECT_THROW(makeAgent(false, nullptr), util::IllegalArgumentException);
    const auto agent = makeAgent(true);
    EXPECT_EQ(agent->abiId, tp::PyAbiId::cpy311);
    EXPECT_TRUE(agent->getAgentSettings().useCompanionWorker);
    EXPECT_EQ(count("PythonAgent forkable: true"), 1U);
    // The form without arguments is not for this agent: it has to be initialised with the
    // interpreter's name and version.
    EXPECT_THROW(agent->initialize(), util::NotSupportedException);
}

TEST_F(PythonAgentTest, AForkableAgentReportsTheMasterItBecomesAtItsFirstFork)
{
    // The reported type differs from the real one in just one combination: forkable and still
    // DEFAULT. Once a worker or companion type is set, it is reported unchanged.
    const struct {
        bool forkable;
        agent::ProcessType type;
        agent::ProcessType reported;
    } cases[] = {
        {true, agent::ProcessType::DEFAULT, agent::ProcessType::MASTER},
        {false, agent::ProcessType::DEFAULT, agent::ProcessType::DEFAULT},
        {true, agent::ProcessType::WORKER, agent::ProcessType::WORKER},
        {true, agent::ProcessType::COMPANION, agent::ProcessType::COMPANION},
    };
    for (const auto& c : cases) {
        // Packs both inputs into one number for the failure message: ten times the process type,
        // plus one if the agent is forkable.
        SCOPED_TRACE(static_cast<int>(c.type) * 10 + (c.forkable ? 1 : 0));
        const auto agent = makeAgent(c.forkable);
        agent->setProcessType(c.type);
        EXPECT_EQ(agent->getReportedProcessType(), c.reported);
    }
}

TEST_F(PythonAgentTest, NestedForkNotificationsStopAndRestartTheSamplerOnce)
{
    const auto agent = makeAgent();
    auto module = std::make_unique<CountingSamplingModule>();
    // Taken before the pointer is moved into the agent. The object itself stays where it is, so
    // the reference remains valid for as long as the agent keeps the module. The handler tests
    // below use the same pattern.
    CountingSamplingModule& sampler = *module;
    agent->samplingModule = std::move(module);

    // The depth goes from 0 to 1 and then to 2, and the sampler is stopped on the first step only.
    // The two parent notifications below count down again, and only the one that reaches 0
    // restarts it.
    agent->onPyFork(tp::PyForkState::BEFORE_FORK);
    agent->onPyFork(tp::PyForkState::BEFORE_FORK);
    EXPECT_EQ(agent->pyForkDepth.load(), 2);
    EXPECT_EQ(sampler.stops, 1);
    // The process's own fork handler leaves an announced fork to the interpreter's child
    // notification.
    agent->afterForkInChild();
    EXPECT_FALSE(agent->isShutdownRequested());
    agent->onPyFork(tp::PyForkState::AFTER_FORK_PARENT);
    EXPECT_EQ(agent->pyForkDepth.load(), 1);
    EXPECT_EQ(sampler.restarts, 0);
    agent->onPyFork(tp::PyForkState::AFTER_FORK_PARENT);
    EXPECT_EQ(agent->pyForkDepth.load(), 0);
    EXPECT_EQ(sampler.stops, 1);
    EXPECT_EQ(sampler.restarts, 1);
    EXPECT_FALSE(agent->isShutdownRequested());

    // A child notification without an announced fork does nothing.
    agent->onPyFork(tp::PyForkState::AFTER_FORK_CHILD);
    EXPECT_EQ(sampler.restarts, 1);
    EXPECT_FALSE(agent->isShutdownRequested());

    // An unknown state must be refused before anything changes; the two checks that follow confirm
    // that the depth and the stop count are as they were.
    EXPECT_THROW(agent->onPyFork(static_cast<tp::PyForkState>(7)), util::IllegalArgumentException);
    EXPECT_EQ(agent->pyForkDepth.load(), 0);
    EXPECT_EQ(sampler.stops, 1);
}

TEST_F(PythonAgentTest, TheChildOfAnAnnouncedForkRestartsTheSamplerAndGoesToThePathAgent)
{
    // A process of its own: the path agent's child handling switches the agent off.
    const auto own = makeAgent();
    auto module = std::make_unique<CountingSamplingModule>();
    CountingSamplingModule& sampler = *module;
    own->samplingModule = std::move(module);
    own->onPyFork(tp::PyForkState::BEFORE_FORK);
    own->onPyFork(tp::PyForkState::BEFORE_FORK);
    own->onPyFork(tp::PyForkState::AFTER_FORK_CHILD);
    // One child notification clears the whole depth, from 2 to 0, unlike the parent's, which count
    // down one at a time. The sampler is still restarted only once.
    EXPECT_EQ(own->pyForkDepth.load(), 0);
    EXPECT_TRUE(own->isShutdownRequested());
    EXPECT_EQ(sampler.stops, 1);
    EXPECT_EQ(sampler.restarts, 1);

    // With a multi-process handler the child is the handler's.
    const auto served = makeAgent();
    auto handler = std::make_unique<CompanionHandlerDouble>(
        *served, CompanionHandlerDouble::Companion::Completes);
    CompanionHandlerDouble& forks = *handler;
    served->setMultiProcessHandler(std::move(handler));
    served->onPyFork(tp::PyForkState::BEFORE_FORK);
    served->onPyFork(tp::PyForkState::AFTER_FORK_CHILD);
    // The fork is handed to the handler once and the agent stays on, in contrast to the agent
    // without a handler above, which has a shutdown requested.
    EXPECT_EQ(forks.childForks, 1);
    EXPECT_FALSE(served->isShutdownRequested());
}

TEST_F(PythonAgentTest, AChildForkedBehindTheInterpretersBackKeepsAnAgentOnlyWhereThatIsSafe)
{
    // An announced fork comes first: with a depth above 0 nothing happens, even in a master.
    // Otherwise an initialising or DEFAULT process passes the child to its handler, and a settled
    // master or worker is switched off without the handler being told.
    const struct {
        const char* name;
        agent::ProcessType type;
        bool initializing;
        int announcedDepth;
        bool switchedOff;
        int handlerChildForks;
    } cases[] = {
        // A master's or worker's child would share the server's transports: no agent there.
        {"master", agent::ProcessType::MASTER, false, 0, true, 0},
        {"worker", agent::ProcessType::WORKER, false, 0, true, 0},
        // The master's own initialisation forks the companion: the handler's child.
        {"master initialising", agent::ProcessType::MASTER, true, 0, false, 1},
        {"default", agent::ProcessType::DEFAULT, false, 0, false, 1},
        // The interpreter's child notification follows and does the work.
        {"announced", agent::ProcessType::MASTER, false, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto agent = makeAgent();
        auto handler = std::make_unique<CompanionHandlerDouble>(
            *agent, CompanionHandlerDouble::Companion::Completes);
        CompanionHandlerDouble& forks = *handler;
        agent->setMultiProcessHandler(std::move(handler));
        agent->setProcessType(c.type);
        // Both states are set by hand so that the child handling can be tested alone, without a
        // real initialisation or a preceding fork notification.
        agent->initializing = c.initializing;
        agent->pyForkDepth = c.announcedDepth;
        agent->afterForkInChild();
        EXPECT_EQ(agent->isShutdownRequested(), c.switchedOff);
        EXPECT_EQ(forks.childForks, c.handlerChildForks);
        // This path must leave the depth alone, because the interpreter's child notification still
        // needs it to recognise an announced fork.
        EXPECT_EQ(agent->pyForkDepth.load(), c.announcedDepth);
        // Set by hand above, so no initialisation will clear it; it is put back before the agent
        // is destroyed at the end of the round.
        agent->initializing = false;
    }
}

TEST_F(PythonAgentTest, AForkNeverLeavesTheChildACollectorLockAnotherThreadHeld)
{
    const auto agent = makeAgent();
    std::atomic<bool> stop{false};
    // Reads of empty buffers: the collectors' lock is taken and released all the time, and
    // nothing is allocated under it.
    std::thread reader([&] {
        while (!stop.load()) {
            (void)agent->timeSeriesMetrics.getGcMetrics();
            (void)agent->vornV2Metrics.getGcMetrics();
        }
    });
    int stuck = 0;
    // Whether the reader holds the lock at the moment of the fork is a matter of timing, so the
    // fork is repeated to give the case many chances.
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        // The child has only the forking thread. A collector lock copied while the reader held it
        // would have no owner left to release it, and the reads here would block for good. Leaving
        // through _exit keeps the child from running the test program's exit handlers.
        if (child == 0) {
            (void)agent->timeSeriesMetrics.getHeapMetrics();
            (void)agent->vornV2Metrics.getHeapMetrics();
            ::_exit(0);
        }
        // A child that has not exited with 0 within ten seconds counts as stuck.
        stuck += testsupport::exitCodeOf(child, std::chrono::seconds(10)) == 0 ? 0 : 1;
    }
    // Has to come before the join, since the reader loops until it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(stuck, 0);
}

TEST_F(PythonAgentTest, ConfigurationUpdatesCallTheCallbackOfEachKindThatChanged)
{
    const auto agent = makeAgent(false, &recordConfig, &recordCapabilities);
    agent->setUp();
    const std::string runtime = R"({"agentOptionMap":{"x":7}})";
    {
        // The inner block limits how long the lock is held: the holder is released before the test
        // goes on to call the agent.
        util::LockedScope<agent::configuration::ConfigFromServer::RuntimeConfigurationHolder>
            holder(&agent->getConfigFromServerLock());
        holder->json = runtime;
    }
    // Read from the agent beforehand as the expected text. The check that it isn't empty keeps the
    // comparisons below from passing on two empty strings.
    const std::string capabilities = agent->getCapabilitiesText();
    ASSERT_FALSE(capabilities.empty());

    const Changed both = States::RUNTIME_CONFIGURATION | States::AGENT_MONITORING_CONFIGURATION;
    const struct {
        const char* name;
        Changed changed;
        agent::ProcessType type;
        std::size_t capabilityCalls;
        std::size_t configCalls;
    } cases[] = {
        {"capabilities only", States::AGENT_MONITORING_CONFIGURATION, agent::ProcessType::DEFAULT,
         1, 0},
        {"runtime only", States::RUNTIME_CONFIGURATION, agent::ProcessType::DEFAULT, 0, 1},
        {"both", both, agent::ProcessType::MASTER, 1, 1},
        {"another kind", States::CUSTOM_RULESET, agent::ProcessType::DEFAULT, 0, 0},
        // The companion has no interpreter to tell.
        {"companion", both, agent::ProcessType::COMPANION, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case compares the complete lists, so calls from the previous one must not remain.
        g_callbackCalls = {};
        agent->setProcessType(c.type);
        agent->propagateConfigUpdates(c.changed, States::PERIODIC_REQUEST);
        // A vector of n equal strings checks number and content together: with 0 the list must be
        // empty, with 1 it must hold exactly the agent's text.
        EXPECT_EQ(g_callbackCalls.capabilities,
                  std::vector<std::string>(c.capabilityCalls, capabilities));
        EXPECT_EQ(g_callbackCalls.config, std::vector<std::string>(c.configCalls, runtime));
    }
    // Every process, the companion included, hands the text to the structured configuration.
    agent::config::structured::ConfigHive& hive =
        agent->getConfiguration()->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1);
    // The 7 comes from the agentOptionMap of the runtime text set above, found under the path
    // "agentOptionMap/x".
    EXPECT_EQ(
        hive.getNumberAt(agent::config::structured::CONFIG_NODE_CURRENT_SOURCE, "agentOptionMap/x"),
        7);
    agent->setProcessType(agent::ProcessType::DEFAULT);
}

TEST_F(PythonAgentTest, WithoutACapabilitiesCallbackOnlyTheConfigurationIsTold)
{
    const auto agent = makeAgent(false, &recordConfig, nullptr);
    agent->setUp();
    // Both kinds are reported as changed, so the missing capabilities callback has to be skipped
    // without keeping the configuration callback from being called.
    agent->propagateConfigUpdates(States::RUNTIME_CONFIGURATION |
                                      States::AGENT_MONITORING_CONFIGURATION,
                                  States::PERIODIC_REQUEST);
    EXPECT_EQ(g_callbackCalls.config.size(), 1U);
    EXPECT_TRUE(g_callbackCalls.capabilities.empty());
}

TEST_F(PythonAgentTest, AMasterWaitsTenSecondsAtMostForItsCompanion)
{
    using Companion = CompanionHandlerDouble::Companion;
    // A time-out is no failure: initialisation still succeeds, with a warning. An exception from
    // the wait does make it fail, with a severe line that carries the exception's text.
    const struct {
        const char* name;
        Companion companion;
        bool initialized;
        const char* line;
        int level;
    } cases[] = {
        {"completes", Companion::Completes, true, "MASTER: Companion initialization completed.",
         util::Log::LEVEL_FINE},
        {"never answers", Companion::NeverAnswers, true,
         "Give up waiting for companion initialization. It will be completed asynchronously, "
         "initial data may be missing.",
         util::Log::LEVEL_WARNING},
        {"no watchdog", Companion::NoWatchdog, false,
         "Exception in python agent initialization: ", util::Log::LEVEL_SEVERE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, made before configuration() is called, so that exactly one
        // matching line can be expected.
        log = std::make_shared<KeepingForkableLog>();
        auto agent = agent::makeAgent<SetUpRecordingAgent>(log, configuration(), std::nullopt,
                                                           &ignoreText, nullptr, false);
        auto handler = std::make_unique<CompanionHandlerDouble>(*agent, c.companion);
        CompanionHandlerDouble& companion = *handler;
        agent->setMultiProcessHandler(std::move(handler));
        // Has to be set before initialize, which takes the master's path, including the wait for
        // the companion, according to this type.
        agent->setProcessType(agent::ProcessType::MASTER);

        EXPECT_EQ(agent->initialize("CPython", "3.12.1"), c.initialized);
        EXPECT_EQ(companion.waits, std::vector<std::int64_t>{10000});
        const auto lines = log->containing(c.line);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines.front().second, c.level);
        // A master registers no technology of its own: its companion does.
        EXPECT_TRUE(agent->getProcessGroupTechnologies().empty());
        if (c.initialized) {
            ASSERT_NE(agent->correlation, nullptr);
            // The layer must wrap the very core that the handler's initializeWorker set up on the
            // agent, not a second one.
            EXPECT_EQ(agent->correlation->correlation, agent->getCorrelationIfPresent());
            // "providers" is missing here, unlike in a standalone agent's list, because a master
            // leaves the metric providers to its companion.
            EXPECT_EQ(agent->points, (std::vector<std::string>{"timeseries", "content handlers",
                                                               "sampling after tracing layer"}));
        } else {
            EXPECT_NE(lines.front().first.find("no connection to watchdog"), std::string::npos);
            // A failed initialisation leaves no tracing layer behind, so the pointer tells whether
            // there is one to use.
            EXPECT_EQ(agent->correlation, nullptr);
        }
    }
}

TEST_F(PythonAgentTest, AnInitialisedAgentRegistersPythonAndMakesItsTracingLayerLast)
{
    // Declared before the agent so that it is destroyed after it: the agent's destructor shuts
    // down and may still talk to the server.
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent(server);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));

    // The content handlers within the base's initialisation, before anything can reach them.
    EXPECT_EQ(agent->points,
              (std::vector<std::string>{"timeseries", "content handlers", "providers",
                                        "sampling after tracing layer"}));
    // Python once, besides what the path agent reports of a standalone process (its C library).
    std::vector<agent::ProcessGroupTechnology> python;
    for (const agent::ProcessGroupTechnology& technology : agent->getProcessGroupTechnologies()) {
        if (technology.technology == 28) {
            python.push_back(technology);
        }
    }
    // An ASSERT rather than an EXPECT, because the lines below index the first element.
    ASSERT_EQ(python.size(), 1U);
    EXPECT_EQ(python[0].edition.text(), "CPython");
    EXPECT_EQ(python[0].version.text(), "3.12.1");
    EXPECT_EQ(count("Process group technology Python edition=CPython v=3.12.1 added"), 1U);
    ASSERT_NE(agent->correlation, nullptr);
    EXPECT_EQ(agent->correlation->correlation, agent->getCorrelationIfPresent());
    EXPECT_EQ(count("Registered AggregationRule Dynamo-DB"), 1U);
    const auto& rules = agent->getCorrelationIfPresent()->aggregationRuleContainer().rules();
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_STREQ(rules[0]->getName(), "Dynamo-DB");
    EXPECT_EQ(rules[0]->threshold(), 0U);
    EXPECT_FALSE(agent->initializing);

    agent->shutdown();
    EXPECT_EQ(agent->samplingModule, nullptr);
    // The outer optional must hold a value, which proves that the module was destroyed at all, and
    // that value must be true: the tracing core was still there.
    EXPECT_EQ(*agent->coreAliveWhenSamplingModuleWent, std::optional<bool>(true));
}

// A standalone agent that talks the protocol reports memory dumps: its handler is made with the
// agent's initialisation and goes with its shutdown.
TEST_F(PythonAgentTest, AStandaloneAgentRunsTheMemoryDumpHandlerFromInitialisationToShutdown)
{
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent(server);
    // Set before initialize, since the handler is made there if this option is on.
    agent->getRuntimeConfig().setBoolean("debugSingleProcessMemoryDumpHandler", true,
                                         util::RuntimeConfig::PRIORITY_OPTION, false);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));
    EXPECT_EQ(count("SingleProcessMemoryDumpHandler: initialized"), 1U);
    // The zero before the shutdown shows that the single line counted afterwards comes from the
    // shutdown itself.
    EXPECT_EQ(count("SingleProcessMemoryDumpHandler: shutting down"), 0U);
    EXPECT_EQ(count("Memory dumps will not be reported"), 0U);
    agent->shutdown();
    EXPECT_EQ(count("SingleProcessMemoryDumpHandler: shutting down"), 1U);
}

TEST_F(PythonAgentTest, InitialisationMakesTheTimeseriesModuleAndThePythonProviders)
{
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent<ProviderCountingAgent>(server);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));

    ASSERT_NE(agent->timeseriesModule, nullptr);
    agent::metrics::IMetricsDispatcher* dispatcher =
        agent->timeseriesModule->getMetricsDispatcher();
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_EQ(dispatcher->getName(), "PythonMetricsDispatcher");
    EXPECT_NE(agent->timeseriesModule->threadTimeseries(), nullptr);
    // One metrics interval (10 s by default) before a silent process leaves the sums.
    EXPECT_EQ(agent->getOsMetricsIntervalMs(), 10000);

    ASSERT_NE(agent->getVornV2Module(), nullptr);
    ASSERT_TRUE(agent->providersBefore.has_value());
    // The count before the set-up point is subtracted, so providers that the base registers
    // earlier don't matter. Three is what the Python part adds; adding another provider there
    // means changing this number.
    EXPECT_EQ(*agent->providersAfter, *agent->providersBefore + 3);
    EXPECT_NE(agent->softwareComponentReporter, nullptr);
    // Without a reader for the interpreter there is no sampling, and initialisation goes on.
    EXPECT_EQ(agent->samplingConfigstate, tp::sampling::SamplingConfigstate::DISABLED);
    EXPECT_EQ(agent->samplingModule, nullptr);
    agent->shutdown();
}

TEST_F(PythonAgentTest, AForkableAgentThatStaysDefaultInitialisesWithoutSampling)
{
    testserver::TestMonitoringServer server;
    auto config = configuration();
    config->server = server.url(testserver::COMMUNICATION_PATH).c_str();
    config->useSystemTime = true;
    config->processGroupIdResult->standalone = 1;
    // Forkable: a companion worker is asked for, but the multi-process handler (one that forks
    // nothing) does not make it a MASTER.
    auto agent = agent::makeAgent<ProviderCountingAgent>(
        log, std::move(config), tp::PyAbiId::cpy312, &ignoreText, nullptr, true);
    agent->setMultiProcessHandler(std::make_unique<CompanionHandlerDouble>(
        *agent, CompanionHandlerDouble::Companion::Completes));
    // The option is on, so sampling that stays disabled below is due to the process type and not
    // to a switch that was never set.
    agent->getRuntimeConfig().setBoolean("optionPythonStackSamplingAutoSensorEnabled", true, 1,
                                         false);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));

    // The remaining checks make sense only for this type, so the test stops here if the handler
    // turned the agent into something else.
    ASSERT_EQ(agent->getProcessType(), agent::ProcessType::DEFAULT);
    EXPECT_EQ(agent->samplingConfigstate, tp::sampling::SamplingConfigstate::DISABLED);
    EXPECT_EQ(agent->samplingModule, nullptr);
    EXPECT_EQ(count("Stack sampling not set up in process type DEFAULT (companion worker)"), 1U);
    EXPECT_NE(agent->correlation, nullptr);
    agent->shutdown();
}

TEST_F(PythonAgentTest, AMastersSetUpLeavesTheMetricProvidersAndTheReporterToItsCompanion)
{
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent<ProviderCountingAgent>(server);
    agent->setMultiProcessHandler(std::make_unique<CompanionHandlerDouble>(
        *agent, CompanionHandlerDouble::Companion::Completes));
    agent->setProcessType(agent::ProcessType::MASTER);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));

    // No count was taken, which for a master means that the provider set-up point was left out.
    // The standalone test above shows the same class with both counts filled.
    EXPECT_FALSE(agent->providersBefore.has_value());
    EXPECT_EQ(agent->softwareComponentReporter, nullptr);
    // The timeseries module and the tracing layer are every initialised process's.
    EXPECT_NE(agent->timeseriesModule, nullptr);
    EXPECT_NE(agent->correlation, nullptr);
    EXPECT_EQ(agent->samplingConfigstate, tp::sampling::SamplingConfigstate::DISABLED);
    agent->shutdown();
}

TEST_F(PythonAgentTest, EachProcessTypeRegistersTheContentHandlersItServes)
{
    namespace tps = tp::sampling;
    const struct {
        agent::ProcessType type;
        bool samplerHandlers;
    } cases[] = {
        {agent::ProcessType::DEFAULT, false},
        {agent::ProcessType::MASTER, false},
        {agent::ProcessType::COMPANION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        log = std::make_shared<KeepingForkableLog>();
        // No ABI is given: registering the content handlers doesn't depend on a known interpreter
        // version.
        auto agent = agent::makeAgent<SetUpPointsAgent>(log, configuration(), std::nullopt,
                                                        &ignoreText, nullptr, false);
        agent->setProcessType(c.type);
        agent->contentHandlers();
        const auto registry = agent->getContentHandlerRegistry();
        ASSERT_NE(registry, nullptr);
        // Calls the registry as for content of the Python domain, with the value's type as the
        // key. An error result is taken to mean that no handler serves this type. The handlers
        // really run, so the order of the calls below matters.
        const auto handled = [&](const auto& value) {
            return !registry
                        ->call(static_cast<int>(agent::ContentDomain::Python), typeid(value),
                               &value)
                        .isError();
        };
        // The measurements (each to both collectors) and the software components everywhere.
        EXPECT_TRUE(handled(tp::metrics::PythonGcMeasurement{}));
        EXPECT_TRUE(handled(tp::metrics::PythonThreadMeasurement{}));
        EXPECT_TRUE(handled(tp::metrics::PythonHeapMeasurement{}));
        EXPECT_TRUE(handled(tp::dorv::PythonSoftwareComponent{"flask", "3.0", "/site"}));
        // Three measurements for two collectors make six registrations, and the software component
        // makes seven. The companion adds the pause and the stack samples, which gives nine.
        EXPECT_EQ(count("Successfully registered"), c.samplerHandlers ? 9U : 7U);
        // The stack samples and pauses of the master and its workers only in their companion,
        // whose multi-process sampler the first of them makes.
        EXPECT_EQ(handled(tps::IPCPauseAmbientSampling{7}), c.samplerHandlers);
        // Checked right after the pause was delivered, since handling that first message is what
        // creates the sampler. In the other process types the message has no handler and the
        // pointer stays null.
        EXPECT_EQ(agent->ambientSamplingMultiProcess != nullptr, c.samplerHandlers);
        tps::IPCStackSamples samples;
        samples.pid = 7;
        EXPECT_EQ(handled(samples), c.samplerHandlers);
        // A component that arrives before the reporter exists is dropped without a word.
        EXPECT_EQ(agent->softwareComponentReporter, nullptr);
    }
}

TEST_F(PythonAgentTest, AFailedBaseInitialisationEndsItWithTheReason)
{
    const struct {
        const char* name;
        const char* fault;
        const char* line;
        int level;
    } cases[] = {
        {"false", "debugFaultInjectionPathAgentInitializeReturnFalseNative",
         "Cannot initialize Base Agent in DEFAULT", util::Log::LEVEL_WARNING},
        {"throws", "debugFaultInjectionPathAgentInitializeThrowNative",
         "Exception in base agent initialization in DEFAULT: ", util::Log::LEVEL_SEVERE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testserver::TestMonitoringServer server;
        log = std::make_shared<KeepingForkableLog>();
        auto agent = makeServerAgent(server);
        // Has to be switched on between construction and initialize, as the fault strikes during
        // initialisation.
        agent->getRuntimeConfig().setBoolean(c.fault, true, 1, false);
        // A failure inside is reported through the return value and the log, even when the base
        // throws. Null names for the interpreter are accepted on this path.
        EXPECT_FALSE(agent->initialize(nullptr, nullptr));
        const auto lines = log->containing(c.line);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines.front().second, c.level);
        // The flag must be cleared on the failure paths too: while it is set, afterForkInChild
        // treats a fork by a master as part of its initialisation.
        EXPECT_FALSE(agent->initializing);
        EXPECT_EQ(agent->correlation, nullptr);
        // The faults come after the base agent's part, which registered the handlers.
        EXPECT_EQ(agent->points, (std::vector<std::string>{"timeseries", "content handlers"}));
    }
}

TEST_F(PythonAgentTest, ACompanionEndsAtTheEndOfItsInitialisation)
{
    // A companion ends its own process when its initialisation ends, which would take the test
    // program with it; so it runs in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto agent = makeAgent();
        agent->setProcessType(agent::ProcessType::COMPANION);
        // Makes the base initialisation return false, so that the companion reaches its end
        // without a server to talk to.
        agent->getRuntimeConfig().setBoolean(
            "debugFaultInjectionPathAgentInitializeReturnFalseNative", true, 1, false);
        (void)agent->initialize("CPython", "3.12.1");
        ::_exit(0);
    }
    testsupport::ChildGuard guard(child);
    // The 1 has to come from the companion's own exit. Had initialize returned, the child would
    // have left with 0 and the test would fail.
    EXPECT_EQ(guard.exitCode(), 1);
}

TEST_F(PythonAgentTest, TheLazyPartsAreMadeOnceWhicheverThreadAsksFirst)
{
    const auto agent = makeAgent();
    EXPECT_EQ(agent->threadDataRegistry, nullptr);
    // One slot per thread, all made in advance: the threads write to different elements and the
    // vector never grows, so the results need no lock.
    std::vector<tp::sampling::ThreadDataRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads are already
        // running; the rest is captured by reference and outlives the joins below.
        threads.emplace_back([&, i] { seen[i] = agent->getThreadDataRegistry(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto* r) { return r == seen[0]; }));
    EXPECT_EQ(agent->getAmbientSampling(), agent->getAmbientSampling());
    // A remainder of 0 means that the object starts on a 64-byte boundary. A plain allocation need
    // not give that alignment, so the way these objects are created has to keep it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(agent->getAmbientSampling()) % 64, 0U);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(agent->getAmbientSamplingMultiProcess()) % 64, 0U);
}

TEST_F(PythonAgentTest, AForkWaitsForTheSamplingLocksSoTheChildGetsThemFree)
{
    const auto agent = makeAgent();
    tp::sampling::ThreadDataRegistry* registry = agent->getThreadDataRegistry();
    tp::sampling::AmbientSampling* ambient = agent->getAmbientSampling();
    // Another thread is inside a registry call and a sample when the process forks.
    std::atomic<bool> holding{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
        {
            // Held until the end of the inner block. The sampling lock is taken second and
            // released first, and the flag is raised only when both are held.
            auto locked = registry->lock();
            ambient->lockForFork();
            holding = true;
            // Keeps the locks long enough for the main thread to notice the flag and begin its
            // fork while they are still taken. The fork then has to wait for both.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ambient->unlockAfterFork();
        }
        // Still running at the fork, as such a thread would be.
        while (!forked.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (!testsupport::waitUntil([&] { return holding.load(); },
                                "the holder to take the sampling locks")) {
        // The holder has to be let go and joined before FAIL leaves the function: destroying a
        // std::thread that is still joinable ends the program.
        forked = true;
        testsupport::joinWithin(holder, "the holder to end");
        FAIL() << "the holder never took the locks";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both are free in the child: taken at once (a held one would block until the alarm
        // kills the child; no thread is started in a child of a threaded process).
        ::alarm(5);
        registry->lock()->registerThread(1, 0, 0, "child");
        ambient->pause();
        ::_exit(0);
    }
    // Lets the holder end. It is set only after the fork, so that the thread exists at the fork
    // without holding a lock.
    forked = true;
    testsupport::ChildGuard guard(child);
    holder.join();
    EXPECT_EQ(guard.exitCode(), 0);
    // The parent's locks work as before.
    registry->lock()->registerThread(2, 0, 0, "parent");
    // One entry, not two: the child registered its thread in its own copy of the memory, which the
    // parent never sees.
    EXPECT_EQ(registry->lock()->size(), 1U);
}

/// An agent of the stand-in server with cluster time and the server's one id (the agent finds
/// the stand-in's cluster runtime info answer malformed, so the test gives it the id when none
/// has come), so that its ambient packets are sent.
void awaitServerFacing(tp::PythonAgent& agent)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the time has arrived or 30 seconds have passed, measured on the steady clock so
    // that a change of the system time has no effect.
    while (!agent.isClusterTimeAvailable() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A failing ASSERT leaves just this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(agent.isClusterTimeAvailable());
    // 0 stands for no known server id. An id that did arrive is left in place and checked below.
    if (agent.getServerIdLogic()->getRandomServerId() == 0) {
        agent::configuration::ClusterRuntimeInfoConfig info;
        info.revision = 99;
        info.serverIds = {1};
        agent.updateClusterRuntimeInfo(info);
    }
    ASSERT_EQ(agent.getServerIdLogic()->getRandomServerId(), 1);
}

/// The contents of the ambient packets (content type 99) the server has received so far.
std::vector<std::string> ambientContents(const testserver::TestMonitoringServer& server)
{
    // Each call reads all requests from the start again, so a caller that polls must replace its
    // previous result rather than append to it.
    std::vector<std::string> found;
    for (const testserver::RecordedRequest& request : server.requests()) {
        // A request without envelopes yields an empty vector and is passed over. The loop keeps
        // the returned vector alive while it runs.
        for (const auto& envelope :
             request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
            for (const auto& message : envelope.messages) {
                if (message.contentType == 99) {
                    found.push_back(message.content);
                }
            }
        }
    }
    return found;
}

/// Counts how often the configuration hive tells it of a configuration.
class CountingListener final : public agent::config::structured::ConfigListener {
public:
    void onConfigChanged(const agent::config::structured::ConfigNodeReference&) override
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_told;
        }
        // The lock is already released here, so the woken thread can take it at once instead of
        // waiting for this one.
        m_changed.notify_all();
    }
    std::string getConfigListenerName() override { return "CountingListener"; }

    int told() const
    {
        const std::lock_guard lock(m_mutex);
        return m_told;
    }
    /// Whether it was told before the time ran out.
    bool awaitTold(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before the first wait, so a notification that came earlier
        // isn't missed: the call returns true immediately. It also covers wake-ups without a
        // notification.
        return m_changed.wait_for(lock, limit, [this] { return m_told > 0; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_told = 0;
};

/// Sets the sampling module up only once the server's configuration reached the hive, as when
/// the initial setup comes before the end of the initialisation.
class LateSamplingAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    ~LateSamplingAgent() override
    {
        try {
            shutdown();
        } catch (...) {
        }
    }
    // Replaces the agent's own answer with CPU sampling alone, so that the test doesn't depend on
    // which capabilities the server grants.
    std::uint16_t getAgentCapabilities() const override
    {
        return static_cast<std::uint16_t>(
            agent::capabilityBit(agent::AgentCapability::CpuSampling));
    }

    // Must be set before initialize, because the set-up point below uses it without a check. The
    // listener has to live longer than that call.
    CountingListener* listener = nullptr;
    bool configurationArrived = false;

protected:
    void setUpSamplingModule(tp::sampling::SampleReaderCreatorFunc factory) override
    {
        // Blocks the initialisation here for up to 30 seconds. The result is kept so that the test
        // can tell a late configuration from one that never came.
        configurationArrived = listener->awaitTold(std::chrono::seconds(30));
        PythonAgent::setUpSamplingModule(factory);
    }
};

/// Reads no stacks.
class EmptyReader final : public tp::sampling::ISampleReader {
public:
    void capture(tp::sampling::CapturedInterpreterSample& out) override { out = {}; }
};

std::unique_ptr<tp::sampling::ISampleReader>
emptyReaderFactory(util::Log*, const tp::PythonAgentFlags&, instrumentation::core::IMethodRegistry&)
{
    // A reader must exist for the sampling module to be set up at all; without a factory, as in
    // the provider test above, sampling ends up DISABLED. An empty reader lets the sampler run
    // without a Python interpreter.
    return std::make_unique<EmptyReader>();
}

TEST_F(PythonAgentTest, AtStartUpEveryConfigurationListenerIsToldOnce)
{
    testserver::TestMonitoringServer server;
    // Installed before the agent is made, so its first request is already answered with the
    // configuration that switches sampling on.
    server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
        return testserver::Reply::answersWith(r, [](int contentType) {
            return testserver::clusterAnswerWithRuntimeConfiguration(
                contentType, R"({"booleanMap":{"optionPythonStackSamplingAutoSensorEnabled":true},
                                 "agentOptionMap":{"autoSensor.enabled":true}})");
        });
    });
    CountingListener counting;
    auto agent = makeServerAgent<LateSamplingAgent>(server);
    agent::config::structured::ConfigHive& hive =
        agent->getConfiguration()->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1);
    // Registered before initialize, so that the first configuration to arrive is counted and a
    // second notification would show up as 2.
    hive.registerListener(&counting);
    agent->listener = &counting;
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1", &emptyReaderFactory));
    ASSERT_TRUE(agent->configurationArrived);

    EXPECT_EQ(counting.told(), 1);
    // The module, which came after the configuration, took the server's switch all the same.
    EXPECT_EQ(agent->samplingConfigstate, tp::sampling::SamplingConfigstate::NATIVE);
    ASSERT_NE(agent->samplingModule, nullptr);
    EXPECT_TRUE(agent->samplingModule->isSamplerRunning());
    agent->shutdown();
    // The listener is a local object, so it is taken off the hive before it goes out of scope, and
    // after the agent has stopped.
    hive.unregisterListener(&counting);
}

TEST_F(PythonAgentTest, AnAmbientPacketReachesTheServerThroughTheAgentsDispatcher)
{
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent<tp::PythonAgent>(server);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));
    ASSERT_NO_FATAL_FAILURE(awaitServerFacing(*agent));
    // With an interval of 0 the end of the run below already sends a packet. At the default of a
    // minute, the polling further down would give up first.
    agent->getRuntimeConfig().setInteger(
        "optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0, 1, false);
    agent->getRuntimeConfig().setBoolean("optionPythonStackSamplingEnableThreadMonitoring", true, 1,
                                         false);
    tp::sampling::AmbientSampling* ambient = agent->getAmbientSampling();
    const std::uint64_t frames[] = {0x101, 0x102};
    // The two frames form a single path with 0x101 above 0x102, so the packet has two nodes, the
    // second with 0x102 and parent id 1. The thread id 77 comes back in the thread monitoring
    // part.
    ambient->addSample(77, 0, 5, "MainThread", frames, 2);
    ambient->endRun();
    agent->tryGetDispatcher()->flushAsyncSender();

    std::vector<std::string> contents;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (contents.empty() && std::chrono::steady_clock::now() < deadline) {
        contents = ambientContents(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(contents.empty());
    const std::string& content = contents.back();
    // Null when the bytes can't be decoded, hence the ASSERT that follows. The unpacked message is
    // allocated and has to be freed with protobuf-c's own function below.
    Stacksampling__AmbientStackSamplingPacket* packet =
        stacksampling__ambient_stack_sampling_packet__unpack(
            nullptr, content.size(), reinterpret_cast<const std::uint8_t*>(content.data()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->stacktype, 7);
    EXPECT_EQ(packet->agentid64, agent->getAgentId().get());
    EXPECT_EQ(packet->runcount, 1);
    ASSERT_EQ(packet->n_samplenodes, 2U);
    EXPECT_EQ(packet->samplenodes[1]->methodid, 0x102);
    EXPECT_EQ(packet->samplenodes[1]->parentid, 1);
    ASSERT_NE(packet->threadmonitoring, nullptr);
    ASSERT_EQ(packet->threadmonitoring->n_thread, 1U);
    EXPECT_EQ(packet->threadmonitoring->thread[0]->threadid, 77U);
    protobuf_c_message_free_unpacked(&packet->base, nullptr);
    agent->shutdown();
}

TEST_F(PythonAgentTest, AnOrderlyShutdownSendsTheAmbientSamplesOfTheWindowSoFar)
{
    testserver::TestMonitoringServer server;
    auto agent = makeServerAgent<tp::PythonAgent>(server);
    ASSERT_TRUE(agent->initialize("CPython", "3.12.1"));
    ASSERT_NO_FATAL_FAILURE(awaitServerFacing(*agent));
    // The default interval (a minute) has not passed when the agent stops.
    tp::sampling::AmbientSampling* ambient = agent->getAmbientSampling();
    const std::uint64_t frames[] = {0x201, 0x202, 0x203};
    ambient->addSample(78, 0, 5, "MainThread", frames, 3);
    ambient->endRun();
    agent->tryGetDispatcher()->flushAsyncSender();
    // Nothing may have been sent yet, although the run has ended and the sender was flushed.
    // Otherwise the packet found after the shutdown would prove nothing.
    EXPECT_TRUE(ambientContents(server).empty());

    // The shutdown stops the messaging only after its last send.
    agent->shutdown();
    std::vector<std::string> contents;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server may record the request a little later than shutdown returns, so its requests are
    // polled here as well.
    while (contents.empty() && std::chrono::steady_clock::now() < deadline) {
        contents = ambientContents(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly one packet: the shutdown must send the open window once and not repeat it.
    ASSERT_EQ(contents.size(), 1U);
    Stacksampling__AmbientStackSamplingPacket* packet =
        stacksampling__ambient_stack_sampling_packet__unpack(
            nullptr, contents[0].size(), reinterpret_cast<const std::uint8_t*>(contents[0].data()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->runcount, 1);
    ASSERT_EQ(packet->n_samplenodes, 3U);
    EXPECT_EQ(packet->samplenodes[2]->methodid, 0x203);
    // Equal times are allowed, since a window this short can begin and end within the same
    // millisecond.
    EXPECT_GE(packet->endtimestampmillis, packet->timestampmillis);
    protobuf_c_message_free_unpacked(&packet->base, nullptr);
}

TEST_F(PythonAgentTest, HaltSwitchesTheAgentOffWithoutTearingItDown)
{
    const auto agent = makeAgent();
    EXPECT_TRUE(agent->halt());
    EXPECT_TRUE(agent->isShutdownRequested());
    // A halted agent is not shut down by its owner any more: nothing runs twice.
    agent->shutdown();
    EXPECT_EQ(count("AgentThread instances are still running"), 0U);
}

// Creation from the export's arguments, with the configuration inputs in a scratch tree.
class PythonAgentCreationTest : public ::testing::Test {
protected:
    tp::PythonAgent* create(const char* tag)
    {
        const std::string arguments = "tenant=1,storage=" + (scratch.scratch / "storage") +
                                      ",logDir=" + (scratch.scratch / "logs") +
                                      ",dataStorage=" + (scratch.scratch / "data");
        // The caller owns the returned agent. The last argument supplies the configuration inputs
        // from the scratch tree and captures the fixture, which outlives the agents made here.
        return tp::createAgent(
            arguments.c_str(), tag, &ignoreText, nullptr,
            [this](const std::shared_ptr<util::Log>&, agent::AgentType) { return scratch.inputs; });
    }

    /// Every line the agents wrote into their log files.
    std::string logText() const
    {
        // All agents of a test write below the same directory, so the text grows from case to
        // case. A line searched for must name its own tag to prove anything. The directory has to
        // exist by now, because the iterator throws otherwise.
        std::string text;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(scratch.scratch / "logs")) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                text.append(std::istreambuf_iterator<char>(in), {});
            }
        }
        return text;
    }

    envtest::ScopedVariables env;
    scratchconfig::ScratchConfiguration scratch;
};

TEST_F(PythonAgentCreationTest, EveryTagGivesAnAgentAndTheForkableVariableIsReadOnce)
{
    // The log and the process-group state are set up once per process: a process of its own.
    constexpr const char* self =
        "PythonAgentCreationTest.EveryTagGivesAnAgentAndTheForkableVariableIsReadOnce";
    // The first run takes this branch: it starts the program again for this test alone, expects
    // exit code 0 and returns. In that second process the condition is false and the real checks
    // below run.
    if (!reruntest::isChildFor(self)) {
        EXPECT_EQ(reruntest::rerunTest(self, {{"ZQ_VAR_CONFIG_DIR", scratch.scratch / "var"}}), 0);
        return;
    }
    env.set("ZQ_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN", nullptr)
        .set("ZEMBO_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN", nullptr);
    const struct {
        const char* tag;
        std::optional<tp::PyAbiId> id;
        const char* line;
        const char* forkableValue;
        bool forkable;
    } cases[] = {
        {"cpython-311-x86_64-linux-gnu", tp::PyAbiId::cpy311,
         "Python SOABI 'cpython-311-x86_64-linux-gnu' identified with internal ID 3", nullptr,
         true},
        {nullptr, std::nullopt, "Python SOABI '(null)': ABI undefined", " Off ", false},
        {"pypy310-pp73", std::nullopt, "Python SOABI 'pypy310-pp73': not cpython", "maybe", true},
        {"cpython-", std::nullopt, "Python SOABI 'cpython-': version not terminated by hyphen", "0",
         false},
        {"cpython--x", std::nullopt, "Python SOABI 'cpython--x': version empty", "yes", true},
        {"cpython-310-x", std::nullopt, "Python SOABI 'cpython-310-x': unsupported Python ABI",
         "NO", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag != nullptr ? c.tag : "(null)");
        // Set before create, because the variable is read while the agent is being made; the
        // settings checked below show the value it had then.
        env.set("ZQ_PYTHON_FORKABLE", c.forkableValue);
        std::unique_ptr<tp::PythonAgent> agent(create(c.tag));
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(agent->abiId, c.id);
        EXPECT_EQ(agent->getAgentSettings().useCompanionWorker, c.forkable);
        EXPECT_EQ(agent->getAgentSettings().reinitializeOnFork, c.forkable);
        // The set-up opens the log file; the lines of the creation wait for it.
        agent->setUp();
        agent->shutdown();
        // The agent is stopped and destroyed before its log files are read, so that no thread of
        // it is still writing.
        agent.reset();
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
    }
    ips2_own_store_close();
}

} // namespace pythonagenttest
