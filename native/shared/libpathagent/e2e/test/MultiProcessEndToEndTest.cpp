// A pre-forking server end to end: the test process watches (child subreaper, test monitoring
// server), a forked master makes the real path agent with companion workers, its handler forks
// the watchdog and the companion, and the master forks workers that trace. The server counts
// every traced request's sub-paths by the request's marker.

#include "MultiProcessHarness.h"

#include <agent/SubPathSender.h>
#include <agent/multiprocess/MultiProcessHandler.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <basics/string/EncodedString.h>
#include <correlation/SamplingRefresher.h>
#include <correlation/sampling/SamplingController.h>
#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/thread/ThreadName.h>

#include <ClosedPlatformEndpointsEnvironment.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

namespace mpharnesstest {

using namespace mpharness;

// The companions detect their cloud: every metadata service stays on a closed loopback port.
[[maybe_unused]] ::testing::Environment* const g_closedPlatformEndpoints =
    ::testing::AddGlobalTestEnvironment(new testsupport::ClosedPlatformEndpointsEnvironment);

/// The master process of a case, as the scenario sees it (in the master).
class Master {
public:
    Master(agent::PathAgent& agent, const ReportPipe& report, std::filesystem::path scratch)
        : agent(agent), report(report), scratch(std::move(scratch))
    {
    }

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
        /// Then (when not 0): waits (bounded) until the property reads this, and reports
        /// "runtime-next <pid> <value>".
        int thenExpected = 0;
        /// After its requests: registers each of these method ids twice, as methods and as
        /// instrumented methods.
        std::vector<std::uint64_t> methods{};
        /// Then (when set): reports "holding <pid>", waits (bounded) for this flag and traces
        /// `requestsAfterHold` more requests.
        std::string holdFlag{};
        int requestsAfterHold = 0;
        /// Before it ends: reports "connected <pid> <0|1>", whether it talks to this port.
        std::uint16_t serverPort = 0;
        /// After its requests: once its sender served a flush (so its first polls are done),
        /// reports "senders <pid> <count>", its sub-path sender threads.
        bool countSenders = false;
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
        const bool ended =
            waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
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
    const std::filesystem::path scratch;
    std::vector<pid_t> workers;

private:
    int runWorker(const WorkerPlan& plan)
    {
        const pid_t self = ::getpid();
        const bool coreBefore = agent.getCorrelationIfPresent() != nullptr;
        report.write("worker-start", std::to_string(self) + " " + agent.getProcessTypeName() + " " +
                                         (coreBefore ? "core" : "no-core"));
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
        if (plan.countSenders) {
            report.write("senders", std::to_string(self) + " " + std::to_string(senderThreads()));
        }
        for (const std::uint64_t id : plan.methods) {
            for (int twice = 0; twice < 2; ++twice) {
                agent.getMethodRegistry().addMethod(
                    std::make_shared<instrumentation::core::DefaultMethodDesciptor>("handle", id));
                agent.getDeployedSensors().registerInstrumentedMethod(id, {"zqsensor"});
            }
        }
        if (!plan.holdFlag.empty()) {
            report.write("holding", std::to_string(self));
            if (!waitForFlag(scratch, plan.holdFlag)) {
                ++failures;
            }
            for (int i = 0; i < plan.requestsAfterHold; ++i) {
                const std::string request = marker(self, plan.requests + i);
                if (traceRequest(*core, request)) {
                    report.write("traced", request);
                } else {
                    ++failures;
                }
            }
        }
        if (plan.serverPort != 0) {
            report.write("connected", std::to_string(self) + " " +
                                          (connectedToPort(self, plan.serverPort) ? "1" : "0"));
        }
        if (!plan.awaitProperty.empty()) {
            const util::RuntimeIntegerProperty& property =
                agent.getRuntimeConfig().registerInteger(plan.awaitProperty, 0);
            waitUntil([&] { return property.get() == plan.expected; }, 20s);
            report.write("runtime", std::to_string(self) + " " + std::to_string(property.get()));
            if (plan.thenExpected != 0) {
                waitUntil([&] { return property.get() == plan.thenExpected; }, 30s);
                report.write("runtime-next",
                             std::to_string(self) + " " + std::to_string(property.get()));
            }
        }
        // An orderly worker ends its agent, as the interpreter's exit does.
        agent.shutdown();
        report.write("worker-end", std::to_string(self) + " " + std::to_string(failures));
        return failures == 0 ? 0 : 2;
    }

    /// The sub-path sender threads of this process, counted once its sender served a flush.
    std::size_t senderThreads()
    {
        agent::SubPathSender* sender = agent.getSubPathSender();
        if (sender == nullptr || !sender->flush(std::chrono::nanoseconds(30s).count())) {
            return 0;
        }
        const std::string name = util::thread::kernelThreadName(agent::SubPathSender::THREAD_NAME);
        const std::vector<std::string> names = threadNames(::getpid());
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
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
#if defined(__SANITIZE_THREAD__)
        // Every case forks a multi-threaded process whose children start threads, which
        // ThreadSanitizer stops ("starting new threads after multi-threaded fork is not
        // supported"): the cases run in the address-sanitized build.
        GTEST_SKIP() << "children that start threads after a multi-threaded fork are stopped";
#endif
        ASSERT_TRUE(reaper.waitForNoDescendants(1s)) << "a case starts without children";
        ipcBefore = ipcObjects();
        server.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest& r) {
            return testserver::Reply::answersWith(r, testserver::clusterAnswer);
        });
    }

    void TearDown() override
    {
        if (HasFailure()) {
            // What the case captured, for the failure's reader: the processes still running
            // with their threads' stacks (before they are killed), the processes' own account,
            // and what reached the server last.
            const std::vector<ProcessInfo> left = descendantsOf(::getpid());
            std::cerr << "--- processes of the case still running (pid ppid state [threads]) ---\n"
                      << describeDescendants(::getpid());
            // Nearest first (master, watchdog, companion): a storm's workers would take minutes.
            std::size_t stacks = 0;
            for (const ProcessInfo& process : left) {
                if (stacks < 6 && running(process.pid)) {
                    testsupport::printStacksOf(process.pid, 30s);
                    ++stacks;
                }
            }
            const std::string log = logText(scratch.path());
            std::cerr << "--- agent log of the case (last 8000 bytes) ---\n"
                      << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n"
                      << "--- the server's record ---\n"
                      << serverRecordTail(server);
        }
        reaper.killEverything();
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
            if (process.pid != previous && running(process.pid) && hasReceiveThread(process.pid)) {
                return process.pid;
            }
        }
        return 0;
    }

    /// Whether the watchdog has forked a process other than the companion of `roles` (the new
    /// companion, listening or not yet).
    bool forkedAgain(const Roles& roles)
    {
        for (const ProcessInfo& process : descendantsOf(::getpid())) {
            if (process.ppid == roles.watchdog && process.pid != roles.companion &&
                running(process.pid)) {
                return true;
            }
        }
        return false;
    }

    /// The companion SIGKILLed; true once the watchdog forked the next one. Its process shows
    /// as ended while its other threads still end, its connections open: the watchdog forks
    /// only once the last of its descriptors closed.
    bool killCompanionAndAwaitTheNext(const Roles& roles)
    {
        return ::kill(roles.companion, SIGKILL) == 0 &&
               waitUntil([&] { return forkedAgain(roles); }, 30s);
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
        EXPECT_THAT(ipcObjectsLeftSince(ipcBefore, casePids()), ::testing::IsEmpty())
            << "no shared object is left";
    }

    /// The processes of the case: every child the test reaped (the masters, and the watchdogs
    /// and companions it adopted), those still running, and every pid a process reported about
    /// itself (the workers, which their master reaps).
    std::set<pid_t> casePids()
    {
        std::set<pid_t> pids = reaper.reaped();
        for (const ProcessInfo& process : descendantsOf(::getpid())) {
            pids.insert(process.pid);
        }
        for (const auto& [key, value] : report.read(0ms)) {
            char* end = nullptr;
            const long pid = std::strtol(value.c_str(), &end, 10);
            if (end != value.c_str() && (*end == '\0' || *end == ' ') && pid > 1) {
                pids.insert(static_cast<pid_t>(pid));
            }
        }
        return pids;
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
        if (options.lifecycleClock) {
            // Kept by the agent's initialisation in place of the one it would make.
            agent->setMultiProcessHandler(
                std::make_unique<agent::multiprocess::MultiProcessHandler>(
                    agent.get(),
                    std::initializer_list<
                        std::shared_ptr<agent::multiprocess::CompanionEventReceiverBase>>{},
                    std::initializer_list<agent::multiprocess::ICommandSender*>{},
                    options.lifecycleClock));
        }
        const pid_t master = ::getpid();
        report.write("master", std::to_string(master));
        const bool initialized = agent->initialize();
        if (::getpid() != master) {
            // The companion, as the host drives it: it asks the server for configuration
            // updates from now on, waits in postInitialize for its end and ends there.
            agent->setUpConfiguration(false);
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
            if (agent->getAgentSettings().directCompanion) {
                // Nothing pings a direct-mode master: the initialisation's own wait for the
                // companion gives up after 5 s, which a loaded machine may need more than.
                (void)agent->getSharedMemoryManager()->waitForAgentInitialized(60'000);
            }
            const auto* pid =
                agent->getSharedMemoryManager()->findOrConstruct<std::atomic<std::int32_t>>("pid");
            report.write("companion", std::to_string(pid != nullptr ? pid->load() : 0));
        }
        agent->postInitialize();
        Master driver(*agent, report, scratch.path());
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
    const pid_t master =
        startMaster(shortPasses(), [dir](Master&) { return waitForFlag(dir, "release") ? 0 : 9; });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value()) << "the master reported its companion";
    const auto wait = report.values("companion-wait");
    ASSERT_EQ(wait.size(), 1U);
    EXPECT_THAT(wait[0], testing::EndsWith(" 1")) << "the wait ends on the ping: " << wait[0];
    EXPECT_LT(std::stol(wait[0]), 10'000);
    ASSERT_NE(roles->companion, 0);
    EXPECT_NE(roles->companion, master);
    // A thread takes its name once it runs: the receiver may be started but not yet named.
    EXPECT_TRUE(waitUntil([&] { return hasReceiveThread(roles->companion); }, 20s))
        << roles->companion << "\n"
        << describeDescendants(::getpid());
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

// Workers of an untraced master become WORKER and initialise at their first use; every
// traced request of every orderly worker reaches the server exactly once; each worker hands the
// companion its methods once, the master's process-group technologies in their order and its
// core metrics; no worker talks to the server itself, and each names itself once per line.
TEST_F(MultiProcessEndToEndTest, EachWorkersRequestsReachTheServerExactlyOnce)
{
    constexpr int WORKERS = 4;
    constexpr int REQUESTS = 5;
    AgentOptions options = shortPasses();
    // The companion's receiver logs each content item (the workers' core metrics) and each
    // command it processes; the workers log each measurement they send.
    options.properties["debugLogCompanionWorkerGenericContentNative"] = "true";
    options.properties["debugLogCompanionWorkerCommunicationNative"] = "true";
    options.properties["debugLogCompanionWorkerPeriodicTaskNative"] = "true";
    const std::uint16_t port = server.port();
    const pid_t master = startMaster(options, [port](Master& m) {
        // Recorded out of order: a worker sends them in key order. The master has no command
        // queue to send them through (the export ignores that answer): it only records them.
        for (const int technology : {9, 3, 5}) {
            const std::string n = std::to_string(technology);
            (void)m.agent.addProcessGroupTechnology(technology,
                                                    basics::string::EncodedString("ed" + n),
                                                    basics::string::EncodedString("v" + n));
        }
        if (m.agent.getProcessGroupTechnologies().size() != 3) {
            return 4;
        }
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker(
                {.requests = REQUESTS, .pause = 300ms, .methods = {77, 78}, .serverPort = port});
        }
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto started = report.await("worker-start", WORKERS, 60s);
    ASSERT_TRUE(started.has_value());
    std::vector<pid_t> workers;
    for (const std::string& line : *started) {
        EXPECT_THAT(line, testing::EndsWith(" WORKER no-core")) << "a lazy worker: " << line;
        workers.push_back(static_cast<pid_t>(std::stol(line)));
    }
    ASSERT_TRUE(awaitWorkerEnds(WORKERS, 90s));
    for (const std::string& line : report.values("worker-end")) {
        EXPECT_THAT(line, testing::EndsWith(" 0")) << "every request traced: " << line;
    }
    const auto connected = report.values("connected");
    EXPECT_EQ(connected.size(), static_cast<std::size_t>(WORKERS));
    for (const std::string& line : connected) {
        EXPECT_THAT(line, testing::EndsWith(" 0")) << "a worker talks to the server: " << line;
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

    const std::filesystem::path dir = scratch.path();
    for (const pid_t worker : workers) {
        const std::string self = processText(worker, "WORKER");
        SCOPED_TRACE(self);
        // Initialised once, as a worker, when it first needed its tracing core.
        EXPECT_EQ(loggedLinesWith(dir, {"MultiProcessHandler: Initialize Worker.", self}).size(),
                  1U);
        // The technologies in key order, each sent once.
        std::vector<std::string> technologies;
        for (const std::string& line :
             loggedLinesWith(dir, {"CmdAddProcessGroupTech::Event::send", self})) {
            EXPECT_THAT(line, testing::HasSubstr("= true"));
            const std::size_t at = line.find("ProcessGroupTech{ ");
            technologies.push_back(at == std::string::npos ? line : line.substr(at + 18, 1));
        }
        EXPECT_THAT(technologies, testing::ElementsAre("3", "5", "9"));
        // Each method once although registered twice.
        EXPECT_EQ(
            loggedLinesWith(dir, {"CmdAddMethod::Event::send Method(Mid=0x0000004d", self}).size(),
            1U);
        EXPECT_EQ(
            loggedLinesWith(dir, {"CmdAddMethod::Event::send Method(Mid=0x0000004e", self}).size(),
            1U);
        // It measured itself while it lived (1.5 s).
        EXPECT_FALSE(
            loggedLinesWith(dir, {"Try sending worker core process measurement", self}).empty());
    }
    // What the companion received: one of each method and technology per worker, and the
    // workers' measurements, every one readable.
    const std::string companion = processText(roles->companion, "COMPANION");
    for (const char* part :
         {"CmdAddMethod::EventReceiver::process Method(Mid=0x0000004d",
          "CmdAddMethod::EventReceiver::process Method(Mid=0x0000004e",
          "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 3,",
          "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 5,",
          "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 9,"}) {
        EXPECT_EQ(loggedLinesWith(dir, {part}).size(), static_cast<std::size_t>(WORKERS)) << part;
    }
    EXPECT_GE(loggedLinesWith(dir, {"Received event {contentDomain: Core", companion}).size(),
              static_cast<std::size_t>(WORKERS));
    EXPECT_EQ(loggedLines(dir, "Failed to deserialize"), 0U);
    // A line names its process once.
    const std::regex twice(R"(pid\(\d+\) processType\(\w+\) pid\(\d+\) processType)");
    for (const std::string& line : loggedLinesWith(dir, {"processType("})) {
        EXPECT_FALSE(std::regex_search(line, twice)) << line;
    }
    expectGroupEndsCleanly(*roles, 0);
}

// A master that traced before it forks: its child keeps the role MASTER, re-initialises in the
// fork handler at once and says so; its paths and the master's own reach the server once.
TEST_F(MultiProcessEndToEndTest, ATracedMastersChildReinitialisesAtOnce)
{
    const std::uint16_t port = server.port();
    const pid_t master = startMaster(shortPasses(), [port](Master& m) {
        const std::string own = marker(::getpid(), 0);
        if (!traceWhenReady(m.agent.lazyGetCorrelation(), own)) {
            return 5;
        }
        m.report.write("traced", own);
        m.forkWorker({.requests = 3, .serverPort = port});
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto started = report.await("worker-start", 1, 60s);
    ASSERT_TRUE(started.has_value());
    EXPECT_THAT(started->front(), testing::EndsWith(" MASTER core"));
    const std::string child = std::to_string(std::stol(started->front()));
    ASSERT_TRUE(awaitWorkerEnds(1, 60s));
    EXPECT_THAT(report.values("connected"), testing::ElementsAre(child + " 0"))
        << "the child hands its paths to the companion";
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 4U);
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));
    EXPECT_EQ(loggedLines(scratch.path(), "Continue with reinitialized Correlation"), 1U);
    // The child said so in the fork handler, as the role it kept.
    EXPECT_EQ(
        loggedLinesWith(scratch.path(), {"atfork_child()...: CURRENT PROCESS {pid: " + child + ",",
                                         "is running as MASTER"})
            .size(),
        1U);
    // Initialised once, in the fork handler: its first path found everything in place.
    EXPECT_EQ(loggedLinesWith(scratch.path(),
                              {"MultiProcessHandler: Initialize Worker.", "pid(" + child + ")"})
                  .size(),
              1U);
    expectGroupEndsCleanly(*roles, 0);
}

// The child of a master that built its core but never traced starts its sender in the fork
// handler; that sender's first commands ask for the worker's threads, which must find them
// started: every worker runs exactly one sender thread.
TEST_F(MultiProcessEndToEndTest, EachChildOfAMasterWithACoreRunsOneSenderThread)
{
    constexpr int WORKERS = 20;
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        (void)m.agent.lazyGetCorrelation();
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker({.requests = 1, .countSenders = true});
        }
        return m.waitAllWorkers();
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    ASSERT_TRUE(awaitWorkerEnds(WORKERS, 120s));
    const std::vector<std::string> senders = report.values("senders");
    EXPECT_EQ(senders.size(), static_cast<std::size_t>(WORKERS));
    for (const std::string& worker : senders) {
        EXPECT_THAT(worker, testing::EndsWith(" 1")) << "pid and sender threads";
    }
    EXPECT_EQ(loggedLines(scratch.path(), "Continue with reinitialized Correlation"),
              static_cast<std::size_t>(WORKERS));
    expectGroupEndsCleanly(*roles, 0);
}

// A runtime configuration that the server hands the companion reaches every worker: each
// applies it at its next poll of the shared configuration, also a change that the server makes
// while the workers run.
TEST_F(MultiProcessEndToEndTest, TheServersRuntimeConfigurationReachesEveryWorker)
{
    // The probe's value; the revision follows it.
    auto value = std::make_shared<std::atomic<int>>(42);
    server.route(testserver::COMMUNICATION_PATH, [value](const testserver::RecordedRequest& r) {
        return testserver::Reply::answersWith(r, [value](int contentType) {
            const int now = value->load();
            return testserver::clusterAnswerWithRuntimeConfiguration(
                contentType,
                R"({"longMap": {"zqHarnessProbeNative": ")" + std::to_string(now) + R"("}})",
                now - 41);
        });
    });
    constexpr int WORKERS = 3;
    const pid_t master = startMaster(shortPasses(), [](Master& m) {
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker({.requests = 1,
                          .awaitProperty = "zqHarnessProbeNative",
                          .expected = 42,
                          .thenExpected = 43});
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
    // Every worker runs on its first value; the server changes it.
    value->store(43);
    const auto next = report.await("runtime-next", WORKERS, 60s);
    ASSERT_TRUE(next.has_value());
    for (const std::string& line : *next) {
        EXPECT_THAT(line, testing::EndsWith(" 43")) << "worker and value: " << line;
    }
    expectGroupEndsCleanly(*roles, 0);
}

// A worker SIGKILLed while it sends leaves the companion and the other workers unharmed.
TEST_F(MultiProcessEndToEndTest, AWorkerKilledWhileSendingLeavesTheOthersUnharmed)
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
    // What the doomed worker sent before its death arrives once at most: a frame cut off by the
    // kill is dropped, never repeated.
    for (const auto& [request, count] : server.markerCounts(SUB_PATH, doomedPrefix)) {
        EXPECT_LE(count, 1U) << request;
    }
    EXPECT_TRUE(running(roles->companion)) << "the same companion serves on";
    expectGroupEndsCleanly(*roles, 0);
}

// The companion SIGKILLed under load is forked again within one watchdog pass; paths ended
// while none listened wait in the worker's queue (below its cap) and reach the new companion,
// and so do all paths ended after it is ready. Only what the dead companion held may be lost.
TEST_F(MultiProcessEndToEndTest, AKilledCompanionIsForkedAgainAndTheWorkersCarryOn)
{
    const std::filesystem::path dir = scratch.path();
    const pid_t master = startMaster(shortPasses(), [dir](Master& m) {
        const pid_t loaded = m.forkWorker({.requests = 40, .pause = 100ms});
        m.report.write("loaded", std::to_string(loaded));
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
    ASSERT_NE(roles->watchdog, 0);
    ASSERT_TRUE(report.await("traced", 5, 60s).has_value()) << "load before the kill";
    const auto loadedLine = report.await("loaded", 1, 1s);
    ASSERT_TRUE(loadedLine.has_value());
    const pid_t loaded = static_cast<pid_t>(std::stol(loadedLine->front()));

    // The loaded worker holds still while the companion reads what it was sent and dies: what
    // the worker reported by then may be lost with the companion's memory; every path it ends
    // after it goes on meets the dead companion's socket or none, and must arrive.
    ASSERT_EQ(::kill(loaded, SIGSTOP), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto info = readProcess(loaded);
            return info.has_value() && info->state == 'T';
        },
        10s));
    std::this_thread::sleep_for(300ms);
    report.read(0ms);
    const std::set<std::string> endedBeforeTheLoss = reportedRequests();
    ASSERT_EQ(::kill(roles->companion, SIGKILL), 0);
    const auto killedAt = Clock::now();
    // The watchdog forks the new companion at its first pass after the loss (the pass is 1 s
    // here, 10 s by default), once the last descriptor of the old one closed: until then its
    // ending threads still hold its connections, and what the worker wrote would be lost.
    const bool forked = waitUntil([&] { return forkedAgain(*roles); }, 30s);
    ASSERT_EQ(::kill(loaded, SIGCONT), 0);
    ASSERT_TRUE(forked) << describeDescendants(::getpid());
    EXPECT_LT(Clock::now() - killedAt, 5s) << "forked again within one pass";

    pid_t next = 0;
    ASSERT_TRUE(waitUntil([&] { return (next = findCompanion(roles->companion)) != 0; }, 30s))
        << "a new companion";
    EXPECT_TRUE(waitUntil([&] { return connectedToPort(next, server.port()); }, 20s));
    setFlag(scratch.path(), "companion-back");
    ASSERT_TRUE(awaitWorkerEnds(2, 90s));
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 45U);
    std::set<std::string> mustArrive;
    for (const std::string& m : traced) {
        if (endedBeforeTheLoss.count(m) == 0) {
            mustArrive.insert(m);
        }
    }
    // Some of the loaded worker's paths ended while no companion listened.
    EXPECT_GT(mustArrive.size(), 5U + 5U);
    const auto after = report.await("after", 1, 1s);
    ASSERT_TRUE(after.has_value());
    const std::string afterPrefix = std::string(MARKER_PREFIX) + after->front() + "-";
    EXPECT_EQ(std::count_if(mustArrive.begin(), mustArrive.end(),
                            [&](const std::string& m) { return m.rfind(afterPrefix, 0) == 0; }),
              5);
    awaitRequestsOnServer(mustArrive, 30s);
    // Late duplicates would come with the companion's next sends.
    std::this_thread::sleep_for(2s);
    const auto counts = server.markerCounts(SUB_PATH, MARKER_PREFIX);
    expectEachOnce(mustArrive, counts);
    std::size_t arrived = 0;
    for (const std::string& m : traced) {
        const auto found = counts.find(m);
        if (found != counts.end()) {
            EXPECT_EQ(found->second, 1U) << m;
            ++arrived;
        }
    }
    // The dead companion held a few at most.
    EXPECT_GE(arrived, 40U);
    Roles now = *roles;
    now.companion = next;
    expectGroupEndsCleanly(now, 0);
}

// A companion lost while a worker has paths queued, and made again by the watchdog: the new one
// listens only seconds later (past what an ending worker used to wait), the worker meanwhile
// traces and ends in order, as a worker recycled after its maximum of requests does. Its end
// waits for the new companion, which gets every path: none is dropped. The new companion
// learns the worker's registrations (methods, instrumented methods, technologies) from that
// final flush, before the paths that waited for it.
TEST_F(MultiProcessEndToEndTest, AnEndingWorkersQueuedPathsWaitForALateNewCompanion)
{
    constexpr int AFTER_THE_LOSS = 10;
    constexpr int LISTEN_DELAY_MS = 5000;
    AgentOptions options = shortPasses();
    options.properties["debugReplacementCompanionListenDelayNative"] =
        std::to_string(LISTEN_DELAY_MS);
    // The default of 10 s covers a pass, the new companion's start and most of the delay; a
    // loaded machine may take longer to start it.
    options.properties["optionWorkerFinalFlushTimeoutNative"] = "90000";
    // The companion logs each command it processes.
    options.properties["debugLogCompanionWorkerCommunicationNative"] = "true";
    const pid_t master = startMaster(options, [](Master& m) {
        for (const int technology : {9, 3}) {
            const std::string n = std::to_string(technology);
            (void)m.agent.addProcessGroupTechnology(technology,
                                                    basics::string::EncodedString("ed" + n),
                                                    basics::string::EncodedString("v" + n));
        }
        m.forkWorker({.requests = 1,
                      .methods = {77, 78},
                      .holdFlag = "companion-gone",
                      .requestsAfterHold = AFTER_THE_LOSS});
        const int failed = m.waitAllWorkers(150s);
        // The group stays until the case has seen the new companion.
        return waitForFlag(m.scratch, "release") ? failed : 9;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto holding = report.await("holding", 1, 60s);
    ASSERT_TRUE(holding.has_value());
    // The worker's first path went through the first companion: it holds a connection to it.
    const std::set<std::string> first = reportedRequests();
    ASSERT_EQ(first.size(), 1U);
    expectEachOnce(first, awaitRequestsOnServer(first, 30s));

    const auto killedAt = Clock::now();
    ASSERT_TRUE(killCompanionAndAwaitTheNext(*roles)) << describeDescendants(::getpid());
    setFlag(scratch.path(), "companion-gone");
    ASSERT_TRUE(awaitWorkerEnds(1, 150s));
    EXPECT_THAT(report.values("worker-end"), testing::ElementsAre(testing::EndsWith(" 0")));
    // The worker's end waited for the new companion's listen.
    EXPECT_GT(Clock::now() - killedAt, std::chrono::milliseconds(LISTEN_DELAY_MS));
    pid_t next = 0;
    ASSERT_TRUE(waitUntil([&] { return (next = findCompanion(roles->companion)) != 0; }, 30s))
        << describeDescendants(::getpid());

    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), static_cast<std::size_t>(1 + AFTER_THE_LOSS));
    expectEachOnce(traced, awaitRequestsOnServer(traced, 60s));
    const std::filesystem::path dir = scratch.path();
    EXPECT_EQ(loggedLines(dir, "could not reach the companion before the worker ended"), 0U);
    EXPECT_EQ(loggedLinesWith(dir, {"reached the companion after", "at the worker's end"}).size(),
              1U);
    EXPECT_EQ(loggedLinesWith(dir, {"MultiProcessHandler: Companion listening, generation 2.",
                                    processText(next, "COMPANION")})
                  .size(),
              1U);
    // What the new companion processed, in its order: every registration once, all of them
    // before the first of the paths.
    const std::vector<std::string> lines = loggedLinesWith(dir, {""});
    // Written before the new companion listens (its receive thread may log before the line of
    // its listen).
    const auto listening = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("MultiProcessHandler: the new companion listens in") != std::string::npos;
    });
    ASSERT_NE(listening, lines.end());
    const std::vector<std::string> registrations{
        "CmdAddMethod::EventReceiver::process Method(Mid=0x0000004d",
        "CmdAddMethod::EventReceiver::process Method(Mid=0x0000004e",
        "CmdRegisterInstrumentedMethod::EventReceiver::process Method(Mid=0x0000004d,s='zqsensor'",
        "CmdRegisterInstrumentedMethod::EventReceiver::process Method(Mid=0x0000004e,s='zqsensor'",
        "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 3,",
        "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 9,"};
    const auto firstPath = std::find_if(listening, lines.end(), [](const std::string& l) {
        return l.find("CmdSendSubPath::EventReceiver::process") != std::string::npos;
    });
    EXPECT_NE(firstPath, lines.end()) << "the new companion processed the paths";
    for (const std::string& part : registrations) {
        const auto has = [&](const std::string& l) { return l.find(part) != std::string::npos; };
        EXPECT_EQ(std::count_if(listening, lines.end(), has), 1) << part;
        EXPECT_EQ(std::count_if(listening, firstPath, has), 1) << part << " before the paths";
    }
    EXPECT_EQ(loggedLinesWith(dir, {"MultiProcessHandler: new companion (generation 2): 2 methods, "
                                    "2 instrumented methods and 2 technologies announced again"})
                  .size(),
              1U);
    setFlag(dir, "release");
    Roles now = *roles;
    now.companion = next;
    expectGroupEndsCleanly(now, 0);
}

// What a worker announced to the companion (methods, instrumented methods, the process-group
// technologies) is lost with it: the worker announces it again to the new companion, whose
// registries then know the methods of the paths it sends, as the first one did.
TEST_F(MultiProcessEndToEndTest, ANewCompanionGetsTheWorkersRegistrationsAgain)
{
    AgentOptions options = shortPasses();
    // The companion logs each command it processes.
    options.properties["debugLogCompanionWorkerCommunicationNative"] = "true";
    const pid_t master = startMaster(options, [](Master& m) {
        for (const int technology : {9, 3, 5}) {
            const std::string n = std::to_string(technology);
            (void)m.agent.addProcessGroupTechnology(technology,
                                                    basics::string::EncodedString("ed" + n),
                                                    basics::string::EncodedString("v" + n));
        }
        m.forkWorker({.requests = 1,
                      .methods = {77, 78},
                      .holdFlag = "companion-back",
                      .requestsAfterHold = 1});
        return m.waitAllWorkers(150s);
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    ASSERT_TRUE(report.await("holding", 1, 60s).has_value());
    const std::filesystem::path dir = scratch.path();
    const std::vector<std::string> received{
        "CmdAddMethod::EventReceiver::process Method(Mid=0x0000004d",
        "CmdAddMethod::EventReceiver::process Method(Mid=0x0000004e",
        "CmdRegisterInstrumentedMethod::EventReceiver::process Method(Mid=0x0000004d,s='zqsensor'",
        "CmdRegisterInstrumentedMethod::EventReceiver::process Method(Mid=0x0000004e,s='zqsensor'",
        "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 3,",
        "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 5,",
        "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{ 9,"};
    const auto eachReceived = [&](std::size_t times) {
        return waitUntil(
            [&] {
                return std::all_of(received.begin(), received.end(), [&](const std::string& part) {
                    return loggedLines(dir, part) == times;
                });
            },
            60s);
    };
    ASSERT_TRUE(eachReceived(1)) << "the first companion got each once";
    // Its path too: what the companion holds when it dies is lost with it.
    const std::set<std::string> first = reportedRequests();
    ASSERT_EQ(first.size(), 1U);
    expectEachOnce(first, awaitRequestsOnServer(first, 30s));

    ASSERT_TRUE(killCompanionAndAwaitTheNext(*roles)) << describeDescendants(::getpid());
    pid_t next = 0;
    ASSERT_TRUE(waitUntil([&] { return (next = findCompanion(roles->companion)) != 0; }, 60s))
        << describeDescendants(::getpid());
    // Nothing new to send: the worker announces it all again on its own.
    EXPECT_TRUE(eachReceived(2)) << "the new companion got each once";
    for (const std::string& part : received) {
        EXPECT_EQ(loggedLines(dir, part), 2U) << part;
    }
    EXPECT_EQ(loggedLinesWith(dir, {"MultiProcessHandler: new companion (generation 2): 2 methods, "
                                    "2 instrumented methods and 3 technologies announced again"})
                  .size(),
              1U);
    setFlag(dir, "companion-back");
    ASSERT_TRUE(awaitWorkerEnds(1, 90s));
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), 2U);
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));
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
TEST_F(MultiProcessEndToEndTest, AMasterKilledAfterItsWorkersEndsTheGroup)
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

// The direct mode (no watchdog): the master forks the companion itself, each worker announces
// its start and its end with lifecycle commands, the companion keeps the averages, and it ends
// on its own once the last worker has been gone for 30 s. The companion's record of its workers
// runs on a clock that the case moves: 20 s after the last worker's end the companion stays,
// 35 s after it the companion ends.
TEST_F(MultiProcessEndToEndTest, ADirectCompanionEndsThirtySecondsAfterItsLastWorker)
{
    constexpr int WORKERS = 2;
    MovableClock time;
    ASSERT_TRUE(time.valid());
    AgentOptions options = shortPasses();
    options.adjustSettings = [](agent::AgentSettings& settings) {
        settings.directCompanion = true;
    };
    options.lifecycleClock = time.clock();
    const pid_t master = startMaster(options, [](Master& m) {
        const auto* shared =
            m.agent.getSharedMemoryManager()->findOrConstruct<std::atomic<std::int32_t>>("pid");
        const pid_t companion = shared != nullptr ? shared->load() : 0;
        for (int i = 0; i < WORKERS; ++i) {
            m.forkWorker({.requests = 2, .pause = 200ms});
        }
        const int failed = m.waitAllWorkers();
        m.report.write("workers-done", std::to_string(failed));
        // The companion is this process's child here; the case moves its time.
        m.report.write("companion-end", std::to_string(m.waitWorker(companion, 300s)));
        return failed;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    ASSERT_NE(roles->companion, 0);
    EXPECT_EQ(roles->watchdog, master) << "no watchdog between master and companion";
    const auto done = report.await("workers-done", 1, 120s);
    // The companion's clock is the real one plus what the case adds. From here it is held back,
    // and each check below sets the companion's time since the workers were done itself: the
    // checks in between take seconds of real time, which on a loaded machine (load 200) added
    // more than 10 s to the 20 s and the companion ended before the case looked.
    const auto workersDone = std::chrono::steady_clock::now();
    std::chrono::nanoseconds added = -300s;
    time.advance(added);
    const auto setSinceWorkersDone = [&](std::chrono::nanoseconds since) {
        const std::chrono::nanoseconds wanted =
            since - (std::chrono::steady_clock::now() - workersDone);
        time.advance(wanted - added);
        added = wanted;
    };
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->front(), "0");
    for (const std::string& failure : report.values("worker-failed")) {
        ADD_FAILURE() << "worker failed: " << failure;
    }
    const std::set<std::string> traced = reportedRequests();
    ASSERT_EQ(traced.size(), static_cast<std::size_t>(WORKERS * 2));
    expectEachOnce(traced, awaitRequestsOnServer(traced, 30s));

    // Each worker's start and end reached the companion's record, with the lifetime averages;
    // its idle loop reports the average start gap and the time left every 500 passes.
    const std::filesystem::path dir = scratch.path();
    EXPECT_TRUE(waitUntil(
        [&] {
            return loggedLinesWith(dir, {"worker duration", "ms, average "}).size() ==
                   static_cast<std::size_t>(WORKERS);
        },
        30s));
    EXPECT_EQ(loggedLines(dir, "WorkerLifecycleManager: start "),
              static_cast<std::size_t>(WORKERS));
    EXPECT_TRUE(waitUntil(
        [&] {
            return !loggedLinesWith(
                        dir, {"WorkerLifecycleManager: average worker start gap", "ms left to die"})
                        .empty();
        },
        30s));

    const std::string goingDown =
        "MultiProcessHandler: Companion going down as there is no workers found";
    setSinceWorkersDone(20s);
    // A hundred passes of the companion's idle loop and more: it stays.
    std::this_thread::sleep_for(1s);
    report.read(0ms);
    EXPECT_TRUE(report.values("companion-end").empty()) << "not before 30 s without workers";
    EXPECT_TRUE(running(roles->companion));
    EXPECT_EQ(loggedLines(dir, goingDown), 0U);

    setSinceWorkersDone(35s);
    const auto end = report.await("companion-end", 1, 120s);
    ASSERT_TRUE(end.has_value()) << describeDescendants(::getpid());
    EXPECT_EQ(end->front(), "0");
    EXPECT_EQ(loggedLines(dir, goingDown), 1U);
    const auto masterEnd = reaper.waitFor(master, 30s);
    ASSERT_TRUE(masterEnd.has_value());
    EXPECT_EQ(Reaper::exitCode(*masterEnd), 0);
    EXPECT_TRUE(reaper.waitForNoDescendants(20s)) << describeDescendants(::getpid());
    EXPECT_THAT(ipcObjectsLeftSince(ipcBefore, casePids()), ::testing::IsEmpty()) << "no shared object is left";
}

/// The storm's size: 200 workers by default, so that the binary stays within a few minutes on
/// two cores; ZQ_E2E_STORM_WORKERS asks for more (or fewer).
int stormWorkers()
{
    const char* text = std::getenv("ZQ_E2E_STORM_WORKERS");
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > 0 ? asked : 200;
}

// Several hundred short-lived workers, a wave at a time: every path of every orderly worker
// arrives, nothing deadlocks, and nothing is left behind (no process, no shared object, every
// child reaped).
TEST_F(MultiProcessEndToEndTest, AStormOfShortLivedWorkersLeavesNothingBehind)
{
    constexpr int WAVE = 20;
    const int workers = stormWorkers();
    const pid_t master = startMaster(shortPasses(), [workers](Master& m) {
        int failed = 0;
        for (int started = 0; started < workers;) {
            for (int i = 0; i < WAVE && started < workers; ++i, ++started) {
                m.forkWorker({.requests = 1});
            }
            for (const pid_t pid : m.workers) {
                const int code = m.waitWorker(pid, 60s);
                if (code != 0) {
                    // A hung worker is named with its threads before the case kills it.
                    std::string threads;
                    for (const std::string& name : threadNames(pid)) {
                        threads += name + ",";
                    }
                    m.report.write("storm-worker-failed", std::to_string(pid) + " " +
                                                              std::to_string(code) + " [" +
                                                              threads + "]");
                    ++failed;
                }
            }
            m.workers.clear();
        }
        m.report.write("storm-failed", std::to_string(failed));
        return failed == 0 ? 0 : 8;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto failed = report.await("storm-failed", 1, 900s);
    ASSERT_TRUE(failed.has_value()) << "no deadlock: the storm ends";
    EXPECT_EQ(failed->front(), "0");
    for (const std::string& worker : report.values("storm-worker-failed")) {
        ADD_FAILURE() << "worker pid, exit code and threads: " << worker;
    }
    const std::set<std::string> traced = reportedRequests();
    EXPECT_EQ(traced.size(), static_cast<std::size_t>(workers));
    expectEachOnce(traced, awaitRequestsOnServer(traced, 60s));
    expectGroupEndsCleanly(*roles, 0);
}

// The group's sampling data in the shared segment is the companion's to roll over: no worker's
// sampling controller is linked to it or counts its root paths into it, neither a lazy worker's
// nor that of the child of a master that traced (which starts over at once).
TEST_F(MultiProcessEndToEndTest, NoWorkersSamplingCountsIntoTheGroupsSharedData)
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
            m.report.write("sampling",
                           std::string(controller.sharedCounter() == group && group != nullptr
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
        if (group == nullptr) {
            return 6;
        }
        const std::uint64_t counted =
            std::uint64_t{group->currentCount.load()} + group->lastPeriodCount.load();
        m.report.write("group", std::to_string(counted));
        return failed;
    });
    const auto roles = awaitRoles(master);
    ASSERT_TRUE(roles.has_value());
    const auto group = report.await("group", 1, 120s);
    ASSERT_TRUE(group.has_value());
    const auto views = report.values("sampling");
    ASSERT_EQ(views.size(), static_cast<std::size_t>(LAZY_WORKERS + 1));
    for (const std::string& view : views) {
        EXPECT_THAT(view, testing::StartsWith("alone ")) << view;
        const std::uint64_t own = std::stoull(view.substr(view.find(' ') + 1));
        EXPECT_GE(own, static_cast<std::uint64_t>(EXTRA_ROOT_PATHS)) << "its own counts go on";
    }
    EXPECT_EQ(group->front(), "0") << "nothing counted into the group's data";
    expectGroupEndsCleanly(*roles, 0);
}

// The check that a group left no shared object looks only at names of the case's own processes:
// an object that another program of the machine made under its own pid, named as the agent
// names its queues, is not counted (it failed storms that ran beside other tests), the case's
// own still is.
TEST(MultiProcessCaseObjects, OnlyNamesOfTheCasesOwnProcessesCount)
{
    const std::set<std::string> before = ipcObjects();
    const auto nameOf = [](pid_t pid) { return "/sorbanix_" + std::to_string(pid) + "_mq"; };
    const auto make = [](const std::string& name) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 && ::close(fd) == 0;
    };
    // Another program: a process outside the case makes its object and ends.
    const pid_t other = ::fork();
    if (other == 0) {
        ::_exit(make(nameOf(::getpid())) ? 0 : 1);
    }
    ASSERT_GT(other, 0);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(other, status));
    const std::string strayName = nameOf(other);
    const std::string ownName = nameOf(::getpid());
    const bool own = make(ownName);
    struct Removed {
        std::vector<std::string> names;
        ~Removed()
        {
            for (const std::string& name : names) {
                ::shm_unlink(name.c_str());
            }
        }
    } removed{{strayName, ownName}};
    ASSERT_EQ(Reaper::exitCode(status), 0) << "the other program made " << strayName;
    ASSERT_TRUE(own);

    const std::string stray = "/dev/shm" + strayName;
    const std::string ours = "/dev/shm" + ownName;
    // The machine's view, which the check took before: the stray object is new there.
    std::set<std::string> appeared;
    for (const std::string& name : ipcObjects()) {
        if (!before.contains(name)) {
            appeared.insert(name);
        }
    }
    EXPECT_TRUE(appeared.contains(stray));
    EXPECT_EQ(ipcObjectsLeftSince(before, {::getpid()}, 0ms), std::set<std::string>{ours});
    EXPECT_THAT(ipcObjectsLeftSince(before, {::getpid() / 10}, 0ms), ::testing::IsEmpty())
        << "a pid is a whole number in the name, not a part of one";
}

} // namespace mpharnesstest
