// Ambient sampling as the server sees it: the packets the samplers hand to the dispatcher,
// decoded from their wire bytes, over an agent double with a settable cluster clock, server
// ids and process CPU time.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/AmbientSamplingMultiProcess.h>
#include <technology/python/sampling/IPCStackSamples.h>

#include <AgentDouble.h>
#include <CorrelationTestSupport.h>
#include <LogTestSupport.h>
#include <NullDispatcher.h>
#include <ProtobufRoundTrip.h>

#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Target.h>
#include <osapi/Info.h>
#include <util/Log.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <stacksampling/AmbientStackSamplingPacket.pb-c.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tp = technology::python;
namespace tps = technology::python::sampling;
using Packet = testsupport::UnpackedOnHeap<Stacksampling__AmbientStackSamplingPacket>;

/// A dispatcher that keeps the wire bytes of every packet handed to it (the message itself
/// goes back to its allocator, as after a real send).
class CapturingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::NullDispatcher;
    using NullDispatcher::sendAsync;

    // What the tests need once the message itself is gone: its type, its packed bytes and the
    // context it was sent with.
    struct Sent {
        std::int32_t type;
        std::vector<std::uint8_t> bytes;
        agent::communication::SendContext context;
    };

    void sendAsync(agent::communication::DispatchableUniqueMessage&& message,
                   const SendContext& context, std::uint32_t) override
    {
        // packTo writes through a bare pointer, so the buffer is sized from the message first.
        // Packing happens outside the lock, which only guards the list.
        std::vector<std::uint8_t> bytes(message.getPackedSize());
        message.packTo(bytes.data());
        const std::lock_guard lock(m_mutex);
        m_sent.push_back({message.getMessageType(), std::move(bytes), context});
    }

    // Returns a copy made under the lock, so a test can read it while feeders go on sending.
    std::vector<Sent> sent() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sent;
    }

    // An index beyond the packets sent throws from at() and fails the test. Unpacking yields null
    // for malformed bytes, which is why tests compare the packet with nullptr before reading it.
    Packet packet(std::size_t index) const
    {
        const Sent one = sent().at(index);
        return Packet(stacksampling__ambient_stack_sampling_packet__unpack(
            nullptr, one.bytes.size(), one.bytes.data()));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Sent> m_sent;
};

/// Process CPU time as the test sets it, or a failing read.
class SettableOsInfo final : public osapi::Info {
public:
    std::atomic<std::int64_t> cpuMillis{0};
    std::atomic<bool> fail{false};

    util::Result processCpuTimes(osapi::info::CpuTimes& out) const override
    {
        // Cleared before the failure check, so a failed read leaves zero times behind. The test
        // that makes the read fail depends on that 0.
        out = {};
        if (fail.load()) {
            return util::Result("getrusage failed");
        }
        // Split over user and system time: the sum counts.
        out.user = cpuMillis.load() * 1000000 - 400000;
        // With cpuMillis 1000 the user part is 999600000 ns, and these 400000 ns bring the sum to
        // 1000 ms. At 0 the user part is negative, but the sum is still 0.
        out.system = 400000;
        return {};
    }
};

/// A node of a decoded packet in a form the tests compare.
struct Node {
    // The defaults describe an inner node: no samples, not cut, no indexes. An expected node
    // therefore spells out only what differs, and -1 stands for an index absent from the packet.
    Node(std::int32_t id, std::int32_t parent, std::int64_t method, std::int32_t ambient = 0,
         bool cut = false, std::int32_t threadIndex = -1, std::int32_t processIndex = -1)
        : id(id), parent(parent), method(method), ambient(ambient), cut(cut),
          threadIndex(threadIndex), processIndex(processIndex)
    {
    }
    std::int32_t id;
    std::int32_t parent;
    std::int64_t method;
    std::int32_t ambient;
    bool cut;
    std::int32_t threadIndex;
    std::int32_t processIndex;
    /// {thread index, process index, ambient count} per thread entry.
    std::vector<std::array<std::int32_t, 3>> threads;
    // Compares the thread list too, so an expected node written without one also asserts that the
    // packet has no thread entries there.
    friend bool operator==(const Node&, const Node&) = default;
};

// GoogleTest prints nodes with this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Node& n)
{
    out << "{id " << n.id << " parent " << n.parent << " method " << n.method << " ambient "
        << n.ambient << (n.cut ? " cut" : "") << " thread " << n.threadIndex << " process "
        << n.processIndex << " threads [";
    for (const auto& t : n.threads) {
        out << "(" << t[0] << "," << t[1] << "," << t[2] << ")";
    }
    return out << "]}";
}

// Keeps the packet's order, so comparisons with the result check the order of nodes as well as
// their content. The presence checks run for each node in every test that decodes a packet this
// way.
std::vector<Node> nodesOf(const Stacksampling__AmbientStackSamplingPacket& packet)
{
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < packet.n_samplenodes; ++i) {
        const Stacksampling__SampleNodeProtoMsg& m = *packet.samplenodes[i];
        Node n{m.nodeid, m.parentid, m.methodid};
        EXPECT_TRUE(m.has_nodeid && m.has_parentid && m.has_methodid);
        EXPECT_EQ(m.leafdataservice, nullptr);
        // Inner nodes carry no ambient data and keep the count 0. A stack counts as cut only if
        // the flag is both present and true.
        if (m.leafdataambient != nullptr) {
            n.ambient = m.leafdataambient->countstaterunning;
            n.cut = m.leafdataambient->has_isstacktruncated && m.leafdataambient->isstacktruncated;
        }
        // Index 0 is a real thread or process, so an absent field has to become -1 to be told
        // apart from it.
        n.threadIndex = m.has_threadindex ? m.threadindex : -1;
        n.processIndex = m.has_processindex ? m.processindex : -1;
        // A leaf reached by a single thread carries that thread's index on the node; once several
        // threads end in it, each gets an entry here instead.
        for (std::size_t t = 0; t < m.n_thread; ++t) {
            const Stacksampling__ThreadNodeProtoMsg& e = *m.thread[t];
            n.threads.push_back(
                {e.has_threadindex ? e.threadindex : -1, e.has_processindex ? e.processindex : -1,
                 e.leafdataambient != nullptr ? e.leafdataambient->countstaterunning : 0});
        }
        nodes.push_back(n);
    }
    return nodes;
}

/// {thread id, kind, name, CPU used or -1 when absent} per thread of a monitoring section.
struct ThreadRow {
    std::uint64_t id;
    int kind;
    std::string name;
    std::int64_t used;
    friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

// Turns a monitoring section into comparable rows, in the packet's order. It also requires that
// each name is sent as text with its hash field present but 0, and without a CCSID.
std::vector<ThreadRow> threadsOf(const Stacksampling__ThreadMonitoringProtoMsg& monitoring)
{
    std::vector<ThreadRow> rows;
    for (std::size_t i = 0; i < monitoring.n_thread; ++i) {
        const Stacksampling__ThreadInfoProtoMsg& t = *monitoring.thread[i];
        EXPECT_TRUE(t.has_kind && t.has_threadid && t.name != nullptr);
        EXPECT_TRUE(t.name->has_value && t.name->has_hash);
        EXPECT_EQ(t.name->hash, 0U);
        EXPECT_FALSE(t.name->has_ccsid);
        // Protobuf bytes have no terminating NUL, so the name is built from pointer and length. A
        // missing CPU figure becomes -1, distinct from a reported 0.
        rows.push_back(
            {t.threadid, static_cast<int>(t.kind),
             std::string(reinterpret_cast<const char*>(t.name->value.data), t.name->value.len),
             t.has_cputimemillisused ? t.cputimemillisused : -1});
    }
    return rows;
}

// Nanoseconds in a millisecond: the clock is moved in nanoseconds, while packets and expectations
// use milliseconds.
constexpr std::int64_t MS = 1000000;
/// A cluster time far from 0, in milliseconds.
constexpr std::int64_t T0_MS = 1'700'000'000'000;

// Wires an agent double to a clock, dispatcher, log, server ids and CPU source that the tests
// control. The agent gets bare pointers to several of these, so it is declared last and destroyed
// first; samplers are locals of the tests and go before all of them.
class AmbientSamplingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent.log = &log;
        agent.clockProvider = &clock;
        agent.dispatcher = dispatcher.get();
        agent.agentId = agent::communication::AgentId64::fromValue(0x1122334455667788ULL);
        agent.osInfo = osInfo;
        serverIds.randomServerId = 7;
        setBoolean("optionPythonStackSamplingEnableThreadMonitoring", true);
    }

    // Sets a runtime option by name; the flags object was created from this same runtime
    // configuration.
    void setInteger(const char* name, int value) { runtime.setInteger(name, value, 1, false); }
    void setBoolean(const char* name, bool value) { runtime.setBoolean(name, value, 1, false); }
    void advance(std::int64_t millis) { clock.advanceNanos(millis * MS); }

    // Each call makes a fresh sampler with an empty window over the shared agent, so tests prepare
    // the agent and its options first.
    std::unique_ptr<tps::AmbientSampling> single()
    {
        return std::make_unique<tps::AmbientSampling>(agent, &serverIds, flags);
    }
    std::unique_ptr<tps::AmbientSamplingMultiProcess> companion()
    {
        return std::make_unique<tps::AmbientSamplingMultiProcess>(agent, &serverIds, flags);
    }

    // Frames are given outermost first: {1, 2, 3} makes 1 the root and 3 the leaf that counts the
    // sample. A CPU value of 0 stands for a thread without a CPU clock.
    static void add(tps::AmbientSampling& sampler, std::uint64_t tid,
                    const std::vector<std::uint64_t>& frames, std::int64_t cpu = 0,
                    const char* name = "main", int kind = 0)
    {
        sampler.addSample(tid, kind, cpu, name, frames.data(),
                          static_cast<std::int32_t>(frames.size()));
    }

    std::size_t sentCount() const { return dispatcher->sent().size(); }

    util::RuntimeConfig runtime;
    // Built from runtime, which therefore has to be declared before it.
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(runtime);
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    // The start value, 1.7e18 ns, still fits in an int64, whose maximum is about 9.2e18.
    util::ManualClockProvider clock{T0_MS * MS, true};
    std::unique_ptr<CapturingDispatcher> dispatcher = std::make_unique<CapturingDispatcher>();
    correlationtest::FakeServerIdLogic serverIds;
    std::shared_ptr<SettableOsInfo> osInfo = std::make_shared<SettableOsInfo>();
    agentdouble::AgentDouble agent;
};

TEST_F(AmbientSamplingTest, AWindowIsSentAtTheRunThatReachesTheIntervalAndTheNextStartsWhereItEnded)
{
    auto sampler = single();
    EXPECT_EQ(sampler->getSendIntervalMillis(), 60000);
    add(*sampler, 11, {1, 2, 3});
    sampler->endRun();
    advance(30000);
    add(*sampler, 11, {1, 2, 4});
    sampler->endRun();
    // Only 30 of the 60 seconds have passed, so ending this run must not send anything.
    EXPECT_EQ(sentCount(), 0U);
    advance(30000);
    add(*sampler, 11, {1, 2, 3});
    // Exactly 60000 ms after the first sample: reaching the interval is enough, it need not be
    // exceeded. The run that triggers the packet is still part of it.
    sampler->endRun();
    ASSERT_EQ(sentCount(), 1U);

    const CapturingDispatcher::Sent sent = dispatcher->sent()[0];
    EXPECT_EQ(sent.type, 99);
    EXPECT_EQ(sent.context.target, agent::communication::Target::Server(7));
    const Packet first = dispatcher->packet(0);
    ASSERT_NE(first, nullptr);
    // The field is left off the wire, so the comparison below reads the default the unpacker fills
    // in.
    EXPECT_FALSE(first->has_contenttype);
    EXPECT_EQ(first->contenttype,
              PROTOCOLS__DISPATCHING__CONTENT__TYPE__STACK_SAMPLING_THREAD_STACKS);
    EXPECT_TRUE(first->has_stacktype);
    EXPECT_EQ(first->stacktype, 7);
    EXPECT_EQ(first->agentid64, 0x1122334455667788ULL);
    EXPECT_EQ(first->timestampmillis, T0_MS);
    EXPECT_EQ(first->endtimestampmillis, T0_MS + 60000);
    EXPECT_EQ(first->runcount, 3);
    EXPECT_FALSE(first->has_istruncated);
    EXPECT_EQ(first->n_process, 0U);
    ASSERT_NE(first->threadmonitoring, nullptr);
    // Stacks {1, 2, 3} twice and {1, 2, 4} once share nodes 1 and 2. Node ids follow the order of
    // first appearance from 1, a root has parent 0, and only the leaves count samples: 2 and 1.
    EXPECT_EQ(
        nodesOf(*first),
        (std::vector<Node>{{1, 0, 1}, {2, 1, 2}, {3, 2, 3, 2, false, 0}, {4, 2, 4, 1, false, 0}}));

    // The second window: its first run comes 10 s later, but the packet starts where the
    // first one ended.
    advance(10000);
    add(*sampler, 12, {9});
    sampler->endRun();
    advance(50000);
    add(*sampler, 12, {9});
    sampler->endRun();
    ASSERT_EQ(sentCount(), 2U);
    const Packet second = dispatcher->packet(1);
    EXPECT_EQ(second->timestampmillis, T0_MS + 60000);
    EXPECT_EQ(second->endtimestampmillis, T0_MS + 120000);
    EXPECT_EQ(second->runcount, 2);
    EXPECT_EQ(nodesOf(*second), (std::vector<Node>{{1, 0, 9, 2, false, 0}}));
    // Both messages have returned their memory to the dispatcher's allocator.
    EXPECT_EQ(dispatcher->allocator.getAllocatedSize(), 0U);
}

TEST_F(AmbientSamplingTest, WithoutClusterTimeSamplesAreDroppedAndNoWindowBegins)
{
    clock.setSynchronized(false);
    auto sampler = single();
    add(*sampler, 11, {1, 2});
    sampler->endRun();
    EXPECT_EQ(sampler->getTree().nodesUsed(), 0);
    EXPECT_EQ(sampler->getWindowStartMillis(), 0);
    EXPECT_TRUE(log.contains("Dropping stack sample because no cluster time is available yet",
                             util::Log::LEVEL_WARNING));

    // Once the clock is synchronized, the first accepted sample begins the window, at its own time
    // and not at the sampler's creation.
    clock.setSynchronized(true);
    advance(5);
    add(*sampler, 11, {1, 2});
    EXPECT_EQ(sampler->getWindowStartMillis(), T0_MS + 5);
    EXPECT_EQ(sampler->getTree().nodesUsed(), 2);
}

TEST_F(AmbientSamplingTest, ASendThatFailsIsLoggedAndTheWindowIsDiscarded)
{
    const struct {
        const char* name;
        bool dispatcher;
        std::int32_t serverId;
        bool agentId;
        const char* line;
    } cases[] = {
        {"no dispatcher", false, 7, true,
         "Can't get Dispatcher from Agent to send AmbientSampling."},
        {"no server id", true, 0, true,
         "Can't get server-id (SERVER_ID_ANY) for sending AmbientSampling."},
        {"agent id unknown", true, 7, false,
         "Exception on sending AmbientStackSamplingPacketMessage - Agent ID not yet initialized"},
    };
    // An interval of 0 makes every ended run that has a window due for sending.
    setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0);
    // Each case breaks one precondition and keeps the other two intact, so the logged line can be
    // tied to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent.dispatcher = c.dispatcher ? dispatcher.get() : nullptr;
        serverIds.randomServerId = c.serverId;
        agent.agentId = c.agentId ? agent::communication::AgentId64::fromValue(1)
                                  : agent::communication::AgentId64(true);
        auto sampler = single();
        add(*sampler, 11, {1, 2, 3});
        sampler->endRun();
        // The log is shared by all cases, but each line belongs to one case only, so the count
        // stays 1.
        EXPECT_EQ(log.containing(c.line).size(), 1U);
        EXPECT_EQ(sentCount(), 0U);
        // The window is cleared even though nothing went out: its samples do not come back in a
        // later packet.
        EXPECT_EQ(sampler->getTree().nodesUsed(), 0);
        EXPECT_EQ(sampler->getRunCount(), 0);
        EXPECT_EQ(dispatcher->allocator.getAllocatedSize(), 0U);
    }
}

TEST_F(AmbientSamplingTest, AnExhaustedAllocatorDropsThePacketAndLeaksNothingWhereverItStops)
{
    setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0);
    std::size_t refusals = 0;
    bool sent = false;
    // Every limit up to the first that fits: each refusal comes at another step of the build.
    for (std::uint64_t limit = 0; !sent && limit < 64 * 1024; limit += 16) {
        SCOPED_TRACE(limit);
        // Declared before the sampler, so it is destroyed after it within each round.
        auto limited = std::make_unique<CapturingDispatcher>(limit);
        agent.dispatcher = limited.get();
        auto sampler = single();
        add(*sampler, 11, {1, 2, 3}, 5, "first");
        add(*sampler, 12, {1, 2, 3}, 6, "second");
        // Twenty stacks with different leaves add nodes to the packet, giving the allocator many
        // more places at which to run out.
        for (std::uint64_t m = 10; m < 30; ++m) {
            add(*sampler, 13, {1, m});
        }
        sampler->endRun();
        // The first limit that lets the packet through ends the loop.
        sent = !limited->sent().empty();
        if (!sent) {
            ++refusals;
        }
        // Holds in both outcomes: a partly built packet is released after a refusal, and a sent
        // one after packing.
        EXPECT_EQ(limited->allocator.getAllocatedSize(), 0U);
        // The limited dispatcher dies at the end of this round, so the agent must not keep
        // pointing at it.
        agent.dispatcher = dispatcher.get();
    }
    // Without this, a loop that ran up to 64 KiB and never sent a packet could go unnoticed.
    EXPECT_TRUE(sent);
    EXPECT_GT(refusals, 20U);
    // Every refused packet leaves exactly one line, whichever step of the build ran out.
    EXPECT_EQ(log.containing("Out of message buffer on creating and sending "
                             "AmbientStackSamplingPacketMessage: out of message buffers")
                  .size(),
              refusals);
}

TEST_F(AmbientSamplingTest, ThreadCpuIsTheHighestValueMinusThePreviousWindowsAndProcessCpuItsGrowth)
{
    // The baseline for the first window: the growth to 1250 set before the sending run gives the
    // 250 ms expected below.
    osInfo->cpuMillis = 1000;
    auto sampler = single();
    add(*sampler, 11, {1}, 100, "main", 0);
    add(*sampler, 12, {1}, 0, "", 2);
    sampler->endRun();
    advance(60000);
    // Thread 11 was first seen at 100, so the first window reports 20. Thread 12 is not sampled
    // again but was in this window, so it is still listed.
    add(*sampler, 11, {1}, 120, "main", 0);
    osInfo->cpuMillis = 1250;
    sampler->endRun();
    ASSERT_EQ(sentCount(), 1U);
    {
        const Packet packet = dispatcher->packet(0);
        ASSERT_NE(packet->threadmonitoring, nullptr);
        EXPECT_TRUE(packet->threadmonitoring->has_processcputimemillisused);
        EXPECT_EQ(packet->threadmonitoring->processcputimemillisused, 250);
        // A thread without a CPU clock reports no CPU at all; an empty name is still written.
        EXPECT_EQ(threadsOf(*packet->threadmonitoring),
                  (std::vector<ThreadRow>{{11, 0, "main", 20}, {12, 2, "", -1}}));
    }

    advance(30000);
    add(*sampler, 11, {1}, 150);
    sampler->endRun();
    advance(30000);
    add(*sampler, 11, {1}, 180);
    osInfo->cpuMillis = 1400;
    sampler->endRun();
    ASSERT_EQ(sentCount(), 2U);
    const Packet packet = dispatcher->packet(1);
    EXPECT_EQ(packet->threadmonitoring->processcputimemillisused, 150);
    // 180 minus 120, the highest value of the previous window; the 150 seen in between does not
    // matter. Thread 12 had no sample in this window and is gone from the list.
    EXPECT_EQ(threadsOf(*packet->threadmonitoring), (std::vector<ThreadRow>{{11, 0, "main", 60}}));
}

TEST_F(AmbientSamplingTest, WithThreadMonitoringOffOnlyTheProcessCpuIsWritten)
{
    setBoolean("optionPythonStackSamplingEnableThreadMonitoring", false);
    setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0);
    osInfo->cpuMillis = 500;
    auto sampler = single();
    add(*sampler, 11, {1, 2}, 100);
    // Changed between the sample and the end of the run, so the window grows from 500 to 530.
    osInfo->cpuMillis = 530;
    sampler->endRun();
    ASSERT_EQ(sentCount(), 1U);
    const Packet packet = dispatcher->packet(0);
    // The section itself is still present, with the process figure but no threads.
    EXPECT_EQ(packet->threadmonitoring->n_thread, 0U);
    EXPECT_EQ(packet->threadmonitoring->processcputimemillisused, 30);
    // No thread index: the leaf counts without thread accounting.
    EXPECT_EQ(nodesOf(*packet), (std::vector<Node>{{1, 0, 1}, {2, 1, 2, 1}}));

    // From here on CPU reads fail. The packet must go out all the same, with one line in the log
    // and no process figure.
    osInfo->fail = true;
    add(*sampler, 11, {1, 2}, 100);
    sampler->endRun();
    EXPECT_EQ(log.containing("Error getting process cpu time: getrusage failed").size(), 1U);
    ASSERT_EQ(sentCount(), 2U);
    // 0 read now against 530 at the start: a negative figure is left out.
    EXPECT_FALSE(dispatcher->packet(1)->threadmonitoring->has_processcputimemillisused);
}

TEST_F(AmbientSamplingTest, ThreadsEndingInOneLeafAreCountedPerThreadAndCutStacksMarked)
{
    setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0);
    // At most three frames of a stack are kept.
    setInteger("optionPythonStackSamplingAmbientStackDepthLimit", 3);
    auto sampler = single();
    add(*sampler, 21, {1, 2});
    add(*sampler, 21, {1, 2});
    add(*sampler, 22, {1, 2});
    add(*sampler, 21, {1, 2});
    add(*sampler, 0, {1, 2}); // no thread: the leaf counts it, no thread does
    // Four frames against a limit of 3: frame 7 is dropped, and 6 becomes the leaf that takes the
    // count and the cut mark.
    add(*sampler, 22, {1, 5, 6, 7});
    sampler->endRun();
    ASSERT_EQ(sentCount(), 1U);
    const Packet packet = dispatcher->packet(0);
    EXPECT_TRUE(packet->has_istruncated && packet->istruncated);
    // Five samples end here: three of thread 21, one of 22 and one without a thread, so the
    // entries add up to 4 only. Thread indexes follow first appearance: 21 is 0 and 22 is 1.
    Node shared{2, 1, 2, 5};
    shared.threads = {{0, -1, 3}, {1, -1, 1}};
    EXPECT_EQ(nodesOf(*packet),
              (std::vector<Node>{{1, 0, 1}, shared, {3, 1, 5}, {4, 3, 6, 1, true, 1}}));
}

TEST_F(AmbientSamplingTest, APauseForgetsTheWindowAndARunWithoutSamplesAfterItSendsNothing)
{
    auto sampler = single();
    add(*sampler, 11, {1});
    sampler->endRun();
    // Longer than the send interval, so without the pause the next ended run would have sent this
    // window.
    advance(70000);
    sampler->pause();
    EXPECT_TRUE(log.contains("AmbientSampling paused", util::Log::LEVEL_INFO));
    EXPECT_EQ(sampler->getTree().nodesUsed(), 0);
    EXPECT_EQ(sampler->getThreadMonitoring().threadCount(), 0U);
    // Without a sample no window has begun: nothing claims to start at time 0.
    sampler->endRun();
    EXPECT_EQ(sentCount(), 0U);

    advance(10000);
    add(*sampler, 11, {2});
    sampler->endRun();
    advance(60000);
    add(*sampler, 11, {2});
    sampler->endRun();
    ASSERT_EQ(sentCount(), 1U);
    const Packet packet = dispatcher->packet(0);
    // The window starts at the first sample after the pause, 70 s plus 10 s after T0; the time
    // before it is not claimed.
    EXPECT_EQ(packet->timestampmillis, T0_MS + 80000);
    EXPECT_EQ(packet->endtimestampmillis, T0_MS + 140000);
    // The run without samples counts as well: one empty run and two with a sample.
    EXPECT_EQ(packet->runcount, 3);
}

TEST_F(AmbientSamplingTest, TheLastWindowGoesOutOnceAtShutdownHoweverShortButOnlyWithStacks)
{
    auto sampler = single();
    // No stack yet: nothing to send.
    sampler->sendLastWindow();
    EXPECT_EQ(sentCount(), 0U);

    add(*sampler, 11, {1, 2});
    sampler->endRun();
    advance(300);
    // A run the feeder left open counts as ended.
    add(*sampler, 11, {1, 3});
    advance(100);
    sampler->sendLastWindow();
    ASSERT_EQ(sentCount(), 1U);
    const Packet last = dispatcher->packet(0);
    EXPECT_EQ(last->timestampmillis, T0_MS);
    // The window ends at the stop, after its last run began.
    EXPECT_EQ(last->endtimestampmillis, T0_MS + 400);
    // One run was ended by the feeder, the other by the shutdown.
    EXPECT_EQ(last->runcount, 2);
    EXPECT_EQ(nodesOf(*last),
              (std::vector<Node>{{1, 0, 1}, {2, 1, 2, 1, false, 0}, {3, 1, 3, 1, false, 0}}));
    EXPECT_EQ(dispatcher->allocator.getAllocatedSize(), 0U);

    // Sent once: a second stop, or one right after a regular packet, sends nothing.
    sampler->sendLastWindow();
    // A full interval later a normal run sends again. Its window starts at T0 + 400, where the
    // last one ended, although its only sample came 60 s later.
    advance(60000);
    add(*sampler, 11, {4});
    sampler->endRun();
    ASSERT_EQ(sentCount(), 2U);
    EXPECT_EQ(dispatcher->packet(1)->timestampmillis, T0_MS + 400);
    // The regular packet has just emptied the window, so there is nothing left to send.
    sampler->sendLastWindow();
    EXPECT_EQ(sentCount(), 2U);
}

// A null frame pointer with a positive count and a negative count are both dropped with a log
// line. Neither adds a node nor starts a window.
TEST_F(AmbientSamplingTest, BadFrameArgumentsAreRefused)
{
    auto sampler = single();
    sampler->addSample(11, 0, 0, "main", nullptr, 3);
    const std::uint64_t frames[] = {1};
    sampler->addSample(11, 0, 0, "main", frames, -1);
    EXPECT_EQ(log.containing("Dropping stack sample of TID 11").size(), 2U);
    EXPECT_EQ(sampler->getTree().nodesUsed(), 0);
    EXPECT_EQ(sampler->getWindowStartMillis(), 0);
}

/// One captured thread of a record: frames innermost first, as the readers capture them.
struct CapturedThread {
    std::uint64_t tid;
    std::vector<std::uint64_t> frames;
    std::int64_t cpu = 0;
    std::string name = "t";
};

// Builds a process record the way the companion receives it: the frames of all threads in one flat
// list, each thread naming its first frame and frame count, and one thread info per thread at the
// same position.
tps::IPCStackSamples record(std::int32_t pid, std::int64_t processCpu,
                            const std::vector<CapturedThread>& threads)
{
    tps::IPCStackSamples r;
    r.pid = pid;
    r.processCpuTimeMillis = processCpu;
    r.samples = std::make_shared<tps::CapturedInterpreterSample>();
    for (const CapturedThread& t : threads) {
        // The list's size before the insert is this thread's offset, so this must run before its
        // frames are appended. Threads with 2 and 3 frames get offsets 0 and 2.
        r.samples->threads.push_back({t.tid, r.samples->frames.size(), t.frames.size()});
        r.samples->frames.insert(r.samples->frames.end(), t.frames.begin(), t.frames.end());
        r.threadInfos.push_back({t.cpu, t.name, 0});
    }
    return r;
}

class AmbientSamplingMultiProcessTest : public AmbientSamplingTest {
protected:
    // One record is one run of its process.
    void feed(tps::AmbientSamplingMultiProcess& sampler, tps::IPCStackSamples r)
    {
        sampler.addIpcSamples(r);
        sampler.endRun();
    }
};

TEST_F(AmbientSamplingMultiProcessTest, RunsAreCountedPerProcessAndASilentWorkerGoesAfterOneWindow)
{
    auto sampler = companion();
    for (int i = 0; i < 3; ++i) {
        // Process CPU goes 10, 11, 12, so this process reports 2 ms of use over three runs.
        feed(*sampler, record(100, 10 + i, {{1001, {3, 2, 1}, 100 + i}}));
    }
    feed(*sampler, record(200, 20, {{2001, {3, 2, 1}, 50}}));
    feed(*sampler, record(300, 30, {{3001, {4, 1}, 40}}));
    advance(60000);
    // This run completes the window. It is the second one of process 200, whose CPU grew from 20
    // to 21.
    feed(*sampler, record(200, 21, {{2001, {3, 2, 1}, 120}}));
    ASSERT_EQ(sentCount(), 1U);
    {
        const Packet packet = dispatcher->packet(0);
        EXPECT_EQ(packet->threadmonitoring, nullptr);
        // With several processes the run count stands on each process entry instead of on the
        // packet.
        EXPECT_FALSE(packet->has_runcount);
        ASSERT_EQ(packet->n_process, 3U);
        const std::int64_t pids[] = {100, 200, 300};
        const std::int32_t runs[] = {3, 2, 1};
        // The processes' own CPU figures stand in for a read of this process: the last one
        // minus the first one of the window.
        const std::int64_t cpuUsed[] = {2, 1, 0};
        for (std::size_t p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(packet->process[p]->pid, pids[p]);
            EXPECT_EQ(packet->process[p]->runcount, runs[p]);
            ASSERT_NE(packet->process[p]->threadmonitoring, nullptr);
            EXPECT_EQ(packet->process[p]->threadmonitoring->processcputimemillisused, cpuUsed[p]);
        }
        // Highest value 120 minus the first one, 50.
        EXPECT_EQ(threadsOf(*packet->process[1]->threadmonitoring),
                  (std::vector<ThreadRow>{{2001, 0, "t", 70}}));
        // Frames arrive innermost first and are walked outermost first.
        Node shared{3, 2, 3, 5};
        // Entries hold thread index, process index and count. Thread indexes start at 0 within
        // each process, so both entries have thread 0 and differ by process: three samples of pid
        // 100 and two of pid 200.
        shared.threads = {{0, 0, 3}, {0, 1, 2}};
        // Only one thread ends in this leaf, so its indexes stand on the node: thread 0 of process
        // 2, which is pid 300.
        const Node own{4, 1, 4, 1, false, 0, 2};
        EXPECT_EQ(nodesOf(*packet), (std::vector<Node>{{1, 0, 1}, {2, 1, 2}, shared, own}));
    }

    // Window 2: process 300 comes back with its baseline, 200 stays away.
    feed(*sampler, record(300, 31, {{3001, {1}, 90}}));
    advance(60000);
    feed(*sampler, record(300, 32, {{3001, {1}, 95}}));
    ASSERT_EQ(sentCount(), 2U);
    {
        const Packet packet = dispatcher->packet(1);
        // Processes without a record in this window are not listed.
        ASSERT_EQ(packet->n_process, 1U);
        EXPECT_EQ(packet->process[0]->pid, 300);
        EXPECT_EQ(packet->process[0]->runcount, 2);
        // 95 minus 40: the baseline comes from window 1, not from the 90 that opened this window.
        EXPECT_EQ(threadsOf(*packet->process[0]->threadmonitoring),
                  (std::vector<ThreadRow>{{3001, 0, "t", 55}}));
    }

    // Window 3: 200 returns after a window away and starts afresh.
    advance(60000);
    // Window 2 passed without this process, so its old value of 120 is forgotten. A single reading
    // with no baseline gives no CPU figure, which shows as -1. The run comes a full interval after
    // the last packet and sends at once.
    feed(*sampler, record(200, 40, {{2001, {1}, 300}}));
    ASSERT_EQ(sentCount(), 3U);
    const Packet packet = dispatcher->packet(2);
    ASSERT_EQ(packet->n_process, 1U);
    EXPECT_EQ(packet->process[0]->pid, 200);
    EXPECT_EQ(threadsOf(*packet->process[0]->threadmonitoring),
              (std::vector<ThreadRow>{{2001, 0, "t", -1}}));
}

TEST_F(AmbientSamplingMultiProcessTest, TheCompanionSendsItsLastWindowAtShutdown)
{
    auto sampler = companion();
    feed(*sampler, record(100, 10, {{1001, {2, 1}, 5}}));
    advance(200);
    feed(*sampler, record(200, 20, {{2001, {1}, 7}}));
    sampler->sendLastWindow();
    ASSERT_EQ(sentCount(), 1U);
    const Packet packet = dispatcher->packet(0);
    // The window is far shorter than the send interval; only the shutdown sends it.
    EXPECT_EQ(packet->endtimestampmillis, T0_MS + 200);
    ASSERT_EQ(packet->n_process, 2U);
    EXPECT_EQ(packet->process[0]->pid, 100);
    EXPECT_EQ(packet->process[1]->pid, 200);
    sampler->sendLastWindow();
    EXPECT_EQ(sentCount(), 1U);
}

TEST_F(AmbientSamplingMultiProcessTest, RecordsWhoseThreadsDoNotMatchAreRefusedButTheirRunCounts)
{
    auto sampler = companion();
    tps::IPCStackSamples mismatched = record(100, 1, {{1, {1}}, {2, {2}}, {3, {3}}});
    // Leaves three sampled threads against two thread infos, so infos could no longer be matched
    // to threads by position.
    mismatched.threadInfos.pop_back();
    feed(*sampler, mismatched);
    EXPECT_TRUE(log.contains("ipcStackSamples not same number of samples and threadInfos! Dropping "
                             "samples. n-samples: 3, n-threadInfos: 2",
                             util::Log::LEVEL_WARNING));
    // The record is dropped, yet the run that brought it is counted.
    EXPECT_EQ(sampler->getRunCount(), 1);

    tps::IPCStackSamples outside = record(100, 1, {{1, {1, 2}}});
    // Claims three frames where the record holds two.
    outside.samples->threads[0].frameCount = 3;
    feed(*sampler, outside);
    tps::IPCStackSamples beyond = record(100, 1, {{1, {1, 2}}});
    // The largest 64-bit offset: adding the frame count of 2 wraps around to 1, which looks in
    // range. The record has to be refused all the same.
    beyond.samples->threads[0].firstFrame = ~std::uint64_t{0};
    feed(*sampler, beyond);
    EXPECT_EQ(log.containing("ipcStackSamples of pid 100 has threads beyond its 2 frames!").size(),
              2U);

    EXPECT_EQ(sampler->getRunCount(), 3);
    EXPECT_EQ(sampler->getTree().nodesUsed(), 0);
    // A refused record must not even create an entry for its process.
    EXPECT_EQ(sampler->getProcessMonitoring().processCount(), 0U);
}

TEST_F(AmbientSamplingMultiProcessTest, AfterAPauseRecordsAreDroppedUntilTheCoolDownHasPassed)
{
    EXPECT_EQ(companion()->getCoolDownMillis(), 6000);
    setBoolean("debugPythonLogAmbientSampling", true);
    // A sample period of 1000 ms: five periods and a second.
    setInteger("optionPythonStackSamplingAmbientSampleRateMillis", 1000);
    const struct {
        std::int64_t after;
        bool accepted;
    } cases[] = {{5000, false}, {6000, false}, {7000, true}};
    // The cool-down is 5 * 1000 + 1000 = 6000 ms. A record after exactly 6000 ms is still dropped;
    // more time than that has to pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        // The log is shared by all rounds, so the resume line is counted relative to what was
        // there before.
        const std::size_t resumed = log.containing("Resuming AmbientSamplingMultiProcess").size();
        auto sampler = companion();
        sampler->pause();
        EXPECT_EQ(sampler->getCoolDownMillis(), 6000);
        // A pause while paused does not prolong the cool-down.
        advance(1000);
        sampler->pause();
        // Brings the time since the first pause to c.after. In the 7000 case only 6000 ms have
        // passed since the second pause, so the record would be dropped if that pause had
        // restarted the cool-down.
        advance(c.after - 1000);
        feed(*sampler, record(100, 1, {{1, {1}}}));
        EXPECT_EQ(sampler->getTree().nodesUsed(), c.accepted ? 1 : 0);
        EXPECT_EQ(sampler->isPaused(), !c.accepted);
        EXPECT_EQ(
            log.containing("Resuming AmbientSamplingMultiProcess from previous pause.").size(),
            resumed + (c.accepted ? 1 : 0));
    }
    // One line for each of the two cases that were still cooling down.
    EXPECT_EQ(log.containing("Dropping samples while beeing paused (cool-down).").size(), 2U);
    EXPECT_EQ(sentCount(), 0U);
}

TEST_F(AmbientSamplingTest, TwoFeedersShareOneSamplerWithoutLosingRunsOrSamples)
{
    // Every ended run may send, so packets are built and windows cleared constantly while the
    // other thread adds samples.
    setInteger("optionPythonStackSamplingAmbientDurationBetweenPacketSendMillis", 0);
    auto sampler = single();
    constexpr int RUNS = 500;
    auto feeder = [&](std::uint64_t tid) {
        for (int i = 0; i < RUNS; ++i) {
            // Both feeders share root 1 and then branch by thread id into seven leaves each, so a
            // window can mix stacks of both.
            const std::vector<std::uint64_t> frames{1, tid, static_cast<std::uint64_t>(i % 7)};
            sampler->addSample(tid, 0, i, "feeder", frames.data(), 3);
            sampler->endRun();
        }
    };
    std::thread first(feeder, 101);
    std::thread second(feeder, 202);
    // Both feeders must be finished before the packets are added up.
    first.join();
    second.join();
    std::int64_t runs = 0;
    std::int64_t samples = 0;
    for (std::size_t i = 0; i < sentCount(); ++i) {
        const Packet packet = dispatcher->packet(i);
        ASSERT_NE(packet, nullptr);
        runs += packet->runcount;
        for (const Node& node : nodesOf(*packet)) {
            // Each sample is counted on one leaf, so the sum over all nodes is the number of
            // samples.
            samples += node.ambient;
        }
    }
    // How runs and samples are spread over packets depends on timing, but the totals do not: 500
    // runs from each feeder, with one sample per run, make 1000 of both.
    EXPECT_EQ(runs, 2 * RUNS);
    EXPECT_EQ(samples, 2 * RUNS);
}

} // namespace
