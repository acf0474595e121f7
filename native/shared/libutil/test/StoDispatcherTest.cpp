/*
 * Tests the queue between event producers and an output: a node takes entries and a dispatcher
 * thread hands them on to the node's target. Most tests put a recording target at the end and then
 * check order, limits, fairness between nodes, and starting and stopping. A dispatcher created
 * without starting lets a test fill the queues first, which makes the later order predictable.
 * Calls that could hang run on a detached thread with a time limit. The last part covers the trace
 * with its configuration, the clocks, and what a forked child may do with a queue.
 */
#include <util/AprInitializer.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/LocalClockProvider.h>
#include <util/MonotonicClockProvider.h>
#include <util/Mutex.h>
#include <util/NotImplementedException.h>
#include <util/sto/Configuration.h>
#include <util/sto/Event.h>
#include <util/sto/Trace.h>
#include <util/sto/behavior/EventBehavior.h>
#include <util/sto/distribution/DispatcherNode.h>
#include <util/sto/distribution/DispatcherThread.h>
#include <util/sto/distribution/Node.h>

#include "ThreadTestSupport.h"

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using threadtest::CapturingLog;
using threadtest::kGetsThrough;
using threadtest::kStaysBlocked;
using util::sto::distribution::DispatcherNode;
using util::sto::distribution::DispatcherThread;
using util::sto::distribution::Entry;

namespace {

// An event with a number to recognise it by and a freely chosen size, which is what the size limit
// counts.
class TestEvent : public util::sto::Event {
public:
    TestEvent(int id, std::size_t size) : m_id(id), m_size(size) {}
    std::size_t getSize() const override { return m_size; }
    int id() const { return m_id; }

private:
    int m_id;
    std::size_t m_size;
};

// The second word is the first plus one, so the two can be told apart and a swap on the way would
// show.
Entry makeEntry(int id, std::size_t size = 1, std::uintptr_t word = 0)
{
    return Entry{std::make_shared<TestEvent>(id, size), {word, word + 1}};
}

// Polls until the condition holds or the time is up. The condition is tested before the deadline,
// so one that already holds succeeds without a sleep.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the action on a detached thread; the future is ready once the action has returned and
// everything it held is released (before the test's own state, APR included, goes away).
std::future<void> runDetached(std::function<void()> action)
{
    // Shared between this function and the thread, so the promise lives on whichever of the two
    // ends first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([action = std::move(action), done]() mutable {
        action();
        // Releases what the action captured before the future becomes ready. The caller may then
        // tear down its state without the thread still holding a dispatcher or a node.
        action = nullptr;
        done->set_value();
    }).detach();
    return finished;
}

// Whether the action finished in time; one that hangs is left hanging on its own thread
// instead of blocking the test binary.
bool finishesInTime(std::function<void()> action)
{
    // Dropping this future does not wait, unlike one returned by std::async, so a hanging action
    // costs no more than the time limit.
    return runDetached(std::move(action)).wait_for(kGetsThrough) == std::future_status::ready;
}

// What arrived at a target: its name, the number of the event and the two words as they came.
struct Delivery {
    std::string node;
    int id;
    std::array<std::uintptr_t, 2> words;
};

// The output at the end of the queue: records what arrives, optionally holding each delivery
// at a gate (bounded) or throwing. Shared by the worker and the test, so it is handed over by
// shared_ptr and outlives a failed test.
class RecordingTarget : public util::sto::distribution::Node {
public:
    explicit RecordingTarget(std::string name = "n") : m_name(std::move(name)) {}

    // Records the entry first and then waits or throws, so a test sees a delivery that is still
    // held or that failed.
    int handle(const Entry& entry) override
    {
        // The cast needs no check because the tests create their entries with makeEntry, which
        // puts in a TestEvent.
        const auto* event = static_cast<const TestEvent*>(entry.event.get());
        {
            std::lock_guard lock(m_mutex);
            m_deliveries.push_back({m_name, event->id(), entry.words});
            // Linux gives the name of the calling thread here, which shows on which thread the
            // delivery took place.
            std::ifstream comm("/proc/thread-self/comm");
            std::getline(comm, m_threadName);
        }
        // Raised after the record is made: a test that sees the new number also finds the delivery
        // in the list.
        ++m_entered;
        if (m_gated.load()) {
            // The wait at the gate has an end, so a test that fails before opening it does not
            // hold the worker for ever.
            const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
            while (!m_open.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        }
        if (m_throw.load()) {
            throw std::runtime_error("target broke");
        }
        return 0;
    }

    // Returns a copy made under the lock, so the caller can go through it while the worker adds
    // more.
    std::vector<Delivery> deliveries() const
    {
        std::lock_guard lock(m_mutex);
        return m_deliveries;
    }
    std::vector<int> ids() const
    {
        std::vector<int> result;
        for (const Delivery& delivery : deliveries()) {
            result.push_back(delivery.id);
        }
        return result;
    }
    std::size_t count() const { return deliveries().size(); }
    // Waits for at least the wanted number; a test that needs the exact number compares the list
    // afterwards.
    bool waitForCount(std::size_t wanted) const
    {
        return waitUntil([&] { return count() >= wanted; });
    }
    std::string threadName() const
    {
        std::lock_guard lock(m_mutex);
        return m_threadName;
    }

    int entered() const { return m_entered.load(); }
    // Has to be set before the entry arrives, because handle looks at the flag once for each
    // delivery.
    void gate() { m_gated = true; }
    void open() { m_open = true; }
    void throwOnDelivery() { m_throw = true; }

private:
    std::string m_name;
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
    std::string m_threadName;
    std::atomic<int> m_entered{0};
    std::atomic<bool> m_gated{false};
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_throw{false};
};

// Several nodes can feed one target: it then records which node an entry came through.
class LabellingNode : public util::sto::distribution::Node {
public:
    // Journal and mutex are shared between several of these nodes, so the entries of different
    // queues end up in one common order.
    LabellingNode(std::string label, std::shared_ptr<std::vector<std::string>> journal,
                  std::shared_ptr<std::mutex> mutex)
        : m_label(std::move(label)), m_journal(std::move(journal)), m_mutex(std::move(mutex))
    {
    }
    int handle(const Entry& entry) override
    {
        const auto* event = static_cast<const TestEvent*>(entry.event.get());
        std::lock_guard lock(*m_mutex);
        // Label and number make up the record: event 1 through the node "a" becomes "a1".
        m_journal->push_back(m_label + std::to_string(event->id()));
        return 0;
    }

private:
    std::string m_label;
    std::shared_ptr<std::vector<std::string>> m_journal;
    std::shared_ptr<std::mutex> m_mutex;
};

// Both members are built before a test's own objects and destroyed after them, so APR and the log
// are there for as long as a dispatcher local to the test. APR comes first and thus goes last.
class UtilStoDispatcher : public testing::Test {
protected:
    util::AprInitializer m_apr;
    CapturingLog m_log;
};

TEST_F(UtilStoDispatcher, DeliversEntriesInOrderOnTheDispatcherThread)
{
    // The second argument decides whether the thread starts at once; with false the test calls
    // start itself.
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    auto target = std::make_shared<RecordingTarget>();
    // Two zeros mean no limit on the number of entries and none on their size.
    DispatcherNode node(dispatcher, target, 0, 0);

    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(node.handle(makeEntry(i, 1, static_cast<std::uintptr_t>(1000 + i))), 0);
    }
    ASSERT_TRUE(target->waitForCount(kCount));

    const std::vector<Delivery> deliveries = target->deliveries();
    ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(deliveries[i].id, i);
        // The two words travel unchanged.
        EXPECT_EQ(deliveries[i].words[0], static_cast<std::uintptr_t>(1000 + i));
        EXPECT_EQ(deliveries[i].words[1], static_cast<std::uintptr_t>(1001 + i));
    }
    EXPECT_EQ(target->threadName(), "QVstodispatcher");
    // Polled instead of checked at once, because the worker counts an entry off only after the
    // target has returned.
    EXPECT_TRUE(waitUntil([&] { return node.getQueuedCount() == 0; }));
}

TEST_F(UtilStoDispatcher, ProducersOnManyThreadsLoseNothingAndKeepTheirOwnOrder)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    auto target = std::make_shared<RecordingTarget>();
    // The size limit is far above the 2000 * 3 = 6000 bytes offered, so nothing is dropped. It is
    // there because sizes are only counted when a limit is set, and the last check needs that
    // count.
    DispatcherNode node(dispatcher, target, 0, 1 << 30);

    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&node, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The number contains the producer: 1203 / 500 = 2 is the producer, and the
                // remainder 203 its position.
                node.handle(makeEntry(p * kPerProducer + i, 3));
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(target->waitForCount(kProducers * kPerProducer));

    // Entries of different producers may mix freely, so only the last number of each is
    // remembered. Starting at -1 lets the number 0 pass the comparison.
    std::vector<int> last(kProducers, -1);
    for (const int id : target->ids()) {
        const int producer = id / kPerProducer;
        EXPECT_GT(id, last[producer]);
        last[producer] = id;
    }
    EXPECT_TRUE(waitUntil([&] { return node.getQueuedBytes() == 0; }));
}

// One set of limits with the entries offered to it. A limit of 0 is switched off, and the name
// becomes part of the test's name, so it has to be unique and made of letters and digits.
struct LimitCase {
    const char* name;
    std::size_t itemLimit;
    std::size_t sizeLimit;
    std::vector<std::size_t> sizes;    // offered in this order while the worker is not running
    std::vector<int> accepted;         // indexes of the entries that get through
    std::size_t queuedBytesAfterOffer; // only counted with a size limit
};

class UtilStoDispatcherLimits : public UtilStoDispatcher,
                                public testing::WithParamInterface<LimitCase> {};

TEST_P(UtilStoDispatcherLimits, DropsWhatExceedsALimitAndAcceptsAgainOnceDrained)
{
    const LimitCase& param = GetParam();
    // Not started: nothing is served while the entries are offered.
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, false);
    auto target = std::make_shared<RecordingTarget>();
    DispatcherNode node(dispatcher, target, param.itemLimit, param.sizeLimit);

    for (std::size_t i = 0; i < param.sizes.size(); ++i) {
        // The position in the list serves as the number of the event, which is what the accepted
        // list refers to.
        node.handle(makeEntry(static_cast<int>(i), param.sizes[i]));
    }
    // The worker is not running yet, so these counts show exactly what was let in.
    EXPECT_EQ(node.getQueuedCount(), param.accepted.size());
    EXPECT_EQ(node.getQueuedBytes(), param.queuedBytesAfterOffer);

    // Only now are entries served; both counts have to come back to zero.
    dispatcher->start();
    ASSERT_TRUE(target->waitForCount(param.accepted.size()));
    EXPECT_TRUE(waitUntil([&] { return node.getQueuedCount() == 0; }));
    EXPECT_EQ(node.getQueuedBytes(), 0u);

    // Drained, the node takes entries again; what arrives in between proves that nothing of the
    // dropped entries was still on its way.
    node.handle(makeEntry(999, 1));
    // Waits for one delivery more than were accepted. A dropped entry that was delivered after all
    // would stand in the list before 999.
    ASSERT_TRUE(target->waitForCount(param.accepted.size() + 1));
    std::vector<int> expected = param.accepted;
    expected.push_back(999);
    EXPECT_EQ(target->ids(), expected);
}

// The size limit looks at what is queued before the new entry. With a limit of 100 and entries of
// 40, the third finds 80 and gets in, making 120, and the fourth finds 120 and is dropped. In the
// same way an event of 150 enters an empty queue and shuts out the 10 after it. With both limits
// set, whichever is reached first decides: two entries of 10 fill an item limit of 2 at only 20
// bytes.
INSTANTIATE_TEST_SUITE_P(
    UtilSto, UtilStoDispatcherLimits,
    testing::Values(
        LimitCase{"ItemLimitKeepsThree", 3, 0, {1, 1, 1, 1, 1}, {0, 1, 2}, 0},
        LimitCase{"SizeLimitTakesABigEventWhenEmpty", 0, 100, {150, 10}, {0}, 150},
        LimitCase{"LastAcceptedEventMayPassTheSizeLimit", 0, 100, {40, 40, 40, 40}, {0, 1, 2}, 120},
        LimitCase{"ItemLimitBeforeSizeLimit", 2, 100, {10, 10, 10}, {0, 1}, 20},
        LimitCase{"SizeLimitBeforeItemLimit", 3, 100, {150, 1}, {0}, 150},
        LimitCase{"NoLimits", 0, 0, {1000, 1000, 1000, 1000}, {0, 1, 2, 3}, 0}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(UtilStoDispatcher, NodesOnOneThreadTakeTurnsOneEntryEach)
{
    // Not started until both queues are filled; otherwise the order would depend on how fast the
    // entries came in.
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, false);
    auto journal = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // The order of creation decides who is served first, so "a" has to be made before "b".
    DispatcherNode a(dispatcher, std::make_shared<LabellingNode>("a", journal, mutex), 0, 0);
    DispatcherNode b(dispatcher, std::make_shared<LabellingNode>("b", journal, mutex), 0, 0);
    for (int i = 0; i < 3; ++i) {
        a.handle(makeEntry(i));
    }
    for (int i = 0; i < 2; ++i) {
        b.handle(makeEntry(i));
    }

    dispatcher->start();
    // The worker is still appending, so the size is read under the journal's mutex.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(*mutex);
        return journal->size() >= 5;
    }));
    std::lock_guard lock(*mutex);
    // The turns alternate while both queues have entries. After b1 the second queue is empty, and
    // the first goes on alone with a2.
    EXPECT_EQ(*journal, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2"}));
}

TEST_F(UtilStoDispatcher, ADestroyedNodeIsNoLongerServed)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, false);
    auto gone = std::make_shared<RecordingTarget>("gone");
    auto kept = std::make_shared<RecordingTarget>("kept");
    {
        // The node is destroyed with three entries still queued, and the dispatcher has to drop
        // them along with it.
        auto node = std::make_unique<DispatcherNode>(dispatcher, gone, 0, 0);
        for (int i = 0; i < 3; ++i) {
            node->handle(makeEntry(i));
        }
    }
    // Created after the first node is gone, and its entry is the one whose arrival ends the wait
    // below.
    DispatcherNode node(dispatcher, kept, 0, 0);
    node.handle(makeEntry(7));

    dispatcher->start();
    ASSERT_TRUE(kept->waitForCount(1));
    // The worker has passed the cleared slot (it comes first) by the time the later node was
    // served.
    EXPECT_EQ(gone->count(), 0u);
    EXPECT_EQ(kept->ids(), std::vector<int>{7});
}

TEST_F(UtilStoDispatcher, ANodeNeedsADispatcherAndATarget)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, false);
    EXPECT_THROW(DispatcherNode(nullptr, std::make_shared<RecordingTarget>(), 0, 0),
                 util::IllegalArgumentException);
    EXPECT_THROW(DispatcherNode(dispatcher, nullptr, 0, 0), util::IllegalArgumentException);
    // Both attempts to create a node failed, so none is registered and the position 5 does not
    // exist.
    EXPECT_THROW(dispatcher->signal(5), util::IllegalArgumentException);
}

TEST_F(UtilStoDispatcher, StartAndStopFollowTheRunningState)
{
    DispatcherThread idle(&m_log, false);
    EXPECT_FALSE(idle.isRunning());
    EXPECT_NO_THROW(idle.stop()); // never started: nothing to do

    DispatcherThread dispatcher(&m_log, true);
    EXPECT_TRUE(dispatcher.isRunning());
    // Caught by hand instead of with EXPECT_THROW, because the message and the name of the
    // exception are checked too.
    try {
        dispatcher.start();
        ADD_FAILURE() << "a second start was accepted";
    } catch (const util::BaseException& e) {
        EXPECT_EQ(e.getMessage(), "dispatcher thread is already running");
        EXPECT_STREQ(e.getName(), "BaseException");
    }
    // The refused start must not disturb the worker that is already there.
    EXPECT_TRUE(dispatcher.isRunning());
    dispatcher.stop();
    EXPECT_FALSE(dispatcher.isRunning());
    // Stopping a second time is allowed and does nothing, as for a dispatcher that never ran.
    EXPECT_NO_THROW(dispatcher.stop());
}

TEST_F(UtilStoDispatcher, AStoppedDispatcherCanStartAgain)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    auto target = std::make_shared<RecordingTarget>();
    DispatcherNode node(dispatcher, target, 0, 0);
    node.handle(makeEntry(1));
    ASSERT_TRUE(target->waitForCount(1));
    dispatcher->stop();

    node.handle(makeEntry(2)); // waits for the next start
    dispatcher->start();
    ASSERT_TRUE(target->waitForCount(2));
    // The target keeps its list over both runs: entry 1 came from the first, entry 2 was queued in
    // between and must appear once.
    EXPECT_EQ(target->ids(), (std::vector<int>{1, 2}));
    // The action holds its own reference to the dispatcher, so a stop that hangs still works on a
    // living object after the test has gone on.
    EXPECT_TRUE(finishesInTime([dispatcher] { dispatcher->stop(); }));
}

TEST_F(UtilStoDispatcher, StopsPromptlyWhateverTheWorkerIsDoing)
{
    // Started and stopped at once, the worker may be anywhere between its first check and its
    // wait; a wake-up lost there would leave the stop waiting for good.
    EXPECT_TRUE(finishesInTime([this] {
        // Many rounds are needed because the critical moment is short and a single start would
        // seldom hit it.
        for (int i = 0; i < 200; ++i) {
            auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
            auto target = std::make_shared<RecordingTarget>();
            DispatcherNode node(dispatcher, target, 0, 0);
            // Even rounds give the worker an entry, odd ones leave it idle, so the stop meets both
            // a busy and a waiting worker.
            if (i % 2 == 0) {
                node.handle(makeEntry(i));
            }
            dispatcher->stop();
        }
    }));
}

TEST_F(UtilStoDispatcher, StopWaitsForTheDeliveryUnderWayAndLeavesTheRestQueued)
{
    // Queued before the start: a producer's signal would wait for the held delivery.
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, false);
    auto target = std::make_shared<RecordingTarget>();
    // Closed before the start, so the very first delivery is held.
    target->gate();
    auto node = std::make_shared<DispatcherNode>(dispatcher, target, 0, 0);
    for (int i = 0; i < 3; ++i) {
        node->handle(makeEntry(i));
    }
    dispatcher->start();
    // From here on the worker is known to be inside the target with entry 0, and the two others
    // are still queued.
    ASSERT_TRUE(waitUntil([&] { return target->entered() == 1; }));

    // Runs on another thread, because the stop can't return until this test opens the gate.
    std::future<void> stopDone = runDetached([dispatcher] { dispatcher->stop(); });
    EXPECT_EQ(stopDone.wait_for(kStaysBlocked), std::future_status::timeout);
    // The state changes as soon as the stop is asked for, while the call itself still waits for
    // the worker.
    ASSERT_TRUE(waitUntil([&] { return !dispatcher->isRunning(); }));

    target->open();
    ASSERT_EQ(stopDone.wait_for(kGetsThrough), std::future_status::ready);
    // After the gate opens, the worker finishes entry 0 and sees the stop before it takes entry 1.
    EXPECT_EQ(target->ids(), std::vector<int>{0});
    // The delivered entry has been counted off; the other two stay for a later start.
    EXPECT_EQ(node->getQueuedCount(), 2u);
}

TEST_F(UtilStoDispatcher, ATargetThatThrowsEndsTheWorkerWithOneLogLine)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    auto target = std::make_shared<RecordingTarget>();
    target->throwOnDelivery();
    DispatcherNode node(dispatcher, target, 0, 0);

    node.handle(makeEntry(1));
    // Looks for one line with both the fixed text and the message of the exception. The level is
    // part of the result: the right text at another level does not count as reported.
    const auto reported = [&] {
        for (const threadtest::LogLine& line : m_log.lines()) {
            if (line.text.find("Unexpected exception sto DispatcherThread worker") !=
                    std::string::npos &&
                line.text.find("target broke") != std::string::npos) {
                return line.level == util::Log::LEVEL_WARNING;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(reported));

    // Later entries are queued but no longer served; shutting down still ends cleanly.
    node.handle(makeEntry(2));
    // Gives a worker that was still alive time to deliver the second entry, so the check below
    // means something.
    std::this_thread::sleep_for(kStaysBlocked);
    EXPECT_EQ(target->ids(), std::vector<int>{1});
    // The count is 2 because entry 1 was never counted off, its target having thrown, and entry 2
    // is still waiting.
    EXPECT_EQ(node.getQueuedCount(), 2u);
    EXPECT_TRUE(finishesInTime([dispatcher] { dispatcher->stop(); }));
}

TEST_F(UtilStoDispatcher, DestroyingARunningDispatcherEndsItsThread)
{
    auto target = std::make_shared<RecordingTarget>();
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    {
        // The node has its own scope and is gone before the dispatcher, after its one entry has
        // arrived.
        DispatcherNode node(dispatcher, target, 0, 0);
        node.handle(makeEntry(1));
        ASSERT_TRUE(target->waitForCount(1));
    }
    // Ownership moves into the action, so the destructor with its wait for the worker runs on the
    // detached thread. If it hangs, the test fails instead of blocking.
    EXPECT_TRUE(
        finishesInTime([dispatcher = std::move(dispatcher)]() mutable { dispatcher.reset(); }));
}

// A configuration in the shape the agent's own takes: it calls back under the trace's mutex.
class TestConfiguration : public util::sto::Configuration {
public:
    // The list of calls is shared with the test, which reads the order from it after the
    // configuration has gone to the trace.
    explicit TestConfiguration(std::shared_ptr<std::vector<std::string>> calls)
        : m_calls(std::move(calls))
    {
    }
    void registerCallback(util::sto::ConfigurationCallback* callback) override
    {
        // Kept as a plain pointer: it is the trace, which owns this configuration.
        m_callback = callback;
        m_calls->push_back("callback");
    }
    void shutdown() override
    {
        // Locks as a configuration of the agent would, so a trace that called shutdown in a way
        // that conflicts with its mutex would show here.
        std::lock_guard lock(m_callback->getMutex());
        m_calls->push_back("shutdown");
    }
    void configureClock(util::sto::behavior::EventBehavior& behavior) override
    {
        // Sets both flags, so a test can tell that the default behaviour has been through here.
        behavior.setFlags(1, 1);
        m_calls->push_back("default");
    }
    void resolveChannel(const std::string& channel,
                        util::sto::behavior::EventBehavior& behavior) override
    {
        // The thread already holds this mutex when the trace applies its channels, so the mutex
        // has to allow locking it again from the same thread.
        std::lock_guard lock(m_callback->getMutex()); // nested inside configurationChanged
        behavior.setFlags(channel == "on" ? 1 : 0, 0);
        m_calls->push_back("apply " + channel);
    }

    util::sto::ConfigurationCallback* callback() const { return m_callback; }

private:
    std::shared_ptr<std::vector<std::string>> m_calls;
    util::sto::ConfigurationCallback* m_callback = nullptr;
};

TEST_F(UtilStoDispatcher, TraceRegistersAndReappliesItsConfigurationInChannelOrder)
{
    auto calls = std::make_shared<std::vector<std::string>>();
    auto owned = std::make_unique<TestConfiguration>(calls);
    // Taken before the ownership moves to the trace, because the test still looks into the
    // configuration later.
    TestConfiguration* configuration = owned.get();
    util::sto::Trace trace(std::move(owned));

    // The constructor registers the callback first and sets up the default behaviour second; there
    // are no channels yet to apply.
    EXPECT_EQ(*calls, (std::vector<std::string>{"callback", "default"}));
    EXPECT_EQ(configuration->callback(), &trace);
    EXPECT_EQ(trace.getConfiguration(), configuration);
    ASSERT_TRUE(trace.getDefaultBehavior());
    EXPECT_EQ(trace.getDefaultBehavior()->getFirstFlag(), 1);
    EXPECT_EQ(trace.getDefaultBehavior()->getSecondFlag(), 1);

    auto on = std::make_shared<util::sto::behavior::EventBehavior>();
    {
        // The map of behaviours belongs to the trace, and its mutex is held for direct changes to
        // it.
        std::lock_guard lock(trace.getMutex());
        // Added as zeta, on, alpha on purpose: the calls below come in alphabetical order, not in
        // the order of insertion.
        trace.getBehaviors()["zeta"] = std::make_shared<util::sto::behavior::EventBehavior>();
        trace.getBehaviors()["on"] = on;
        trace.getBehaviors()["alpha"] = std::make_shared<util::sto::behavior::EventBehavior>();
    }
    calls->clear();
    trace.configurationChanged();
    EXPECT_EQ(*calls,
              (std::vector<std::string>{"default", "apply alpha", "apply on", "apply zeta"}));
    // Seen through the test's own pointer, which shows that the trace worked on the registered
    // object and not on a copy.
    EXPECT_EQ(on->getFirstFlag(), 1);

    calls->clear();
    trace.shutdown();
    EXPECT_EQ(*calls, std::vector<std::string>{"shutdown"});
}

TEST_F(UtilStoDispatcher, ConfigurationChangesFromAnotherThreadWaitForTheTraceMutex)
{
    auto calls = std::make_shared<std::vector<std::string>>();
    util::sto::Trace trace(std::make_unique<TestConfiguration>(calls));
    calls->clear();

    // Declared outside the locked block. A future from std::async waits for its task when
    // destroyed, and inside the block it would wait for a thread that needs the mutex held here.
    std::future<void> changed;
    {
        std::lock_guard lock(trace.getMutex());
        changed = std::async(std::launch::async, [&trace] { trace.configurationChanged(); });
        // The time-out is the expected result: the other thread stands at the mutex.
        EXPECT_EQ(changed.wait_for(kStaysBlocked), std::future_status::timeout);
        // The configuration must not have been called at all while the mutex is held, not even for
        // the default behaviour.
        EXPECT_TRUE(calls->empty());
    }
    ASSERT_EQ(changed.wait_for(kGetsThrough), std::future_status::ready);
    // No channels are registered, so one call for the default behaviour is the whole round.
    EXPECT_EQ(*calls, std::vector<std::string>{"default"});
}

TEST_F(UtilStoDispatcher, TraceWithoutConfigurationDoesNothing)
{
    // Without a configuration the default behaviour still exists, with its flags left at 0, and
    // both calls below simply return.
    util::sto::Trace trace(nullptr);
    EXPECT_EQ(trace.getConfiguration(), nullptr);
    ASSERT_TRUE(trace.getDefaultBehavior());
    EXPECT_EQ(trace.getDefaultBehavior()->getFirstFlag(), 0);
    EXPECT_NO_THROW(trace.configurationChanged());
    EXPECT_NO_THROW(trace.shutdown());
}

TEST_F(UtilStoDispatcher, BehaviourStartsClearWithClocksOnWallTime)
{
    util::sto::behavior::EventBehavior behavior;
    EXPECT_EQ(behavior.getFirstFlag(), 0);
    EXPECT_EQ(behavior.getSecondFlag(), 0);
    // The addition returns the value from before, so 0 here and 1 afterwards show that the counter
    // started clear.
    EXPECT_EQ(behavior.counter().fetch_add(1), 0u);
    EXPECT_EQ(behavior.counter().load(), 1u);

    // Both count from the epoch; a minute apart would mean the offset went wrong.
    const std::int64_t monotonic = behavior.getMonotonicClock().nowMillis();
    const std::int64_t local = behavior.getLocalClock().nowMillis();
    // Two separate readings can't be equal to the millisecond, so the check allows a difference
    // below 60000 ms in either direction.
    EXPECT_LT(std::llabs(monotonic - local), 60000);
    EXPECT_FALSE(behavior.getMonotonicClock().isSynchronized());
    EXPECT_THROW(behavior.getMonotonicClock().interpolate({}), util::NotImplementedException);
}

TEST_F(UtilStoDispatcher, MonotonicClockDoesNotGoBack)
{
    const util::MonotonicClockProvider clock;
    std::int64_t previous = clock.now().time_since_epoch().count();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t now = clock.now().time_since_epoch().count();
        // Equal readings are allowed, since two calls may fall into the same tick of the clock.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

// A forked child has no dispatcher thread: what its producers hand a queue is dropped rather
// than kept for ever, and letting go of the queue and its dispatcher neither locks nor waits for
// the parent's worker (which sat waiting on the condition when the process forked).
TEST_F(UtilStoDispatcher, AForkedChildDropsEntriesAndLetsGoWithoutWaiting)
{
    auto dispatcher = std::make_shared<DispatcherThread>(&m_log, true);
    auto target = std::make_shared<RecordingTarget>();
    auto node = std::make_shared<DispatcherNode>(dispatcher, target, 0, 0);
    node->handle(makeEntry(1));
    ASSERT_TRUE(target->waitForCount(1));
    // The worker counts an entry off after handing it on: the child's copy of the counts must
    // not hold the parent's entry.
    ASSERT_TRUE(waitUntil([&] { return node->getQueuedCount() == 0; }));

    // From here the child owns copies of the queue and its counts, but the worker thread exists
    // only in the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // The node has no limits, so if the child kept these entries, the count would stand at
        // 10000 with nobody to serve them.
        for (int i = 0; i < 10000; ++i) {
            node->handle(makeEntry(i, 64));
        }
        const bool bounded = node->getQueuedCount() == 0 && node->getQueuedBytes() == 0;
        const bool foreign = !dispatcher->inCreatingProcess();
        // The node goes before the dispatcher it is registered with. Both releases happen before
        // the exit code is given, so a hang in either keeps the child from reporting success.
        node.reset();
        dispatcher.reset();
        ::_exit(bounded && foreign ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // Success needs both results: the queue stayed empty, and the child knew that the dispatcher
    // was made by another process.
    EXPECT_EQ(testsupport::exitCodeOf(child), 0);

    // The parent's queue works on.
    node->handle(makeEntry(2));
    // Waits for the second delivery in all, since entry 1 arrived before the fork. What the child
    // did to its copies can't appear in this target.
    ASSERT_TRUE(target->waitForCount(2));
    EXPECT_TRUE(dispatcher->inCreatingProcess());
}

} // namespace
