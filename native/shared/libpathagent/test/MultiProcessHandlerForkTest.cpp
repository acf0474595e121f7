// The multi-process handler around real forks of a master: what a child becomes, what it
// sends to the companion (the test process plays the companion on the handler's socket), and
// children forked while other threads trace and queue commands. In the address-sanitized build
// the binary links testsupport's fork gate, without which such children hang in the sanitizer's
// allocator.

#include "CommandTransportTestSupport.h"
#include "PathAgentTestSupport.h"

#include "../../libinstrumentation/test/InstrumentationTestSupport.h"

#include <agent/AgentActivationState.h>
#include <agent/AgentListMembership.h>
#include <agent/SubPathMessageProcessor.h>
#include <agent/SubPathSender.h>
#include <util/BaseException.h>
#include <util/IllegalStateException.h>
#include <util/ForkHeldLocks.h>
#include <util/ThrowWithLocation.h>
#include <util/thread/ThreadName.h>
#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdAddProcessGroupTech.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <agent/multiprocess/MessageQueueCompanionReceiver.h>
#include <agent/multiprocess/MultiProcessHandler.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SocketCompanionReceiver.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <correlation/Correlation.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <instrumentation/core/IMethodRegistry.h>

#include <ForkedChildren.h>
#include <WaitUntil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace handlerforktest {

using agent::ProcessType;
using agent::multiprocess::MultiProcessHandler;
using basics::string::EncodedString;
using instrumentationtest::DescriptorFields;
using instrumentationtest::makeDescriptor;
using transporttest::Bytes;
using transporttest::RecordingReceiver;

constexpr auto kBounded = std::chrono::seconds(30);
/// Set in a test process started by runWithStackTraces.
constexpr const char* kTracedProcessVariable = "ZQ_HANDLERFORKTEST_TRACED";

// ThreadSanitizer stops a child of a multi-threaded process that starts a thread ("starting new
// threads after multi-threaded fork is not supported"): the tests whose children start their
// sender run in the address-sanitized build only (see the file's head).
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() \
    GTEST_SKIP() << "children that start threads after a multi-threaded fork are stopped"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

/// A one-byte signal from the parent to a child: the child waits for it (bounded) before it
/// leaves, so that what it queued has time to reach the companion.
class Release {
public:
    Release() { (void)::pipe2(m_fds, O_CLOEXEC); }
    ~Release()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    void give() { (void)!::write(m_fds[1], "x", 1); }
    /// In the child.
    bool await(std::chrono::milliseconds timeout = kBounded)
    {
        pollfd fd{m_fds[0], POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int m_fds[2] = {-1, -1};
};

/// The 32-bit technology and the two texts of a CmdAddProcessGroupTech payload, version first.
std::string technologyOf(const Bytes& payload)
{
    agent::multiprocess::ByteView view(payload.data(), payload.data() + payload.size());
    const auto technology = agent::multiprocess::PrimitiveSerializer::toInt<std::int32_t>(view);
    const EncodedString version = agent::multiprocess::PrimitiveSerializer::toEncodedString(view);
    const EncodedString edition = agent::multiprocess::PrimitiveSerializer::toEncodedString(view);
    return std::to_string(technology) + " " + edition.text() + " " + version.text();
}

std::uint64_t methodIdOf(const Bytes& payload)
{
    agent::multiprocess::ByteView view(payload.data(), payload.data() + payload.size());
    return agent::multiprocess::PrimitiveSerializer::toInt<std::uint64_t>(view);
}

class HandlerForkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A process of its own (runWithStackTraces) forks through the process's fork handlers.
        m_installForkHandlers = std::getenv(kTracedProcessVariable) != nullptr;
        SetUpAgain();
    }
    ~HandlerForkTest() override
    {
        if (m_lines >= 0) {
            // The log may outlive the test as the process's C log listener: it must not write
            // to the number once a later test's pipe or socket has it.
            m_fixture.log->alsoAppendTo(-1);
            ::close(m_lines);
        }
    }

    /// Builds agent, handler and companion (again, after a test changed the switches).
    void SetUpAgain()
    {
        if (m_agent != nullptr) {
            TearDown();
            m_companion.reset();
            m_queueCompanion.reset();
            m_agent.reset();
        }
        m_agent = m_fixture.makePathAgent(
            {.standaloneSetting = true, // no installation check in setUp
             .adjust = [](agent::Configuration& configuration) { configuration.useSystemTime = true; },
             .installForkHandlers = m_installForkHandlers,
             .adjustSettings = [this](agent::AgentSettings& settings) {
                 settings.useCompanionWorker = true;
                 settings.reinitializeOnFork = true;
                 settings.sendWorkerCoreProcessMetrics = m_sendCoreMetrics;
             }});
        m_agent->setUp(); // the thread-consumption handler, which sender threads need
        m_agent->getActivationState().setActive(true); // as the companion does it for all
        if (std::getenv("HANDLERFORKTEST_DEBUG") != nullptr) {
            std::cerr << "agent state " << m_agent->getAgentState() << " active "
                      << m_agent->getActivationState().isActive() << "\n";
        }
        if (std::getenv("HANDLERFORKTEST_DEBUG") != nullptr) {
            m_agent->getRuntimeConfig().setBoolean("debugLogWarningsCorrelationNative", true, 100, false);
            m_agent->getRuntimeConfig().setBoolean("debugLogCompanionWorkerNative", true, 100, false);
            m_agent->getRuntimeConfig().setBoolean("debugLogCompanionWorkerPeriodicTaskNative", true, 100, false);
            m_agent->getRuntimeConfig().setBoolean("debugLogCompanionWorkerGenericContentNative", true, 100, false);
            m_agent->getRuntimeConfig().setBoolean("debugLogCompanionWorkerLifecycleNative", true, 100, false);
        }
        m_fixture.connect(*m_agent);
        // As the companion publishes it: without it the first path's redistribution would
        // close the root-path gate.
        agent::configuration::ClusterRuntimeInfoConfig clusterInfo;
        clusterInfo.revision = 1;
        clusterInfo.clusterId = id::ClusterId{1};
        clusterInfo.serverIds = {1};
        m_agent->updateClusterRuntimeInfo(clusterInfo);
        // The lines of every process, for a failing test to show.
        if (m_lines < 0) {
            m_lines = ::memfd_create("handlerforktest", MFD_CLOEXEC);
            (void)::fcntl(m_lines, F_SETFL, O_APPEND);
        }
        m_fixture.log->alsoAppendTo(m_lines);
        if (m_useQueue) {
            // Read once, when the handler is built.
            util::RuntimeConfig& config = m_agent->getRuntimeConfig();
            const char* name = "debugDisableCompanionWorkerSocketCommunicationNative";
            (void)config.registerBoolean(name, false);
            config.setBoolean(name, true, 100, false);
        }
        auto handler = std::make_unique<MultiProcessHandler>(m_agent.get());
        m_handler = handler.get();
        m_handler->attachSharedMemory();
        // The test process plays the companion: as one does, it names itself in the segment,
        // where the workers look up whom they may send to.
        std::uint64_t startTicks = 0;
        (void)osapi::getProcessStartTicks(static_cast<std::int32_t>(::getpid()), startTicks);
        m_agent->getSharedMemoryManager()->setPid(static_cast<std::int32_t>(::getpid()),
                                                  startTicks);
        m_agent->setMultiProcessHandler(std::move(handler));

        // The companion: this process, on the handler's socket.
        m_received.clear();
        for (std::uint32_t id : {1U, 3U, 5U, 6U, 10U}) {
            m_received[id] = std::make_shared<RecordingReceiver>(id);
        }
        if (m_useQueue) {
            // On the queue the handler mapped before any fork.
            m_queueCompanion = std::make_unique<agent::multiprocess::MessageQueueCompanionReceiver>(
                &m_companionLog, m_agent->getSharedMemoryManager()->getMessageQueue(),
                [] { return false; }, &m_companionHandler, 100);
            for (auto& [id, receiver] : m_received) {
                m_queueCompanion->registerReceiver(receiver);
            }
            m_queueCompanion->start();
        } else {
            startCompanion(m_handler->getCommunicationName(), &m_companionHandler);
        }
    }

    /// The companion on that name, with that handler (the real one draws and publishes a
    /// fresh name when the given one is taken).
    void startCompanion(const std::string& name, agent::multiprocess::IMultiProcessHandler* handler)
    {
        m_companion = std::make_unique<agent::multiprocess::SocketCompanionReceiver>(
            &m_companionLog, name, handler, -1);
        for (auto& [id, receiver] : m_received) {
            m_companion->registerReceiver(receiver);
        }
        m_companion->start();
    }

    void TearDown() override
    {
        if (m_agent == nullptr) {
            return;
        }
        if (HasFailure() && m_lines >= 0) {
            std::string text(1 << 20, '\0');
            const ssize_t size = ::pread(m_lines, text.data(), text.size(), 0);
            std::cerr << "The processes' log lines:\n"
                      << text.substr(0, size > 0 ? static_cast<std::size_t>(size) : 0);
        }
        if (m_companion != nullptr) {
            m_companion->stop();
        }
        if (m_queueCompanion != nullptr) {
            m_queueCompanion->stop();
        }
        // The sender thread polls the handler's periodic task: it ends before the handler.
        m_agent->stopSubPathSending();
        if (auto memory = m_agent->getSharedMemoryManager()) {
            memory->remove();
        }
    }

    /// The fork as the Python agent's notifications drive it: the handler's three steps around
    /// a real fork; the child runs `child` and leaves with its result. Once the process's own
    /// fork handlers are installed (by this process's agent, or by an earlier test of the
    /// binary: they stay for the process's life), fork() takes the steps itself, and taking
    /// them by hand as well would run each twice.
    pid_t forkWorker(const std::function<int()>& child)
    {
        const bool byHand = agent::Agent::getForkHandlerRegistrationsForTesting() == 0;
        if (byHand) {
            m_agent->prepareFork();
        }
        pid_t pid = -1;
        {
            // The test's log is no fork-safe one: no other thread may be inside it at the fork.
            // Not held across the fork handlers, which log (a restarted sender thread's first
            // line, which the parent's handler waits for).
            const util::ForkHeldLocks logHeld = m_fixture.log->heldAcrossForks();
            pid = ::fork();
        }
        if (pid == 0) {
            if (byHand) {
                m_agent->afterForkInChild();
            }
            int code = 3;
            try {
                code = child();
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        if (byHand) {
            m_agent->afterForkInParent();
        }
        return pid;
    }

    /// A master that traced: its core is the worker kind, its sender thread runs.
    void traceInMaster()
    {
        ASSERT_TRUE(pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()));
        ASSERT_NE(m_agent->getSubPathSender(), nullptr);
    }

    std::size_t count(std::uint32_t id) const { return m_received.at(id)->payloads().size(); }

    bool m_sendCoreMetrics = false;
    /// The message-queue transport instead of the socket.
    bool m_useQueue = false;
    bool m_installForkHandlers = false;
    int m_lines = -1;
    pathagenttest::PathAgentFixture m_fixture;
    std::unique_ptr<pathagenttest::TestPathAgent> m_agent;
    MultiProcessHandler* m_handler = nullptr;
    logtest::RecordingLog m_companionLog;
    transporttest::HandlerDouble m_companionHandler;
    std::map<std::uint32_t, std::shared_ptr<RecordingReceiver>> m_received;
    std::unique_ptr<agent::multiprocess::SocketCompanionReceiver> m_companion;
    /// The companion instead of m_companion when m_useQueue is set.
    std::unique_ptr<agent::multiprocess::MessageQueueCompanionReceiver> m_queueCompanion;
};

// An untraced master's child builds nothing at the fork; its first registration initialises
// it, each method goes to the companion once, and its first path sends the process-group
// technologies in their order and starts the sender that delivers its sub-path.
TEST_F(HandlerForkTest, AnUntracedMastersChildBecomesAWorkerAtItsFirstUse)
{
    SKIP_UNDER_THREAD_SANITIZER();
    ASSERT_TRUE(m_agent->addProcessGroupTechnology(28, EncodedString("CPython", 1209),
                                                   EncodedString("3.11", 1209)));
    ASSERT_TRUE(m_agent->addProcessGroupTechnology(3, EncodedString("", 1209),
                                                   EncodedString("2.36", 1209)));
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        if (m_agent->getProcessType() != ProcessType::WORKER ||
            m_agent->getCorrelationIfPresent() != nullptr ||
            m_agent->getSubPathSender() != nullptr) {
            return 10;
        }
        instrumentation::core::IMethodRegistry& registry = m_agent->getMethodRegistry();
        if (m_agent->getCorrelationIfPresent() == nullptr) {
            return 11;
        }
        registry.addMethod(makeDescriptor(DescriptorFields(11)));
        registry.addMethod(makeDescriptor(DescriptorFields(11)));
        m_agent->getDeployedSensors().registerInstrumentedMethod(11, {"wsgi"});
        m_agent->getDeployedSensors().registerInstrumentedMethod(11, {"wsgi"});
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
            m_agent->getSubPathSender() == nullptr) {
            return 12;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        return release.await() ? 0 : 13;
    }));

    ASSERT_TRUE(m_received[3]->waitFor(1));
    ASSERT_TRUE(m_received[10]->waitFor(2));
    ASSERT_TRUE(m_received[1]->waitFor(1));
    ASSERT_TRUE(m_received[6]->waitFor(1));
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);

    std::vector<std::string> technologies;
    for (const Bytes& payload : m_received[10]->payloads()) {
        technologies.push_back(technologyOf(payload));
    }
    EXPECT_THAT(technologies, testing::ElementsAre("3  2.36", "28 CPython 3.11"));
    ASSERT_EQ(count(1), 1U);
    EXPECT_EQ(methodIdOf(m_received[1]->payloads()[0]), 11U);
    EXPECT_EQ(count(6), 1U);
    // The master itself built nothing and stays the master.
    EXPECT_EQ(m_agent->getProcessType(), ProcessType::MASTER);
    EXPECT_EQ(m_agent->getCorrelationIfPresent(), nullptr);
}

// A master that traced before the fork: its child keeps the role, starts over at once with a
// sender of its own and says so; the master's own sender runs on after the fork.
TEST_F(HandlerForkTest, ATracedMastersChildReinitialisesAtOnce)
{
    SKIP_UNDER_THREAD_SANITIZER();
    traceInMaster();
    ASSERT_TRUE(m_received[3]->waitFor(1));
    const std::size_t before = count(3);
    agent::SubPathSender* mastersSender = m_agent->getSubPathSender();
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        if (m_agent->getProcessType() != ProcessType::MASTER ||
            m_agent->getSubPathSender() == mastersSender ||
            !m_fixture.logged("Continue with reinitialized Correlation")) {
            return 10;
        }
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation())) {
            return 11;
        }
        if (!m_agent->getSubPathSender()->flush(5'000'000'000)) {
            return 13;
        }
        return release.await() ? 0 : 12;
    }));
    ASSERT_TRUE(m_received[3]->waitFor(before + 1));
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);
    EXPECT_EQ(m_agent->getSubPathSender(), mastersSender);
    EXPECT_TRUE(mastersSender->isStarted());
    EXPECT_EQ(m_agent->getProcessType(), ProcessType::MASTER);
}

// The child of a master that built its core but never traced starts its sender in the fork
// handler, whose log line holds it (as a slow log would) until that sender's first poll pushed
// the core metrics, a push that asks for the worker's threads: each child still runs exactly
// one sender thread.
TEST_F(HandlerForkTest, AChildsSenderPushingDuringTheForkHandlerStaysItsOnlySender)
{
    SKIP_UNDER_THREAD_SANITIZER();
    m_sendCoreMetrics = true;
    SetUpAgain();
    m_agent->getRuntimeConfig().setBoolean("debugLogCompanionWorkerNative", true, 100, false);
    (void)m_agent->lazyGetCorrelation();
    ASSERT_EQ(m_agent->getSubPathSender(), nullptr) << "a core, no sender";
    const pid_t master = ::getpid();
    std::atomic<bool> held{false};
    m_fixture.log->onMessage([&](const std::string& text) {
        if (::getpid() != master &&
            text.find("Continue with reinitialized Correlation") != std::string::npos) {
            held = m_fixture.log->waitFor("CmdQueue: Trying to send", m_fixture.log->size(),
                                          kBounded);
        }
    });
    const std::string senderName =
        util::thread::kernelThreadName(agent::SubPathSender::THREAD_NAME);
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = forkWorker([&] {
            if (!held.load()) {
                return 10;
            }
            if (!m_agent->getSubPathSender()->flush(10'000'000'000)) {
                return 11;
            }
            const std::vector<std::string> names = testsupport::threadNamesOf(::getpid());
            return 20 + static_cast<int>(std::count(names.begin(), names.end(), senderName));
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, kBounded), 21)
            << "round " << round << ": 10 not held, 11 no flush, else 20 + sender threads";
    }
    m_fixture.log->onMessage({});
}

// A worker's first use starts its sender on a tracing thread while another thread may fork: the
// fork handlers (here a thread that takes their lock and reads the sender, as a child's
// handling does) see no sender or the whole new one, never the exchange half done (the
// thread-sanitized build reports an exchange outside their lock).
TEST_F(HandlerForkTest, AWorkersFirstUseInstallsItsSenderOutOfTheForkHandlersSight)
{
    m_agent->setProcessType(ProcessType::WORKER);
    ASSERT_EQ(m_agent->getSubPathSender(), nullptr);
    std::atomic<bool> started{false};
    std::atomic<bool> ready{false};
    std::set<agent::SubPathSender*> seen;
    std::thread forkHandlers([&] {
        ready = true;
        for (int readsAfter = 0; readsAfter < 100;) {
            const std::unique_lock<std::mutex> forks = agent::agentlist::holdForkHandlers();
            seen.insert(m_agent->getSubPathSender());
            if (started.load()) {
                ++readsAfter;
            }
        }
    });
    while (!ready.load()) {
        std::this_thread::yield();
    }
    const bool threads = m_handler->startWorkerThreads();
    started = true;
    forkHandlers.join();
    ASSERT_TRUE(threads);
    agent::SubPathSender* installed = m_agent->getSubPathSender();
    ASSERT_NE(installed, nullptr);
    EXPECT_TRUE(installed->isStarted());
    seen.erase(nullptr);
    EXPECT_EQ(seen, std::set<agent::SubPathSender*>{installed});
}

// The companion is made again while another user's process holds its socket name: the new one
// listens on a fresh name published in the segment, a worker forked afterwards reaches it
// there with its commands, and the holder of the old name gets no connection.
TEST_F(HandlerForkTest, ANameTakenWhileTheCompanionIsMadeAgainIsReplacedForTheWorkers)
{
    SKIP_UNDER_THREAD_SANITIZER();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold the name as another user";
    }
    const std::string taken = m_handler->getCommunicationName();
    m_companion->stop();
    transporttest::Squatter squatter(taken, true);
    ASSERT_TRUE(squatter.listening());
    startCompanion(taken, m_handler);
    ASSERT_NE(m_companion->name(), taken);
    EXPECT_EQ(m_handler->publishedCommunicationName(), m_companion->name());

    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(11)));
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
            m_agent->getSubPathSender() == nullptr) {
            return 10;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        return release.await() ? 0 : 11;
    }));
    ASSERT_TRUE(m_received[1]->waitFor(1));
    ASSERT_TRUE(m_received[3]->waitFor(1));
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);
    EXPECT_EQ(methodIdOf(m_received[1]->payloads()[0]), 11U);
    EXPECT_EQ(squatter.release(), 0) << "100: bytes reached the holder, plus its connections";
}

// A worker's own forked child (a descendant of the master, not a child of it) is one of the
// family: its commands are taken.
TEST_F(HandlerForkTest, AWorkersForkedChildReachesTheCompanion)
{
    SKIP_UNDER_THREAD_SANITIZER();
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        const pid_t grandchild = forkWorker([&] {
            m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(12)));
            if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
                m_agent->getSubPathSender() == nullptr) {
                return 10;
            }
            m_agent->getSubPathSender()->flush(5'000'000'000);
            return release.await() ? 0 : 11;
        });
        return grandchild > 0 ? 20 + testsupport::exitCodeOf(grandchild, kBounded) : 12;
    }));
    ASSERT_TRUE(m_received[1]->waitFor(1));
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 20) << "20 + the grandchild's code";
    EXPECT_EQ(methodIdOf(m_received[1]->payloads()[0]), 12U);
    EXPECT_TRUE(m_companionLog.containing("refused connection").empty());
}

// A worker that began before any companion said it listens (generation 0) sends its
// registrations to the first companion it reaches; that companion's generation is the first
// one the worker sees, not a new companion: nothing is announced again, and each method, each
// instrumented method and each technology arrives exactly once.
TEST_F(HandlerForkTest, TheFirstCompanionAWorkerReachesGetsEachRegistrationOnce)
{
    SKIP_UNDER_THREAD_SANITIZER();
    ASSERT_TRUE(m_agent->addProcessGroupTechnology(28, EncodedString("CPython", 1209),
                                                   EncodedString("3.11", 1209)));
    auto* generation =
        m_agent->getSharedMemoryManager()->findOrConstruct<std::atomic<std::uint64_t>>(
            "CompanionGeneration", 0U);
    ASSERT_NE(generation, nullptr);
    ASSERT_EQ(generation->load(), 0U) << "no companion has said it listens";
    Release listening;
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(21)));
        m_agent->getDeployedSensors().registerInstrumentedMethod(21, {"wsgi"});
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
            m_agent->getSubPathSender() == nullptr) {
            return 10;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        if (!listening.await()) {
            return 11;
        }
        // Sent after the companion's generation appeared.
        m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(22)));
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation())) {
            return 12;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        return release.await() ? 0 : 13;
    }));
    ASSERT_TRUE(m_received[3]->waitFor(1)) << "the first path";
    ASSERT_TRUE(m_received[1]->waitFor(1));
    // The companion the worker reached says it listens, as the first one does.
    generation->fetch_add(1);
    listening.give();
    ASSERT_TRUE(m_received[3]->waitFor(2)) << "the path sent after the generation appeared";
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);

    std::vector<std::uint64_t> methods;
    for (const Bytes& payload : m_received[1]->payloads()) {
        methods.push_back(methodIdOf(payload));
    }
    EXPECT_THAT(methods, testing::ElementsAre(21U, 22U));
    EXPECT_EQ(count(6), 1U) << "the instrumented method";
    EXPECT_EQ(count(10), 1U) << "the technology";
    std::string lines(1 << 20, '\0');
    lines.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::pread(m_lines, lines.data(), lines.size(), 0), 0)));
    EXPECT_EQ(std::string::npos, lines.find("announced again"));
}

// A root master's worker that switches to another user after the fork (gunicorn's --user) and
// only then starts sending is the master's family all the same: the companion takes its
// commands and the worker trusts the companion the segment records, though their users differ.
TEST_F(HandlerForkTest, AWorkerThatSwitchedUserAfterTheForkReachesTheCompanion)
{
    SKIP_UNDER_THREAD_SANITIZER();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch a worker to another uid";
    }
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        if (!transporttest::becomeAnotherUser()) {
            return 9;
        }
        m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(14)));
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
            m_agent->getSubPathSender() == nullptr) {
            return 10;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        return release.await() ? 0 : 11;
    }));
    ASSERT_TRUE(m_received[1]->waitFor(1));
    ASSERT_TRUE(m_received[3]->waitFor(1)) << "the worker's sub-path";
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);
    EXPECT_EQ(methodIdOf(m_received[1]->payloads()[0]), 14U);
    EXPECT_TRUE(m_companionLog.containing("refused connection").empty());
    std::string lines(1 << 20, '\0');
    lines.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::pread(m_lines, lines.data(), lines.size(), 0), 0)));
    EXPECT_EQ(std::string::npos, lines.find("refused the listener"));
}

// The same worker on the message-queue transport, after a process of the family died inside a
// queue operation and the companion renewed the queue: the worker, already of another user,
// can neither remove nor open the root master's owner-only queue by name, and needs neither.
TEST_F(HandlerForkTest, AWorkerThatSwitchedUserReachesTheCompanionThroughARenewedQueue)
{
    SKIP_UNDER_THREAD_SANITIZER();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch a worker to another uid";
    }
    m_useQueue = true;
    SetUpAgain();
    ASSERT_TRUE(m_handler->usesMessageQueue());
    const auto queue = m_agent->getSharedMemoryManager()->getMessageQueue();
    Release switched;
    Release go;
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        if (!transporttest::becomeAnotherUser()) {
            return 9;
        }
        switched.give();
        if (!go.await()) {
            return 12;
        }
        m_agent->getMethodRegistry().addMethod(makeDescriptor(DescriptorFields(14)));
        if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ||
            m_agent->getSubPathSender() == nullptr) {
            return 10;
        }
        m_agent->getSubPathSender()->flush(5'000'000'000);
        return release.await() ? 0 : 11;
    }));
    // The worker switched before the queue was renewed: what it inherited is the queue of
    // before, and only the mapping is common to both.
    ASSERT_TRUE(switched.await());
    testsupport::ChildGuard victim(transporttest::forkWorker([&queue] {
        agent::multiprocess::RecoverableMessageQueue::setInsideHook([] { ::raise(SIGKILL); });
        const char byte = 0;
        return queue->send(&byte, 1, 1, 2000) ? 0 : 1;
    }));
    EXPECT_EQ(victim.exitCode(kBounded), -1) << "killed inside, not exited";
    ASSERT_TRUE(transporttest::eventually([&] { return queue->renewals() == 1; }))
        << "the companion's next receive renews the queue";
    go.give();
    ASSERT_TRUE(m_received[1]->waitFor(1));
    ASSERT_TRUE(m_received[3]->waitFor(1)) << "the worker's sub-path";
    release.give();
    EXPECT_EQ(child.exitCode(kBounded), 0);
    EXPECT_EQ(methodIdOf(m_received[1]->payloads()[0]), 14U);
    EXPECT_EQ(1U, queue->renewals());
}

// Once cluster time is known, a worker's sender thread reports its core metrics once a
// second as command-5 content: a serialised envelope with the worker's pid.
TEST_F(HandlerForkTest, AWorkerReportsItsCoreMetricsAsSerialisedContent)
{
    SKIP_UNDER_THREAD_SANITIZER();
    m_sendCoreMetrics = true;
    SetUpAgain();
    Release release;
    testsupport::ChildGuard child(forkWorker([&] {
        if (!m_agent->isClusterTimeAvailable() ||
            !pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation())) {
            return 10;
        }
        return release.await() ? 0 : 11;
    }));
    ASSERT_TRUE(m_received[5]->waitFor(1));
    release.give();
    const pid_t pid = child.pid();
    EXPECT_EQ(child.exitCode(kBounded), 0);

    const Bytes payload = m_received[5]->payloads().front();
    agent::multiprocess::ByteView view(payload.data(), payload.data() + payload.size());
    using agent::multiprocess::PrimitiveSerializer;
    EXPECT_EQ(PrimitiveSerializer::toInt<std::int32_t>(view), 0); // the core domain
    EXPECT_EQ(PrimitiveSerializer::toInt<std::uint64_t>(view),
              basics::container::FunctionRegistry::typeHashOf<osmetrics::WorkerMeasurementEnvelope>());
    osmetrics::WorkerMeasurementEnvelope envelope;
    ASSERT_TRUE(basics::serializer::deserialize(PrimitiveSerializer::toString(view), envelope)
                    .isSuccess());
    EXPECT_EQ(envelope.pid, static_cast<std::uint32_t>(pid)) << fmt::format("{}", envelope);
    EXPECT_GT(envelope.metrics.cpuTimeTotal.count(), 0);
    EXPECT_GT(envelope.timePoint.time_since_epoch().count(), 0);
}

// Forks while two threads of the master read the process-group technologies, holding their
// lock nearly all the time (a long list is copied under it): each child reads and records
// technologies after its fork handling instead of spinning for ever on the inherited word.
TEST_F(HandlerForkTest, AChildForkedWhileTechnologiesAreReadUsesThemAfterTheFork)
{
    constexpr std::size_t kTechnologies = 400;
    for (std::size_t technology = 0; technology < kTechnologies; ++technology) {
        ASSERT_TRUE(m_agent->addProcessGroupTechnology(1000 + static_cast<std::int32_t>(technology),
                                                       EncodedString("edition", 1209),
                                                       EncodedString("1.0", 1209)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                (void)m_agent->getProcessGroupTechnologies();
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = forkWorker([&] {
            if (m_agent->getProcessGroupTechnologies().size() != kTechnologies) {
                return 10;
            }
            (void)m_agent->addProcessGroupTechnology(28, EncodedString("CPython", 1209),
                                                     EncodedString("3.11", 1209));
            return m_agent->getProcessGroupTechnologies().size() == kTechnologies + 1 ? 0 : 11;
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, std::chrono::seconds(10)), 0) << "round " << round;
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
}

// Forks while other threads of the master start paths (each start reads the clock under its
// word), register methods and queue commands (none of them logs: the test's log is no
// fork-safe one): every child gets through its own start-up and first path and ends by itself.
TEST_F(HandlerForkTest, ChildrenForkedAmidTracingThreadsNeverHang)
{
    SKIP_UNDER_THREAD_SANITIZER();
    traceInMaster();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Made beforehand: the busy threads only register and trace.
    std::vector<instrumentation::core::MethodDescriptorPtr> descriptors;
    for (std::uint64_t id = 0; id < 3 * 512; ++id) {
        descriptors.push_back(makeDescriptor(DescriptorFields(id)));
    }
    const std::set<std::string> names{"s"};
    for (std::uint64_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t n = 0; !stop.load(); ++n) {
                const std::uint64_t id = t * 512 + n % 512;
                m_agent->getMethodRegistry().addMethod(descriptors[id]);
                m_agent->getDeployedSensors().registerInstrumentedMethod(id, names);
                if (n % 16 == 0) {
                    (void)pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation());
                }
            }
        });
    }
    for (int round = 0; round < 25; ++round) {
        const pid_t pid = forkWorker([&] {
            if (!pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation())) {
                return 10;
            }
            m_agent->getMethodRegistry().addMethod(
                makeDescriptor(DescriptorFields(std::uint64_t{1} << 62)));
            return m_agent->getSubPathSender()->flush(10'000'000'000) ? 0 : 11;
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, kBounded), 0) << "round " << round;
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

/// Runs the one test in a new process of the test binary, with exception stack traces on (the
/// switch is read once per process) and the fork handlers installed by its agent; gives the
/// exit code, -1 when it did not end in time (its stacks printed first).
int runWithStackTraces(const char* test,
                       std::chrono::milliseconds bound = std::chrono::seconds(120))
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.emplace_back(std::string(kTracedProcessVariable) + "=1");
    environment.emplace_back("ZQ_ENABLE_EXCEPTION_STACKTRACES=true");
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char name[] = "pathagent_tests";
    char* argv[] = {name, filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    return child < 0 ? -1 : testsupport::exitCodeOf(child, bound);
}

/// In a process of runWithStackTraces: forks from a thread of its own, through the process's
/// fork handlers alone; the child leaves at once. A fork that does not return within the bound
/// is reported and the process waits to be looked into (its stacks) and killed.
pid_t forkThroughTheProcessHandlers(int round)
{
    std::promise<pid_t> forked;
    std::future<pid_t> done = forked.get_future();
    std::thread forker([&forked] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        forked.set_value(pid);
    });
    if (done.wait_for(kBounded) != std::future_status::ready) {
        std::cerr << "round " << round << ": the fork did not return" << std::endl;
        for (;;) {
            ::pause();
        }
    }
    forker.join();
    return done.get();
}

/// A polling task whose every poll throws: the sender formats the exception's trace.
class ThrowingTask final : public agent::IPollingTask {
public:
    void poll(std::int64_t /*now*/) override
    {
        polls.fetch_add(1);
        UTIL_THROW(util::IllegalStateException("polled"));
    }
    std::atomic<int> polls{0};
};

class QuietProcessor final : public agent::SubPathMessageProcessor {
public:
    void visit(const agent::communication::SendContext&,
               correlation::ISubPathMessageVisitor::Data&) override
    {
    }
    void sendPaths(correlation::Correlation&, agent::SubPathSender&,
                   correlation::SendState) override
    {
    }
};

// A master forked through the process's fork handlers (no interpreter notification first)
// while its sender thread formats exception stack traces: the fork's preparation stops that
// thread, whose last poll formats one more trace, before any other handler holds what the
// formatting takes (the frame cache, whose handler came after the agent's).
TEST_F(HandlerForkTest, AForkThroughTheProcessHandlersStopsASenderThatFormatsTraces)
{
    SKIP_UNDER_THREAD_SANITIZER();
    if (std::getenv(kTracedProcessVariable) == nullptr) {
        EXPECT_EQ(
            0, runWithStackTraces(
                   "HandlerForkTest.AForkThroughTheProcessHandlersStopsASenderThatFormatsTraces"))
            << "-1: the fork hung in its preparation (the stacks above)";
        return;
    }
    ASSERT_TRUE(util::BaseException::isStackTraceEnabled());
    try {
        UTIL_THROW(util::IllegalStateException("first"));
    } catch (const std::exception& e) {
        // The first trace formatted in this process, after the agent installed its handlers.
        ASSERT_NE(std::string(e.what()).find("\n  at "), std::string::npos) << e.what();
    }
    ThrowingTask task;
    QuietProcessor processor;
    // The sender uses both: it stops before they go, also when an assertion ends the test.
    struct StopSending {
        pathagenttest::TestPathAgent& agent;
        ~StopSending() { agent.stopSubPathSending(); }
    } stopSending{*m_agent};
    auto sender = std::make_unique<agent::SubPathSender>(
        m_fixture.log.get(), m_agent->getRuntimeConfig(), m_agent->getTimeProvider(), m_agent.get(),
        &m_agent->lazyGetCorrelation(), &processor, std::function<void()>{});
    sender->addPollingTask(&task);
    sender->start(m_agent->getConsumptionHandler());
    agent::SubPathSender* running = sender.get();
    ASSERT_EQ(nullptr, m_agent->exchangeSubPathSender(std::move(sender)));
    ASSERT_TRUE(m_fixture.log->waitFor("Polling task caused an exception", 0, kBounded));
    ASSERT_EQ(m_agent->getProcessType(), ProcessType::MASTER);

    for (int round = 0; round < 5; ++round) {
        const pid_t pid = forkThroughTheProcessHandlers(round);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, kBounded), 0) << "round " << round;
        EXPECT_TRUE(running->isStarted()) << "restarted after the fork";
    }
    EXPECT_GT(task.polls.load(), 5) << "each stop polls the task once more";
}

// A traced master forked through the process's fork handlers alone (no interpreter notification
// first, as a server that forks its workers in C does) while its threads trace and its sender
// serialises their paths into short-lived message runs: the first short-lived allocation came
// after the agent's handler was installed, and every fork returns all the same.
TEST_F(HandlerForkTest, AMasterSerialisingTracesForksThroughTheProcessHandlers)
{
    SKIP_UNDER_THREAD_SANITIZER();
    if (std::getenv(kTracedProcessVariable) == nullptr) {
        EXPECT_EQ(0, runWithStackTraces(
                         "HandlerForkTest.AMasterSerialisingTracesForksThroughTheProcessHandlers",
                         std::chrono::seconds(90)))
            << "-1: a fork hung in its preparation (the stacks above)";
        return;
    }
    ASSERT_GT(agent::Agent::getForkHandlerRegistrationsForTesting(), 0);
    traceInMaster();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                traced.fetch_add(
                    pathagenttest::traceOneRequest(m_agent->lazyGetCorrelation()) ? 1 : 0);
                // Paced: flat out, three threads outrun a sanitized sender on a busy machine,
                // and the fork's pause would wait for its cycle longer than the bound.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Join()
        {
            stop = true;
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    } join{stop, threads};
    const std::size_t sentBefore = count(3);
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = forkThroughTheProcessHandlers(round);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, kBounded), 0) << "round " << round;
    }
    EXPECT_GT(traced.load(), 0U);
    // The master's sender serialised paths all along (to this process, its companion).
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(3) > sentBefore; }, kBounded,
                                       "sub-paths of the master at its companion"));
}

// A worker's tracing threads keep the registries they were given (as a sampler's reader does)
// and go on registering while the worker shuts down: the handler that made the proxies goes,
// its command queue with it, and nothing they hold may lead into freed memory.
TEST_F(HandlerForkTest, RegistriesHeldByTracingThreadsOutliveTheWorkersShutdown)
{
    SKIP_UNDER_THREAD_SANITIZER();
    testsupport::ChildGuard child(forkWorker([&] {
        instrumentation::core::IMethodRegistry& registry = m_agent->getMethodRegistry();
        instrumentation::core::IDeployedSensors& sensors = m_agent->getDeployedSensors();
        correlation::Correlation* core = m_agent->getCorrelationIfPresent();
        if (core == nullptr || !pathagenttest::traceOneRequest(*core)) {
            return 10;
        }
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> rounds{0};
        const std::set<std::string> names{"s"};
        std::thread tracing([&] {
            for (std::uint64_t id = 1; !stop.load(); ++id) {
                registry.addMethod(makeDescriptor(DescriptorFields(id)));
                sensors.registerInstrumentedMethod(id, names);
                (void)registry.hasMethod(id);
                (void)core->getMethodNameString(id);
                rounds.fetch_add(1);
            }
        });
        const auto until = [&](std::uint64_t count) {
            const auto deadline = std::chrono::steady_clock::now() + kBounded;
            while (rounds.load() < count && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            return rounds.load() >= count;
        };
        bool going = until(200);
        m_agent->shutdown();
        going = going && m_agent->getMultiProcessHandler() == nullptr;
        going = going && until(rounds.load() + 200);
        stop = true;
        tracing.join();
        return going ? 0 : 11;
    }));
    EXPECT_EQ(child.exitCode(kBounded), 0);
}

} // namespace handlerforktest
