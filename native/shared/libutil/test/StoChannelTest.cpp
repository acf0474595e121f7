// Channels of a trace and the writing and fan-out nodes behind them: what reaches a writer,
// in which order, and that re-targeting while producers emit loses nothing that was taken and
// never lets two events into one writer at once.

#include <util/sto/Channel.h>
#include <util/sto/Configuration.h>
#include <util/sto/RecordedEvent.h>
#include <util/sto/Trace.h>
#include <util/sto/Writer.h>
#include <util/sto/distribution/MultiTargetNode.h>
#include <util/sto/distribution/WritingNode.h>

#include <ForkedChildren.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stochanneltest {

using util::sto::Channel;
using util::sto::EventType;
using util::sto::PropertyType;
using util::sto::PropertyValue;
using util::sto::distribution::MultiTargetNode;
using util::sto::distribution::WritingNode;

/// Records the calls as text; counts events and notices calls that overlap.
class RecordingWriter final : public util::sto::Writer {
public:
    // Marks the writer as occupied until endEvent. If the mark was already set, a second event
    // came in before the first had ended, and the overlap is remembered for the test to read.
    void beginEvent(const util::sto::ChannelInfo* channel, const EventType& type) override
    {
        if (m_inside.exchange(true)) {
            overlapped = true;
        }
        log += "begin " + (channel != nullptr ? channel->name : std::string("-")) + " " +
               type.name + ";";
        // An event of this name fails after its beginning was logged. The mark is cleared first
        // because no endEvent follows a failed begin, and the next event would otherwise look like
        // an overlap.
        if (type.name == "fails") {
            m_inside = false;
            throw std::runtime_error("writer failed");
        }
    }
    // Counts completed events only; one that failed in beginEvent is not included.
    void endEvent() override
    {
        log += "end;";
        ++events;
        m_inside = false;
    }
    void writeBool(std::size_t i, bool v) override { add(i, v ? "true" : "false"); }
    void writeString(std::size_t i, std::string_view v) override { add(i, std::string(v)); }
    // Numbers arrive by pointer and are turned into text during the call, so no pointer is kept.
    void writeInt16(std::size_t i, const std::int16_t* v) override { add(i, std::to_string(*v)); }
    void writeInt32(std::size_t i, const std::int32_t* v) override { add(i, std::to_string(*v)); }
    void writeInt64(std::size_t i, const std::int64_t* v) override { add(i, std::to_string(*v)); }
    void writeUInt16(std::size_t i, const std::uint16_t* v) override
    {
        add(i, std::to_string(*v));
    }
    void writeUInt32(std::size_t i, const std::uint32_t* v) override
    {
        add(i, std::to_string(*v));
    }
    void writeUInt64(std::size_t i, const std::uint64_t* v) override
    {
        add(i, std::to_string(*v));
    }

    // Plain members without a lock: they rely on the node letting in one event at a time, and the
    // tests read them when no producer is running.
    std::string log;
    std::size_t events = 0;
    bool overlapped = false;

private:
    // Writes the position with the value, so the log shows a swapped or missing property, as in
    // "2=-2;".
    void add(std::size_t index, const std::string& value)
    {
        log += std::to_string(index) + "=" + value + ";";
    }
    // Atomic, so that an overlap between two threads is noticed reliably by the exchange.
    std::atomic<bool> m_inside{false};
};

/// Routes every channel whose name starts with "routed" to the node it is given.
class PrefixConfiguration final : public util::sto::Configuration {
public:
    explicit PrefixConfiguration(std::shared_ptr<util::sto::distribution::Node> node)
        : m_node(std::move(node))
    {
    }
    // The callback is not kept, since the tests that need a new configuration round call the trace
    // themselves.
    void registerCallback(util::sto::ConfigurationCallback*) override {}
    void shutdown() override {}
    void configureClock(util::sto::behavior::EventBehavior&) override {}
    // The trace hands over the base type, and only a Channel has a target to set. A name that does
    // not start with "routed" gets a null target, which also takes away an earlier one.
    void resolveChannel(const std::string& name,
                        util::sto::behavior::EventBehavior& behavior) override
    {
        if (auto* channel = dynamic_cast<Channel*>(&behavior)) {
            channel->setTarget(name.rfind("routed", 0) == 0 ? m_node : nullptr);
        }
    }

private:
    std::shared_ptr<util::sto::distribution::Node> m_node;
};

// One property for each value type the writer handles, in the order in which the test passes its
// values.
std::shared_ptr<const EventType> allTypes()
{
    return std::make_shared<EventType>(EventType{
        1,
        "all",
        {{PropertyType::STRING, "s"},
         {PropertyType::BOOL, "b"},
         {PropertyType::INT16, "i16"},
         {PropertyType::INT32, "i32"},
         {PropertyType::INT64, "i64"},
         {PropertyType::UINT16, "u16"},
         {PropertyType::UINT32, "u32"},
         {PropertyType::UINT64, "u64"}}});
}

TEST(UtilStoChannel, AnEventReachesItsWritersWithEveryValueInOrder)
{
    auto writer = std::make_shared<RecordingWriter>();
    auto node = std::make_shared<WritingNode>(writer);
    Channel channel(4, "agent.x");
    // Without a target the event is refused, and the counter stays at 0 because only taken events
    // count.
    EXPECT_FALSE(channel.emitValues(allTypes(), std::string("a")));
    EXPECT_EQ(0U, channel.counter().load());

    // The same node twice: the event is written twice.
    channel.setTarget(std::make_shared<MultiTargetNode>(
        std::vector<std::shared_ptr<util::sto::distribution::Node>>{node, node}));
    // The explicit types matter: each value has to match the property at its position, and a bare
    // literal would be an int.
    EXPECT_TRUE(channel.emitValues(allTypes(), std::string("a"), true, std::int16_t{-2},
                                   std::int32_t{-3}, std::int64_t{-4}, std::uint16_t{5},
                                   std::uint32_t{6}, std::uint64_t{7}));
    const std::string one = "begin agent.x all;0=a;1=true;2=-2;3=-3;4=-4;5=5;6=6;7=7;end;";
    EXPECT_EQ(one + one, writer->log);
    // The counter belongs to the channel, so one emitted event counts once although two writings
    // came of it.
    EXPECT_EQ(1U, channel.counter().load());

    // A writer's std::exception loses that event only.
    writer->log.clear();
    // Both entries for the node try the event and fail, which gives two beginnings without an end.
    // The following event is then written twice in full, so the failure left neither the node nor
    // the fan-out stuck.
    channel.emit(std::make_shared<EventType>(EventType{2, "fails", {}}), {});
    channel.emit(std::make_shared<EventType>(EventType{3, "next", {}}), {});
    EXPECT_EQ("begin agent.x fails;begin agent.x fails;begin agent.x next;end;begin agent.x "
              "next;end;",
              writer->log);

    // A null target switches the channel off again, and emitting reports that nothing was taken.
    channel.setTarget(nullptr);
    EXPECT_FALSE(channel.hasTarget());
    EXPECT_FALSE(channel.emit(allTypes(), {}));
}

TEST(UtilStoChannel, TheTraceMakesEachChannelOnceAndRoutesItAtOnce)
{
    auto writer = std::make_shared<RecordingWriter>();
    util::sto::Trace trace(
        std::make_unique<PrefixConfiguration>(std::make_shared<WritingNode>(writer)));
    auto first = trace.getChannel("routed.a");
    auto second = trace.getChannel("other");
    // Asking again for a known name returns the same object and uses up no number: "other" still
    // gets 2.
    EXPECT_EQ(first, trace.getChannel("routed.a"));
    EXPECT_EQ(1U, first->getId());
    EXPECT_EQ(2U, second->getId());
    EXPECT_TRUE(first->hasTarget());
    EXPECT_FALSE(second->hasTarget());
    // Three lookups were made, but only two names are registered.
    EXPECT_EQ(2U, trace.getBehaviors().size());
}

// A child forked while another thread of the parent was inside the trace (here: holding its
// mutex for good) makes and re-routes channels once its fork handling reset the trace.
TEST(UtilStoChannel, AChildForkedWhileAThreadHeldTheTraceUsesItAfterTheReset)
{
    auto writer = std::make_shared<RecordingWriter>();
    util::sto::Trace trace(
        std::make_unique<PrefixConfiguration>(std::make_shared<WritingNode>(writer)));
    (void)trace.getChannel("routed.before");
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        const std::lock_guard guard(trace.getMutex());
        // Set after the mutex is taken, so the fork below can't happen before the thread holds it.
        held = true;
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return held.load(); },
                                       "the holder to take the trace's mutex"));
    // Only the forking thread exists in the child. The copied mutex is still locked there, and the
    // thread that would release it is gone.
    const pid_t child = ::fork();
    if (child == 0) {
        // Has to come before any other use of the trace in the child, as both calls below need the
        // mutex. The child leaves through _exit, which skips the exit handlers and destructors
        // copied from the parent.
        trace.resetAfterFork();
        // The number 2 shows that the child's copy kept the channel made before the fork, which
        // has number 1.
        auto channel = trace.getChannel("routed.after");
        trace.configurationChanged();
        ::_exit(channel->hasTarget() && channel->getId() == 2 ? 0 : 1);
    }
    // The holder is released and joined before the assertion, which may leave the test; destroying
    // a thread that is still joinable would end the process.
    release = true;
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::exitCodeOf(child, std::chrono::seconds(10)), 0);
    // The parent's trace is untouched by the child's reset.
    EXPECT_EQ(trace.getChannel("routed.before")->getId(), 1U);
}

// A child forked while another thread of the parent was reading a channel's route (its spin
// lock taken and released in a tight loop, so most forks catch it taken) reads the route once
// the trace's reset freed the channels' locks.
TEST(UtilStoChannel, AChildForkedWhileAThreadReadARouteReadsItAfterTheReset)
{
    auto writer = std::make_shared<RecordingWriter>();
    util::sto::Trace trace(
        std::make_unique<PrefixConfiguration>(std::make_shared<WritingNode>(writer)));
    const auto channel = trace.getChannel("routed");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            (void)channel->hasTarget();
            // Counts finished reads, so that the forking starts only once the loop is surely
            // running.
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return reads.load() >= 1000; },
                                       "the reader to read 1000 times"));
    std::vector<pid_t> children;
    // A single fork might fall between two reads. Forty of them make it likely that some child
    // starts with the lock taken.
    for (int i = 0; i < 40; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            trace.resetAfterFork();
            ::_exit(channel->hasTarget() ? 0 : 1);
        }
        children.push_back(child);
    }
    // The reader is stopped before the children are judged, because a failed assertion returns
    // from the test.
    stop = true;
    reader.join();
    for (const pid_t child : children) {
        ASSERT_GT(child, 0);
        EXPECT_EQ(testsupport::exitCodeOf(child, std::chrono::seconds(10)), 0);
    }
}

TEST(UtilStoChannel, RetargetingWhileProducersEmitNeverOverlapsAWriterNorLosesATakenEvent)
{
    auto firstWriter = std::make_shared<RecordingWriter>();
    auto secondWriter = std::make_shared<RecordingWriter>();
    const std::vector<std::shared_ptr<util::sto::distribution::Node>> nodes = {
        std::make_shared<WritingNode>(firstWriter), std::make_shared<WritingNode>(secondWriter)};
    Channel channel(1, "busy");
    const auto type = std::make_shared<EventType>(EventType{9, "tick", {{PropertyType::INT32, "n"}}});
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // The producer number is copied, since the loop variable changes while the thread runs;
        // the shared objects are taken by reference and outlive the joins.
        producers.emplace_back([&, t] {
            for (std::int32_t i = 0; i < 2000; ++i) {
                // Only events the channel reports as taken are counted; one emitted while the
                // target is null is refused and not expected at a writer. The values differ
                // between producers: the last one sends 30000 to 31999.
                if (channel.emitValues(type, std::int32_t{t * 10000 + i})) {
                    ++taken;
                }
            }
        });
    }
    std::thread switcher([&] {
        for (std::size_t i = 0; !stop.load(); ++i) {
            // The targets repeat after six steps: first, second, none, second, first, none.
            // Changes between two writers and changes to and from no target thus both occur.
            channel.setTarget(i % 3 == 2 ? nullptr : nodes[i % 2]);
            std::this_thread::yield();
        }
    });
    for (auto& producer : producers) {
        producer.join();
    }
    // The switcher runs until the producers are done, so targets keep changing for as long as
    // events are emitted.
    stop = true;
    switcher.join();
    EXPECT_FALSE(firstWriter->overlapped);
    EXPECT_FALSE(secondWriter->overlapped);
    // With the threads joined, a taken event must be in exactly one of the two counts. A lost one
    // would make the sum too small, one written twice too large.
    EXPECT_EQ(taken.load(), firstWriter->events + secondWriter->events);
}

} // namespace stochanneltest
