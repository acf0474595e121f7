/*
 * Makes agents over a bare configuration and checks what construction, setUp, forks and
 * destruction leave behind: log lines, clocks, the list of agents, thread scheduling, properties
 * and the in-process store. Most tests make their agent through the fixture, while others call
 * static functions of Agent without one. GatedAgent and two Gates stop an agent halfway through
 * its making or destruction, so that a fork can be placed exactly there. Much of this state
 * belongs to the whole process, so tests restore it, check that the agent list is empty again, or
 * rerun themselves in a child process.
 */
#include <agent/Agent.h>
#include <agent/AgentActivationState.h>
#include <agent/Configuration.h>
#include <agent/IAgentState.h>
#include <agent/StandaloneConfiguration.h>
#include <agent/TrustedSystemTimeClock.h>
#include <basics/random/Generator.h>
#include <basics/random/Random.h>
#include <basics/random/VmGenerationCounter.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/AssertionErrorException.h>
#include <util/ForkableLog.h>
#include <util/Properties.h>
#include <util/RuntimeConfig.h>
#include <util/thread/AgentThreadScheduling.h>
#include <util/thread/ThreadWithResult.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <CommandLineSecretCases.h>
#include <EnvironmentTestSupport.h>
#include <ForkedChildren.h>
#include <InProcStoreTestSupport.h>
#include <PathTestSupport.h>
#include <RerunTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace agentconstructiontest {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

/// An agent that asks for the installation checks, as the path agent does when not standalone.
class CheckingAgent : public agent::Agent {
public:
    using Agent::Agent;
    bool shouldCheckInstallationState() const override { return true; }
};

/// Holds one thread at a point until the test opens it; every wait is bounded.
class Gate {
public:
    // Arrival is announced before waiting, and the predicate looks at m_open first, so a gate
    // opened early lets the thread straight through. If nobody opens it within 30 seconds the
    // thread goes on anyway, which keeps a failed test from hanging.
    void arriveAndWait()
    {
        std::unique_lock lock(m_mutex);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    }
    // Returns true at once if the other thread is already there, and false if it has not come
    // within 30 seconds.
    bool waitForArrival()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_arrived; });
    }
    // A gate stays open for good, so opening it twice or before the arrival does no harm.
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    // Guards both flags. Both directions share one condition variable, so the predicates tell a
    // waiter whether the wake-up was meant for it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

/// The part of a gated agent's life in which a fork handler met it (0: no handler ran).
enum class Life : int { NotMet = 0, Building = 1, Whole = 2, TakingApart = 3 };

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison.
void PrintTo(Life life, std::ostream* out)
{
    // Indexed by the enumerator's value, so the order must follow Life.
    static constexpr std::array<const char*, 4> names{"not met", "building", "whole",
                                                      "taking apart"};
    // The value may come from a child's exit code and lie outside the enumerators: -1 becomes a
    // huge index and gets the fallback text.
    const auto index = static_cast<std::size_t>(life);
    *out << (index < names.size() ? names[index] : "(no child answer)");
}

/// An agent whose own constructor and destructor each stop at a gate, and whose fork handlers
/// note in which part of its life they found it.
class GatedAgent : public agent::Agent {
public:
    // The Agent base is complete when the body starts, but m_life still says Building until the
    // gate has opened. The destruction gate is kept by reference and must outlive the agent.
    GatedAgent(const agent::AgentDependencies& dependencies, const agent::AgentSettings& settings,
               Gate& construction, Gate& destruction)
        : Agent(dependencies, settings), m_destruction(destruction)
    {
        construction.arriveAndWait();
        m_life = Life::Whole;
    }
    // By the rules of C++ any derived part is already destroyed here, while this class's members
    // and the Agent base still exist. The life is noted before the wait, so a handler running
    // during the wait would record TakingApart.
    ~GatedAgent() override
    {
        m_life = Life::TakingApart;
        m_destruction.arriveAndWait();
    }

    // The handlers only store a value, which keeps them harmless in the middle of a fork.
    void prepareFork() override { s_prepare = m_life.load(); }
    void afterForkInParent() override { s_parent = m_life.load(); }
    // Runs in the child's copy of the memory, so the parent never sees this store; the child has
    // to report it as its exit code.
    void afterForkInChild() override { s_child = m_life.load(); }

    // Static, since the test must read them while it has no pointer to the agent: during
    // construction the unique_ptr is still null.
    static inline std::atomic<Life> s_prepare{Life::NotMet};
    static inline std::atomic<Life> s_parent{Life::NotMet};
    static inline std::atomic<Life> s_child{Life::NotMet};

private:
    // Written by the thread that makes or destroys the agent and read by the one that forks, hence
    // atomic.
    std::atomic<Life> m_life{Life::Building};
    Gate& m_destruction;
};

// Both classes leave a pure virtual function open, so neither can be instantiated directly and go
// round the enlisting on which the fork handling relies.
static_assert(std::is_abstract_v<agent::Agent> && std::is_abstract_v<GatedAgent>,
              "an agent is made as an Enlisted one only");

class AgentConstructionTest : public ::testing::Test {
protected:
    // Tests change fields of the returned object before they pass it to makeAgent, since many
    // settings already take effect during construction.
    std::shared_ptr<agent::Configuration> makeConfiguration(std::int32_t agentType = 21)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        configuration->baseValues.agentType = static_cast<agent::AgentType>(agentType);
        configuration->tenant = "tenant-a";
        return configuration;
    }

    // The caller owns the agent. Where the result is dropped, the agent is destroyed at the end of
    // that statement and leaves the agent list again.
    template <class A = agent::Agent>
    std::unique_ptr<A> makeAgent(std::shared_ptr<agent::Configuration> configuration,
                                 agent::AgentSettings settings = {})
    {
        return agenttestsupport::makeAgentOver<A>(m_log, std::move(configuration), settings);
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
};

TEST_F(AgentConstructionTest, ProtocolSwitchedOffByTheEnvironment)
{
    envtest::ScopedVariables variables;
    // Has to be set before makeAgent: the expected log line and the clock are there without any
    // call of setUp.
    variables.set("ZQ_INTERNAL_DISABLE_SORBANIX_PROTOCOL", "1");
    auto agent = makeAgent(makeConfiguration());
    EXPECT_FALSE(agent->usesSorbanixProtocol());
    // dynamic_cast of a null pointer gives null, so this covers both a missing clock and one of
    // another type.
    EXPECT_NE(dynamic_cast<agent::TrustedSystemTimeClock*>(agent->getSynchronizedClock()),
              nullptr);
    EXPECT_EQ(count("Not using Sorbanix protocol -> forcing use of system time instead of cluster "
                    "time"),
              1U);
    EXPECT_EQ(agent->tryGetSelfMonitoring(), nullptr);
    EXPECT_EQ(agent->getFileUploadModule(), nullptr);
    EXPECT_EQ(agent->getSubAgentRegistry(), nullptr);
}

TEST_F(AgentConstructionTest, AForkingServerNeedsAForkableLog)
{
    agent::AgentSettings settings;
    settings.requireForkableLog = true;
    try {
        // The fixture's KeepingAgentLog does not count as forkable, so construction itself must
        // throw.
        makeAgent(makeConfiguration(), settings);
        ADD_FAILURE() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "Assertion \"isForkableLog\" failed. require forkable logger");
    }
    // The constructor threw, so the agent must not have stayed in the list.
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), IsEmpty());
    auto forkable = std::make_shared<util::ForkableLog>(false);
    EXPECT_NO_THROW(agenttestsupport::makeAgentOver(forkable, makeConfiguration(), settings));
}

TEST_F(AgentConstructionTest, SpanProtocolModeNeedsItsSettingsAndTheFirstMissingOneIsNamed)
{
    struct Case {
        const char* tenant;
        std::int64_t clusterId;
        const char* token;
        const char* url;
        const char* missing; // null: accepted
    };
    // The third row lacks both token and URL and expects the token to be named, which fixes the
    // order of these two checks. A cluster id of -1 counts as missing.
    const std::vector<Case> cases = {
        {"", 5, "t", "u", "tenant"},
        {"x", -1, "t", "u", "cluster"},
        {"x", 5, "", "", "span export auth token"},
        {"x", 5, "t", "", "connection base URL"},
        {"x", 5, "t", "u", nullptr},
    };
    for (const Case& c : cases) {
        auto configuration = makeConfiguration();
        configuration->internalForceSpanProtocol = true;
        configuration->tenant = c.tenant;
        configuration->clusterId = c.clusterId;
        configuration->brevAuthToken = c.token;
        configuration->connectionBaseUrl = c.url;
        try {
            makeAgent(configuration);
            // Reached only when construction succeeded, which is right only for the row that names
            // nothing missing.
            EXPECT_EQ(c.missing, nullptr);
        } catch (const std::runtime_error& e) {
            // Stops here for an unexpected exception, because the text below is built from
            // c.missing and a null pointer must not get there.
            ASSERT_NE(c.missing, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      std::string("agent::Agent::validateConfiguration: Missing mandatory "
                                  "configuration setting: ") +
                          c.missing);
        }
    }
    // Outside span-protocol mode nothing is required.
    auto plain = makeConfiguration();
    plain->tenant = "";
    EXPECT_NO_THROW(makeAgent(plain));
}

TEST_F(AgentConstructionTest, TimeStampCounterDecisionFollowsTheTimerModeAndTheOption)
{
    struct Case {
        int mode;
        bool disable;
        bool answer;
        const char* line; // the expected log line, if any
    };
    // With the option on, mode 3 is reduced to 1 and the answer turns false. Mode 2 has nothing
    // else to fall back on and stays true. Mode 1 answers false in any case, but the line is still
    // written.
    const std::vector<Case> cases = {
        {47, false, true, nullptr},
        {1, false, false, nullptr},
        {2, true, true,
         "optionDisableTscOnX86Native is true, but cannot disable TSC as it's the only allowed "
         "option"},
        {3, true, false,
         "optionDisableTscOnX86Native is true, disabling usage of TSC. Remaining timerMode: 1"},
        {1, true, false,
         "optionDisableTscOnX86Native is true, disabling usage of TSC. Remaining timerMode: 1"},
    };
    for (const Case& c : cases) {
        // A fresh log for each case, as the matchers below compare everything it holds.
        logtest::KeepingAgentLog log;
        auto configuration = makeConfiguration();
        configuration->timerKind = c.mode;
        configuration->getRuntimeConfig()->setBoolean("optionDisableTscOnX86Native", c.disable,
                                                      10, false);
        EXPECT_EQ(agent::Agent::decideTscUsage(&log, *configuration), c.answer) << c.mode;
        if (c.line != nullptr) {
            EXPECT_THAT(log.containing("optionDisableTscOnX86Native"), ElementsAre(c.line));
        } else {
            EXPECT_THAT(log.messages(), IsEmpty());
        }
    }
}

TEST_F(AgentConstructionTest, ClockChoiceLogsEachClockOnlyWhenItsDebugSwitchIsOn)
{
    for (const bool verbose : {false, true}) {
        m_log->clear();
        // The switch goes into the runtime configuration before the agent is made, because the
        // clock is chosen during construction.
        auto configuration = makeConfiguration();
        configuration->getRuntimeConfig()->setBoolean("debugTimeproviderV2VerboseLoggingNative",
                                                      verbose, 10, false);
        agent::AgentDependencies dependencies;
        dependencies.log = m_log;
        dependencies.configuration = std::move(configuration);
        const auto agent = agent::makeAgent<agent::Agent>(dependencies, agent::AgentSettings{});
        ASSERT_NE(agent->getTimeProvider(), nullptr);
        // Always the one result line; the measurement lines of every candidate only when verbose.
        EXPECT_EQ(count("--> chosen clock"), 1U);
        // One such line may appear in the quiet round too, so only more than one is taken as a
        // sign of the verbose output.
        EXPECT_EQ(count("monotonic)") > 1, verbose) << verbose;
    }
}

TEST_F(AgentConstructionTest, TheThreadSchedulingOptionsApplyToTheThreadsStartedAfterwards)
{
    // The scheduling options apply to the whole process; the old ones are kept here and put back
    // at the end for the tests that follow.
    const util::thread::AgentThreadScheduling saved = util::thread::getAgentThreadScheduling();
    // On Linux the nice value belongs to the single thread, so the thread id is passed where a
    // process id would normally stand.
    auto ownNice = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    {
        auto configuration = makeConfiguration();
        configuration->getRuntimeConfig()->setInteger("agentThreads.niceIncrement", 3, 5, true);
        configuration->getRuntimeConfig()->setInteger("agentThreads.sliceUsec", -1, 5, true);
        const auto agent = makeAgent(std::move(configuration));
        const util::thread::AgentThreadScheduling set = util::thread::getAgentThreadScheduling();
        EXPECT_EQ(set.niceIncrement, 3);
        EXPECT_EQ(set.sliceMicros, -1);
        // Started after the agent was made, so that it picks up the new options; the test's own
        // thread keeps its nice value.
        util::thread::ThreadWithResult<int> probe(
            util::thread::AgentThreadAttributes{nullptr, "probe", 0}, ownNice);
        probe.thread().join();
        // The increment is added to the value of the starting thread and capped at 19, the highest
        // nice value: from 0 the probe gets 3, from 18 it gets 19.
        EXPECT_EQ(probe.result()->value(), std::min(19, ownNice() + 3));
    }
    // Without the options: the defaults.
    const auto agent = makeAgent(makeConfiguration());
    // Compared with a default-made struct rather than with fixed numbers, so changed defaults do
    // not break the test. The values 3 and -1 of the agent before must be gone.
    EXPECT_EQ(util::thread::getAgentThreadScheduling().niceIncrement,
              util::thread::AgentThreadScheduling{}.niceIncrement);
    EXPECT_EQ(util::thread::getAgentThreadScheduling().sliceMicros,
              util::thread::AgentThreadScheduling{}.sliceMicros);
    util::thread::setAgentThreadScheduling(saved);
}

TEST_F(AgentConstructionTest, AgentsJoinTheListInOrderAndInstallTheForkHandlersOnce)
{
    agent::AgentSettings settings;
    settings.installForkHandlers = true;
    auto first = makeAgent(makeConfiguration(), settings);
    auto second = makeAgent(makeConfiguration(), settings);
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), ElementsAre(first.get(), second.get()));
    // Handlers registered a second time would run twice at each fork, so the second agent must not
    // register again.
    EXPECT_EQ(agent::Agent::getForkHandlerRegistrationsForTesting(), 1);
    first.reset();
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), ElementsAre(second.get()));
    second.reset();
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), IsEmpty());
    // A failed construction leaves no agent behind in the list.
    auto broken = makeConfiguration();
    // The configuration lacks mandatory settings of this mode, so the constructor throws; the list
    // must then be as empty as before.
    broken->internalForceSpanProtocol = true;
    EXPECT_THROW(makeAgent(broken, settings), std::runtime_error);
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), IsEmpty());
}

// A fork on another thread while the agent's constructor or destructor runs must not reach
// the agent's handlers: its own parts are not made yet, or are being taken apart.
TEST_F(AgentConstructionTest, AForkReachesAnAgentOnlyWhileItIsWhole)
{
    // What the prepare, parent and child handlers met (the child's as its exit code).
    using Met = std::array<Life, 3>;
    // Clears the three records first, since they would otherwise still hold the previous fork's
    // answers. The prepare and parent answers are read from memory, the child's from its exit
    // code.
    const auto forkNow = []() -> Met {
        GatedAgent::s_prepare = GatedAgent::s_parent = GatedAgent::s_child = Life::NotMet;
        const pid_t child = ::fork();
        // The child leaves through _exit at once: it holds only a copy of the forking thread, so
        // it must not unwind the test or wait for threads that do not exist there.
        if (child == 0) {
            ::_exit(static_cast<int>(GatedAgent::s_child.load()));
        }
        // A failed fork yields -1, which matches none of the expected values and is printed as
        // "(no child answer)".
        const int code = child > 0 ? testsupport::exitCodeOf(child) : -1;
        return {GatedAgent::s_prepare.load(), GatedAgent::s_parent.load(), static_cast<Life>(code)};
    };
    auto configuration = makeConfiguration();
    agenttestsupport::useScratchLogDirectory(*configuration);
    agent::AgentDependencies dependencies;
    dependencies.log = m_log;
    dependencies.configuration = configuration;
    agent::AgentSettings settings;
    settings.installForkHandlers = true;

    // Declared before the agent, which refers to one of them until its destructor has ended.
    Gate construction;
    Gate destruction;
    std::unique_ptr<GatedAgent> agent;
    Met whileBuilding{};
    Met whileWhole{};
    Met whileTakenApart{};
    {
        std::jthread maker([&] {
            // Assigned on the maker thread; the test reads the pointer only after the block has
            // ended and the thread is joined.
            agent = agent::makeAgent<GatedAgent>(dependencies, settings, construction, destruction);
        });
        // Declared after the thread: on any way out the gates open before it is joined.
        const std::unique_ptr<Gate, void (*)(Gate*)> opener(&construction, [](Gate* gate) {
            gate->open();
        });
        // From here on the constructor is known to stand at the gate, with the Agent base made and
        // the rest unfinished.
        ASSERT_TRUE(construction.waitForArrival());
        whileBuilding = forkNow();
    }
    // A null pointer here would mean that the maker never delivered, and the next fork would have
    // no agent to meet.
    ASSERT_NE(agent, nullptr);
    whileWhole = forkNow();
    {
        std::jthread breaker([&] { agent.reset(); });
        const std::unique_ptr<Gate, void (*)(Gate*)> opener(&destruction, [](Gate* gate) {
            gate->open();
        });
        // The destructor of GatedAgent has now begun and waits, so the fork below falls in the
        // middle of the destruction.
        ASSERT_TRUE(destruction.waitForArrival());
        whileTakenApart = forkNow();
    }
    const Met none{Life::NotMet, Life::NotMet, Life::NotMet};
    EXPECT_EQ(whileBuilding, none) << "a handler met the agent half made";
    // The counterpart that gives the other two results their meaning: with a whole agent all three
    // handlers do run.
    EXPECT_EQ(whileWhole, (Met{Life::Whole, Life::Whole, Life::Whole}));
    EXPECT_EQ(whileTakenApart, none) << "a handler met the agent half destroyed";
    EXPECT_THAT(agent::Agent::getAgentsForTesting(), IsEmpty());
}

TEST_F(AgentConstructionTest, ForkedChildReseedsAndRequestsShutdownWithoutDeadlock)
{
    agent::AgentSettings settings;
    settings.installForkHandlers = true;
    auto agent = makeAgent(makeConfiguration(), settings);
    // A copy of the generator's state before the fork, from which the child can work out the
    // number it would draw without reseeding.
    const basics::random::Generator before = basics::random::threadGenerator();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit code is a set of bits: 1 for a missing shutdown request, 2 for an unchanged
        // random sequence, so 3 means both.
        basics::random::Generator parentSequence = before;
        int code = 0;
        if (!agent->isShutdownRequested()) {
            code |= 1;
        }
        if (basics::random::threadGenerator().next() == parentSequence.next()) {
            code |= 2;
        }
        ::_exit(code);
    }
    int status = 0;
    pid_t done = 0;
    // Polls up to 200 times with 50 ms between, about 10 seconds. A blocking waitpid would hang
    // the whole test run if the child deadlocked.
    for (int i = 0; i < 200 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The stuck child is killed and then waited for, so that it does not stay behind as a zombie.
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child hung after the fork";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no shutdown requested, 2: not reseeded";
    // The request was made in the child's memory only; the parent's agent goes on working.
    EXPECT_FALSE(agent->isShutdownRequested());
}

TEST_F(AgentConstructionTest, SetUpRunsOnce)
{
    auto agent = makeAgent(makeConfiguration());
    // The process id is not known before setUp; -1 marks that.
    EXPECT_EQ(agent->getPid(), -1);
    agent->setUp();
    EXPECT_EQ(agent->getPid(), ::getpid());
    const std::size_t lines = m_log->messages().size();
    const std::size_t properties = agent->getAgentProperties()->size();
    // The marker shows that the second setUp neither refills nor replaces the properties: the size
    // must be the old one plus exactly this entry.
    agent->getAgentProperties()->put("marker", "1");
    agent->setUp();
    EXPECT_EQ(m_log->messages().size(), lines);
    EXPECT_EQ(agent->getAgentProperties()->size(), properties + 1);
}

TEST_F(AgentConstructionTest, ConfigurationSetUpNeedsMessagingOnlyWhereTheProcessTalksToTheServer)
{
    auto agent = makeAgent(makeConfiguration());
    try {
        // This agent has no messaging, and with its initial process type that is an error.
        agent->setUpConfiguration(true);
        ADD_FAILURE() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(e.getMessage(), "Assertion \"messaging\" failed.");
    }
    // The same agent, still without messaging, is accepted once it has one of these two process
    // types.
    for (const auto type : {agent::ProcessType::MASTER, agent::ProcessType::WORKER}) {
        agent->setProcessType(type);
        EXPECT_NO_THROW(agent->setUpConfiguration(true));
    }
}

TEST_F(AgentConstructionTest, SnapshotRestoredServerlessProcessDefersItsIdAndGetsTheDefaults)
{
    pathtest::ScratchDirectory scratch;
    const std::string counter = scratch / "sysgenid";
    std::ofstream(counter) << std::string(8, '\0');
    // The existence of the counter file is what distinguishes the two rounds: in the first the
    // path names a file that was never made.
    for (const bool snapshot : {false, true}) {
        basics::random::setVmGenerationCounterPathForTesting(
            snapshot ? counter.c_str() : (scratch / "absent").c_str());
        auto configuration = makeConfiguration();
        configuration->baseValues.serverless.kind = agent::configuration::ServerlessKind::AWS_LAMBDA;
        auto agent = makeAgent(configuration);
        // Processes restored from one snapshot would share an id drawn before it was taken, so
        // with a snapshot the id stays invalid for now.
        EXPECT_EQ(agent->getAgentId().isValid(), !snapshot);
        util::RuntimeConfig& runtime = agent->getRuntimeConfig();
        // Each registration passes a default that differs from the expected result, so the value
        // can only come from the serverless defaults. The truncation limit of 5242880 is 5 MiB.
        EXPECT_TRUE(runtime.registerBoolean("debugDisableProcessMetricsNative", false).get());
        EXPECT_FALSE(runtime.registerBoolean("optionEnableVornV2ModuleNative", true).get());
        EXPECT_EQ(runtime.registerInteger("correlation.tagging.version", 0).get(), 4);
        EXPECT_EQ(runtime.registerInteger("correlation.spanStringTruncationLimit", 0).get(),
                  5242880);
        // A later setting of higher priority wins over the defaults.
        runtime.setInteger("correlation.tagging.version", 3, 4, false);
        EXPECT_EQ(runtime.registerInteger("correlation.tagging.version", 0).get(), 3);
        // Drops the lines of construction, so the counts below concern only the information block.
        m_log->clear();
        agent->logAgentInformation();
        EXPECT_EQ(count("(deferring id generation)"), snapshot ? 1U : 0U);
        EXPECT_EQ(count("FaaS type ..."), 1U);
        EXPECT_EQ(count(std::string("Snapstart available ") ), 1U);
        EXPECT_THAT(m_log->containing("Snapstart available"),
                    ElementsAre(HasSubstr(snapshot ? " yes" : " no")));
    }
    // The path is a setting of the whole process and names a file in a scratch directory that is
    // about to go, so it must not remain.
    basics::random::setVmGenerationCounterPathForTesting(nullptr);
}

TEST_F(AgentConstructionTest, InformationBlockWritesNothingWithoutInfoLevel)
{
    auto agent = makeAgent(makeConfiguration());
    m_log->clear();
    // The block is written below warning level, so nothing of it may pass.
    m_log->setFileLogLevel(util::Log::LEVEL_WARNING);
    agent->logAgentInformation();
    EXPECT_THAT(m_log->messages(), IsEmpty());
    m_log->setFileLogLevel(util::Log::LEVEL_FINEST);
    agent->logAgentInformation();
    for (const char* label : {"Installer version", "Tenant UUID", "Tenant ID", "Agent ID",
                              "Process group ID", "Agent host", "Injection mode", "Standalone",
                              "Running in container", "Log file aging"}) {
        // The blank and dot after the label pin its end, so a longer label with the same beginning
        // is not counted.
        EXPECT_EQ(count(std::string(label) + " ."), 1U) << label;
    }
    EXPECT_THAT(m_log->containing("Tenant UUID"), ElementsAre(HasSubstr(". tenant-a")));
    EXPECT_THAT(m_log->containing("File descriptors limit: "), testing::SizeIs(1));
}

TEST(AgentLimitLinesTest, MemoryAndFileDescriptorLines)
{
    logtest::KeepingAgentLog log;
    // A total of 0 must not lead to a division by zero; the line shows 0.00% instead.
    agent::Agent::logMemoryLimit(&log, 0, 0);
    // The first number is what is free, the second the total: 250 of 1000 million bytes are 25%
    // available and 750 MB taken, with a megabyte as one million bytes.
    agent::Agent::logMemoryLimit(&log, 250000000, 1000000000);
    agent::Agent::logFileDescriptorLimit(&log, 12, 0);
    // The largest signed 64-bit number counts as unlimited, just as 0 does.
    agent::Agent::logFileDescriptorLimit(&log, 12, 9223372036854775807ULL);
    agent::Agent::logFileDescriptorLimit(&log, 12, 4096);
    std::vector<std::string> texts;
    for (const auto& message : log.messages()) {
        texts.push_back(message.text);
    }
    EXPECT_THAT(texts, ElementsAre("Physical memory limit: 0.00% available (0 of 0 MB taken)",
                                   "Physical memory limit: 25.00% available (750 of 1000 MB taken)",
                                   "File descriptors limit: 12/Unlimited",
                                   "File descriptors limit: 12/Unlimited",
                                   "File descriptors limit: 12/4096"));
}

TEST(AgentPropertiesTest, DeploymentMetadataTakesOnlyNameValuePairs)
{
    struct Case {
        const char* text;
        std::map<std::string, std::string> properties;
        std::vector<std::string> warned; // the parts reported
    };
    // Parts are separated by semicolons and need exactly one equals sign with text on both sides.
    // "c=2=3" is reported whole instead of being split at the first sign, and empty parts are
    // passed over silently.
    const std::vector<Case> cases = {
        {"a=1;b;c=2=3", {{"metadata.deployment.a", "1"}}, {"b", "c=2=3"}},
        {";;x=1;;", {{"metadata.deployment.x", "1"}}, {}},
        {"y=", {}, {"y="}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        logtest::KeepingAgentLog log;
        util::Properties properties;
        agent::Agent::addDeploymentMetadata(&log, properties, c.text);
        std::map<std::string, std::string> found;
        properties.forEach([&](const util::String& key, const util::String& value) {
            found[key.c_str()] = value.c_str();
        });
        EXPECT_EQ(found, c.properties) << c.text;
        std::vector<std::string> expected;
        for (const std::string& part : c.warned) {
            // Built in the order of the parts, since the comparison below also checks the order of
            // the warnings.
            expected.push_back("Could not read deployment metadata '" + part +
                               "' from ZQ_DEPLOYMENT_METADATA env var");
        }
        std::vector<std::string> texts;
        for (const auto& message : log.messages()) {
            texts.push_back(message.text);
        }
        EXPECT_EQ(texts, expected) << c.text;
    }
}

TEST(AgentProcessGroupLinesTest, ItemsWithFlagsAndTheCommandLineMasked)
{
    ProcessGroupIdResult result{};
    result.groupId = 0x1234;
    result.hostId = 0xab12;
    // The items only point to these arrays, which therefore have to live until the lines are
    // logged.
    char exe[] = "/usr/bin/python3";
    char args[] = "app.py --db-password=hunter2";
    result.groupItems.count = 2;
    result.groupItems.items[0] = PgIdItem{2, 0, exe, exe, 0, 1, 1, 0};
    // The first of the four closing flags shows up as "(ignored)" and the last as "(removedIds)".
    result.groupItems.items[1] = PgIdItem{52, 1, args, args, 1, 0, 0, 1};
    logtest::KeepingAgentLog log;
    agent::Agent::logProcessGroupIdResult(&log, result);
    const auto lines = log.messages();
    // Ends the test before lines[3] is reached if fewer lines were written.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[0].text, "Process group ID ............ 0x0000000000001234");
    EXPECT_THAT(lines[1].text, HasSubstr("\"/usr/bin/python3\" (boundary)"));
    EXPECT_THAT(lines[1].text, testing::StartsWith("    PGID item ..."));
    EXPECT_THAT(lines[2].text, HasSubstr("_2: \"app.py --db-password=<hidden>\" (ignored) "
                                         "(removedIds)"));
    EXPECT_EQ(lines[2].text.find("hunter2"), std::string::npos);
    // Ids are padded to 16 hexadecimal digits, so 0xab12 gets twelve leading zeros.
    EXPECT_EQ(lines[3].text, "OSI ID ...................... 0x000000000000ab12");
}

// The command line of the node id items reaches the log file at the default level with every
// credential hidden: headers and cookies as well as passwords (as the "Command line is" line).
TEST(AgentProcessGroupLinesTest, NodeIdCommandLineReachesTheLogFileWithoutSecrets)
{
    struct Case {
        const char* arguments;
        const char* shown;
        std::vector<std::string> secrets;
    };
    // How much is hidden depends on the form. After an unquoted Authorization header everything to
    // the end goes, even the URL; with escaped blanks only the header's own argument does. An open
    // quote hides the rest, including "-v". In a URL only the user part goes. "--keyboard"
    // resembles a key option and the last row holds no secret, so both stay.
    const Case cases[] = {
        {"curl -H Authorization: Bearer eyJ0eXAi.Zq9sig https://h/api",
         "curl -H Authorization: <hidden>",
         {"eyJ0eXAi", "Zq9sig"}},
        {"app.py --cookie session=c00k1e --port 80", "app.py --cookie <hidden> --port 80",
         {"c00k1e"}},
        // The process-group item's own form: blanks inside an argument escaped.
        {"app.py -H Cookie:\\ a=b;\\ session=S3ss10n --api-key K3y --keyboard de",
         "app.py -H Cookie:\\ <hidden> --api-key <hidden> --keyboard de",
         {"S3ss10n", "K3y"}},
        {"app.py -H 'Cookie: sid=abc; csrf=x9' -v",
         "app.py -H 'Cookie: <hidden>",
         {"sid=abc", "x9"}},
        {"app.py --db=postgres://u:pw77@db/x --workers 2",
         "app.py --db=postgres://<hidden>@db/x --workers 2",
         {"pw77"}},
        {"app.py --port 8080", "app.py --port 8080", {}},
    };
    pathtest::ScratchDirectory directory;
    const std::shared_ptr<util::AgentLog> log = util::createAgentLog(false, false);
    // Only the console is silenced; the file keeps its default level, which is the one under test.
    log->setConsoleLogLevel(util::Log::LEVEL_NONE);
    ASSERT_EQ(log->setLogFile(directory / "agent.log", 1 << 20, std::nullopt, false, true), 0);
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        // All texts are stored before any pointer to them is taken below, because a growing vector
        // would move them.
        texts.emplace_back(c.arguments);
    }
    ProcessGroupIdResult result{};
    result.nodeItems.count = std::size(cases);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        result.nodeItems.items[i] = PgIdItem{
            52, static_cast<std::uint16_t>(i), texts[i].data(), texts[i].data(), 1, 0, 0, 0};
    }
    agent::Agent::logProcessGroupIdResult(log.get(), result);
    // The name in use is asked for instead of assuming "agent.log", and it must be known before
    // the log is closed.
    const std::string file = log->getCurrentFileName();
    // Closed before reading, so that buffered lines have reached the file.
    log->closeFile();
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Node ID item") != std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), std::size(cases)) << file;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.arguments);
        // The quotes on both sides pin the whole shown text, so no remainder of a secret can
        // follow the mask unnoticed.
        EXPECT_THAT(lines[i], HasSubstr(std::string(": \"") + c.shown + "\" (ignored)"));
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
        }
    }
}

// Cases that need a process of their own: the in-process store and the variable configuration
// directory are found once per process.

TEST(AgentStoreTest, InjectionStatusFollowsTheStore)
{
    // The ordinary run only starts this same test again in a new process and expects exit code 0;
    // the checks below run in that child.
    if (!reruntest::isChildFor("AgentStoreTest.InjectionStatusFollowsTheStore")) {
        EXPECT_EQ(reruntest::rerunTest("AgentStoreTest.InjectionStatusFollowsTheStore", {}), 0);
        return;
    }
    using Status = std::pair<std::int32_t, std::string>;
    EXPECT_EQ(agent::Agent::readInjectionStatus(0),
              Status(2, "inprocstore: n.a., injection status for agent type: n.a."));
    // A type outside the list never asks.
    EXPECT_EQ(agent::Agent::readInjectionStatus(4), Status(0, ""));
    storetest::Format2Store store;
    store.install();
    // A store is there now but holds no status yet, so only the first half of the text changes.
    EXPECT_EQ(agent::Agent::readInjectionStatus(0),
              Status(2, "inprocstore: present, injection status for agent type: n.a."));
    // The values 0 and 2 are answered with code 1, the values 1 and 3 with code 2; only the value
    // 2 reads as done.
    const std::vector<std::pair<std::uint64_t, Status>> cases = {
        {0, {1, "inprocstore: present, injection status for agent type: present (pending)"}},
        {1, {2, "inprocstore: present, injection status for agent type: present (pending)"}},
        {2, {1, "inprocstore: present, injection status for agent type: present (done)"}},
        {3, {2, "inprocstore: present, injection status for agent type: present (pending)"}},
    };
    for (const auto& [value, expected] : cases) {
        // Emptied first, so that the status is the store's only entry. The store stays installed,
        // and each call reads the new value.
        store.clear().putUint64(IPS2_KEY_INJECTION_STATUS, value);
        EXPECT_EQ(agent::Agent::readInjectionStatus(0), expected) << value;
    }
}

TEST(AgentStoreTest, ManuallyInjectedAgentWritesItsParametersAutoInjectedOneNothing)
{
    if (!reruntest::isChildFor(
            "AgentStoreTest.ManuallyInjectedAgentWritesItsParametersAutoInjectedOneNothing")) {
        EXPECT_EQ(reruntest::rerunTest(
                      "AgentStoreTest.ManuallyInjectedAgentWritesItsParametersAutoInjectedOneNothing",
                      {}),
                  0);
        return;
    }
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    {
        // Automatically injected (the store's status 0): its set-up leaves the store alone.
        storetest::Format2Store store;
        // As the table of the test above shows, the value 0 leads to status 1, which the agent
        // below must report as its injection mode.
        store.putUint64(IPS2_KEY_INJECTION_STATUS, 0);
        store.install();
        agent::BootstrapSettings bootstrap{log, {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        bootstrap.inputs.agentType = agent::AgentType::UNKNOWN;
        auto configuration = std::make_shared<agent::Configuration>(
            bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
        agenttestsupport::useScratchLogDirectory(*configuration);
        agent::AgentDependencies dependencies{log, configuration, {}, {}, {}};
        agent::Enlisted<agent::Agent> automatic(dependencies, {});
        EXPECT_EQ(automatic.getInjectionMode(), 1);
        automatic.setUp();
        // No store of the process's own may appear, not even after setUp. The block ends here so
        // that the agent and the installed store are gone before the manual case.
        EXPECT_EQ(ips2_get_own_store(nullptr), nullptr);
    }
    // Called directly, without an agent, and has to create the process's own store, since none
    // existed before.
    agent::Agent::writeAgentParametersToInProcStore(log.get(), "tenant-b", "/data/dir",
                                                    "/log/dir");
    ASSERT_NE(ips2_get_own_store(nullptr), nullptr);
    ips2_accessor accessor{};
    ASSERT_EQ(agent::createInProcStoreAccessor(&accessor), 0);
    // Read back through an accessor as any reader of the store would do it; the accessor is closed
    // after the last read.
    EXPECT_EQ(agent::readInProcStoreString(&accessor, IPS2_KEY_TENANT), "tenant-b");
    EXPECT_EQ(agent::readInProcStoreString(&accessor, IPS2_KEY_DATASTORAGE), "/data/dir");
    EXPECT_EQ(agent::readInProcStoreString(&accessor, IPS2_KEY_LOGDIR), "/log/dir");
    ips2_accessor_close(&accessor);
    EXPECT_THAT(log->containing("inprocstore failed"), IsEmpty());
}

// Adds the shared secret cases to the given arguments, so that they stand on the real command line
// of the child process.
static std::vector<std::string> withSecretCases(std::vector<std::string> arguments)
{
    const std::vector<std::string> cases = commandlinecases::allArguments();
    arguments.insert(arguments.end(), cases.begin(), cases.end());
    return arguments;
}

TEST(AgentSetUpEnvironmentTest, SetUpChecksTheInstallationAndFillsTheProperties)
{
    const char* name = "AgentSetUpEnvironmentTest.SetUpChecksTheInstallationAndFillsTheProperties";
    if (!reruntest::isChildFor(name)) {
        // The child gets these variables and arguments at its start, because the agent reads its
        // own environment and command line.
        EXPECT_EQ(reruntest::rerunTest(name,
                                       {{"TEST_CONTEXT", "ctx-1"},
                                        {"ZQ_APPLICATION_NAME", "shop"},
                                        {"ZQ_RELEASE_PRODUCT", "shop-alt"},
                                        {"ZQ_APPLICATION_ENVIRONMENT", "prod"},
                                        {"ZQ_DEPLOYMENT_METADATA", "team=blue;broken"}},
                                       withSecretCases({"--db-password=hunter2",
                                                        "--client-secret=s3cr3t"})),
                  0);
        return;
    }
    // The test binary points ZQ_VAR_CONFIG_DIR at a temporary tree of its own. There: no
    // agent.state (the agent counts as un-installed) and a host id file naming another host
    // than the store's.
    const std::string config = pg_getAgentConfigDir();
    std::filesystem::create_directories(config);
    std::ofstream(config + "/zembohost.id") << "00ab13\n";
    std::ofstream(config + "/container.conf") << "[host]\ntenant=other\n";
    auto log = std::make_shared<logtest::KeepingAgentLog>();
    agent::BootstrapSettings bootstrap{log, {}};
    bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    // Stands for the host id of the store. The file written above says ab13, so setUp must report
    // a change from 43794.
    bootstrap.inputs.processGroupIdResult->hostId = 0xab12;
    bootstrap.inputs.agentType = agent::AgentType::PYTHON;
    auto configuration = std::make_shared<agent::Configuration>(
        bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
    agenttestsupport::useScratchLogDirectory(*configuration);
    agent::AgentDependencies dependencies{log, configuration, {}, {}, {}};
    agent::Enlisted<CheckingAgent> agent(dependencies, {});
    agent.getAgentStateObject()->setActive(true);
    agent.setUp();
    // The repeated call must not check or log again, as the counts of 1 below show.
    agent.setUp();
    EXPECT_TRUE(agent.getAgentStateObject()->getUninstalled());
    EXPECT_TRUE(agent.getAgentStateObject()->getHostIdChanged());
    // Both findings hold at once, and being uninstalled takes precedence over the deactivation by
    // another host id.
    EXPECT_EQ(agent.getAgentState(), agent::IAgentState::STATE_UNINSTALLED);
    EXPECT_EQ(log->containing("Agent considered as un-installed").size(), 1U);
    EXPECT_EQ(log->containing("HOST_ID change detected (inprocStore: '43794' vs. ").size(), 1U);

    util::Properties& properties = *agent.getAgentProperties();
    auto value = [&](const char* key) {
        const auto found = properties.get(key);
        // A marker of its own for a missing key, so that it cannot be mistaken for an empty value.
        return found ? std::string(found->c_str()) : std::string("<absent>");
    };
    EXPECT_EQ(value("test.context"), "ctx-1");
    // The older name wins over the newer one.
    EXPECT_EQ(value("application.name"), "shop-alt");
    EXPECT_EQ(value("application.environment"), "prod");
    EXPECT_EQ(value("metadata.deployment.team"), "blue");
    EXPECT_EQ(log->containing("Could not read deployment metadata 'broken'").size(), 1U);
    const std::string commandLine = value("agent.environment.commandLine");
    EXPECT_THAT(commandLine, HasSubstr("--db-password=<hidden>"));
    EXPECT_EQ(commandLine.find("hunter2"), std::string::npos);
    // Beyond passwords, every secret the log's masker knows is hidden before it is sent.
    EXPECT_EQ(commandLine.find("s3cr3t"), std::string::npos) << commandLine;
    // A secret after the option that names it, and the attached forms.
    std::string shown;
    // Rebuilds the expected part of the property: arguments are joined by one blank, and blanks
    // inside an argument appear as underscores.
    for (std::string argument : commandlinecases::allShown()) {
        std::replace(argument.begin(), argument.end(), ' ', '_');
        shown += " " + argument;
    }
    // The closing blank makes sure that the last argument ends where expected and no rest of a
    // secret hangs on it.
    EXPECT_THAT(commandLine, HasSubstr(shown + " "));
    for (const std::string& secret : commandlinecases::allSecrets()) {
        EXPECT_EQ(commandLine.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(value("agent.environment.commandLineMayBeTruncated"), "false");
    for (const char* key : {"runtime.processors", "os.arch", "os.name", "runtime.maxmemory",
                            "os.version", "agent.start.tickcount", "agent.start.date",
                            "agent.host", "metadata.deployment.fips", "os.startuptime", "os.user",
                            "container.type", "host.addresses"}) {
        // These values depend on the machine, so only their presence can be checked.
        EXPECT_NE(value(key), "<absent>") << key;
    }
    EXPECT_EQ(value("agent.start.date"), std::to_string(agent.getStartupTime()));
}

} // namespace agentconstructiontest
