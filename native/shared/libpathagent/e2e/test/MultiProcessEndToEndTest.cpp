// A pre-forking server end to end: the test process watches (child subreaper, test monitoring
// server), a forked master makes the real path agent with companion workers, its handler forks
// the watchdog and the companion, and the master forks workers that trace. The server counts
// every traced request's sub-paths by the request's marker.

#include "MultiProcessHarness.h"

#include <agent/multiprocess/SharedMemoryManager.h>
#include <correlation/SamplingRefresher.h>
#include <correlation/sampling/SamplingController.h>

#include <ClosedPlatformEndpointsEnvironment.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <optional>

namespace mpharnesstest {

using namespace mpharness;

// The companions detect their cloud: every metadata service stays on a closed loopback port.
[[maybe_unused]] ::testing::Environment* const g_closedPlatformEndpoints =
    ::testing::AddGlobalTestEnvironment(new testsupport::ClosedPlatformEndpointsEnvironment);

/// The master process of a case, as the scenario sees it (in the master).
class Master {
public:
    Master(agent::PathAgent& agent, const ReportPipe& report) : agent(agent), report(report) {}

    struct WorkerPlan {
        int requests = 3;
        std::chrono::milliseconds pause{0};
        /// Traces until killed (bounded: gives up after a minute).
        bool untilKilled = false;
        /// Reports each traced request ("traced <marker>").
        bool reportEach = true;
        /// After its first request: waits (bounded) until this integer runtime property reads
        /// `expected`, and reports "runtime <pid> <value>".
        std::string awaitProperty{};
        int expected = 0;
    };

    /// Forks a worker through the agent's fork handlers; its pid.
    pid_t forkWorker(const WorkerPlan& plan)
    {
        const pid_t pid = ::fork();
        if (pid != 0) {
            if (pid > 0) {
                workers.push_back(pid);
            }
            return pid;
        }
        ::_exit(runWorker(plan));
    }

    /// The worker's exit code once it ended within the time; -1 otherwise (killed or running).
    int waitWorker(pid_t pid, std::chrono::milliseconds timeout = 60s)
    {
        int status = 0;
        const bool ended = waitUntil(
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int waitAllWorkers(std::chrono::milliseconds timeout = 90s)
    {
        int failed = 0;
        for (const pid_t pid : workers) {
            failed += waitWorker(pid, timeout) == 0 ? 0 : 1;
        }
        workers.clear();
        return failed;
    }

    agent::PathAgent& agent;
    const ReportPipe& report;
    std::vector<pid_t> workers;

private:
    int runWorker(const WorkerPlan& plan)
    {
        const pid_t self = ::getpid();
        const bool coreBefore = agent.getCorrelationIfPresent() != nullptr;
        report.write("worker-start", std::to_string(self) + " " + agent.getProcessTypeName() +
                                         " " + (coreBefore ? "core" : "no-core"));
        correlation::Correlation* core = nullptr;
        try {
            core = &agent.lazyGetCorrelation();
        } catch (const std::exception& e) {
            report.write("worker-failed", std::to_string(self) + " " + e.what());
            return 3;
        }
        int failures = 0;
        const auto giveUp = Clock::now() + 60s;
        for (int i = 0; plan.untilKilled ? Clock::now() < giveUp : i < plan.requests; ++i) {
            const std::string request = marker(self, i);
            if (traceWhenReady(*core, request)) {
                if (plan.reportEach) {
                    report.write("traced", request);
                }
            } else {
                ++failures;
            }
            std::this_thread::sleep_for(plan.pause);
        }
        if (!plan.awaitProperty.empty()) {
            const util::RuntimeIntegerProperty& property =
                agent.getRuntimeConfig().registerInteger(plan.awaitProperty, 0);
            waitUntil([&] { return property.get() == plan.expected; }, 20s);
            report.write("runtime", std::to_string(self) + " " + std::to_string(property.get()));
        }
        // An orderly worker ends its agent, as the interpreter's exit does.
        agent.shutdown();
        report.write("worker-end", std::to_string(self) + " " + std::to_string(failures));
        return failures == 0 ? 0 : 2;
    }
};

class MultiProcessEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The daemonised watchdog and companion come back to this process when their parents
        // end, so that the case can see and reap them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void SetUp() override
    {
        ASSERT_TRUE(reaper.waitForNoDescendants(1s)) << "a case starts without children";
        ipcBefore = ipcObjects();
        server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
            return testserver::Reply::answersWith(r, testserver::clusterAnswer);
        });
    }

    void TearDown() override
    {
        reaper.killEverything();
        if (HasFailure()) {
            // The processes' own account, for the failure's reader.
            const std::string log = logText(scratch.path());
            std::cerr << "--- agent log of the case (last 8000 bytes) ---\n"
                      << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
        }
    }

    /// Forks the master: it makes the agent, initialises it (the handler forks the watchdog
    /// and the companion), waits for the companion and reports "master", "companion-wait" and
    /// "companion"; then runs the scenario, whose result is the master's exit code.
    pid_t startMaster(const AgentOptions& options, std::function<int(Master&)> scenario)
    {
        const pid_t pid = ::fork();
        if (pid != 0) {
            return pid;
        }
        int code = 70;
        try {
            code = runMaster(options, scenario);
        } catch (const std::exception& e) {
            report.write("master-failed", e.what());
        } catch (...) {
            report.write("master-failed", "unknown");
        }
        ::_exit(code);
    }

    /// The master's pid, the companion's pid and the watchdog's pid (the descendant of the
    /// test that is neither), once the master reported the companion ready.
    struct Roles {
        pid_t master = 0;
        pid_t companion = 0;
        pid_t watchdog = 0;
    };

    std::optional<Roles> awaitRoles(pid_t master)
    {
        std::vector<std::string> companion;
        waitUntil(
            [&] {
                report.read(20ms);
                companion = report.values("companion");
                return !companion.empty() || !report.values("master-failed").empty() ||
                       !running(master);
            },
            60s);
        for (const std::string& failure : report.values("master-failed")) {
            ADD_FAILURE() << "the master failed: " << failure;
        }
        if (companion.empty()) {
            return std::nullopt;
        }
        Roles roles;
        roles.master = master;
        roles.companion = static_cast<pid_t>(std::stol(companion.front()));
        // The watchdog forked the companion.
        if (const auto info = readProcess(roles.companion)) {
            roles.watchdog = info->ppid;
        }
        return roles;
    }

    /// Waits until `count` workers ended in order or failed; true when all ended in order.
    /// Each failure is reported with the worker's reason.
    bool awaitWorkerEnds(std::size_t count, std::chrono::milliseconds timeout)
    {
        waitUntil(
            [&] {
                report.read(20ms);
                return report.values("worker-end").size() + report.values("worker-failed").size() >=
                       count;
            },
            timeout);
        for (const std::string& failure : report.values("worker-failed")) {
            ADD_FAILURE() << "worker failed: " << failure;
        }
        return report.values("worker-end").size() >= count;
    }

    /// Markers of the traced requests that the processes reported.
    std::set<std::string> reportedRequests() const
    {
        const auto traced = report.values("traced");
        return {traced.begin(), traced.end()};
    }

    /// Waits until every marker reached the server; the server's counts then.
    std::map<std::string, std::size_t> awaitRequestsOnServer(const std::set<std::string>& markers,
                                                             std::chrono::milliseconds timeout)
    {
        std::map<std::string, std::size_t> counts;
        waitUntil(
            [&] {
                counts = server.markerCounts(SUB_PATH, MARKER_PREFIX);
                for (const std::string& m : markers) {
                    if (counts.count(m) == 0) {
                        return false;
                    }
                }
                return true;
            },
            timeout);
        return counts;
    }

    /// Every marker exactly once.
    static void expectEachOnce(const std::set<std::string>& markers,
                               const std::map<std::string, std::size_t>& counts)
    {
        for (const std::string& m : markers) {
            const auto found = counts.find(m);
            EXPECT_TRUE(found != counts.end() && found->second == 1)
                << m << " arrived " << (found == counts.end() ? 0 : found->second) << " times";
        }
    }

    /// The companion's receive thread (the socket or the message-queue transport's).
    static bool hasReceiveThread(pid_t pid)
    {
        // The names carry the agent's thread prefix and are cut at 15 characters.
        for (const std::string& name : threadNames(pid)) {
            if (name.find("socketcompan") != std::string::npos ||
                name.find("messagequeuec") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    /// A companion other than `previous`: a descendant of the test with the receive thread.
    pid_t findCompanion(pid_t previous)
    {
        for (const ProcessInfo& process : descendantsOf(::getpid())) {
            if (process.pid != previous && running(process.pid) &&
                hasReceiveThread(process.pid)) {
                return process.pid;
            }
        }
        return 0;
    }

    /// The master's end leaves nothing: the watchdog stops the companion, removes the shared
    /// objects and exits 0; no process of the group is left.
    void expectGroupEndsCleanly(const Roles& roles, std::optional<int> masterExit)
    {
        const auto master = reaper.waitFor(roles.master, 60s);
        ASSERT_TRUE(master.has_value()) << "the master ended";
        if (masterExit.has_value()) {
            EXPECT_EQ(Reaper::exitCode(*master), *masterExit);
        } else {
            EXPECT_TRUE(WIFSIGNALED(*master) && WTERMSIG(*master) == SIGKILL);
        }
        ASSERT_NE(roles.watchdog, 0) << "a watchdog was seen";
        const auto watchdog = reaper.waitFor(roles.watchdog, 60s);
        ASSERT_TRUE(watchdog.has_value()) << "the watchdog ended after the master";
        EXPECT_EQ(Reaper::exitCode(*watchdog), 0);
        EXPECT_TRUE(reaper.waitForNoDescendants(20s)) << "no process of the group is left";
        EXPECT_EQ(ipcObjects(), ipcBefore) << "no shared object is left";
    }

    /// Properties that make the watchdog's passes short and the companion's receive logs
    /// visible.
    static AgentOptions shortPasses()
    {
        AgentOptions options;
        options.properties["optionCompanionRecreationTimeoutNative"] = "1000";
        // The watchdog's and the workers' account of themselves, in the case's log.
        options.properties["debugLogCompanionWorkerLifecycleNative"] = "true";
        options.properties["debugLogCompanionWorkerNative"] = "true";
        return options;
    }

    testserver::TestMonitoringServer server;
    pathtest::ScratchDirectory scratch;
    ReportPipe report;
    Reaper reaper;
    std::set<std::string> ipcBefore;

private:
    int runMaster(const AgentOptions& options, const std::function<int(Master&)>& scenario)
    {
        std::filesystem::create_directories(scratch.path() / "logs");
        auto log = std::make_shared<logtest::KeepingAgentLog>();
        // Every process of the case appends its lines to the one file (never closed: the
        // processes end with _exit).
        log->alsoAppendTo(::open(logFile(scratch.path()).c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        auto agent = agenttestsupport::makeAgentOver<agent::PathAgent>(
            log,
            harnessConfiguration(log, server.url(testserver::COMMUNICATION_PATH), scratch.path(),
                                 options),
            harnessSettings(options));
        const pid_t master = ::getpid();
        report.write("master", std::to_string(master));
        const bool initialized = agent->initialize();
        if (::getpid() != master) {
            // The companion, as the host drives it: it waits in postInitialize for its end
            // and ends there.
            agent->postInitialize();
            ::_exit(71);
        }
        report.write("initialized", initialized ? "1" : "0");
        if (options.companionWorkers) {
            agent::multiprocess::IMultiProcessHandler* handler = agent->getMultiProcessHandler();
            if (handler == nullptr) {
                report.write("master-failed", "no multi-process handler");
                return 72;
            }
            const auto start = Clock::now();
            const bool ready = handler->waitForCompanionInitialization(10'000);
            report.write("companion-wait",
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            Clock::now() - start)
                                            .count()) +
                             " " + (ready ? "1" : "0"));
            const auto* pid = agent->getSharedMemoryManager()
                                  ->findOrConstruct<std::atomic<std::int32_t>>("pid");
            report.write("companion", std::to_string(pid != nullptr ? pid->load() : 0));
        }
        agent->postInitialize();
        Master driver(*agent, report);
        const int code = scenario(driver);
        agent->shutdown();
        return code;
    }
};

// A single process first: the markers and the server's counting, with no handler involved.
TEST_F(MultiProcessEndToEndTest, ASingleProcessDeliversEachTracedRequestOnce)
{
    const pid_t master = startMaster({.companionWorkers = false}, [](Master& m) {
        correlation::Correlation* core = m.agent.getCorrelation();
        for (int i = 0; i < 5; ++i) {
            const std::string request = marker(::getpid(), i);
            if (traceWhenReady(*core, request)) {
                m.report.write("traced", request);
            }
        }
        return 0;
    });
    const auto status = reaper.waitFor(master, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(Reaper::exitCode(*status), 0);
    report.read(100ms);
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 5U);
    // The agent's shutdown ships its last paths.
    expectEachOnce(traced, awaitRequestsOnServer(traced, 10s));
}

// The roles: the master's wait ends on the watchdog's ping, only the companion talks to the
// server, each process logs its own pid and role; the master's orderly end ends the group.
TEST_F(MultiProcessEndToEndTest, RolesComeUpAndTheMastersEndEndsTheGroup)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master&) {
        return waitForFlag(dir, "release") ? 0 : 9;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value()) << "the master reported its companion";
    const auto wait = report.values("companion-wait");
    ASSERT_EQ(wait.size(), 1U);
    EXPECT_THAT(wait[0], testing::EndsWith(" 1")) << "the wait ends on the ping: " << wait[0];
    EXPECT_LT(std::stol(wait[0]), 10'000);
    ASSERT_NE(roles->companion, 0);
    EXPECT_NE(roles->companion, master);
    EXPECT_TRUE(hasReceiveThread(roles->companion))
        << roles->companion << "\n" << describeDescendants(::getpid());
    ASSERT_NE(roles->watchdog, 0);
    EXPECT_EQ(threadNames(roles->watchdog).size(), 1U) << "the watchdog runs one thread";

    EXPECT_TRUE(waitUntil([&] { return connectedToPort(roles->companion, server.port()); }, 20s))
        << "the companion talks to the server";
    EXPECT_FALSE(connectedToPort(master, server.port()));
    EXPECT_FALSE(connectedToPort(roles->watchdog, server.port()));

    const std::string log = logText(scratch.path());
    EXPECT_THAT(log, testing::HasSubstr("pid(" + std::to_string(roles->companion) +
                                        ") processType(COMPANION)"));
    EXPECT_THAT(log, testing::HasSubstr("pid(" + std::to_string(master) + ") processType(MASTER)"));

    setFlag(scratch.path(), "release");
    expectGroupEndsCleanly(*roles, 0);
}

// Workers of an untraced master become WORKER lazily, and every traced request of every
// orderly worker reaches the server exactly once.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_EachWorkersRequestsReachTheServerExactlyOnce)
{
    constexpr int WORKERS = 4;
    constexpr int REQUESTS = 5;
    AgentOptions options = shortPasses();
    // The companion's receiver logs each content item: the workers' core metrics.
    options.properties["debugLogCompanionWorkerGenericContentNative"] = "true";
    const pid_t master = startMaster(options, [](Master& m) {
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker({.requests = REQUESTS, .pause = 300ms});
        }
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto started = report.await("worker-start", WORKERS, 60s);
    ASSERT_TRUE(started.has_value());
    for (const std::string& line : *started) {
        EXPECT_THAT(line, testing::EndsWith(" WORKER no-core")) << "a lazy worker: " << line;
    }
    ASSERT_TRUE(awaitWorkerEnds(WORKERS, 90s));
    for (const std::string& line : report.values("worker-end")) {
        EXPECT_THAT(line, testing::EndsWith(" 0")) << "every request traced: " << line;
    }
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), static_cast<std::size_t>(WORKERS * REQUESTS));
    const auto counts = awaitRequestsOnServer(traced, 30s);
    expectEachOnce(traced, counts);
    // Per worker: its own requests and no one else's.
    std::map<std::string, int> perWorker;
    for (const auto& [request, count] : counts) {
        const std::string pid = request.substr(std::strlen(MARKER_PREFIX),
                                               request.rfind('-') - std::strlen(MARKER_PREFIX));
        perWorker[pid] += static_cast<int>(count);
    }
    EXPECT_EQ(perWorker.size(), static_cast<std::size_t>(WORKERS));
    for (const auto& [pid, count] : perWorker) {
        EXPECT_EQ(count, REQUESTS) << "worker " << pid;
    }
    // Each worker measured itself at least once while it lived (1.5 s) and the companion got it.
    EXPECT_GE(loggedLines(scratch.path(), "Received event {contentDomain: Core"),
              static_cast<std::size_t>(WORKERS));
    EXPECT_EQ(loggedLines(scratch.path(), "Failed to deserialize"), 0U);
    expectGroupEndsCleanly(*roles, 0);
}

// A master that traced before it forks: its child keeps the role MASTER, re-initialises in the
// fork handler at once and says so; its paths and the master's own reach the server once.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_ATracedMastersChildReinitialisesAtOnce)
{
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        const std::string own = marker(::getpid(), 0);
        if (!traceWhenReady(m.agent.lazyGetCorrelation(), own)) {
            return 5;
        }
        m.report.write("traced", own);
        m.forkWorker({.requests = 3});
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto started = report.await("worker-start", 1, 60s);
    ASSERT_TRUE(started.has_value());
    EXPECT_THAT(started->front(), testing::EndsWith(" MASTER core"));
    ASSERT_TRUE(awaitWorkerEnds(1, 60s));
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 4U);
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));
    EXPECT_EQ(loggedLines(scratch.path(), "Continue with reinitialized Correlation"), 1U);
    expectGroupEndsCleanly(*roles, 0);
}

// A runtime configuration that the server hands the companion reaches every worker: each
// applies it at its next poll of the shared configuration.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_TheServersRuntimeConfigurationReachesEveryWorker)
{
    server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
        return testserver::Reply::answersWith(r, [](int contentType) {
            return testserver::clusterAnswerWithRuntimeConfiguration(
                contentType, R"({"longMap": {"zqHarnessProbeNative": "42"}})");
        });
    });
    constexpr int WORKERS = 3;
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker({.requests = 1, .awaitProperty = "zqHarnessProbeNative", .expected = 42});
        }
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto values = report.await("runtime", WORKERS, 90s);
    ASSERT_TRUE(values.has_value());
    for (const std::string& line : *values) {
        EXPECT_THAT(line, testing::EndsWith(" 42")) << "worker and value: " << line;
    }
    expectGroupEndsCleanly(*roles, 0);
}

// A worker SIGKILLed while it sends leaves the companion and the other workers unharmed.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_AWorkerKilledWhileSendingLeavesTheOthersUnharmed)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master& m) {
        const pid_t doomed = m.forkWorker({.pause = 1ms, .untilKilled = true, .reportEach = false});
        m.report.write("doomed", std::to_string(doomed));
        const pid_t steady = m.forkWorker({.requests = 10, .pause = 100ms});
        const int doomedExit = m.waitWorker(doomed, 90s);
        const int steadyExit = m.waitWorker(steady, 90s);
        // One more worker after the kill.
        const pid_t later = m.forkWorker({.requests = 5});
        const int laterExit = m.waitWorker(later, 60s);
        m.workers.clear();
        return doomedExit == -1 && steadyExit == 0 && laterExit == 0 ? 0 : 8;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto doomedLine = report.await("doomed", 1, 60s);
    ASSERT_TRUE(doomedLine.has_value());
    const pid_t doomed = static_cast<pid_t>(std::stol(doomedLine->front()));
    const std::string doomedPrefix = std::string(MARKER_PREFIX) + std::to_string(doomed) + "-";
    // Killed while its sub-paths stream to the companion.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::size_t seen = 0;
            for (const auto& [request, count] : server.markerCounts(SUB_PATH, doomedPrefix)) {
                seen += count != 0 ? 1 : 0;
            }
            return seen >= 5;
        },
        60s))
        << "the doomed worker's paths flow";
    ASSERT_EQ(::kill(doomed, SIGKILL), 0);
    ASSERT_TRUE(awaitWorkerEnds(2, 90s)) << "the other two end in order";
    const std::set<std::string> traced = reportedRequests();
    EXPECT_EQ(traced.size(), 15U);
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));
    EXPECT_TRUE(running(roles->companion)) << "the same companion serves on";
    expectGroupEndsCleanly(*roles, 0);
}

// The companion SIGKILLed under load is forked again within one watchdog pass; paths ended
// after the new companion is ready all arrive, and so do those queued while none listened,
// up to the queue's cap.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_AKilledCompanionIsForkedAgainAndTheWorkersCarryOn)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master& m) {
        const pid_t loaded = m.forkWorker({.requests = 40, .pause = 100ms});
        if (!waitForFlag(dir, "companion-back")) {
            return 9;
        }
        const pid_t after = m.forkWorker({.requests = 5});
        m.report.write("after", std::to_string(after));
        const int loadedExit = m.waitWorker(loaded, 90s);
        const int afterExit = m.waitWorker(after, 60s);
        m.workers.clear();
        return loadedExit == 0 && afterExit == 0 ? 0 : 8;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    ASSERT_TRUE(report.await("traced", 5, 60s).has_value()) << "load before the kill";
    ASSERT_EQ(::kill(roles->companion, SIGKILL), 0);
    const auto killedAt = Clock::now();
    pid_t next = 0;
    // One pass (1 s) notices the loss; the new companion then initialises.
    ASSERT_TRUE(waitUntil([&] { return (next = findCompanion(roles->companion)) != 0; }, 30s))
        << "a new companion";
    EXPECT_LT(Clock::now() - killedAt, 20s);
    EXPECT_TRUE(waitUntil([&] { return connectedToPort(next, server.port()); }, 20s));
    setFlag(scratch.path(), "companion-back");
    ASSERT_TRUE(awaitWorkerEnds(2, 90s));
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 45U);
    const auto counts = awaitRequestsOnServer(traced, 30s);
    // None arrives twice; the loaded worker lost at most what the dead companion held.
    std::size_t arrived = 0;
    for (const std::string& m : traced) {
        const auto found = counts.find(m);
        if (found != counts.end()) {
            EXPECT_EQ(found->second, 1U) << m;
            ++arrived;
        }
    }
    EXPECT_GE(arrived, 40U);
    // Every path of the worker that started after the new companion was ready arrives.
    const auto after = report.values("after");
    ASSERT_EQ(after.size(), 1U);
    for (int i = 0; i < 5; ++i) {
        const auto found = counts.find(marker(static_cast<pid_t>(std::stol(after[0])), i));
        EXPECT_TRUE(found != counts.end() && found->second == 1) << "request " << i;
    }
    Roles now = *roles;
    now.companion = next;
    expectGroupEndsCleanly(now, 0);
}

// The master SIGKILLed: once no process holds its end of the link, the watchdog stops the
// companion, removes the shared objects and exits 0.
TEST_F(MultiProcessEndToEndTest, AKilledMasterEndsTheGroup)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master&) {
        waitForFlag(dir, "never", 120s);
        return 9;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    ASSERT_TRUE(running(roles->companion));
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    expectGroupEndsCleanly(*roles, std::nullopt);
}

// The master SIGKILLed after its workers are gone: the watchdog finds the master's link
// closed, stops the companion, removes the shared objects and exits 0.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_AMasterKilledAfterItsWorkersEndsTheGroup)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master& m) {
        m.forkWorker({.requests = 3});
        const int failed = m.waitAllWorkers();
        m.report.write("workers-done", std::to_string(failed));
        waitForFlag(dir, "never", 120s);
        return 9;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto done = report.await("workers-done", 1, 60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->front(), "0");
    const std::set<std::string> traced = reportedRequests();
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    expectGroupEndsCleanly(*roles, std::nullopt);
}

// Several hundred short-lived workers, a wave at a time: every path of every orderly worker
// arrives, nothing deadlocks, and nothing is left behind.
// Disabled: the handler does not initialise workers yet (fork handling is still a stub).
TEST_F(MultiProcessEndToEndTest, DISABLED_AStormOfShortLivedWorkersLeavesNothingBehind)
{
    constexpr int WAVES = 15;
    constexpr int WAVE = 20;
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        int failed = 0;
        for (int wave = 0; wave < WAVES; ++wave) {
            for (int i = 0; i < WAVE; ++i) {
                m.forkWorker({.requests = 1});
            }
            failed += m.waitAllWorkers(60s);
        }
        m.report.write("storm-failed", std::to_string(failed));
        return failed == 0 ? 0 : 8;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto failed = report.await("storm-failed", 1, 600s);
    ASSERT_TRUE(failed.has_value()) << "no deadlock: the storm ends";
    EXPECT_EQ(failed->front(), "0");
    const std::set<std::string> traced = reportedRequests();
    EXPECT_EQ(traced.size(), static_cast<std::size_t>(WAVES * WAVE));
    expectEachOnce(traced, awaitRequestsOnServer(traced, 60s));
    expectGroupEndsCleanly(*roles, 0);
}

// The group's sampling data: every worker's sampling controller counts its root paths into the
// one record of the shared segment that the companion rolls over, a lazy worker's as well as
// the child of a master that traced (which starts over at once); the master's own do not count.
TEST_F(MultiProcessEndToEndTest, EveryWorkersSamplingCountsIntoTheGroupsSharedData)
{
    constexpr int LAZY_WORKERS = 3;
    constexpr int EXTRA_ROOT_PATHS = 4;
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        correlation::SharedRootPathCounter* group =
            m.agent.getSharedMemoryManager()->getSharedSamplingData();
        const auto worker = [&m, group](int requests) {
            const pid_t pid = ::fork();
            if (pid != 0) {
                m.workers.push_back(pid);
                return;
            }
            correlation::Correlation& core = m.agent.lazyGetCorrelation();
            for (int i = 0; i < requests; ++i) {
                const std::string request = marker(::getpid(), i);
                if (traceWhenReady(core, request)) {
                    m.report.write("traced", request);
                }
            }
            correlation::sampling::SamplingController& controller =
                core.defaultSamplingController();
            for (int i = 0; i < EXTRA_ROOT_PATHS; ++i) {
                controller.countRootPathStart();
            }
            m.report.write("sampling", std::string(controller.sharedCounter() == group &&
                                                           group != nullptr
                                                       ? "linked "
                                                       : "alone ") +
                                           std::to_string(controller.overallCount()));
            m.agent.shutdown();
            ::_exit(0);
        };
        for (int i = 0; i < LAZY_WORKERS; ++i) {
            worker(2);
        }
        int failed = m.waitAllWorkers();
        // A master that traced: its child goes on with the master's core, re-initialised.
        const std::string own = marker(::getpid(), 0);
        if (!traceWhenReady(m.agent.lazyGetCorrelation(), own)) {
            return 5;
        }
        worker(1);
        failed += m.waitAllWorkers();
        const std::uint64_t counted =
            group == nullptr ? 0
                             : std::uint64_t{group->currentCount.load()} + group->lastPeriodCount.load();
        m.report.write("group", std::to_string(counted));
        return failed;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto group = report.await("group", 1, 120s);
    ASSERT_TRUE(group.has_value());
    const auto views = report.values("sampling");
    ASSERT_EQ(views.size(), static_cast<std::size_t>(LAZY_WORKERS + 1));
    std::uint64_t counted = 0;
    for (const std::string& view : views) {
        EXPECT_THAT(view, testing::StartsWith("linked ")) << view;
        const std::uint64_t own = std::stoull(view.substr(view.find(' ') + 1));
        EXPECT_GE(own, static_cast<std::uint64_t>(EXTRA_ROOT_PATHS)) << view;
        counted += own;
    }
    // Less than a refresh period passes: the counts are either running or last period's.
    EXPECT_EQ(std::stoull(group->front()), counted) << "every worker's count, and only those";
    expectGroupEndsCleanly(*roles, 0);
}

} // namespace mpharnesstest
