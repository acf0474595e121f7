// The worker's side of a forking server without a transport: the proxies that turn
// registrations and sub-paths into commands (each method once per worker), the periodic task
// that flushes the queue, and the companion's record of its workers on a clock the test moves.

#include "CommandTestSupport.h"

#include "../../libinstrumentation/test/InstrumentationTestSupport.h"

#include <agent/communication/SendContext.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <agent/multiprocess/WorkerPeriodicallyTask.h>
#include <agent/multiprocess/WorkerProxyDeployedSensors.h>
#include <agent/multiprocess/WorkerProxyMethodRegistry.h>
#include <agent/multiprocess/WorkerProxySubPathMessageProcessor.h>
#include <agent/multiprocess/detail/QueueFailureThrottle.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace workerproxiestest {

using agent::multiprocess::CmdQueue;
using commandtest::Bytes;
using commandtest::RecordingEventSender;
using instrumentationtest::DescriptorFields;
using instrumentationtest::makeDescriptor;

/// The command id at the head of a frame.
std::uint32_t commandOf(const Bytes& frame)
{
    std::uint32_t id = 0;
    if (frame.size() >= sizeof(id)) {
        std::memcpy(&id, frame.data(), sizeof(id));
    }
    return id;
}

std::vector<std::uint32_t> commandsOf(const std::vector<Bytes>& frames)
{
    std::vector<std::uint32_t> ids;
    for (const Bytes& frame : frames) {
        ids.push_back(commandOf(frame));
    }
    return ids;
}

/// Takes every frame and keeps only their number.
class CountingEventSender final : public agent::multiprocess::IWorkerEventSender {
public:
    Buffer& beginEvent(std::uint32_t commandId) override
    {
        startFrame(m_buffer, commandId);
        return m_buffer;
    }
    bool send() override
    {
        sent.fetch_add(1);
        return true;
    }
    bool startCommandQueue(util::Log*) override { return true; }
    void disconnect() override {}

    std::atomic<std::uint64_t> sent{0};

private:
    Buffer m_buffer;
};

class WorkerProxyTest : public ::testing::Test {
protected:
    util::RuntimeBooleanProperty property(const char* name, bool value = false)
    {
        const auto& p = m_config.registerBoolean(name, false);
        m_config.setBooleanDefaultPriority(name, value);
        return p;
    }

    void SetUp() override { m_queue.setSender(&m_sender); }

    logtest::RecordingLog m_log;
    util::RuntimeConfig m_config;
    RecordingEventSender m_sender;
    CmdQueue m_queue{CmdQueue::DebugLogger(nullptr, property("debugLogCompanionWorkerNative"))};
};

// ---------------------------------------------------------------------------------------------
// The method registry and deployed sensors proxies.

TEST_F(WorkerProxyTest, TheMethodRegistrySendsEachMethodOnceAndAnswersFromItsCache)
{
    agent::multiprocess::WorkerProxyMethodRegistry registry(
        {&m_log, property("debugLogCompanionWorkerNative", true)});

    // No queue yet: the call is dropped and nothing is remembered.
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("early")));
    EXPECT_FALSE(registry.hasMethod(7));

    registry.setCmdQueue(&m_queue);
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("first")));
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("again")));
    registry.addMethod(makeDescriptor(DescriptorFields(8)));
    m_queue.sendPending();

    EXPECT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(1U, 1U));
    EXPECT_EQ(registry.size(), 2U);
    ASSERT_TRUE(registry.hasMethod(7));
    EXPECT_EQ(registry.getMethod(7)->getMethodName().text(), "first");
    EXPECT_EQ(registry.getMethod(9), nullptr);
    EXPECT_EQ(m_log.containing("Already cached (NOT_SENDING to companion) MR-size=1").size(), 1U);
    EXPECT_EQ(m_log.containing("CACHING, sending to companion").size(), 2U);
}

TEST_F(WorkerProxyTest, TheDeployedSensorsSendEachMethodOnce)
{
    agent::multiprocess::WorkerProxyDeployedSensors sensors(
        &m_log, property("debugLogCompanionWorkerNative", true));
    sensors.registerInstrumentedMethod(5, {"wsgi"});
    sensors.setCmdQueue(&m_queue);
    sensors.registerInstrumentedMethod(5, {"wsgi"});
    sensors.registerInstrumentedMethod(5, {"other"});
    sensors.registerInstrumentedMethod(6, {});
    m_queue.sendPending();

    EXPECT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(6U, 6U));
    EXPECT_TRUE(m_log.contains("WorkerProxyDeployedSensors: Already cached (not sending) "
                               "Method(Mid=0x00000005)",
                               util::Log::LEVEL_DEBUG));
}

// A new companion knows nothing of what the worker announced to the one before: both
// registries announce everything they sent once more, in order, and only that (a refused
// registration was never sent, nor is it remembered).
TEST_F(WorkerProxyTest, BothRegistriesAnnounceEverythingAgainForANewCompanion)
{
    agent::multiprocess::WorkerProxyMethodRegistry registry(
        {&m_log, property("debugLogCompanionWorkerNative")});
    agent::multiprocess::WorkerProxyDeployedSensors sensors(
        &m_log, property("debugLogCompanionWorkerNative"));
    EXPECT_EQ(registry.resendAll(), 0U) << "no queue yet";
    EXPECT_EQ(sensors.resendAll(), 0U);
    registry.setCmdQueue(&m_queue);
    sensors.setCmdQueue(&m_queue);
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("seven")));
    sensors.registerInstrumentedMethod(7, {"wsgi", "sql"});
    registry.addMethod(makeDescriptor(DescriptorFields(8)));
    m_queue.setSender(nullptr); // refuses every push
    registry.addMethod(makeDescriptor(DescriptorFields(9)));
    m_queue.setSender(&m_sender);
    m_queue.sendPending();
    ASSERT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(1U, 6U, 1U));

    EXPECT_EQ(registry.resendAll(), 2U);
    EXPECT_EQ(sensors.resendAll(), 1U);
    m_queue.sendPending();
    ASSERT_EQ(m_sender.frames.size(), 6U);
    // The same frames as the first time, method by method.
    EXPECT_EQ(m_sender.frames[3], m_sender.frames[0]);
    EXPECT_EQ(m_sender.frames[4], m_sender.frames[2]);
    EXPECT_EQ(m_sender.frames[5], m_sender.frames[1]);
    EXPECT_EQ(registry.size(), 2U);
}

// A refused command is not remembered: the next call tries again, and the refusals are
// warned about, not per call.
TEST_F(WorkerProxyTest, RefusedRegistrationsAreRetriedAndWarnedAboutOnce)
{
    agent::multiprocess::WorkerProxyMethodRegistry registry(
        {&m_log, property("debugLogCompanionWorkerNative")});
    agent::multiprocess::WorkerProxyDeployedSensors sensors(
        &m_log, property("debugLogCompanionWorkerNative"));
    registry.setCmdQueue(&m_queue);
    sensors.setCmdQueue(&m_queue);

    m_queue.setSender(nullptr); // refuses every push
    for (int i = 0; i < 3; ++i) {
        registry.addMethod(makeDescriptor(DescriptorFields(7)));
        sensors.registerInstrumentedMethod(7, {"s"});
    }
    EXPECT_FALSE(registry.hasMethod(7));
    EXPECT_EQ(
        m_log.containing("WorkerProxyMethodRegistry: failed to queue 1 CmdAddMethod(s)").size(),
        1U);
    EXPECT_EQ(m_log
                  .containing("WorkerProxyDeployedSensors: failed to queue 1 "
                              "CmdRegisterInstrumentedMethod(s)")
                  .size(),
              1U);

    m_queue.setSender(&m_sender);
    registry.addMethod(makeDescriptor(DescriptorFields(7)));
    sensors.registerInstrumentedMethod(7, {"s"});
    m_queue.sendPending();
    EXPECT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(1U, 6U));
    EXPECT_TRUE(registry.hasMethod(7));
}

// A fork may catch another thread inside a proxy's cache or the queue: the child's only thread
// frees the locks it inherited held (and leaves a half-changed cache or queue behind), so it
// registers and queues on its own instead of spinning for ever.
TEST_F(WorkerProxyTest, AChildForkedAmidRegistrationsRegistersOnItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    // The child allocates, and the thread sanitizer's allocator keeps a lock of its own that a
    // parent thread allocating at the fork may hold: such a child hangs in the sanitizer (twice
    // in three full runs). The address-sanitized build runs it behind its fork gate.
    GTEST_SKIP() << "a child of a multi-threaded fork that allocates may hang in the sanitizer";
#endif
    util::RuntimeBooleanProperty quiet = property("debugLogCompanionWorkerNative");
    agent::multiprocess::WorkerProxyMethodRegistry registry({nullptr, quiet});
    agent::multiprocess::WorkerProxyDeployedSensors sensors(nullptr, quiet);
    CountingEventSender sender;
    m_queue.setSender(&sender);
    registry.setCmdQueue(&m_queue);
    sensors.setCmdQueue(&m_queue);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Made beforehand: the threads spend their time in the proxies and the queue.
    std::vector<instrumentation::core::MethodDescriptorPtr> descriptors;
    for (std::uint64_t id = 0; id < 2 * 2048; ++id) {
        descriptors.push_back(makeDescriptor(DescriptorFields(id)));
    }
    const std::set<std::string> names{"s"};
    for (std::uint64_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // New ids at first, cached ones later; commands of their own now and then.
            for (std::uint64_t n = 0; !stop.load(); ++n) {
                const std::uint64_t id = t * 2048 + n % 2048;
                registry.addMethod(descriptors[id]);
                sensors.registerInstrumentedMethod(id, names);
                if (n % 64 == 0) {
                    (void)m_queue.push(
                        std::make_unique<agent::multiprocess::CmdWorkerLifecycle::Event>(
                            1, agent::multiprocess::CmdWorkerLifecycle::WorkerState::HEARTBEAT));
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            m_queue.sendPending();
        }
    });

    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            registry.resetAfterFork();
            sensors.resetAfterFork();
            (void)m_queue.heldAtFork(); // a queue caught mid-change is left alone below
            auto* queue = new CmdQueue(CmdQueue::DebugLogger(nullptr, quiet));
            queue->setSender(&sender);
            registry.setCmdQueue(queue);
            sensors.setCmdQueue(queue);
            const std::uint64_t id = std::uint64_t{1} << 62;
            registry.addMethod(makeDescriptor(DescriptorFields(id)));
            registry.addMethod(makeDescriptor(DescriptorFields(id)));
            sensors.registerInstrumentedMethod(id, {"child"});
            ::_exit(queue->size() == 2 && registry.hasMethod(id) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(testsupport::exitCodeOf(child, std::chrono::seconds(20)), 0) << "round " << round;
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(QueueFailureThrottleTest, WarnsAtTheFirstFailureThenCountsThemPerInterval)
{
    using Throttle = agent::multiprocess::detail::QueueFailureThrottle;
    Throttle throttle;
    EXPECT_EQ(throttle.onFailure(100), 1U);
    EXPECT_EQ(throttle.onFailure(101), 0U);
    EXPECT_EQ(throttle.onFailure(100 + Throttle::INTERVAL - 1), 0U);
    EXPECT_EQ(throttle.onFailure(100 + Throttle::INTERVAL), 3U);
    EXPECT_EQ(throttle.onFailure(100 + Throttle::INTERVAL + 1), 0U);
}

// ---------------------------------------------------------------------------------------------
// The sub-path message processor.

class SubPathProcessorTest : public WorkerProxyTest {
protected:
    correlation::SubPathMessage message(const std::string& bytes, std::int32_t tagId)
    {
        agent::communication::MessageAllocator& allocator = m_processor.getAllocator();
        void* block = allocator.alloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        correlation::SubPathMessage data;
        data.bytes = {&allocator, block, bytes.size()};
        data.tagId = tagId;
        data.sequence = 2;
        return data;
    }

    agent::multiprocess::WorkerProxySubPathMessageProcessor m_processor{&m_log};
};

TEST_F(SubPathProcessorTest, AMessageTravelsAsCommandThreeAndItsBytesAreFreedOnceSent)
{
    agent::communication::SendContext context;
    context.senderId = 42;
    m_processor.setCmdQueue(&m_queue);
    correlation::SubPathMessage data = message("sub-path bytes", 17);
    m_processor.visit(context, data);

    // Taken over by the queued command, not by the allocator's next cycle.
    EXPECT_EQ(data.bytes.data(), nullptr);
    EXPECT_GT(m_processor.getAllocator().getAllocatedSize(), 0U);
    m_queue.sendPending();
    ASSERT_EQ(m_sender.frames.size(), 1U);
    EXPECT_EQ(commandOf(m_sender.frames[0]), 3U);
    const std::string frame(m_sender.frames[0].begin(), m_sender.frames[0].end());
    EXPECT_NE(frame.find("sub-path bytes"), std::string::npos);
    EXPECT_EQ(m_processor.getAllocator().getAllocatedSize(), 0U);
}

TEST_F(SubPathProcessorTest, WithoutAQueueOrWhenRefusedTheMessageGoesBackToTheAllocator)
{
    agent::communication::SendContext context;
    {
        correlation::SubPathMessage data = message("dropped", 1);
        m_processor.visit(context, data); // inert: the caller's record keeps the bytes
    }
    EXPECT_EQ(m_processor.getAllocator().getAllocatedSize(), 0U);

    m_processor.setCmdQueue(&m_queue);
    m_queue.setSender(nullptr);
    for (int i = 0; i < 2; ++i) {
        correlation::SubPathMessage data = message("refused", 1);
        m_processor.visit(context, data);
    }
    EXPECT_EQ(m_processor.getAllocator().getAllocatedSize(), 0U);
    EXPECT_TRUE(m_log.contains("WorkerProxySubPathMessageProcessor: failed to queue 1 "
                               "CmdSendSubPath(s)",
                               util::Log::LEVEL_WARNING));
    EXPECT_EQ(m_log.lines().size(), 1U);
}

TEST_F(SubPathProcessorTest, ARecordWithoutMessageIsAProgrammingError)
{
    m_processor.setCmdQueue(&m_queue);
    correlation::SubPathMessage empty;
    EXPECT_THROW(m_processor.visit(agent::communication::SendContext{}, empty),
                 util::AssertionErrorException);
    EXPECT_EQ(m_queue.size(), 0U);
}

// ---------------------------------------------------------------------------------------------
// The periodic task.

TEST_F(WorkerProxyTest, ThePeriodicTaskPollsEveryTimeRunsPerSecondWorkAndFlushesTheQueue)
{
    std::vector<bool> polls;
    std::vector<CmdQueue*> perSecond;
    agent::multiprocess::WorkerPeriodicallyTask task(
        {&m_log, property("debugLogCompanionWorkerPeriodicTaskNative")},
        [&](bool initial) { polls.push_back(initial); },
        [&](const agent::multiprocess::WorkerPeriodicallyTask::DebugLogger&, CmdQueue* queue) {
            perSecond.push_back(queue);
        },
        0);

    task.poll(500'000'000); // not yet a second since the start at 0
    task.setCmdQueue(&m_queue);
    ASSERT_TRUE(m_queue.push(std::make_unique<agent::multiprocess::CmdWorkerLifecycle::Event>(
        1, agent::multiprocess::CmdWorkerLifecycle::WorkerState::START)));
    task.poll(1'000'000'001);
    task.poll(2'000'000'001); // exactly one second later: not more than a second
    task.poll(2'000'000'002);

    EXPECT_THAT(polls, testing::ElementsAre(false, false, false, false));
    EXPECT_THAT(perSecond, testing::ElementsAre(&m_queue, &m_queue));
    // Heartbeats are off: only the queued command went out, at the first poll with a queue.
    EXPECT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(12U));
}

TEST_F(WorkerProxyTest, HeartbeatsGoOutEveryTenSecondsWhenSwitchedOn)
{
    agent::multiprocess::WorkerPeriodicallyTask task(
        {&m_log, property("debugLogCompanionWorkerPeriodicTaskNative")}, {}, {}, 1);
    task.setCmdQueue(&m_queue);
    constexpr std::int64_t S = 1'000'000'000;
    for (const std::int64_t now : {10 * S, 10 * S + 1, 15 * S, 20 * S + 2, 25 * S}) {
        task.poll(now);
    }
    ASSERT_EQ(m_sender.frames.size(), 2U);
    for (const Bytes& frame : m_sender.frames) {
        EXPECT_EQ(frame, commandtest::FrameBuilder()
                             .u32(12)
                             .i32(static_cast<std::int32_t>(::getpid()))
                             .byte(2)
                             .bytes());
    }
}

TEST_F(WorkerProxyTest, TheFinalPollRetriesTheQueueForABoundedWhileThenWarnsOfWhatIsLeft)
{
    using agent::multiprocess::CmdWorkerLifecycle;
    using namespace std::chrono_literals;
    // A companion that comes back after a few refusals gets everything, in order; one that
    // never does costs the ending worker no more than the window, and says what was lost.
    struct Case {
        const char* name;
        int refuseNext;
        bool refuseAlways;
        std::size_t sent;
        std::size_t left;
    };
    for (const Case& c : {Case{"companion back after three refusals", 3, false, 2, 0},
                          Case{"companion never back", 0, true, 0, 2}}) {
        SCOPED_TRACE(c.name);
        m_sender.frames.clear();
        m_sender.refuseNext = c.refuseNext;
        m_sender.refuse = c.refuseAlways;
        CmdQueue queue{CmdQueue::DebugLogger(nullptr, property("debugLogCompanionWorkerNative"))};
        queue.setSender(&m_sender);
        agent::multiprocess::WorkerPeriodicallyTask task(
            {&m_log, property("debugLogCompanionWorkerPeriodicTaskNative")}, {}, {}, 0,
            [] { return 400ms; });
        task.setCmdQueue(&queue);
        for (const auto state :
             {CmdWorkerLifecycle::WorkerState::START, CmdWorkerLifecycle::WorkerState::SHUTDOWN}) {
            ASSERT_TRUE(queue.push(std::make_unique<CmdWorkerLifecycle::Event>(7, state)));
        }
        const auto started = std::chrono::steady_clock::now();
        task.finalPoll(0);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(m_sender.frames.size(), c.sent);
        EXPECT_EQ(queue.size(), c.left);
        EXPECT_LT(took, 3s);
        const bool warned = !m_log
                                 .containing("WorkerPeriodicallyTask: 2 commands could not reach "
                                             "the companion before the worker ended (waited ")
                                 .empty();
        EXPECT_EQ(warned, c.left != 0);
        if (c.left != 0) {
            EXPECT_GE(took, 400ms);
        } else {
            EXPECT_EQ(commandsOf(m_sender.frames), (std::vector<std::uint32_t>{12U, 12U}));
        }
    }
}

// A worker that ends while the companion is being replaced: its final flush meets the new one
// and announces the worker's registrations to it before the commands that waited (which the
// old one never got), although they were queued behind them.
TEST_F(WorkerProxyTest, TheFinalPollAnnouncesRegistrationsToANewCompanionAheadOfWhatWaited)
{
    using agent::multiprocess::CmdWorkerLifecycle;
    using namespace std::chrono_literals;
    agent::multiprocess::WorkerProxyMethodRegistry registry(
        {&m_log, property("debugLogCompanionWorkerNative")});
    agent::multiprocess::WorkerProxyDeployedSensors sensors(
        &m_log, property("debugLogCompanionWorkerNative"));
    registry.setCmdQueue(&m_queue);
    sensors.setCmdQueue(&m_queue);
    registry.addMethod(makeDescriptor(DescriptorFields(7).method("seven")));
    sensors.registerInstrumentedMethod(7, {"wsgi"});
    m_queue.sendPending();
    ASSERT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(1U, 6U));
    const std::vector<Bytes> firstCompanion = m_sender.frames;
    m_sender.frames.clear();

    // The companion is lost: what ends now waits in the queue, behind nothing.
    for (const auto state :
         {CmdWorkerLifecycle::WorkerState::HEARTBEAT, CmdWorkerLifecycle::WorkerState::SHUTDOWN}) {
        ASSERT_TRUE(m_queue.push(std::make_unique<CmdWorkerLifecycle::Event>(7, state)));
    }
    // The new one comes after three refused sends (the watchdog's pass, its start, its listen).
    int generation = 1;
    int announcedTo = 1;
    m_sender.refuseNext = 3;
    m_queue.setCompanionCheck([&](CmdQueue&) {
        if (m_sender.refuseNext == 0) {
            generation = 2;
        }
        if (generation == announcedTo) {
            return false;
        }
        announcedTo = generation;
        return registry.resendAll() + sensors.resendAll() != 0;
    });
    agent::multiprocess::WorkerPeriodicallyTask task(
        {&m_log, property("debugLogCompanionWorkerPeriodicTaskNative")}, {}, {}, 0,
        [] { return 5s; });
    task.setCmdQueue(&m_queue);
    task.finalPoll(0);

    EXPECT_THAT(commandsOf(m_sender.frames), testing::ElementsAre(1U, 6U, 12U, 12U));
    ASSERT_EQ(m_sender.frames.size(), 4U);
    EXPECT_EQ(m_sender.frames[0], firstCompanion[0]);
    EXPECT_EQ(m_sender.frames[1], firstCompanion[1]);
    EXPECT_EQ(m_queue.size(), 0U);
    EXPECT_TRUE(m_log.containing("could not reach the companion").empty());
}

// ---------------------------------------------------------------------------------------------
// The companion's record of its workers.

class LifecycleTest : public WorkerProxyTest {
protected:
    static constexpr std::int64_t S = 1'000'000'000;

    std::int64_t m_now = 0;
    /// What /proc says of a pid's start time, where a test sets it; the real one elsewhere.
    std::map<std::int32_t, std::uint64_t> m_starts;
    agent::multiprocess::WorkerLifecycleManager m_manager{
        &m_log, property("debugLogCompanionWorkerLifecycleNative", true), [this] { return m_now; },
        [this](std::int32_t pid) {
            const auto found = m_starts.find(pid);
            return found != m_starts.end()
                       ? found->second
                       : agent::multiprocess::WorkerLifecycleManager::startTicksOf(pid);
        }};
};

// A worker on record is the process that sent its start: pid and start time. A later process
// on its pid is no worker, a process whose start time could not be read is nobody's, and a new
// start on a recorded pid from another process replaces the entry.
TEST_F(LifecycleTest, AWorkerOnRecordIsItsPidAndStartTime)
{
    using agent::multiprocess::ProcessIdentity;
    m_starts = {{4242, 100}, {4243, 0}};
    m_manager.onWorkerStart(4242);
    m_manager.onWorkerStart(4243);
    EXPECT_THAT(m_manager.getWorkers(), testing::ElementsAre(4242, 4243));
    EXPECT_TRUE(m_manager.isWorker(ProcessIdentity{4242, 100}));
    EXPECT_FALSE(m_manager.isWorker(ProcessIdentity{4242, 200})) << "a later process on its pid";
    EXPECT_FALSE(m_manager.isWorker(ProcessIdentity{4244, 100}));
    EXPECT_FALSE(m_manager.isWorker(ProcessIdentity{4243, 0})) << "unknown start time";

    m_manager.onWorkerStart(4242); // the same process again: kept
    EXPECT_TRUE(m_manager.isWorker(ProcessIdentity{4242, 100}));
    m_starts[4242] = 300; // a new worker on that pid announced itself
    m_manager.onWorkerStart(4242);
    EXPECT_TRUE(m_manager.isWorker(ProcessIdentity{4242, 300}));
    EXPECT_FALSE(m_manager.isWorker(ProcessIdentity{4242, 100}));
}

// The sweep asks whether the worker's process is still there, not whether its pid answers:
// a silent worker whose pid now names a later process is removed, like one whose pid is free.
TEST_F(LifecycleTest, TheSweepRemovesASilentWorkerWhosePidNowNamesAnotherProcess)
{
    const std::int32_t self = ::getpid(); // a pid that answers kill(pid, 0)
    const std::uint64_t realStart = agent::multiprocess::WorkerLifecycleManager::startTicksOf(self);
    ASSERT_NE(0u, realStart);
    m_starts[self] = realStart + 1;
    m_manager.onWorkerStart(self);
    m_starts[self] = realStart; // the recorded process ended; another holds the pid now
    m_now = 10 * S + 1;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    EXPECT_TRUE(m_manager.getWorkers().empty());
    EXPECT_TRUE(
        m_log.contains("WorkerLifecycleManager: removing dead worker " + std::to_string(self),
                       util::Log::LEVEL_DEBUG));

    // The very process is kept, however silent.
    m_manager.onWorkerStart(self);
    m_now = 30 * S;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    EXPECT_THAT(m_manager.getWorkers(), testing::ElementsAre(self));
}

TEST_F(LifecycleTest, TheCompanionMayEndThirtySecondsAfterItsLastWorkerLeft)
{
    struct Step {
        std::int64_t at;
        bool expected;
    };
    // The manager's creation counts as the last shutdown until a worker leaves.
    m_now = 29 * S;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    m_now = 31 * S;
    EXPECT_TRUE(m_manager.shouldCompanionShutDown(false));

    m_manager.onWorkerStart(::getpid());
    m_now = 100 * S;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(true)); // alive, only silent
    EXPECT_TRUE(m_log.contains("WorkerLifecycleManager: average worker start gap 15500ms, "
                               "30000ms left to die",
                               util::Log::LEVEL_DEBUG));
    m_manager.onWorkerShutdown(::getpid());
    for (const Step step : {Step{129 * S, false}, Step{130 * S, false}, Step{130 * S + 1, true}}) {
        m_now = step.at;
        EXPECT_EQ(m_manager.shouldCompanionShutDown(true), step.expected) << step.at;
    }
    EXPECT_TRUE(m_log.contains("WorkerLifecycleManager: average worker start gap 15500ms, "
                               "1000ms left to die",
                               util::Log::LEVEL_DEBUG));
}

// A worker that sent no heartbeat is removed only once its process is gone and it has been
// silent for more than 10 s; not at all during the manager's first 3 s.
TEST_F(LifecycleTest, DeadWorkersAreRemovedOnlyWhenSilentAndGone)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(testsupport::exitCodeOf(child), 0); // reaped: its pid no longer exists

    m_manager.onWorkerStart(child);
    m_manager.onWorkerStart(::getpid());
    m_now = 2 * S;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    EXPECT_THAT(m_manager.getWorkers().size(), 2U);

    m_now = 10 * S;                 // silent for exactly 10 s: kept
    m_manager.onWorkerHeartbeat(1); // unknown pid: no entry made
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    EXPECT_EQ(m_manager.getWorkers().size(), 2U);

    m_now = 10 * S + 1;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    EXPECT_THAT(m_manager.getWorkers(), testing::ElementsAre(::getpid()));
    EXPECT_TRUE(
        m_log.contains("WorkerLifecycleManager: removing dead worker " + std::to_string(child),
                       util::Log::LEVEL_DEBUG));

    // The removal counts as the last shutdown: the 30 s start again from it.
    m_manager.onWorkerShutdown(::getpid());
    m_now = 40 * S;
    EXPECT_FALSE(m_manager.shouldCompanionShutDown(false));
    m_now = 41 * S;
    EXPECT_TRUE(m_manager.shouldCompanionShutDown(false));
}

} // namespace workerproxiestest
