#include <agent/ConcurrentCachedStrings.h>
#include <agent/IManagedRuntime.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/SubPathMessageProcessor.h>
#include <agent/SubPathSender.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <correlation/Correlation.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/HashableString.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include "PathAgentTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <CorrelationTestSupport.h>
#include <ManualOsClock.h>
#include <SpareMessageRuns.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace subpathsendertest {

using agent::SubPathSender;
using namespace std::chrono_literals;

constexpr std::uint32_t POLL = 0xffffffff;       // a polling task's entry in the event list
constexpr std::uint32_t FINAL_POLL = 0xfffffffe; // its last poll, at the sender's end
constexpr auto kGetsThrough = 20s;

/// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// Records the sending states and the polls of the sender in one ordered list; moves the fake
/// clock on by a step per plain cycle; optionally runs the real sending cycle.
class RecordingProcessor final : public agent::SubPathMessageProcessor {
public:
    explicit RecordingProcessor(testsupport::ManualOsClock& clock) : m_clock(clock) {}

    void visit(const agent::communication::SendContext&,
               correlation::ISubPathMessageVisitor::Data& data) override
    {
        if (onVisit) {
            onVisit();
        }
        ++visits;
        data.bytes.reset();
    }
    void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                   correlation::SendState state) override
    {
        if (beforeSend) {
            beforeSend(state.bits);
        }
        record(state.bits);
        if (allocator != nullptr) {
            correlation.sendPaths(*allocator, sender, state);
        }
        m_clock.advance(step);
    }

    void record(std::uint32_t event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::uint32_t> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::size_t count(std::uint32_t event) const
    {
        const auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
    }

    std::chrono::nanoseconds step{100ms};
    agent::communication::MessageAllocator* allocator = nullptr;
    std::function<void(std::uint32_t)> beforeSend;
    std::function<void()> onVisit;
    std::atomic<int> visits{0};

private:
    testsupport::ManualOsClock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_events;
};

class RecordingTask final : public agent::IPollingTask {
public:
    explicit RecordingTask(RecordingProcessor& processor) : m_processor(processor) {}
    void poll(std::int64_t) override
    {
        if (throwing) {
            throw std::runtime_error("task failed");
        }
        if (throwingForeign) {
            throw 7; // not a std::exception
        }
        m_processor.record(POLL);
    }
    void finalPoll(std::int64_t) override { m_processor.record(FINAL_POLL); }
    bool throwing = false;
    std::atomic<bool> throwingForeign{false};

private:
    RecordingProcessor& m_processor;
};

/// A core whose check for paths in use, once armed, finds none and then lets a path start
/// and wake the sender before it answers: a tracing thread that starts its path right after
/// the sender looked.
/// A task whose final poll waits (bounded) until it is released.
class BlockingFinalPoll final : public agent::IPollingTask {
public:
    void poll(std::int64_t) override {}
    void finalPoll(std::int64_t) override
    {
        entered = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!release.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

class PathStartingCore final : public correlation::Correlation {
public:
    using Correlation::Correlation;

    bool hasPathsInUse() const noexcept override
    {
        const bool inUse = Correlation::hasPathsInUse();
        if (!inUse && armed.exchange(false)) {
            auto& self = const_cast<PathStartingCore&>(*this);
            try {
                started = correlationtest::startPlainPath(self) != 0;
            } catch (...) {
                started = false;
            }
            self.wakeSender();
        }
        return inUse;
    }

    mutable std::atomic<bool> armed{false};
    mutable std::atomic<bool> started{false};
};

/// The end of an ordinary shutdown: the final cycle (0x10F, 0x1), the cycle that ends the loop
/// (0x117), the last plain cycle, the last poll, then the final poll that sees what the last
/// paths left. A cycle that was already under way when the final one was asked for may come in
/// between (with its poll).
void expectShutdownSequence(const std::vector<std::uint32_t>& events)
{
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(std::vector<std::uint32_t>(events.end() - 4, events.end()),
              (std::vector<std::uint32_t>{0x117, 0x1, POLL, FINAL_POLL}));
    const auto final = std::find(events.rbegin(), events.rend(), 0x10Fu);
    ASSERT_NE(final, events.rend()) << "no final cycle";
    const auto index = static_cast<std::size_t>(events.rend() - final - 1);
    ASSERT_LT(index + 1, events.size() - 4);
    EXPECT_EQ(events[index + 1], 0x1u);
    EXPECT_LE(events.size() - 4 - (index + 2), 2u);
    EXPECT_EQ(std::count(events.begin(), events.end(), FINAL_POLL), 1);
}

/// A sender over a real tracing core on the fake collaborators; the plain cycle interval is
/// 1 ms so that tests see many cycles, while the fake clock decides which kind each one is.
class SubPathSenderTest : public ::testing::Test {
protected:
    SubPathSenderTest()
    {
        config.registerInteger("subPathSender.sendFinishedPathsDelayUsec", 100000);
        config.setInteger("subPathSender.sendFinishedPathsDelayUsec", 1000, 1, true);
        core = collaborators.build(config, startup, *log);
        pathagenttest::initializeCore(*core);
    }

    ~SubPathSenderTest() override
    {
        // The sender goes before the core it reads.
        sender.reset();
        core.reset();
    }

    SubPathSender& makeSender()
    {
        sender = std::make_unique<SubPathSender>(log.get(), config, &clock, nullptr, core.get(),
                                                 &processor, [this] { ++threadStarts; });
        return *sender;
    }

    /// A started sender whose cycles really send, into `allocator`, a millisecond apart.
    SubPathSender& startSendingSender(agent::communication::MessageAllocator& allocator)
    {
        processor.allocator = &allocator;
        processor.step = 1ms;
        SubPathSender& s = makeSender();
        s.start(consumption);
        return s;
    }

    /// Keeps a path open, so that the sender never goes into its idle wait.
    void keepAPathInUse() { ASSERT_NE(correlationtest::startPlainPath(*core), 0); }

    bool logged(const std::string& text) const { return !log->containing(text).empty(); }

    std::shared_ptr<logtest::KeepingAgentLog> log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    correlationtest::CorrelationCollaborators collaborators;
    /// For a test that builds a core of its own kind in place of the fixture's.
    correlationtest::CorrelationCollaborators ownCollaborators;
    std::unique_ptr<correlation::Correlation> core;
    std::shared_ptr<util::consumption::Handler> consumption =
        std::make_shared<util::consumption::Handler>(config, nullptr);
    testsupport::ManualOsClock clock;
    RecordingProcessor processor{clock};
    RecordingTask task{processor};
    std::atomic<int> threadStarts{0};
    std::unique_ptr<SubPathSender> sender;
    /// What a test made for the sender to read: it goes after the sender, even when the test
    /// ends early.
    std::vector<std::shared_ptr<void>> senderCollaborators;
};

TEST_F(SubPathSenderTest, CyclesFollowTheScheduleOfSendStates)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    EXPECT_EQ(s.getSendFinishedPathsDelay(), 1'000'000);
    EXPECT_EQ(s.getSendProcessingPathsDelay(), 3'000'000'000);
    EXPECT_EQ(s.getSendProcessingV2PathsDelay(), 200'000'000);
    s.start(consumption);
    // The start callback, which reaches into the owner, is over when start returns.
    EXPECT_EQ(threadStarts.load(), 1);
    ASSERT_TRUE(eventually([&] { return processor.events().size() >= 40; }));
    s.shutdown();
    EXPECT_EQ(threadStarts.load(), 1);

    // Each plain call moves the fake clock on by 100 ms: local paths are updated every 200 ms,
    // running paths once 3 s have passed, in the first cycle that is not a local-path one.
    const auto events = processor.events();
    std::vector<std::uint32_t> expected = {0x1, 0x1};
    for (int i = 0; i < 14; ++i) {
        expected.push_back(0x5);
        expected.push_back(0x1);
    }
    expected.push_back(0x5); // at 3.0 s the local-path update still comes first
    expected.push_back(0x7); // at 3.1 s the running paths
    expected.push_back(0x5);
    expected.push_back(0x1);
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::uint32_t>(events.begin(), events.begin() + expected.size()),
              expected);
}

TEST_F(SubPathSenderTest, ShutdownRunsTheFinalSequenceThenPollsTheTasks)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 3; }));
    s.shutdown();

    expectShutdownSequence(processor.events());
    EXPECT_TRUE(logged("SubPathSender: Shutting down thread"));
    // Flushing has ended: a flush is not served any more, and does not wait.
    EXPECT_FALSE(s.flush(std::chrono::nanoseconds(1s).count()));
    s.flush();
}

TEST_F(SubPathSenderTest, ASenderThatNeverStartedSendsNothingAtShutdown)
{
    SubPathSender& s = makeSender();
    s.shutdown();
    EXPECT_TRUE(processor.events().empty());
    EXPECT_FALSE(s.flush(0));
}

TEST_F(SubPathSenderTest, ShutdownAfterRequestStopReturnsAtOnceAndTheThreadEndsAtItsNextCheck)
{
    // No path in use: after its first cycle the thread is in its idle wait of up to 60 s. The
    // stop is asked for only once that cycle has sent: a cycle under way when the stop comes
    // sees it and sends the final cycle, which this test is not about.
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] {
        const auto events = processor.events();
        return std::find_if(events.begin(), events.end(),
                            [](std::uint32_t e) { return e != POLL; }) != events.end();
    }));
    s.requestStop();
    const auto before = std::chrono::steady_clock::now();
    s.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE(logged("SubPathSender: Shutting down thread"));

    // A flush request ends the wait (without waiting itself); the thread serves it, then sees
    // the stop: the step that ends the loop and the last plain cycle, never the final cycle.
    // The final poll comes only at the thread's end. (A stop that came between the first
    // cycle's sending and its wait has the thread end after a plain wait, maybe before the
    // flush is asked for: the end is the same.)
    EXPECT_FALSE(s.flush(0));
    ASSERT_TRUE(eventually([&] {
        const auto events = processor.events();
        return !events.empty() && events.back() == FINAL_POLL;
    }));
    const auto events = processor.events();
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(std::count(events.begin(), events.end(), 0x10Fu), 0);
    EXPECT_EQ(std::vector<std::uint32_t>(events.end() - 4, events.end()),
              (std::vector<std::uint32_t>{0x117, 0x1, POLL, FINAL_POLL}));
}

TEST_F(SubPathSenderTest, AFlushRequestIsServedByTheNextCycle)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.start(consumption);
    // A zero time-out does not wait; the request stays counted.
    EXPECT_FALSE(s.flush(0));
    // The cycle records the flush and then its first step: wait for both.
    ASSERT_TRUE(eventually([&] {
        const auto events = processor.events();
        const auto flush = std::find(events.begin(), events.end(), 0x117u);
        return flush != events.end() && flush + 1 != events.end();
    }));
    const auto events = processor.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), 0x117u), 1);
    const auto flushCycle = std::find(events.begin(), events.end(), 0x117u);
    EXPECT_EQ(*(flushCycle + 1), 0x1u);

    EXPECT_TRUE(s.flush(std::chrono::nanoseconds(kGetsThrough).count()));
    s.flush();
    EXPECT_EQ(processor.count(0x117), 3u);
    s.shutdown();
}

TEST_F(SubPathSenderTest, TerminateThenRestartResumesTheCycles)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 2; }));
    s.terminateThread();
    EXPECT_FALSE(s.isStarted());
    const auto atTerminate = processor.events();
    // The thread left through the end of its loop and polled its tasks once more; no final
    // cycle of a shutdown, and no final poll (a pause for a fork must not wait on a companion).
    EXPECT_EQ(atTerminate.back(), POLL);
    EXPECT_EQ(std::count(atTerminate.begin(), atTerminate.end(), FINAL_POLL), 0);
    EXPECT_EQ(std::count(atTerminate.begin(), atTerminate.end(), 0x10Fu), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(processor.events().size(), atTerminate.size());

    s.restartThread();
    EXPECT_TRUE(s.isStarted());
    EXPECT_EQ(threadStarts.load(), 2);
    ASSERT_TRUE(eventually([&] { return processor.events().size() >= atTerminate.size() + 5; }));
    EXPECT_EQ(threadStarts.load(), 2);
    EXPECT_TRUE(s.flush(std::chrono::nanoseconds(kGetsThrough).count()));
    s.shutdown();
    expectShutdownSequence(processor.events());
}

// A stop asked for while a fork holds the thread paused is never lost: the fork's restart
// leaves a halted sender stopped, and a shutdown waits for the pause to end and then runs its
// final cycle and final poll on the resumed thread.
TEST_F(SubPathSenderTest, AStopAskedForDuringAForkPauseStays)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 2; }));

    // Halted (the agent's shutdown request) during the pause: no thread after the restart.
    s.terminateThread();
    s.requestStop();
    s.restartThread();
    EXPECT_FALSE(s.isStarted());
    EXPECT_EQ(threadStarts.load(), 1);
    s.shutdown(); // at once: a stop was asked for before
}

TEST_F(SubPathSenderTest, AShutdownDuringAForkPauseRunsItsFinalCycleOnTheResumedThread)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 2; }));
    s.terminateThread();
    std::atomic<pid_t> shutdownThread{0};
    std::atomic<bool> shutDown{false};
    std::thread shutdown([&] {
        shutdownThread = static_cast<pid_t>(::gettid());
        s.shutdown();
        shutDown = true;
    });
    // The shutdown waits for the fork's parent step (its thread sleeps), or, wrongly, is over.
    const auto sleepingOrDone = [&] {
        const pid_t tid = shutdownThread.load();
        if (tid == 0) {
            return false;
        }
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        return shutDown.load() || (close != std::string::npos && close + 2 < text.size() &&
                                   text[close + 2] == 'S');
    };
    ASSERT_TRUE(eventually(sleepingOrDone));
    s.restartThread();
    shutdown.join();
    const auto events = processor.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), FINAL_POLL), 1)
        << "the shutdown's final poll ran";
    EXPECT_EQ(threadStarts.load(), 2);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(processor.events().size(), events.size()) << "no thread after the shutdown";
}

// A fork that begins while a shutdown waits for the thread's last cycle neither waits for that
// cycle nor starts the thread again afterwards.
TEST_F(SubPathSenderTest, AForkDuringAShutdownNeitherWaitsForTheSenderNorRestartsIt)
{
    keepAPathInUse();
    SubPathSender& s = makeSender();
    BlockingFinalPoll blocking;
    s.addPollingTask(&blocking);
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 2; }));
    std::thread shutdown([&] { s.shutdown(); });
    ASSERT_TRUE(eventually([&] { return blocking.entered.load(); }));
    const auto before = std::chrono::steady_clock::now();
    s.terminateThread();
    s.restartThread();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the fork waited for the shutdown";
    EXPECT_EQ(threadStarts.load(), 1);
    blocking.release = true;
    shutdown.join();
    EXPECT_EQ(threadStarts.load(), 1);
}

// A worker whose messages go to a companion has no async sender whose idle passes would give
// back the message runs a burst left behind: the sender's housekeeping does, once no run was
// needed for a while.
TEST_F(SubPathSenderTest, HousekeepingGivesBackTheSpareMessageRuns)
{
    using agent::communication::MessageAllocator;
    MessageAllocator allocator(16 << 20);
    ASSERT_TRUE(testsupport::leaveSpareMessageRuns(allocator, 10));
    ASSERT_GE(MessageAllocator::spareRuns(), 9u);
    keepAPathInUse();
    SubPathSender& s = makeSender();
    s.start(consumption);
    const auto deadline =
        std::chrono::steady_clock::now() + MessageAllocator::IDLE_RELEASE_AFTER + kGetsThrough;
    while (MessageAllocator::spareRuns() > 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(MessageAllocator::spareRuns(), 4u) << "housekeeping cycles: " << processor.count(0x1);
    s.shutdown();
}

TEST_F(SubPathSenderTest, IdleSenderSleepsUntilAPathWakesIt)
{
    SubPathSender& s = makeSender();
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return !processor.events().empty(); }));
    // At a cycle a millisecond, a sender that did not sleep would have run many cycles.
    std::this_thread::sleep_for(200ms);
    const std::size_t idle = processor.events().size();
    EXPECT_LE(idle, 3u);
    keepAPathInUse();
    core->wakeSender();
    ASSERT_TRUE(eventually([&] { return processor.events().size() >= idle + 10; }));
    s.shutdown();
}

// A path that starts between the sender's check for paths in use and its going idle wakes it
// all the same: the sender goes on with its short cycles instead of sleeping for a minute.
TEST_F(SubPathSenderTest, APathStartedWhileTheSenderGoesIdleWakesIt)
{
    auto checking = ownCollaborators.build<PathStartingCore>(config, startup, *log);
    pathagenttest::initializeCore(*checking);
    checking->armed = true;
    PathStartingCore& starting = *checking;
    core = std::move(checking);
    SubPathSender& s = makeSender();
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return starting.started.load(); }));
    const std::size_t before = processor.events().size();
    EXPECT_TRUE(eventually([&] { return processor.events().size() >= before + 10; }))
        << "the sender slept with a path in use";
    s.shutdown();
}

// A tracing thread starts each path the moment the sender gave the last one back, so the
// start races the sender's going idle (it raises its flag, finds no path in use, sleeps):
// every start must still be followed by the path's sending. A lost wake-up leaves the path
// in use for the idle wait of a minute, past the bound here.
TEST_F(SubPathSenderTest, EveryPathStartWakesTheSenderFromItsIdleWait)
{
    agent::communication::MessageAllocator allocator(1 << 22);
    SubPathSender& s = startSendingSender(allocator);
    int lost = 0;
    for (int round = 0; round < 400 && lost == 0; ++round) {
        ASSERT_TRUE(pathagenttest::traceOneRequest(*core));
        // Polled without sleeping, so that the next start follows the release closely.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (core->hasPathsInUse()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ++lost;
                break;
            }
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(0, lost) << "the sender slept with a path in use";
    s.shutdown();
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

// A path that caches a string and ends after the cycle's resolution flush, before the cycle
// sends: the string still reaches the server ahead of the sub-path.
TEST_F(SubPathSenderTest, AStringCachedAfterTheCyclesResolutionFlushGoesAheadOfThePath)
{
    constexpr std::uint32_t RESOLUTION = 0xfffffffd; // a resolution message in the event list
    constexpr std::uint32_t SUB_PATH = 0xfffffffc;   // a sub-path message
    instrumentation::core::MethodRegistry registry;
    agent::ConcurrentCachedStrings strings{log.get(), 5120, 30000, &config, nullptr, false};
    agent::config::structured::ConfigHub hub{log.get()};
    agent::communication::MessageAllocator resolutionAllocator(1 << 20);
    agent::communication::MessageAllocator allocator(1 << 22);
    agent::PreemptiveResolutionHandler::Services services;
    services.log = log.get();
    services.methodRegistry = &registry;
    services.cachedStrings = &strings;
    services.configHub = &hub;
    services.allocator = &resolutionAllocator;
    services.send = [this](agent::communication::SerializedUniqueMessage&&) {
        processor.record(RESOLUTION);
    };
    processor.allocator = &allocator;
    processor.onVisit = [this] { processor.record(SUB_PATH); };
    std::atomic<bool> armed{true};
    std::atomic<bool> traced{false};
    processor.beforeSend = [&](std::uint32_t) {
        if (armed.exchange(false)) {
            (void)strings.put(5, std::make_unique<util::HashableString>("five"));
            traced = pathagenttest::traceOneRequest(*core);
        }
    };
    SubPathSender& s = makeSender();
    s.setPreemptiveResolutionHandler(
        std::make_unique<agent::PreemptiveResolutionHandler>(std::move(services)));
    hub.resolveHive(agent::config::structured::CONFIG_HIVE_1)
        .update(R"({"booleanMap":{"subpathsender.preemptStrings":true}})");
    s.start(consumption);
    ASSERT_TRUE(eventually([&] { return processor.count(SUB_PATH) > 0; }));
    ASSERT_TRUE(traced.load());
    s.shutdown();
    // The handler goes with the sender, before the hub and the strings it listens to.
    sender.reset();
    const std::vector<std::uint32_t> events = processor.events();
    const auto resolution = std::find(events.begin(), events.end(), RESOLUTION);
    const auto path = std::find(events.begin(), events.end(), SUB_PATH);
    EXPECT_LT(resolution, path) << "the sub-path went out before its string";
}

TEST_F(SubPathSenderTest, PollingTasksAreAddedBeforeTheStartAndTheirFailuresAreLogged)
{
    SubPathSender& s = makeSender();
    EXPECT_THROW(s.addPollingTask(nullptr), util::IllegalArgumentException);
    task.throwing = true;
    s.addPollingTask(&task);
    s.start(consumption);
    try {
        s.addPollingTask(&task);
        ADD_FAILURE() << "a task was added to a started sender";
    } catch (const util::IllegalStateException& e) {
        EXPECT_NE(std::string(e.what()).find("!mStarted"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(eventually(
        [&] { return logged("SubPathSender: Polling task caused an exception: task failed"); }));
    // The failing task did not stop the cycles.
    s.flush();
    EXPECT_GE(processor.count(0x117), 1u);
    s.shutdown();
}

/// An agent whose runtime threads must join; records the sender thread's calls in order.
class ManagedRuntimeAgent final : public agentdouble::AgentDouble, public agent::IManagedRuntime {
public:
    void onThreadStarting() override
    {
        record("starting");
        if (refuseStart) {
            throw std::runtime_error("no thread now");
        }
    }
    bool isRuntimeAvailable() override { return true; }
    void attachCurrentThread(const char* name, bool daemon) override
    {
        record(std::string("attach ") + name + (daemon ? " daemon" : ""));
    }
    void detachCurrentThread() override { record("detach"); }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    bool refuseStart = false;

private:
    void record(std::string call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

TEST_F(SubPathSenderTest, TheThreadJoinsAManagedRuntimeAndLeavesItAtTheEnd)
{
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "the runtime refuses the thread" : "the runtime takes it");
        auto owned = std::make_shared<ManagedRuntimeAgent>();
        senderCollaborators.push_back(owned);
        ManagedRuntimeAgent& agent = *owned;
        agent.refuseStart = refuse;
        keepAPathInUse();
        const std::size_t eventsBefore = processor.events().size();
        sender = std::make_unique<SubPathSender>(log.get(), config, &clock, &agent, core.get(),
                                                 &processor, nullptr);
        sender->start(consumption);
        if (refuse) {
            ASSERT_TRUE(eventually([&] {
                return logged("SubPathSender: Could not attach thread to runtime: no thread now");
            }));
            sender->shutdown();
            // The thread that could not join ran no cycle and never attached.
            EXPECT_EQ(processor.events().size(), eventsBefore);
            EXPECT_EQ(agent.calls(), std::vector<std::string>{"starting"});
        } else {
            ASSERT_TRUE(eventually([&] { return processor.count(0x1) >= 2; }));
            sender->shutdown();
            EXPECT_EQ(agent.calls(),
                      (std::vector<std::string>{
                          "starting", "attach sorbanixsubpathsender 0.0.0 daemon", "detach"}));
        }
        sender.reset();
    }
}

TEST_F(SubPathSenderTest, CollaboratorsAreRequired)
{
    const auto make = [&](osapi::IClock* c, correlation::Correlation* k,
                          agent::SubPathMessageProcessor* p) {
        SubPathSender s(log.get(), config, c, nullptr, k, p, {});
    };
    EXPECT_THROW(make(nullptr, core.get(), &processor), util::IllegalArgumentException);
    EXPECT_THROW(make(&clock, nullptr, &processor), util::IllegalArgumentException);
    EXPECT_THROW(make(&clock, core.get(), nullptr), util::IllegalArgumentException);
}

// An exception of no standard type, from a task or from a cycle's sending, is logged and the
// thread goes on: it used to end the thread for good, and with it the process's sending.
TEST_F(SubPathSenderTest, AForeignExceptionIsLoggedAndTheThreadGoesOn)
{
    keepAPathInUse();
    std::atomic<int> throwsLeft{0};
    processor.beforeSend = [&](std::uint32_t) {
        if (throwsLeft.load() > 0 && throwsLeft.fetch_sub(1) > 0) {
            throw 42;
        }
    };
    task.throwingForeign = true;
    SubPathSender& s = makeSender();
    s.addPollingTask(&task);
    s.start(consumption);
    ASSERT_TRUE(eventually(
        [&] { return logged("SubPathSender: Polling task caused a non-standard exception"); }));
    task.throwingForeign = false;
    ASSERT_TRUE(eventually([&] { return processor.count(POLL) >= 1; })) << "the task polled again";

    throwsLeft = 3;
    ASSERT_TRUE(eventually(
        [&] { return logged("SubPathSender: Path sending caused a non-standard exception"); }));
    ASSERT_TRUE(eventually([&] { return throwsLeft.load() <= 0; }));
    const std::size_t before = processor.count(0x117);
    EXPECT_TRUE(s.flush(std::chrono::nanoseconds(kGetsThrough).count())) << "still serving";
    EXPECT_GT(processor.count(0x117), before);
    EXPECT_FALSE(logged("SubPathSender: thread terminated unexpectedly"));

    // A shutdown whose every send throws still ends, after its last polls.
    throwsLeft = 1'000'000;
    s.shutdown();
    EXPECT_EQ(processor.count(FINAL_POLL), 1U);
}

// A thread that ends before its loop (the runtime refused it) serves no flush: whoever waits,
// or asks later, is released rather than blocked for good.
TEST_F(SubPathSenderTest, AThreadThatEndsEarlyReleasesEveryFlushWaiter)
{
    auto owned = std::make_shared<ManagedRuntimeAgent>();
    senderCollaborators.push_back(owned);
    owned->refuseStart = true;
    sender = std::make_unique<SubPathSender>(log.get(), config, &clock, owned.get(), core.get(),
                                             &processor, nullptr);
    sender->start(consumption);
    auto pending = std::async(std::launch::async, [&] { sender->flush(); });
    const bool released = pending.wait_for(kGetsThrough) == std::future_status::ready;
    EXPECT_TRUE(released) << "a flush waiter stays blocked after the thread ended";
    if (!released) {
        sender->shutdown(); // releases it, so that the test ends
    }
    pending.get();
    EXPECT_TRUE(logged("SubPathSender: Could not attach thread to runtime: no thread now"));
    // Later flushes do not wait either.
    sender->flush();
    EXPECT_FALSE(sender->flush(std::chrono::nanoseconds(1s).count()));
}

TEST_F(SubPathSenderTest, ConcurrentPathsAndFlushesWithTheRealSendingCycle)
{
    agent::communication::MessageAllocator allocator(1 << 22);
    SubPathSender& s = startSendingSender(allocator);
    std::atomic<bool> stop{false};
    // Each tracer traces a few paths more each flush and then waits for the next flush: unpaced,
    // the three traced as fast as they could and every flush sent the backlog, a minute of
    // processor time under the sanitizers for the same twenty flushes.
    constexpr int kPathsPerFlush = 256;
    std::atomic<int> flushes{0};
    std::atomic<int> tracedTotal{0};
    std::vector<std::thread> tracers;
    for (int t = 0; t < 3; ++t) {
        tracers.emplace_back([&] {
            int traced = 0;
            while (!stop) {
                const int done = flushes.load();
                if (traced >= (done + 1) * kPathsPerFlush) {
                    flushes.wait(done);
                    continue;
                }
                pathagenttest::traceOneRequest(*core);
                core->wakeSender();
                ++traced;
                tracedTotal.fetch_add(1);
            }
        });
    }
    std::thread flusher([&] {
        for (int i = 0; i < 20; ++i) {
            s.flush(std::chrono::nanoseconds(kGetsThrough).count());
            flushes.fetch_add(1);
            flushes.notify_all();
        }
    });
    flusher.join();
    // On a busy machine the flushes may all be over before a tracer ran: some paths must have
    // been traced for the sending to be seen.
    EXPECT_TRUE(eventually([&] { return tracedTotal.load() >= kPathsPerFlush; }));
    stop = true;
    flushes.fetch_add(1);
    flushes.notify_all();
    for (auto& tracer : tracers) {
        tracer.join();
    }
    s.shutdown();
    EXPECT_GE(processor.count(0x117), 20u);
    EXPECT_GT(processor.visits.load(), 0);
    EXPECT_EQ(allocator.getAllocatedSize(), 0u);
}

} // namespace subpathsendertest
