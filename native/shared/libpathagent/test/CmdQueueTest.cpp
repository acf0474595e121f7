#include "CommandTestSupport.h"

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <WaitUntil.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace cmdqueuetest {

using agent::multiprocess::CmdQueue;
using agent::multiprocess::CmdWorkerLifecycle;
using commandtest::Bytes;
using commandtest::RecordingEventSender;

/// An event whose frame carries its number (as the pid of a heartbeat).
std::unique_ptr<agent::multiprocess::WorkerEventBase> numbered(std::int32_t n)
{
    return std::make_unique<CmdWorkerLifecycle::Event>(n,
                                                       CmdWorkerLifecycle::WorkerState::HEARTBEAT);
}

std::int32_t numberOf(const Bytes& frame)
{
    std::int32_t n = 0;
    std::memcpy(&n, frame.data() + 4, sizeof(n));
    return n;
}

std::vector<std::int32_t> numbersOf(const RecordingEventSender& sender)
{
    std::vector<std::int32_t> numbers;
    for (const Bytes& frame : sender.frames) {
        numbers.push_back(numberOf(frame));
    }
    return numbers;
}

std::vector<std::int32_t> range(std::int32_t from, std::int32_t to)
{
    std::vector<std::int32_t> numbers;
    for (std::int32_t n = from; n < to; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

class CmdQueueTest : public ::testing::Test {
protected:
    CmdQueue::DebugLogger debugLogger()
    {
        return CmdQueue::DebugLogger(
            &m_log, m_config.registerBoolean("debugLogCompanionWorkerNative", false));
    }

    logtest::RecordingLog m_log;
    util::RuntimeConfig m_config;
    RecordingEventSender m_sender;
};

TEST_F(CmdQueueTest, WithoutASenderPushRefusesAndTheCallerKeepsTheEvent)
{
    CmdQueue queue(debugLogger());
    auto event = numbered(1);
    EXPECT_FALSE(queue.push(std::move(event)));
    // Still the caller's: producers that cache what they sent must not count it as sent.
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(queue.size(), 0U);

    // The same after the sender is taken away again (command queueing stopped).
    queue.setSender(&m_sender);
    ASSERT_TRUE(queue.push(numbered(2)));
    queue.setSender(nullptr);
    auto late = numbered(3);
    EXPECT_FALSE(queue.push(std::move(late)));
    EXPECT_NE(late, nullptr);
    queue.sendPending();
    EXPECT_TRUE(m_sender.frames.empty());
}

// A null event is refused before anything else: it neither starts the worker threads nor
// waits in the queue for a send that would dereference it.
TEST_F(CmdQueueTest, ANullEventIsRefused)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    EXPECT_FALSE(queue.push(nullptr));
    EXPECT_EQ(m_sender.startCalls, 0);
    EXPECT_EQ(queue.size(), 0U);
    ASSERT_TRUE(queue.push(numbered(1)));
    queue.sendPending();
    EXPECT_EQ(numbersOf(m_sender), range(1, 2));
}

TEST_F(CmdQueueTest, SendsInPushOrderAndAFailingHeadHoldsBackTheRest)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    for (std::int32_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    m_sender.refuse = true;
    queue.sendPending();
    // Only the head was tried; it stays first.
    EXPECT_EQ(m_sender.sendCalls, 1);
    EXPECT_EQ(queue.size(), 3U);
    for (std::int32_t n = 3; n < 5; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    queue.sendPending();
    EXPECT_EQ(m_sender.sendCalls, 2);
    EXPECT_TRUE(m_sender.frames.empty());

    m_sender.refuse = false;
    queue.sendPending();
    EXPECT_EQ(numbersOf(m_sender), range(0, 5));
    EXPECT_EQ(queue.size(), 0U);
}

/// A transport that writes in batches of `bound` frames; each flush writes as many of the held
/// frames as the next entry of `takes` says (all of them once `takes` is used up).
class BatchingEventSender final : public agent::multiprocess::IWorkerEventSender {
public:
    explicit BatchingEventSender(std::size_t bound) : m_bound(bound) {}
    Buffer& beginEvent(std::uint32_t commandId) override
    {
        startFrame(m_buffer, commandId);
        return m_buffer;
    }
    bool send() override
    {
        if (numberOf(m_buffer) == refused) {
            return false;
        }
        if (!m_open) {
            ++writes;
            written.push_back(m_buffer);
        } else {
            m_held.push_back(m_buffer);
        }
        return true;
    }
    bool startCommandQueue(util::Log*) override { return true; }
    void disconnect() override {}
    bool openBatch() noexcept override
    {
        m_open = true;
        return true;
    }
    std::size_t heldFrames() const noexcept override { return m_held.size(); }
    bool batchFull() const noexcept override { return m_held.size() >= m_bound; }
    std::size_t flushBatch() override
    {
        m_open = false;
        if (m_held.empty()) {
            return 0;
        }
        ++writes;
        std::size_t count = m_held.size();
        if (!takes.empty()) {
            count = std::min(count, takes.front());
            takes.erase(takes.begin());
        }
        written.insert(written.end(), m_held.begin(),
                       m_held.begin() + static_cast<std::ptrdiff_t>(count));
        m_held.clear();
        return count;
    }

    std::vector<Bytes> written;
    std::vector<std::size_t> takes;
    std::int32_t refused = -1;
    int writes = 0;

private:
    std::size_t m_bound;
    bool m_open = false;
    Buffer m_buffer;
    std::vector<Bytes> m_held;
};

/// An event with nothing to send (as a sub-path without bytes): done without a frame.
class NothingToSend final : public agent::multiprocess::WorkerEventBase {
public:
    bool send(agent::multiprocess::IWorkerEventSender*, util::Log*) override { return true; }
};

std::vector<std::int32_t> numbersOf(const std::vector<Bytes>& frames)
{
    std::vector<std::int32_t> numbers;
    for (const Bytes& frame : frames) {
        numbers.push_back(numberOf(frame));
    }
    return numbers;
}

TEST_F(CmdQueueTest, AnEventLeavesOnceItsFrameWasWrittenAndTheOthersGoAgainInOrder)
{
    BatchingEventSender sender(3);
    CmdQueue queue(debugLogger());
    queue.setSender(&sender);
    // Batches of three frames: 0 1 (nothing) 2 | 3 4 5 | 6 7
    for (std::int32_t n = 0; n < 2; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    ASSERT_TRUE(queue.push(std::make_unique<NothingToSend>()));
    for (std::int32_t n = 2; n < 8; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }

    // The first batch goes whole, of the second only its first frame: the pass ends there.
    sender.takes = {3, 1};
    queue.sendPending();
    EXPECT_EQ(range(0, 4), numbersOf(sender.written));
    EXPECT_EQ(2, sender.writes);
    EXPECT_EQ(4u, queue.size()) << "4 and 5 were not written: they wait first, with 6 and 7";

    // A refused event ends the batch; the frames held before it are written all the same.
    sender.refused = 6;
    queue.sendPending();
    EXPECT_EQ(range(0, 6), numbersOf(sender.written));
    EXPECT_EQ(2u, queue.size());

    sender.refused = -1;
    queue.sendPending();
    EXPECT_EQ(range(0, 8), numbersOf(sender.written)) << "each frame once, in push order";
    EXPECT_EQ(0u, queue.size());
    EXPECT_EQ(4, sender.writes);
}

TEST_F(CmdQueueTest, TheCapBoundsWhatWaitsForTheNextSwap)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    for (std::int32_t n = 0; n < static_cast<std::int32_t>(CmdQueue::CAPACITY); ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    auto refused = numbered(-1);
    EXPECT_FALSE(queue.push(std::move(refused)));
    EXPECT_NE(refused, nullptr);

    // A failed send moves the full list aside: producers may fill the queue once more.
    m_sender.refuse = true;
    queue.sendPending();
    const auto cap = static_cast<std::int32_t>(CmdQueue::CAPACITY);
    for (std::int32_t n = cap; n < 2 * cap; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    EXPECT_FALSE(queue.push(numbered(-1)));
    EXPECT_EQ(queue.size(), 2 * CmdQueue::CAPACITY);

    m_sender.refuse = false;
    queue.sendPending();
    EXPECT_EQ(numbersOf(m_sender), range(0, 2 * cap));
}

// Either lane takes CAPACITY events and refuses the next, which stays its caller's: the lane
// of what a new companion must know first is no way around the bound. What each took goes, in
// its order.
TEST_F(CmdQueueTest, EachLaneTakesAtMostItsCapacity)
{
    const struct {
        const char* name;
        bool (CmdQueue::*push)(std::unique_ptr<agent::multiprocess::WorkerEventBase>&&);
    } lanes[] = {{"normal", &CmdQueue::push}, {"ahead", &CmdQueue::pushAhead}};
    const auto cap = static_cast<std::int32_t>(CmdQueue::CAPACITY);
    for (const auto& lane : lanes) {
        SCOPED_TRACE(lane.name);
        RecordingEventSender sender;
        CmdQueue queue(debugLogger());
        queue.setSender(&sender);
        for (std::int32_t n = 0; n < cap; ++n) {
            ASSERT_TRUE((queue.*lane.push)(numbered(n))) << n;
        }
        auto refused = numbered(-1);
        EXPECT_FALSE((queue.*lane.push)(std::move(refused)));
        EXPECT_NE(refused, nullptr) << "the caller keeps what was refused";
        EXPECT_EQ(queue.size(), CmdQueue::CAPACITY);
        queue.sendPending();
        EXPECT_EQ(numbersOf(sender), range(0, cap));
        EXPECT_EQ(queue.size(), 0U);
    }
}

TEST_F(CmdQueueTest, TheFirstPushStartsTheWorkerThreadsUntilThatSucceeds)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    m_sender.startResult = false;
    EXPECT_TRUE(queue.push(numbered(1)));
    EXPECT_TRUE(queue.push(numbered(2)));
    EXPECT_EQ(m_sender.startCalls, 2);
    m_sender.startResult = true;
    EXPECT_TRUE(queue.push(numbered(3)));
    EXPECT_TRUE(queue.push(numbered(4)));
    EXPECT_EQ(m_sender.startCalls, 3);
}

TEST_F(CmdQueueTest, DebugLinesOnlyWhileTheSwitchIsOn)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    ASSERT_TRUE(queue.push(numbered(1)));
    queue.sendPending();
    EXPECT_TRUE(m_log.lines().empty());

    m_config.setBooleanDefaultPriority("debugLogCompanionWorkerNative", true);
    ASSERT_TRUE(queue.push(numbered(2)));
    queue.sendPending();
    EXPECT_THAT(m_log.containing("CmdQueue: "),
                testing::ElementsAre("CmdQueue: Trying to send 1 events..., 0 events in "
                                     "workerEventVector ",
                                     "CmdQueue: 0 events left to send."));
}

TEST_F(CmdQueueTest, ProducersOnManyThreadsLoseNothingAndKeepTheirOwnOrder)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    constexpr int THREADS = 4;
    constexpr int EACH = 1000;
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < EACH; ++i) {
                while (!queue.push(numbered(t * EACH + i))) {
                    std::this_thread::yield();
                }
            }
        });
    }
    // One sending thread at a time, as in a worker.
    std::thread sending([&] {
        while (producing.load()) {
            queue.sendPending();
        }
        queue.sendPending();
    });
    for (std::thread& producer : producers) {
        testsupport::joinWithin(producer, "a producer to push all its events");
    }
    producing = false;
    testsupport::joinWithin(sending, "the sending thread to send the rest");

    ASSERT_EQ(m_sender.frames.size(), static_cast<std::size_t>(THREADS * EACH));
    std::vector<int> next(THREADS, 0);
    for (std::int32_t n : numbersOf(m_sender)) {
        const int t = n / EACH;
        EXPECT_EQ(n % EACH, next[t]) << "thread " << t;
        next[t] = n % EACH + 1;
    }
}

// A direct-mode worker's shutdown sends its last command while the periodic task may be
// sending too: each event still goes exactly once, in its producer's order, and the frames are
// never interleaved (the recording sender, like the socket, is not made for two threads).
TEST_F(CmdQueueTest, TwoSendingThreadsTakeTurnsAndSendEachEventOnce)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    constexpr int THREADS = 2;
    constexpr int EACH = 2000;
    std::atomic<int> producersLeft{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                while (!queue.push(numbered(t * EACH + i))) {
                    std::this_thread::yield();
                }
                // Every producer also sends, as a shutdown does after its push.
                if (i % 7 == 0) {
                    queue.sendPending();
                }
            }
            --producersLeft;
        });
    }
    threads.emplace_back([&] {
        while (producersLeft.load() > 0) {
            queue.sendPending();
        }
    });
    for (std::thread& thread : threads) {
        testsupport::joinWithin(thread, "a producer or the sender to finish");
    }
    queue.sendPending();

    ASSERT_EQ(m_sender.frames.size(), static_cast<std::size_t>(THREADS * EACH));
    std::vector<int> next(THREADS, 0);
    for (std::int32_t n : numbersOf(m_sender)) {
        const int t = n / EACH;
        ASSERT_EQ(n % EACH, next[t]) << "thread " << t;
        next[t] = n % EACH + 1;
    }
    EXPECT_EQ(queue.size(), 0U);
}

// What waits is counted while another thread sends (an ending worker's final flush reads the
// count while the shutdown sends): the count and the sending thread's pops never overlap.
TEST_F(CmdQueueTest, TheCountIsReadSafelyWhileAnotherThreadSends)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    constexpr int EVENTS = 3000;
    std::atomic<bool> done{false};
    std::thread sending([&] {
        for (int i = 0; i < EVENTS; ++i) {
            while (!queue.push(numbered(i))) {
                std::this_thread::yield();
            }
            queue.sendPending();
        }
        done = true;
    });
    std::size_t largest = 0;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            largest = std::max(largest, queue.size());
            return done.load();
        },
        "the sending thread to push and send every event"));
    testsupport::joinWithin(sending, "the sending thread to end");
    EXPECT_LE(largest, 1U);
    EXPECT_EQ(queue.size(), 0U);
    EXPECT_EQ(m_sender.frames.size(), static_cast<std::size_t>(EVENTS));
}

// Re-announcements for a new companion go ahead of everything that waits, also of a head that
// failed for the old one; the check runs at each send under the sending turn, and runs again
// at once when a send failed, so that a transport that met the new companion mid-send (and
// postponed its frame) sees the announcements go first without waiting for the next turn.
TEST_F(CmdQueueTest, AnnouncementsQueuedAheadGoBeforeEverythingThatWaits)
{
    CmdQueue queue(debugLogger());
    queue.setSender(&m_sender);
    int checks = 0;
    bool newCompanion = false;
    queue.setCompanionCheck([&](CmdQueue& q) {
        ++checks;
        if (!newCompanion) {
            return false;
        }
        newCompanion = false;
        EXPECT_TRUE(q.pushAhead(numbered(100)));
        EXPECT_TRUE(q.pushAhead(numbered(101)));
        return true;
    });
    for (std::int32_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(queue.push(numbered(n)));
    }
    m_sender.refuse = true;
    queue.sendPending();
    EXPECT_EQ(checks, 2) << "once before the sends, once after the failure";
    EXPECT_EQ(queue.size(), 3U);
    ASSERT_TRUE(queue.push(numbered(3)));

    // The head fails once more, against the companion that is gone, which the check then finds
    // replaced: the announcements go at once, then the head and the rest in their order.
    m_sender.refuse = false;
    m_sender.refuseNext = 1;
    newCompanion = false;
    checks = 0;
    queue.setCompanionCheck([&, first = true](CmdQueue& q) mutable {
        ++checks;
        if (first) {
            first = false;
            return false;
        }
        EXPECT_TRUE(q.pushAhead(numbered(100)));
        EXPECT_TRUE(q.pushAhead(numbered(101)));
        return true;
    });
    queue.sendPending();
    EXPECT_EQ(numbersOf(m_sender), (std::vector<std::int32_t>{100, 101, 0, 1, 2, 3}));
    EXPECT_EQ(queue.size(), 0U);
    EXPECT_EQ(checks, 2);

    // Without a sender nothing goes ahead either.
    queue.setSender(nullptr);
    auto kept = numbered(7);
    EXPECT_FALSE(queue.pushAhead(std::move(kept)));
    EXPECT_NE(kept, nullptr);
}

/// A transport whose first send blocks (as connect or sendmsg may) until the test lets it go.
class BlockingEventSender final : public agent::multiprocess::IWorkerEventSender {
public:
    Buffer& beginEvent(std::uint32_t commandId) override { return recording.beginEvent(commandId); }
    bool send() override
    {
        if (!m_blocked.exchange(true)) {
            entered.set_value();
            m_release.wait();
        }
        return recording.send();
    }
    bool startCommandQueue(util::Log* log) override { return recording.startCommandQueue(log); }
    void disconnect() override { recording.disconnect(); }
    void release() { m_releasePromise.set_value(); }

    RecordingEventSender recording;
    std::promise<void> entered;

private:
    std::atomic<bool> m_blocked{false};
    std::promise<void> m_releasePromise;
    std::shared_future<void> m_release{m_releasePromise.get_future().share()};
};

constexpr auto kBounded = std::chrono::seconds(60);

// While the sending thread blocks in its transport, a second sender (a direct-mode shutdown)
// sleeps on the turn instead of spinning beside it, then sends what is left: each event once, in
// push order. A child forked meanwhile lets the queue go; one forked at rest sends with it.
TEST_F(CmdQueueTest, ASecondSenderSleepsWhileTheFirstBlocksInItsTransport)
{
    CmdQueue queue(debugLogger());
    BlockingEventSender blocking;
    queue.setSender(&blocking);
    ASSERT_TRUE(queue.push(numbered(0)));
    std::future<void> entered = blocking.entered.get_future();
    std::thread first([&] { queue.sendPending(); });
    ASSERT_EQ(entered.wait_for(kBounded), std::future_status::ready);

    ASSERT_TRUE(queue.push(numbered(1)));
    std::atomic<pid_t> secondTid{0};
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        secondTid = ::gettid();
        queue.sendPending();
        secondDone = true;
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return secondTid.load() != 0; },
                                       "the second sender to start"));
    const bool slept = testsupport::waitUntil(
        [&] { return testsupport::blockedSyscallOf(secondTid.load()) == SYS_futex; },
        std::chrono::seconds(30), "the second sender to sleep on the turn");
    EXPECT_TRUE(slept) << "the second sender spins instead of sleeping";
    EXPECT_FALSE(secondDone.load()) << "it waits for its turn";

    // Forked now: the turn is taken and its wait in use; the child lets the queue go.
    const pid_t busy = ::fork();
    if (busy == 0) {
        ::_exit(queue.heldAtFork() ? 0 : 1);
    }
    ASSERT_GT(busy, 0);
    EXPECT_EQ(testsupport::exitCodeOf(busy, kBounded), 0);

    blocking.release();
    testsupport::joinWithin(first, "the released first sender to return");
    testsupport::joinWithin(second, "the second sender to take its turn and return");
    EXPECT_EQ(numbersOf(blocking.recording), range(0, 2));
    EXPECT_EQ(queue.size(), 0U);

    // Forked at rest: the child's queue is whole and sends.
    ASSERT_TRUE(queue.push(numbered(2)));
    const pid_t rest = ::fork();
    if (rest == 0) {
        if (queue.heldAtFork()) {
            ::_exit(1);
        }
        queue.sendPending();
        std::thread other([&] { queue.sendPending(); });
        other.join();
        ::_exit(numbersOf(blocking.recording) == range(0, 3) ? 0 : 2);
    }
    ASSERT_GT(rest, 0);
    EXPECT_EQ(testsupport::exitCodeOf(rest, kBounded), 0);
    EXPECT_EQ(queue.size(), 1U) << "the parent's event is still its own";
}

// ---------------------------------------------------------------------------------------------
// The companion's dispatch by command id.

class RecordingReceiver final : public agent::multiprocess::CompanionEventReceiverBase {
public:
    explicit RecordingReceiver(std::uint32_t id) : m_id(id) {}
    void process(agent::multiprocess::ByteView payload, util::Log* log) override
    {
        payloads.emplace_back(payload.first, payload.second);
        logs.push_back(log);
    }
    std::uint32_t getCommandId() const override { return m_id; }

    std::vector<Bytes> payloads;
    std::vector<util::Log*> logs;

private:
    std::uint32_t m_id;
};

class HandlerDouble final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
    void updateSharedCommonStates() override { ++rounds; }
    bool isCommunicationDebugEnabled() override { return verbose; }

    int rounds = 0;
    bool verbose = false;
};

TEST(CompanionReceiverBase, DispatchesEachFrameToTheReceiverOfItsId)
{
    logtest::RecordingLog log;
    commandtest::DirectCompanionReceiver companion(&log, nullptr);
    auto first = std::make_shared<RecordingReceiver>(5);
    auto other = std::make_shared<RecordingReceiver>(6);
    companion.registerReceiver(first);
    companion.registerReceiver(other);

    const Bytes frame = commandtest::FrameBuilder().u32(5).raw("abc").bytes();
    EXPECT_TRUE(companion.deliver(frame));
    EXPECT_THAT(first->payloads, testing::ElementsAre(Bytes{'a', 'b', 'c'}));
    EXPECT_THAT(first->logs, testing::ElementsAre(nullptr));
    EXPECT_TRUE(other->payloads.empty());

    // No receiver for the id.
    EXPECT_FALSE(companion.deliver(commandtest::FrameBuilder().u32(2).raw("abc").bytes()));

    // A second registration for an id replaces the first.
    auto replacement = std::make_shared<RecordingReceiver>(5);
    companion.registerReceiver(replacement);
    EXPECT_TRUE(companion.deliver(commandtest::FrameBuilder().u32(5).bytes()));
    EXPECT_EQ(first->payloads.size(), 1U);
    EXPECT_THAT(replacement->payloads, testing::ElementsAre(Bytes{}));
}

TEST(CompanionReceiverBase, AFrameShorterThanACommandIdFailsTheReadersCheck)
{
    logtest::RecordingLog log;
    commandtest::DirectCompanionReceiver companion(&log, nullptr);
    companion.registerReceiver(std::make_shared<RecordingReceiver>(0));
    const Bytes frame{0, 0, 0};
    try {
        companion.deliver(frame);
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(util::getExceptionMessage(e),
                  "Assertion \"srcBuffer.first + sizeof(T) <= srcBuffer.second\" failed. "
                  "PrimitiveSerializer::toInt");
    }
}

TEST(CompanionReceiverBase, RequiresALog)
{
    try {
        commandtest::DirectCompanionReceiver companion(nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ(util::getExceptionMessage(e), "Assertion \"mLog\" failed.");
    }
}

TEST(CompanionReceiverBase, TheHandlerDecidesVerbosityAndHearsEveryReceiveRound)
{
    logtest::RecordingLog log;
    HandlerDouble handler;
    commandtest::DirectCompanionReceiver companion(&log, &handler);
    auto receiver = std::make_shared<RecordingReceiver>(12);
    companion.registerReceiver(receiver);

    companion.onReceiveRound();
    companion.onReceiveRound();
    EXPECT_EQ(handler.rounds, 2);

    companion.deliver(commandtest::FrameBuilder().u32(12).bytes());
    companion.deliver(commandtest::FrameBuilder().u32(9).bytes());
    EXPECT_TRUE(log.lines().empty());

    handler.verbose = true;
    companion.deliver(commandtest::FrameBuilder().u32(12).bytes());
    companion.deliver(commandtest::FrameBuilder().u32(9).bytes());
    EXPECT_THAT(receiver->logs, testing::ElementsAre(nullptr, &log));
    EXPECT_THAT(
        log.containing("CompanionReceiverBase: "),
        testing::ElementsAre("CompanionReceiverBase: processEvent command 12: processing start",
                             "CompanionReceiverBase: processEvent command 12: processing done",
                             "CompanionReceiverBase: processEvent command 9: no processor "
                             "available"));
}

} // namespace cmdqueuetest
