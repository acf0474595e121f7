// The sending cycle end to end: paths with nodes go through sendPaths, the visitor receives the
// sub-path message bytes, and a wire reader independent of the writer decodes them.

#include "CorrelationFixture.h"

#include "SubPathMessageReader.h"
#include "WaitUntil.h"

#include <correlation/AttachmentValue.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/SpanAttachment.h>
#include <correlation/core/CorrelationSerializer.h>
#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/AssertionErrorException.h>
#include <util/Log.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using correlation::HTrelline;
using correlation::MethodNodeParameter;
using correlation::SendState;
using correlation::SubPath;

namespace correlationtest {
namespace {

// Field numbers of the sub-path message and its metadata.
enum : std::uint32_t {
    TAG_ID = 2,
    SEQUENCE = 3,
    LAST_MESSAGE = 4,
    META_DATA = 5,
    NODES = 6,
    AGENT_ERROR = 9,
    PATH_INFO = 10,
    LOCAL_PATH = 11,
    AGENT_ID = 12,
    PRUNED = 13,
};
// The prefix keeps the two sets apart, because the same number means different things at each
// level: 4 is the last-message flag in the message and the sensor id in its metadata.
enum : std::uint32_t {
    M_START_TIME = 1,
    M_SENSOR_ID = 4,
    M_DURATION = 9,
    M_SKIPPED = 10,
    M_MULTIPLICITY = 13,
    M_THREAD_NAME = 15,
    M_THREAD_ID = 16,
    M_INLINED = 28,
    M_CAPTURE_REASON = 31,
    M_TRACESTATE = 32,
};

// A message without metadata gives an empty list, so a look-up in the result reports a missing
// field instead of reading through a null pointer.
std::vector<wire::Field> metaOf(const std::vector<wire::Field>& message)
{
    const wire::Field* meta = find(message, META_DATA);
    return meta != nullptr ? wire::parse(meta->bytes) : std::vector<wire::Field>{};
}

class CorrelationSendingTest : public ::testing::Test, public CorrelationFixture {
protected:
    // Has digits below the millisecond, 456789 ns, so that a start time rounded up would differ
    // from one rounded down.
    static constexpr std::int64_t START = 1'700'000'000'123'456'789LL;

    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitor visitor;

    // Runs before the test body calls build(), so the core is created with the clock already at
    // START.
    void SetUp() override { clockProvider.setNanos(START); }

    /// A started path whose start is on the agent clock.
    HTrelline start(SubPath** out = nullptr, std::int32_t sensorId = 7,
                    std::optional<std::string_view> tracestate = std::nullopt)
    {
        correlation::SubPathUniquePtr path = core->allocateSubPath();
        path->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.startNanos = START;
        // The second start time comes from the fixture's clock object, while startNanos is the
        // fixed START against which the tests compute their later times.
        data.osStartNanos = clock.now().time_since_epoch().count();
        data.sensorId = sensorId;
        // A tracestate comes with an incoming link.
        data.hasIncomingLink = tracestate.has_value();
        data.incomingTracestate = tracestate;
        path->start(*core, SubPath::Type::PATH, data);
        // Fetched before the path is handed to the accessor. Tests use this raw pointer to inspect
        // the path afterwards, which works until the cycle that releases it.
        SubPath* raw = path.get();
        const HTrelline h = core->accessor().startPathProcessing(*core, 0, path, false);
        if (out != nullptr) {
            *out = raw;
        }
        return h;
    }
    // Returns the serial number that the matching exit() needs, or 0 when the core refuses the
    // node, for example at the node limit.
    std::uint32_t enter(HTrelline h, correlation::MethodId method = 11)
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    // The serial number says which node is left, so nested nodes must be closed with the number
    // their own enter() returned.
    bool exit(HTrelline h, std::uint32_t serial)
    {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, false);
    }
    /// n sibling method nodes, each entered and left.
    void siblings(HTrelline h, int n)
    {
        // Each node is closed before the next one opens, so they all lie at the same depth, with
        // method ids from 100 upwards. When a node is refused, exit() is called with serial number
        // 0.
        for (int i = 0; i < n; ++i) {
            exit(h, enter(h, 100 + i));
        }
    }
    // Always uses the roomy allocator of the fixture. Tests about a shortage call sendPaths
    // themselves with a small one.
    void send(std::uint32_t state) { core->sendPaths(allocator, visitor, SendState{state}); }
    /// A path sent once as an update while its outer node is open, then once finished.
    SubPath* updateThenFinish()
    {
        // The inner node is finished when the update goes out, while the outer one is still open,
        // so the path needs a second message. The returned pointer stays usable because a sent
        // path waits in the release list until the next cycle of finished paths.
        SubPath* path = nullptr;
        const HTrelline h = start(&path);
        const std::uint32_t outer = enter(h, 1);
        exit(h, enter(h, 2));
        send(SendState::UPDATED);
        exit(h, outer);
        EXPECT_TRUE(endPath(h));
        send(SendState::FINISHED);
        return path;
    }
    bool logged(const std::string& part) const
    {
        for (const std::string& text : log.texts()) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CorrelationSendingTest, FinishedPathArrivesAsOneMessageInWireOrder)
{
    build();
    SubPath* path = nullptr;
    // The tracestate makes this a linked path, as start() sets the incoming link whenever one is
    // given.
    const HTrelline h = start(&path, 41, "vendor=abc");
    path->setPathInfo(*core, 77);
    path->setThreadInfo(4242, util::HashableString("worker-1"));
    // An exponent on the path, but a factor on the wire: 2 becomes 2^2 = 4 in the metadata checked
    // below.
    path->setMultiplicityExponent(2);
    path->setTraceCaptureReason(correlation::TraceCaptureReason::fromFlags(
        correlation::TraceCaptureReason::CUSTOM_TAGGING));
    const std::uint32_t outer = enter(h, 501);
    // Method 502 runs inside 501, which gives the two nodes indexes 0 and 1 and also depths 0 and
    // 1.
    exit(h, enter(h, 502));
    exit(h, outer);
    ASSERT_TRUE(endPath(h));

    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const Received& r = visitor.messages[0];
    EXPECT_EQ(r.tagId, path->tagId());
    EXPECT_EQ(r.sequence, 0);
    EXPECT_EQ(r.sendContext.target.type, 3); // server id 0: any server
    EXPECT_EQ(r.sendContext.priority, 0);

    const std::vector<wire::Field> message = r.fields();
    // The writer's order does not follow the field numbers. Comparing the whole list catches a
    // missing, an additional and a misplaced field at once.
    EXPECT_EQ(numbers(message),
              (std::vector<std::uint32_t>{PATH_INFO, AGENT_ID, SEQUENCE, TAG_ID, META_DATA,
                                          LAST_MESSAGE, NODES, NODES}));
    EXPECT_EQ(find(message, PATH_INFO)->value, 77u);
    // Wire type 1 is a fixed 64-bit value; the thread id further down has type 5, a fixed 32-bit
    // one.
    EXPECT_EQ(find(message, AGENT_ID)->wireType, 1u);
    EXPECT_EQ(find(message, SEQUENCE)->value, 0u);
    EXPECT_EQ(find(message, TAG_ID)->value, static_cast<std::uint64_t>(path->tagId()));
    EXPECT_EQ(find(message, LAST_MESSAGE)->value, 1u);

    // The nodes in list order, with their indexes, depths and method ids.
    const std::vector<wire::Field> nodes = all(message, NODES);
    // One counter can check index, depth and method id because the nodes are nested: node 0 is
    // method 501 at depth 0, node 1 is method 502 at depth 1. With siblings the depth would not
    // follow the index.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::vector<wire::Field> node = wire::parse(nodes[i].bytes);
        EXPECT_EQ(find(node, 1)->value, 1u) << "method node";
        EXPECT_EQ(find(node, 2)->value, i) << "index";
        EXPECT_EQ(find(node, 3)->value, i) << "depth";
        EXPECT_EQ(find(node, 6)->value, 501 + i) << "method id";
        EXPECT_NE(find(node, 7), nullptr) << "a completed node has its duration";
    }

    const std::vector<wire::Field> meta = metaOf(message);
    // The count of skipped nodes is absent from this list, since no node of this path was refused
    // or lost.
    EXPECT_EQ(numbers(meta), (std::vector<std::uint32_t>{
                                 M_INLINED, M_THREAD_NAME, M_THREAD_ID, M_DURATION, M_TRACESTATE,
                                 M_CAPTURE_REASON, M_MULTIPLICITY, M_SENSOR_ID, M_START_TIME}));
    EXPECT_EQ(find(meta, M_START_TIME)->value, 1'700'000'000'123u); // ms, .456789 rounds down
    EXPECT_EQ(find(meta, M_SENSOR_ID)->value, 41u);
    EXPECT_EQ(find(meta, M_MULTIPLICITY)->value, 4u);
    EXPECT_EQ(find(meta, M_THREAD_ID)->value, 4242u);
    EXPECT_EQ(find(meta, M_THREAD_ID)->wireType, 5u);
    // The thread name is a message of its own whose first field holds the text inline.
    EXPECT_EQ(wire::parse(find(meta, M_THREAD_NAME)->bytes)[0].bytes, "worker-1");
    EXPECT_EQ(find(meta, M_DURATION)->value, 0u); // 1 ns rounds to 0 us
    const std::vector<wire::Field> tracestate = wire::parse(find(meta, M_TRACESTATE)->bytes);
    // The tracestate spells out 1209 as field 1 in front of the text. A foreign tag with the same
    // 1209 leaves it out, as the link test near the end shows.
    ASSERT_EQ(numbers(tracestate), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(tracestate[0].value, 1209u);
    EXPECT_EQ(tracestate[1].bytes, "vendor=abc");
    const std::vector<wire::Field> reason = wire::parse(find(meta, M_CAPTURE_REASON)->bytes);
    ASSERT_EQ(numbers(reason), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(reason[0].value, correlation::TraceCaptureReason::CUSTOM_TAGGING);
    EXPECT_EQ(reason[1].value, 1u);

    // Written once: the path is released at the start of the next cycle of finished paths.
    EXPECT_EQ(core->serializer().releaseList().size(), 1u);
    send(SendState::FINISHED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_TRUE(core->serializer().releaseList().empty());
    EXPECT_EQ(core->pathsInUse(), 0u);
}

// The deferred node tasks see every node of a message before it is written.
TEST_F(CorrelationSendingTest, NodeProcessorRunsOverTheNodesOfEachMessage)
{
    build();
    std::vector<std::size_t> seen;
    bool finished = false;
    // The task writes into locals of the test through its captures, so it must not run after this
    // body has ended.
    core->nodeProcessor().addTask([&](correlation::Correlation&,
                                      std::vector<correlation::Node*>& nodes,
                                      const correlation::NodeProcessingContext& context) {
        seen.push_back(nodes.size());
        finished = context.pathFinished;
    });
    SubPath* path = nullptr;
    const HTrelline h = start(&path, 41, "");
    const std::uint32_t outer = enter(h, 501);
    exit(h, enter(h, 502));
    exit(h, outer);
    ASSERT_TRUE(endPath(h));

    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    // A list with the single element 2: the task ran once and was given both nodes together, not
    // once per node.
    EXPECT_EQ(seen, std::vector<std::size_t>{2});
    EXPECT_TRUE(finished);
}

// The response tagging headers a node took travel with its last message only, once.
TEST_F(CorrelationSendingTest, ResponseTaggingHeadersGoOutWithTheFinishedNode)
{
    // With a minimum age of 0, a path that has just started may already be sent as an update. The
    // default would need the clock to move on first.
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    config.setInteger("correlation.responseTaggingMode", 1, 100, false);
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    const std::uint32_t outer = enter(h, 1);
    auto headers = std::make_unique<correlation::ResponseTaggingHeaders>(
        basics::string::EncodedString("00-trace-span-01"), basics::string::EncodedString("7-2b@zq"));
    ASSERT_TRUE(core->setCurrentNodeResponseTaggingHeaders(h, headers));
    // Counts field 86 over all the nodes of a message, so a header record attached to the wrong
    // node or written twice shows up as well.
    const auto tagged = [](const std::vector<wire::Field>& message) {
        std::size_t n = 0;
        for (const wire::Field& node : all(message, NODES)) {
            n += all(wire::parse(node.bytes), 86).size();
        }
        return n;
    };

    // The node that took the headers is still open here. It travels with this message, but its
    // headers are held back until it has finished.
    send(SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(tagged(visitor.messages[0].fields()), 0u) << "not while the node runs";

    exit(h, outer);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 2u);
    const std::vector<wire::Field> last = visitor.messages[1].fields();
    ASSERT_EQ(tagged(last), 1u);
    const std::string record = find(wire::parse(all(last, NODES).front().bytes), 86)->bytes;
    // The record is searched as raw bytes, since the strings lie unencoded inside it. The test
    // never supplied the name "traceresponse", so finding it shows that the writer added it.
    EXPECT_NE(record.find("7-2b@zq"), std::string::npos);
    EXPECT_NE(record.find("traceresponse"), std::string::npos);
}

TEST_F(CorrelationSendingTest, UpdateThenLastMessageFollowTheFirstAndLastMessageRules)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path, 7, "a=b");
    path->setThreadInfo(9, util::HashableString("main"));
    const std::uint32_t outer = enter(h, 1);
    // This child is complete before the update and is therefore sent in its final form, which is
    // why the last message need not repeat it.
    exit(h, enter(h, 2)); // a finished child below the open outer node

    send(SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> first = visitor.messages[0].fields();
    const std::vector<wire::Field> firstMeta = metaOf(first);
    EXPECT_EQ(find(first, SEQUENCE)->value, 0u);
    EXPECT_EQ(find(first, LAST_MESSAGE)->value, 0u);
    EXPECT_EQ(find(first, AGENT_ERROR), nullptr);
    EXPECT_EQ(all(first, NODES).size(), 2u) << "the open call stack and the finished child";
    EXPECT_NE(find(firstMeta, M_TRACESTATE), nullptr);
    EXPECT_NE(find(firstMeta, M_THREAD_ID), nullptr);
    EXPECT_NE(find(firstMeta, M_THREAD_NAME), nullptr);
    // A running path has no duration yet; it appears with the last message.
    EXPECT_EQ(find(firstMeta, M_DURATION), nullptr);

    exit(h, outer);
    // Set after the first message went out, so only the second one can carry the error.
    path->setAgentError(7);
    ASSERT_TRUE(endPath(h));
    // Moves the clock ten seconds past the start before the last cycle.
    clockProvider.setNanos(START + 10'000'000'000LL);
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 2u);
    const std::vector<wire::Field> last = visitor.messages[1].fields();
    const std::vector<wire::Field> lastMeta = metaOf(last);
    EXPECT_EQ(find(last, SEQUENCE)->value, 1u);
    EXPECT_EQ(find(last, LAST_MESSAGE)->value, 1u);
    ASSERT_NE(find(last, AGENT_ERROR), nullptr);
    EXPECT_EQ(find(last, AGENT_ERROR)->value, 7u);
    // The tracestate and both thread fields belong to the first message of a path. The receiver
    // must keep them, because later messages leave them out.
    EXPECT_EQ(find(lastMeta, M_TRACESTATE), nullptr);
    EXPECT_EQ(find(lastMeta, M_THREAD_ID), nullptr);
    EXPECT_EQ(find(lastMeta, M_THREAD_NAME), nullptr);
    EXPECT_NE(find(lastMeta, M_DURATION), nullptr);
    EXPECT_NE(find(lastMeta, M_INLINED), nullptr) << "the string cache sends strings inline";
    // Only the outer node is left: the child was sent final with the update.
    const std::vector<wire::Field> nodes = all(last, NODES);
    ASSERT_EQ(nodes.size(), 1u);
    // Index 0 is the outer node. It was sent open with the update and comes again now, this time
    // with its duration.
    EXPECT_EQ(find(wire::parse(nodes[0].bytes), 2)->value, 0u);
    EXPECT_NE(find(wire::parse(nodes[0].bytes), 7), nullptr);
}

TEST_F(CorrelationSendingTest, PathOfThePathApiCarriesItsTraceIdAndExternalSpanId)
{
    build();
    // The tests that go through startPath() initialize the core with a cluster id first; those
    // that use start() hand their path straight to the accessor.
    correlation::Correlation::InitializeArgs args;
    args.clusterId = 5;
    core->initialize(args);
    correlation::ExternalPathData external;
    external.traceId =
        std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    external.spanId = std::array<std::uint8_t, 8>{0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x1, 0x2};
    external.serverId = 42;
    external.sensorSampled = true;
    const HTrelline h = core->startPath(7, -1, 0, external, correlation::OptionalPathData{});
    ASSERT_NE(h, 0u);
    siblings(h, 1);
    ASSERT_TRUE(core->endPath(h, -1));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const Received& r = visitor.messages[0];
    // A path bound to server 42 gets target type 2 and that id. Without a server id the type is 3,
    // as in the first test.
    EXPECT_EQ(r.sendContext.target.type, 2);
    EXPECT_EQ(r.sendContext.target.id, 42);
    const std::vector<wire::Field> meta = metaOf(r.fields());
    const wire::Field* parent = find(meta, 25);
    ASSERT_NE(parent, nullptr);
    const std::vector<wire::Field> fields = wire::parse(parent->bytes);
    // The order is part of the check, because the lines below pick trace id and span id by
    // position.
    ASSERT_EQ(numbers(fields), (std::vector<std::uint32_t>{2, 3})) << "traceId before spanId";
    EXPECT_EQ(wire::hex(fields[0].bytes), "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
    // The span id keeps its byte order on the wire, and single-digit values such as 0x1 appear as
    // 01.
    EXPECT_EQ(wire::hex(fields[1].bytes), "0a 0b 0c 0d 0e 0f 01 02");
}

TEST_F(CorrelationSendingTest, IgnoredPathSendsOnlyThePrunedMessage)
{
    config.setBoolean("debugEnableSubPathDroppingNative", false, 100, false);
    build();
    correlation::SubPathUniquePtr owned = core->allocateSubPath();
    owned->setTagId(core->nextTagId());
    SubPath::StartData data;
    data.startNanos = START;
    data.sensorId = 5;
    data.hasIncomingLink = true; // continues a trace: not a root path
    owned->start(*core, SubPath::Type::PATH, data);
    // The path is marked before it is handed over for processing, so it is an ignored one from the
    // accessor's first contact with it.
    owned->setIgnored(true);
    // The exponent would give a factor of 2^3 = 8, but an ignored path reports 0, as the metadata
    // check below shows.
    owned->setMultiplicityExponent(3);
    SubPath* path = owned.get();
    const HTrelline h = core->accessor().startPathProcessing(*core, 0, owned, false);
    ASSERT_TRUE(endPath(h));
    // No node was ever entered on this path. An ordinary path without nodes would be dropped
    // without a message; an ignored one still announces itself as pruned.
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> message = visitor.messages[0].fields();
    EXPECT_EQ(numbers(message), (std::vector<std::uint32_t>{PRUNED, AGENT_ID, SEQUENCE, TAG_ID,
                                                            META_DATA, LAST_MESSAGE}));
    EXPECT_EQ(find(message, PRUNED)->value, 1u);
    EXPECT_EQ(find(message, LAST_MESSAGE)->value, 1u);
    const std::vector<wire::Field> meta = metaOf(message);
    EXPECT_EQ(numbers(meta),
              (std::vector<std::uint32_t>{M_INLINED, M_MULTIPLICITY, M_SENSOR_ID, M_START_TIME}));
    EXPECT_EQ(find(meta, M_MULTIPLICITY)->value, 0u);
    // The sequence number does not move for a pruned message, yet the path counts as having sent
    // its last one, so nothing further follows for it.
    EXPECT_EQ(path->seqNo(), 0) << "the pruned message does not count";
    EXPECT_TRUE(path->isLastMessageSent());
}

TEST_F(CorrelationSendingTest, MainPathSendsItsOwnNodesAsLocalPathZero)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    // Makes the path its own main path. From then on its nodes and thread data are written into a
    // local path entry instead of the outer message.
    path->subPathV2AddOn.ensureMainPath(path);
    path->setThreadInfo(3, util::HashableString("t"));
    siblings(h, 2);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> message = visitor.messages[0].fields();
    EXPECT_EQ(all(message, NODES).size(), 0u);
    const wire::Field* local = find(message, LOCAL_PATH);
    ASSERT_NE(local, nullptr);
    const std::vector<wire::Field> entry = wire::parse(local->bytes);
    // localPathId, threadName, threadId, finished, then the nodes.
    EXPECT_EQ(numbers(entry), (std::vector<std::uint32_t>{1, 10, 9, 5, 3, 3}));
    EXPECT_EQ(entry[0].value, 0u);
    EXPECT_EQ(find(entry, 5)->value, 1u);
    EXPECT_EQ(find(metaOf(message), M_THREAD_ID), nullptr) << "sent in the LocalPath entry";
}

TEST_F(CorrelationSendingTest, SizeLimitDropsTheWholePathOnItsFirstMessageAndOneMessageLater)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    // At 200 bytes a message with one node fits, while one with twelve sibling nodes does not.
    // Both halves of the test depend on that.
    config.setInteger("correlation.maxSerializedSubPathMessageSize", 200, 100, false);
    build();

    // First message too big: nothing of the path is ever sent.
    SubPath* big = nullptr;
    const HTrelline h1 = start(&big);
    siblings(h1, 12);
    ASSERT_TRUE(endPath(h1));
    send(SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
    // The dropped path can still be inspected, since it is released only by the next cycle of
    // finished paths below.
    EXPECT_TRUE(big->isDroppedForSize());
    EXPECT_TRUE(logged("PATH-DROPPING: message size"));
    EXPECT_EQ(core->state().counters().values[correlation::CorrelationState::DROPPED].load(), 1);
    send(SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(core->pathsInUse(), 0u);

    // A later message too big: only that message is lost, its nodes are not sent again.
    SubPath* path = nullptr;
    const HTrelline h2 = start(&path);
    // The outer node goes out alone in the first message, with sequence number 0. That first
    // success is what makes the later loss cost a single message and not the path.
    const std::uint32_t outer = enter(h2, 1);
    send(SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    siblings(h2, 12);
    // Passes the updating time, before which a path that has already sent an update is not chosen
    // again.
    clockProvider.setNanos(START + 10'000'000'000LL);
    send(SendState::UPDATED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_TRUE(logged("DROPPED_SUBPATH_MESSAGE: message size"));
    EXPECT_FALSE(path->isDroppedForSize());
    exit(h2, outer);
    ASSERT_TRUE(endPath(h2));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 2u);
    const std::vector<wire::Field> last = visitor.messages[1].fields();
    // The lost message used up number 1, so the receiver sees 0 and then 2 and can notice the gap.
    EXPECT_EQ(find(last, SEQUENCE)->value, 2u);
    EXPECT_EQ(find(last, LAST_MESSAGE)->value, 1u);
    EXPECT_EQ(all(last, NODES).size(), 1u) << "only the outer node, the siblings were dropped";
    // The field holds 1 here, although twelve sibling nodes went missing with the lost message.
    EXPECT_EQ(find(metaOf(last), M_SKIPPED)->value, 1u);
}

TEST_F(CorrelationSendingTest, FullAllocatorKeepsTheWrittenMessageForALaterCycle)
{
    build();
    agent::communication::MessageAllocator tiny(1024);
    // 900 of 1024 bytes are taken, which leaves at most 124 for the message with its three nodes.
    void* filler = tiny.alloc(900);
    ASSERT_NE(filler, nullptr);
    const HTrelline h = start();
    siblings(h, 3);
    ASSERT_TRUE(endPath(h));

    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, 1u);
    // The counter records that the attempt failed. It does not mean that the content is gone, as
    // the pending message below shows.
    EXPECT_EQ(core->serializer().messagesDroppedForBuffers(), 1u);
    EXPECT_TRUE(logged("Not sending 1 path message(s). Last Reason: message allocator exhausted "
                       "(message kept for a later cycle)"));
    // The written message waits in the serializer and no longer needs its path, which is why the
    // path can already stand in the release list.
    EXPECT_EQ(core->serializer().pendingMessages(), 1u);
    EXPECT_EQ(core->serializer().releaseList().size(), 1u) << "the path is done";

    tiny.free(filler);
    // No path is left to serialize in this cycle; what it delivers is the kept message, still with
    // its original sequence number 0.
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> message = visitor.messages[0].fields();
    EXPECT_EQ(find(message, SEQUENCE)->value, 0u);
    EXPECT_EQ(find(message, LAST_MESSAGE)->value, 1u);
    EXPECT_EQ(all(message, NODES).size(), 3u);
    // The entry times must still be there, which shows that the kept message is the complete first
    // version.
    for (const wire::Field& node : all(message, NODES)) {
        const std::vector<wire::Field> fields = wire::parse(node.bytes);
        EXPECT_NE(find(fields, 4), nullptr) << "the entry time";
    }
    // The later success does not raise the count of unsent messages again.
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().pendingMessages(), 0u);
    EXPECT_EQ(core->pathsInUse(), 0u);
    visitor.messages.clear();
}

// Writing a message hands over what the nodes held once (a custom service, span attributes and
// span links, a link node's link, the attachments' fields): a message that finds no room in the
// allocator still arrives later with all of it.
TEST_F(CorrelationSendingTest, AMessageWithoutRoomArrivesLaterWithWhatItsNodesHandedOver)
{
    enum : std::uint32_t {
        N_LINK_ID = 11,
        N_CUSTOM_SERVICE = 32,
        N_SPAN_ATTACHMENT = 73,
        N_SPAN_ATTRIBUTES = 89
    };
    enum : std::uint32_t { RECORD_OPERATION_NAME = 2, RECORD_STATUS = 7 };
    build();
    agent::communication::MessageAllocator tiny(1 << 16);
    // The filler together with its own header takes all but 100 bytes of the 65536. The header
    // size is subtracted because a block occupies it in addition to the size asked for.
    void* filler =
        tiny.alloc((1 << 16) - 100 - agent::communication::MessageAllocator::HEADER_SIZE);
    ASSERT_NE(filler, nullptr);
    const HTrelline h = start();
    // Applies to the node that is entered next, so it has to come before enter().
    ASSERT_TRUE(core->setNextNodeCustomService(h, util::HashableString("Checkout")));
    const std::uint32_t outer = enter(h, 1);
    correlation::SpanAttributes spans;
    spans.add(util::HashableString("http.route"),
              correlation::CaptureValue(util::HashableString("/cart")));
    // This call and the attachment calls below work on the current node, so they must run while
    // the outer node is open.
    ASSERT_TRUE(core->addCurrentNodeSpanAttributes(h, spans));
    const correlation::HAttachment span =
        core->getAttachment(h, 0, correlation::attachmenttype::SPAN,
                            correlation::Correlation::ATTACHMENT_OF_CURRENT_NODE, 0);
    ASSERT_GT(span, 0);
    ASSERT_TRUE(core->setAttachmentField(
        h, span, correlation::SpanAttachment::SPAN_OPERATION_NAME,
        correlation::AttachmentValue::string(util::HashableString("GET /cart"))));
    ASSERT_TRUE(core->setAttachmentField(h, span, correlation::SpanAttachment::SPAN_STATUS_CODE,
                                         correlation::AttachmentValue::integer(2)));
    const correlation::HLink link =
        core->createLink(h, correlation::Link::SpanIdUniqueness::DEFAULT, {});
    ASSERT_NE(link, 0);
    // Adding the link creates a node of its own, so the path has two nodes in the end although
    // only one method was entered.
    ASSERT_TRUE(core->addLink(h, true, 1, link, -1));
    exit(h, outer);
    ASSERT_TRUE(endPath(h));

    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().messagesDroppedForBuffers(), 1u);
    tiny.free(filler);
    // With the filler gone, the first of these cycles delivers the kept message. The second one
    // must not deliver it again; it also gives the path time to be released.
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});

    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> message = visitor.messages[0].fields();
    EXPECT_EQ(find(message, SEQUENCE)->value, 0u);
    EXPECT_EQ(find(message, LAST_MESSAGE)->value, 1u);
    const std::vector<wire::Field> nodes = all(message, NODES);
    ASSERT_EQ(nodes.size(), 2u) << "the method node and its link node";
    const std::vector<wire::Field> method = wire::parse(nodes[0].bytes);
    EXPECT_NE(find(method, 4), nullptr) << "the entry time";
    EXPECT_NE(find(method, N_CUSTOM_SERVICE), nullptr) << "the custom service";
    EXPECT_EQ(all(method, N_SPAN_ATTRIBUTES).size(), 1u) << "the span attribute";
    const wire::Field* record = find(method, N_SPAN_ATTACHMENT);
    ASSERT_NE(record, nullptr);
    const std::vector<wire::Field> spanFields = wire::parse(record->bytes);
    EXPECT_NE(find(spanFields, RECORD_OPERATION_NAME), nullptr) << "the span's operation name";
    EXPECT_NE(find(spanFields, RECORD_STATUS), nullptr) << "the span's status";
    EXPECT_NE(find(wire::parse(nodes[1].bytes), N_LINK_ID), nullptr) << "the link node's link";
    EXPECT_EQ(core->pathsInUse(), 0u);
    // Neither the failed attempt nor the delivered message leaves a block behind in the allocator.
    EXPECT_EQ(tiny.getAllocatedSize(), 0u);
}

TEST_F(CorrelationSendingTest, EveryShortageOfTheAllocatorOnlyDelaysThePathsMessages)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    build();
    constexpr std::uint64_t LIMIT = 1 << 16;
    // Tries 121 amounts of free room, from nothing up to 600 bytes in steps of 5, so that the
    // shortage can hit the update, the last message, both or neither.
    for (std::uint64_t room = 0; room <= 600; room += 5) {
        SCOPED_TRACE(room);
        agent::communication::MessageAllocator tight(LIMIT);
        // Leaves exactly "room" bytes, because the filler's own header is taken off its size.
        void* filler =
            tight.alloc(LIMIT - room - agent::communication::MessageAllocator::HEADER_SIZE);
        ASSERT_NE(filler, nullptr);
        // An update while the outer node is open, then the last message, each in a cycle that
        // may find no room; then cycles with room.
        const HTrelline h = start();
        const std::uint32_t outer = enter(h, 1);
        exit(h, enter(h, 2));
        // Whether this message finds room depends on the pass. If it does not, the nodes it would
        // have carried must still arrive with a later cycle.
        core->sendPaths(tight, visitor, SendState{SendState::UPDATED});
        exit(h, outer);
        ASSERT_TRUE(endPath(h));
        core->sendPaths(tight, visitor, SendState{SendState::FINISHED});
        tight.free(filler);
        // The first cycle with room flushes what was held back, and the second releases the path,
        // on which the check for paths in use depends.
        core->sendPaths(tight, visitor, SendState{SendState::FINISHED});
        core->sendPaths(tight, visitor, SendState{SendState::FINISHED});

        ASSERT_FALSE(visitor.messages.empty());
        // A set, because the outer node may arrive twice: open in the update and completed in the
        // last message.
        std::set<std::uint64_t> indices;
        for (std::size_t i = 0; i < visitor.messages.size(); ++i) {
            const std::vector<wire::Field> message = visitor.messages[i].fields();
            // The position in the list must equal the sequence number. A delayed message therefore
            // may neither lose its number nor be overtaken by a later one.
            EXPECT_EQ(find(message, SEQUENCE)->value, i) << "no gap in the sequence";
            EXPECT_EQ(find(message, LAST_MESSAGE)->value,
                      i + 1 == visitor.messages.size() ? 1u : 0u);
            for (const wire::Field& node : all(message, NODES)) {
                indices.insert(find(wire::parse(node.bytes), 2)->value);
            }
        }
        EXPECT_EQ(indices, (std::set<std::uint64_t>{0, 1})) << "every node arrives";
        // The next pass starts a new path whose numbering begins at 0 again, so messages of this
        // one must not remain in the list.
        visitor.messages.clear();
        EXPECT_EQ(core->pathsInUse(), 0u);
        EXPECT_EQ(tight.getAllocatedSize(), 0u) << "every block went back";
    }
}

TEST_F(CorrelationSendingTest, MessageLargerThanTheAllocatorIsCountedAndThePathProcessed)
{
    build();
    // With 64 bytes in all, the message can never fit, however many cycles follow. The path must
    // nevertheless reach the release list and leave the pool, or it would be held for good.
    agent::communication::MessageAllocator tiny(64);
    const HTrelline h = start();
    siblings(h, 5);
    ASSERT_TRUE(endPath(h));
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().releaseList().size(), 1u);
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    EXPECT_EQ(core->pathsInUse(), 0u);
}

TEST_F(CorrelationSendingTest, SendDelayHoldsFinishedPathsBackUnlessIgnored)
{
    // A delay of n rounds means that the path is sent in cycle n + 1: 2 rounds are waited out in
    // cycles 1 and 2, and cycle 3 sends. IGNORE_DELAY makes the same path go out in cycle 1.
    struct Case {
        const char* name;
        std::uint8_t delay;
        std::uint32_t state;
        int cyclesUntilSent;
    };
    for (const Case& c :
         {Case{"no delay", 0, SendState::FINISHED, 1},
          Case{"two rounds", 2, SendState::FINISHED, 3},
          Case{"ignore delay", 2, SendState::FINISHED | SendState::IGNORE_DELAY, 1}}) {
        SCOPED_TRACE(c.name);
        build();
        visitor.messages.clear();
        SubPath* path = nullptr;
        const HTrelline h = start(&path);
        siblings(h, 1);
        ASSERT_TRUE(endPath(h));
        // Set after the path has ended and before the first cycle, so every round of the delay is
        // counted by the loop below.
        path->setSendDelayRounds(c.delay);
        int cycles = 0;
        // The limit of five cycles turns a path that never arrives into a failed comparison
        // instead of an endless loop.
        while (visitor.messages.empty() && cycles < 5) {
            send(c.state);
            ++cycles;
        }
        EXPECT_EQ(cycles, c.cyclesUntilSent);
        // Releases the sent path before its core is destroyed; the next row builds a new one.
        send(SendState::FINISHED);
        core.reset();
    }
}

TEST_F(CorrelationSendingTest, ReleaseWaitsUntilNoApiCallHoldsThePath)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    siblings(h, 1);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);

    // Adds 1 to the lower and 1 to the upper 16 bits of the access word in one step, as 0x10001 is
    // 65536 + 1.
    path->accessWord().fetch_add(0x10001); // a nested API call still holds it
    // The cycle finds the word in use, so it keeps the path in the release list and tries again
    // next time. Releasing it now would return a path to the pool while a caller still works on
    // it.
    send(SendState::FINISHED);
    EXPECT_EQ(core->serializer().releaseList().size(), 1u);
    EXPECT_EQ(core->pathsInUse(), 1u);
    EXPECT_EQ(path->accessWord().load(), 0x10001u) << "counters of a holder are left alone";

    // Takes away exactly what was added, which brings the word back to zero and lets the next
    // cycle release the path.
    path->accessWord().fetch_sub(0x10001);
    send(SendState::FINISHED);
    EXPECT_TRUE(core->serializer().releaseList().empty());
    EXPECT_EQ(core->pathsInUse(), 0u);
}

TEST_F(CorrelationSendingTest, UnfinishedAndNodeLessPathsAreNotWritten)
{
    build();
    // A path taken out of its slot but not completed goes back to its lane.
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    siblings(h, 1);
    correlation::PathAccessGuard guard;
    // Uses the accessor directly instead of the fixture's endPath(), so the path leaves its slot
    // without being marked completed.
    core->accessor().endPath(*core, h, guard);
    guard.release();
    path->end(*core, std::chrono::nanoseconds(5));
    // The path has ended but is not completed. The cycle must put it back rather than write it or
    // lose it.
    send(SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
    std::vector<SubPath*> finished;
    // Looks at what the accessor still holds. The path must stay reachable for the next cycle, as
    // the test sends it afterwards without handing it in again.
    core->accessor().collectFinishedPaths(finished);
    EXPECT_EQ(finished.size(), 1u);
    // The missing mark is what held the path back; with it, the very next cycle writes the
    // message.
    path->setCompleted();
    send(SendState::FINISHED);
    EXPECT_EQ(visitor.messages.size(), 1u);

    // A path without nodes is dropped rather than written.
    const HTrelline empty = start();
    // Ended normally, but without a single node. The message count stays at 1 and the dropped
    // counter goes up instead.
    ASSERT_TRUE(endPath(empty));
    send(SendState::FINISHED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(core->state().counters().values[correlation::CorrelationState::DROPPED].load(), 1);
}

TEST_F(CorrelationSendingTest, NodeLimitAndMissingExitsAreReportedWithTheLastMessage)
{
    // The open node and two siblings fill the limit of 3. The other two of the four siblings are
    // refused, which gives the 2 in the skipped field below.
    config.setInteger("correlation.maxNodesPerPath", 3, 100, false);
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    enter(h, 1);    // stays open: the method exit is missing
    siblings(h, 4); // below it, one more than the limit leaves room for
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<wire::Field> message = visitor.messages[0].fields();
    EXPECT_EQ(all(message, NODES).size(), 3u);
    EXPECT_EQ(find(metaOf(message), M_SKIPPED)->value, 2u);
    EXPECT_TRUE(path->isNodeLimitReached());
    EXPECT_TRUE(logged("NODE-PER-PATH-LIMIT: 1 of"));
    EXPECT_TRUE(logged("MethodExitMissing: "));
    ASSERT_NE(find(message, AGENT_ERROR), nullptr);
    // The test never sets an agent error itself; ending the path with an open node is what
    // produces this one.
    EXPECT_EQ(find(message, AGENT_ERROR)->value, SubPath::AGENT_ERROR_METHOD_EXIT_MISSING);
}

TEST_F(CorrelationSendingTest, DeleteWithoutProcessingDropsEverythingAndRefusesOtherWork)
{
    build();
    // One path stays running and one has ended, so the deletion must reach both kinds.
    start();
    const HTrelline ended = start();
    ASSERT_TRUE(endPath(ended));
    // The delete flag does not go together with the work of finished or updated paths. Both
    // combinations are refused before anything is dropped, and the call with the flag alone then
    // does the work.
    EXPECT_THROW(send(SendState::DELETE_WITHOUT_PROCESSING | SendState::FINISHED),
                 util::AssertionErrorException);
    EXPECT_THROW(send(SendState::DELETE_WITHOUT_PROCESSING | SendState::UPDATED),
                 util::AssertionErrorException);
    send(SendState::DELETE_WITHOUT_PROCESSING);
    EXPECT_TRUE(visitor.messages.empty());
    // One call is enough here; unlike sent paths, deleted ones do not wait for another cycle to be
    // released.
    EXPECT_EQ(core->pathsInUse(), 0u);
}

TEST_F(CorrelationSendingTest, SenderCyclesWhileThreadsRunPathsAndEveryPathEndsOnce)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    build();
    correlation::Correlation::InitializeArgs args;
    args.clusterId = 5;
    core->initialize(args);
    constexpr int THREADS = 4;
    constexpr int PATHS = 150;
    // Counts down as the threads finish, and tells the sending loop when no new paths can appear.
    std::atomic<int> running{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PATHS; ++i) {
                correlation::ExternalPathData external;
                external.sensorSampled = true;
                const HTrelline h = core->startPath(7, -1, 0, external, {});
                const std::uint32_t outer = enter(h, 1);
                siblings(h, 3);
                exit(h, outer);
                core->endPath(h, -1);
            }
            --running;
        });
    }
    // The sending cycles run on the main thread alone while the others start and end paths. The
    // visitor is therefore filled by one thread and needs no lock of its own.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            send(SendState::FINISHED | SendState::UPDATED);
            return running.load() == 0;
        },
        "the path threads to finish"));
    for (std::thread& t : threads) {
        testsupport::joinWithin(t, "a path thread to end");
    }
    // Paths may have ended after the loop's last cycle had looked for them. With the threads
    // joined, this cycle picks up the rest, also those with a delay, and the next one releases
    // them.
    send(SendState::FINISHED | SendState::IGNORE_DELAY);
    send(SendState::FINISHED);
    int last = 0;
    for (const Received& r : visitor.messages) {
        // Updates may add any number of messages per path, but the last-message flag must occur
        // once for each. The expected total is 4 * 150 = 600, whether a path was lost or ended
        // twice.
        last += find(r.fields(), LAST_MESSAGE)->value == 1 ? 1 : 0;
    }
    EXPECT_EQ(last, THREADS * PATHS);
    EXPECT_EQ(visitor.notSent, 0u);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

TEST_F(CorrelationSendingTest, SendStateTextNamesTheSetFlagsInOrder)
{
    using correlation::logging::getSendStateString;
    EXPECT_EQ(getSendStateString(SendState{0}), "");
    // 0x101 has bits 0 and 8 set. Each name is followed by a blank, so the text ends with one as
    // well; no flag at all gives an empty text.
    EXPECT_EQ(getSendStateString(SendState{0x101}), "FINISHED IGNORE_DELAY ");
    // The five lowest bits together, with the names in rising bit order.
    EXPECT_EQ(getSendStateString(SendState{0x1F}),
              "FINISHED UPDATED V2_UPDATED ENFORCE_FINALIZE_ALL_MAIN "
              "FINALIZE_ALL_FINALIZABLE_MAIN ");
    EXPECT_EQ(getSendStateString(SendState{0x10000}), "DELETE_WITHOUT_PROCESSING ");
}

TEST_F(CorrelationSendingTest, UpdateDecisionOfARunningPath)
{
    struct Case {
        const char* name;
        std::int64_t minRootNodeAgeMs;
        std::int64_t sinceStartMs; // the cycle's time after the start
        bool ended;
        bool expected;
    };
    // Each row isolates one reason. A minimum age of 1'000'000'000 ms rules the root node's age
    // out, so the first row is due to the end of the path and the last one to the time since the
    // start, 1 ms beyond 60 seconds.
    const std::vector<Case> cases = {
        {"ended V1 path", 1'000'000'000, 0, true, true},
        {"root node too young", 1'000'000'000, 1000, false, false},
        {"root node old enough", 0, 1000, false, true},
        {"keep-alive after a minute", 1'000'000'000, 60'001, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.setInteger("correlation.minRootNodeAgeMs", c.minRootNodeAgeMs, 100, false);
        build();
        SubPath* path = nullptr;
        const HTrelline h = start(&path);
        if (c.ended) {
            // Ends the path object alone and leaves it in its slot, since the question below looks
            // at the path's own state.
            path->end(*core, std::chrono::nanoseconds(1));
        }
        // The cycle time is passed as an argument in nanoseconds, so the fixture's clock need not
        // move: 1000 ms become START plus 1'000'000'000.
        EXPECT_EQ(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1,
                                                  START + c.sinceStartMs * 1'000'000),
                  c.expected);
        static_cast<void>(h);
        core.reset();
    }
}

TEST_F(CorrelationSendingTest, InUpdateModeOnlyNewNodesOrDataMakeAnUpdate)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    config.setInteger("correlation.v1UpdatingTimeMs", 3000, 100, false);
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(&path);
    // One millisecond after the start; with a minimum age of 0 that is enough for the first
    // update.
    const std::int64_t t0 = START + 1'000'000;
    // Asking has a side effect: the first positive answer puts the path into update mode, so the
    // same question at the same time is answered with no directly afterwards.
    ASSERT_TRUE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, t0));
    ASSERT_TRUE(path->isUpdateMode());
    EXPECT_FALSE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, t0))
        << "before the updating time, no threshold reached";
    // Four seconds after the start, beyond the updating time of 3000 ms. Time alone still does not
    // make an update.
    const std::int64_t later = START + 4'000'000'000LL;
    EXPECT_FALSE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, later))
        << "no new finished node, no data change";
    // One finished node is the new content that was missing, and the answer changes at the same
    // time value.
    siblings(h, 1);
    EXPECT_TRUE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, later));
    path->markSelectedForUpdate();
    // Now the changed path data is the reason for an update, no longer the finished node.
    path->markPathDataUpdated(SubPath::UPDATED_DATA);
    // Raises the access word as a running call would. The path still has something to send, but
    // has to wait until the word is back at zero.
    path->accessWord().fetch_add(1);
    EXPECT_FALSE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, later))
        << "a path in use waits";
    path->accessWord().fetch_sub(1);
    EXPECT_TRUE(path->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, later));

    // Local paths are not asked.
    correlation::SubPathUniquePtr local = core->allocateSubPath();
    local->setTagId(core->nextTagId());
    local->start(*core, SubPath::Type::LOCAL, {});
    local->subPathV2AddOn.makeLocalPath();
    // Local paths are refused with an assertion rather than answered with false, so callers must
    // sort them out beforehand.
    EXPECT_THROW(local->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V1, later),
                 util::AssertionErrorException);
}

/// The keys of the resource attributes in a metadata message, checking each value and the hash.
std::vector<std::string> resourceAttributeKeys(const std::vector<wire::Field>& meta)
{
    std::vector<std::string> keys;
    const std::vector<wire::Field> attributes = all(meta, 33);
    const wire::Field* hash = find(meta, 34);
    // The attributes and their hash must be present together or absent together.
    EXPECT_EQ(attributes.empty(), hash == nullptr);
    if (attributes.empty()) {
        return keys;
    }
    EXPECT_EQ(attributes.size(), 1u);
    EXPECT_EQ(hash->wireType, 1u);
    EXPECT_EQ(numbers(meta).front(), 34u) << "the hash stands first";
    // Each entry is field 1 and holds the value, field 5, in front of the key, field 1. The
    // positions used below follow from that order.
    for (const wire::Field& entry : wire::parse(attributes[0].bytes)) {
        EXPECT_EQ(entry.number, 1u);
        const std::vector<wire::Field> attribute = wire::parse(entry.bytes);
        EXPECT_EQ(numbers(attribute), (std::vector<std::uint32_t>{5, 1}));
        if (attribute.size() == 2) {
            const std::string key = wire::parse(attribute[1].bytes)[0].bytes;
            // Relies on the pairs from fiveAttributes(), where key and value share their digit:
            // "k3" must come with "v3".
            EXPECT_EQ(wire::parse(attribute[0].bytes)[0].bytes, "v" + key.substr(1));
            keys.push_back(key);
        }
    }
    return keys;
}

// Builds the attributes k0 to k4 with the values v0 to v4, one value each. Their order matters,
// because a limit keeps the end of the list.
correlation::SubPathResourceAttributes::List fiveAttributes()
{
    correlation::SubPathResourceAttributes::List list;
    for (int i = 0; i < 5; ++i) {
        list.push_back(std::make_shared<correlation::Attribute>(
            util::HashableString("k" + std::to_string(i)),
            std::vector<correlation::CaptureValue>{
                correlation::CaptureValue(util::HashableString("v" + std::to_string(i)))}));
    }
    return list;
}

TEST_F(CorrelationSendingTest, FirstMessageCarriesTheLastResourceAttributesUpToTheLimit)
{
    config.setInteger("correlation.experimental.subPathResourceAttributesMaxCount", 3, 100, false);
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    build();
    // Set before the path starts, so that its first message can carry them.
    core->setResourceAttributes(fiveAttributes());

    updateThenFinish();
    ASSERT_EQ(visitor.messages.size(), 2u);
    EXPECT_EQ(resourceAttributeKeys(metaOf(visitor.messages[0].fields())),
              (std::vector<std::string>{"k2", "k3", "k4"}));
    // Only the first message of a path carries them.
    const std::vector<wire::Field> last = metaOf(visitor.messages[1].fields());
    EXPECT_EQ(find(last, 33), nullptr);
    EXPECT_EQ(find(last, 34), nullptr);
}

TEST(SubPathResourceAttributesTest, TheCacheFollowsTheLimitAndTheList)
{
    TestLog log{util::Log::LEVEL_INFO};
    correlation::SubPathResourceAttributes attributes;
    // Each call encodes into a new buffer, while the attributes object stays the same and may
    // answer from its cached bytes.
    const auto written = [&](std::uint32_t limit) {
        protostream::OutputBuffer buffer(64);
        protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
        attributes.writeTo(meta, limit, log);
        return resourceAttributeKeys(wire::parse(wire::finished(buffer)));
    };
    EXPECT_TRUE(written(3).empty()) << "no list";
    attributes.set(fiveAttributes());
    // The order of the rows matters. Each change of the limit must replace the cached bytes, 3 of
    // 5 leaving k2 to k4, and the repeated 1 asks for them unchanged. A limit of 0 writes neither
    // attributes nor hash.
    const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> cases{
        {3, {"k2", "k3", "k4"}},
        {10, {"k0", "k1", "k2", "k3", "k4"}},
        {0, {}},
        {1, {"k4"}},
        {1, {"k4"}}, // from the cache
    };
    for (const auto& [limit, keys] : cases) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(written(limit), keys);
    }
    // A new list replaces the cached bytes.
    correlation::SubPathResourceAttributes::List other = fiveAttributes();
    other.pop_back();
    // The limit stays at 1 for the next question, so only the new list can explain the change from
    // k4 to k3. A cache that watched the limit alone would still give k4.
    attributes.set(std::move(other));
    EXPECT_EQ(written(1), (std::vector<std::string>{"k3"}));
}

// A worker's set-up in a forked child hands its core the shared attributes: a child forked
// while another thread of the parent held the list's word (re-encoding its cache) sets its own.
TEST(SubPathResourceAttributesTest, AChildForkedWhileAThreadUsesTheListSetsItsOwn)
{
    TestLog log{util::Log::LEVEL_WARNING};
    correlation::SubPathResourceAttributes attributes;
    attributes.set(fiveAttributes());
    // One attribute fewer than the inherited list, so the hash tells whether the child really
    // replaced it.
    correlation::SubPathResourceAttributes::List mine = fiveAttributes();
    mine.pop_back();
    // Computed before any fork, so that the child only has to compare.
    const std::uint64_t mineHash = correlation::SubPathResourceAttributes::hashOf(mine);
    std::uint32_t limit = 0;
    // The first function runs over and over in the parent, the second once in a forked child. The
    // child works on its own copy of the memory, so moving "mine" there leaves the parent's list
    // intact for the next child.
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            // Each other limit rebuilds the cached bytes under the word.
            protostream::OutputBuffer buffer(64);
            // The limit alternates between 4 and 3, so no call finds the bytes of the one before
            // and each has to encode again.
            protostream::protocols::messages::SubPathMetaDataMessageEncoder meta(buffer);
            (void)attributes.writeTo(meta, 3 + (++limit % 2), log);
        },
        [&] {
            (void)attributes.set(std::move(mine));
            return attributes.hash() == mineHash;
        },
        60);
    EXPECT_EQ(failing, 0);
}

TEST_F(CorrelationSendingTest, IncomingAndForeignLinksWriteTheirFieldsIntoTheMetadata)
{
    build();
    const correlation::SpanId span{1, 2, 3, 4, 5, 6, 7, 8};
    correlation::ZemboV4Link::Payload payload;
    // The second and third value come back as metadata fields 11 and 12, 0xABCD and 33.
    payload.tagDepth = {2, 0xABCDu, 33};
    payload.spanId = span;
    // The second and third number of the id block are the agent id 0x1234 and the tag id 17 that
    // are expected on the wire.
    const auto ra4 = std::make_shared<correlation::ZemboV4Link>(
        correlation::ZemboLinkBase::IdBlock{4, 0x1234, 17, 5, 9, 1, 2, -1}, payload);
    const auto fw2 = std::make_shared<correlation::ZemboLink>(
        correlation::ZemboLinkBase::IdBlock{2, 0x77, 18, 6, 9, 1, 2, -1});
    // Contains a zero byte, so the length has to be passed along; the tag must arrive as raw
    // bytes.
    const std::uint8_t tagBytes[] = {0xde, 0xad, 0x00, 0xbe};

    struct Case {
        std::shared_ptr<const correlation::Link> incoming;
        std::shared_ptr<const correlation::Link> foreign;
        std::uint32_t agentId;
        std::uint64_t tagId;
        bool entryAndSpan;
        std::uint32_t foreignField;
    };
    // A foreign tag given as text is written as field 21, one given as bytes as field 22. Only the
    // first link has a span id, and the last row has no incoming link at all.
    const std::vector<Case> cases{
        {ra4, correlation::ForeignLink::create("other=1", 819), 0x1234, 17, true, 21},
        {fw2, correlation::ForeignLink::create(tagBytes, sizeof tagBytes), 0x77, 18, false, 22},
        {nullptr, correlation::ForeignLink::create("plain", 1209), 0, 0, false, 21},
    };
    for (const Case& c : cases) {
        // The sum names the row in a failure message: 38, 40 and 21.
        SCOPED_TRACE(c.foreignField + c.tagId);
        visitor.messages.clear();
        SubPath* path = nullptr;
        const HTrelline h = start(&path);
        // The links are given to the running path and are read when the first message is written.
        path->setLinks(c.incoming, c.foreign);
        siblings(h, 1);
        ASSERT_TRUE(endPath(h));
        send(SendState::FINISHED);
        ASSERT_EQ(visitor.messages.size(), 1u);
        const std::vector<wire::Field> meta = metaOf(visitor.messages[0].fields());

        if (c.incoming) {
            ASSERT_NE(find(meta, 5), nullptr);
            EXPECT_EQ(find(meta, 5)->wireType, 5u) << "fixed32";
            EXPECT_EQ(find(meta, 5)->value, c.agentId);
            EXPECT_EQ(find(meta, 6)->value, c.tagId);
            ASSERT_NE(find(meta, 7), nullptr);
            // The parent ids come last on the wire.
            const std::vector<std::uint32_t> order = numbers(meta);
            // Field 7 is the last one for a link without a span id; with one, the trace parent in
            // field 25 comes after it.
            EXPECT_EQ(order.back(), c.entryAndSpan ? 25u : 7u);
        } else {
            EXPECT_EQ(find(meta, 5), nullptr);
        }
        EXPECT_EQ(find(meta, 11) != nullptr, c.entryAndSpan);
        if (c.entryAndSpan) {
            EXPECT_EQ(find(meta, 11)->value, 0xABCDu);
            EXPECT_EQ(find(meta, 12)->value, 33u);
            // The escapes are octal, so \10 is the byte 8.
            EXPECT_EQ(find(meta, 27)->bytes, std::string("\1\2\3\4\5\6\7\10", 8));
            // The link's trace parent carries its span id.
            bool spanSeen = false;
            // Metadata may hold more than one trace parent, so the loop looks through them for the
            // one with a span id.
            for (const wire::Field& parent : all(meta, 25)) {
                const std::vector<wire::Field> fields = wire::parse(parent.bytes);
                if (const wire::Field* s = find(fields, 3)) {
                    spanSeen = s->bytes == find(meta, 27)->bytes;
                }
            }
            EXPECT_TRUE(spanSeen);
        }

        const wire::Field* foreign = find(meta, c.foreignField);
        ASSERT_NE(foreign, nullptr);
        // On the wire the foreign tag follows the start time and precedes the link's fields.
        const std::vector<std::uint32_t> order = numbers(meta);
        const auto startTime = std::find(order.begin(), order.end(), M_START_TIME);
        ASSERT_NE(startTime, order.end());
        // Makes sure that a field follows the start time before the next line reads it.
        ASSERT_NE(startTime + 1, order.end());
        EXPECT_EQ(*(startTime + 1), c.foreignField);
        if (c.foreignField == 22) {
            // The explicit length 4 is needed because of the zero byte; without it the expected
            // text would end after two bytes.
            EXPECT_EQ(foreign->bytes, std::string("\xde\xad\x00\xbe", 4));
        } else {
            const std::vector<wire::Field> text = wire::parse(foreign->bytes);
            // Only the last row, the one without an incoming link, uses 1209. That tag is written
            // as text alone, whereas 819 stands in front of its text as field 1.
            const bool utf8 = c.incoming == nullptr;
            ASSERT_EQ(text.size(), utf8 ? 1u : 2u) << "no CCSID for 1209";
            // The text is the last field in both forms, so back() finds it with and without the
            // number in front.
            EXPECT_EQ(text.back().bytes, utf8 ? "plain" : "other=1");
            if (!utf8) {
                EXPECT_EQ(text[0].number, 1u);
                EXPECT_EQ(text[0].value, 819u);
            }
        }
    }
}

TEST_F(CorrelationSendingTest, KeptMessagesAreCountedAndAFinishedPathGivesUpItsContentAtOnce)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    build();
    // The test keeps the store and gives the collector a plain pointer to it, so the numbers can
    // be read here directly after sending.
    auto statistics = std::make_unique<correlation::StatisticsCollector::DataStore>(0);
    correlation::StatisticsCollector collector(statistics.get());
    correlation::Correlation::InitializeArgs args;
    args.clusterId = 5;
    args.statisticsCollector = &collector;
    core->initialize(args);

    // Gives one update and one last message, which is why the two serialization counters below are
    // 1 each and the message count is 2.
    SubPath* path = updateThenFinish();
    ASSERT_EQ(visitor.messages.size(), 2u);

    const auto& period = statistics->currentMessages;
    EXPECT_EQ(period.messages, 2u);
    EXPECT_EQ(period.updateSerializations, 1u);
    EXPECT_EQ(period.finishedSerializations, 1u);
    std::uint64_t bytes = 0;
    // Adds up the bytes that really arrived at the visitor; the collector must have counted the
    // same for the first server entry.
    for (const Received& r : visitor.messages) {
        bytes += r.bytes.size();
    }
    EXPECT_EQ(period.servers[0][correlation::StatisticsCollector::BYTES], bytes);

    // The path waits in the release list, but its nodes are back in the pool already.
    ASSERT_EQ(core->serializer().releaseList().size(), 1u);
    // The path object is still valid here because it waits for release. Its nodes are given back
    // as soon as its last message is written, so they do not stay occupied for another cycle.
    EXPECT_EQ(path->nodeListSize(), 0u);
    send(SendState::FINISHED);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

} // namespace
} // namespace correlationtest
