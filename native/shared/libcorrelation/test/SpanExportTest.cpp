// The span protocol end to end: a sending cycle files the nodes of its paths as spans under
// their trace groups and hands the visitor one span export message, which a wire reader
// independent of the writer decodes; and the builder, span and attribute encoders alone.

#include "CorrelationFixture.h"
#include "NamedMethod.h"
#include "SubPathMessageReader.h"
#include "TestLink.h"

#include "../../libprotostream/test/WireReader.h"

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CustomTag.h>
#include <correlation/linking/CustomLink.h>
#include <correlation/linking/TraceId.h>
#include <correlation/node/Node.h>
#include <correlation/spanprotocol/AttributeEncoding.h>
#include <correlation/spanprotocol/Span.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <instrumentation/core/MethodRegistry.h>
#include <protostream/OutputBuffer.h>
#include <protostream/vostrelan/brev/proto/common/v1/common.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/AssertionErrorException.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using correlation::HTrelline;
using correlation::MethodNodeParameter;
using correlation::SendState;
using correlation::SubPath;
using correlation::TraceId;
using correlation::span::CSEGroupingKey;
using correlation::span::SendReason;
using correlation::span::Span;
using correlation::span::SpanExportBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace correlationtest {
namespace {

// Field numbers of the span export and its parts.
enum : std::uint32_t { X_TENANT = 1, X_AGENT_ID = 2, X_META = 3, X_RESOURCE = 4, X_SPANS = 5 };
// Fields of the routing message that each X_SPANS entry holds. P_ENVELOPE nests the cluster
// envelope as bytes. Beside it the tests expect either P_SERVER_ID or P_TRACE_ID, not both: server
// 7 gives only the server id, server 0 or -1 gives only the trace id.
enum : std::uint32_t { P_TRACE_ID = 1, P_SERVER_ID = 2, P_ENVELOPE = 3 };
// Fields of the message nested in P_ENVELOPE. C_CONTAINER is a message of its own whose field 1
// repeats once per span, so reaching a span from X_SPANS means parsing the routing message, the
// cluster envelope, the container and then the span's own bytes.
enum : std::uint32_t { C_TRACE_ID = 1, C_PATH_INFO = 2, C_CONTAINER = 4 };
// Fields of one span. The entries are not in numeric order, S_STATUS being 15 between 35 and 36,
// which does no harm because the tests look fields up by number or compare them as sets.
enum : std::uint32_t {
    S_TRACE_ID = 1,
    S_SPAN_ID = 2,
    S_PARENT = 4,
    S_NAME = 5,
    S_KIND = 6,
    S_START = 7,
    S_END = 8,
    S_ATTRIBUTES = 9,
    S_EVENTS = 11,
    S_LINKS = 13,
    S_SEND_REASON = 32,
    S_SEQUENCE = 33,
    S_LAST_PROPAGATE = 34,
    S_TENANT_PARENT = 35,
    S_STATUS = 15,
    S_MOBILE_TAG = 36,
    S_CUSTOM_TAG = 37,
    S_PARENT_LINK_ID = 38,
};
// Belongs to the same message as C_TRACE_ID, C_PATH_INFO and C_CONTAINER, so it is looked up in
// Envelope::cluster. The tags here stand beside those in the spans, which have S_CUSTOM_TAG.
enum : std::uint32_t { C_CUSTOM_TAGS = 3 };

using Fields = std::vector<wire::Field>;

// Keeps wire order and repeats, so a test may pin the order with ElementsAre or only the presence
// with UnorderedElementsAre. An attribute with a two-entry string array, for example, gives 2, 7,
// 7, 1.
std::vector<std::uint32_t> numbers(const Fields& fields)
{
    std::vector<std::uint32_t> out;
    for (const wire::Field& f : fields) {
        out.push_back(f.number);
    }
    return out;
}

// Returns the first field of that number, or nullptr when there is none. Tests compare with
// nullptr to prove absence and dereference at once where the field has to be there. The pointer
// leads into the given vector, so it is good only as long as that vector lives and stays
// unchanged.
const wire::Field* find(const Fields& fields, std::uint32_t number)
{
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            return &f;
        }
    }
    return nullptr;
}

// Copies the matching fields in wire order, so index 0 is the one written first; an absent field
// gives an empty vector. Because the result is a copy, it stays usable after the parsed message it
// came from is gone.
Fields all(const Fields& fields, std::uint32_t number)
{
    Fields out;
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            out.push_back(f);
        }
    }
    return out;
}

/// The attributes of a span or resource by key: each element's fields.
std::map<std::string, Fields> attributesOf(const Fields& message, std::uint32_t field)
{
    std::map<std::string, Fields> out;
    for (const wire::Field& element : all(message, field)) {
        Fields parsed = wire::parse(element.bytes);
        const wire::Field* key = find(parsed, 1);
        // key points into parsed, yet its bytes are read in time: std::move is only a cast, and
        // the map slot is looked up before the assignment takes the vector over. An element
        // without a key goes under the empty string, and a repeated key keeps the last element, so
        // a count of 1 here does not prove that the key was written once.
        out[key != nullptr ? key->bytes : std::string()] = std::move(parsed);
    }
    return out;
}

// Builds the string from pointer and length, so zero bytes inside the id are kept and the result
// compares equal to the raw bytes field on the wire.
std::string bytesOf(const std::array<std::uint8_t, 16>& id)
{
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// Byte i is seed + i, wrapping at 256: seed 1 gives 01 02 up to 10 in hex, and seed 250 goes from
// fa to ff and on with 00. Neighbouring bytes always differ, so no seed yields the all-zero id
// that the grouping key refuses, and different seeds give different ids.
TraceId traceIdOf(std::uint8_t seed)
{
    TraceId::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    return TraceId(bytes);
}

using RecordingVisitorSpanExport = RecordingVisitor;

/// The decoded export: its envelopes keyed by their trace id, with their spans.
struct Envelope {
    Fields routing; // PylonquardSpanEnvelope
    Fields cluster; // ClusterSpanEnvelope
    std::vector<Fields> spans;
};

// The map key is the trace id of the cluster envelope, since the routing message has none when a
// server id routes it. Two groups that share a trace but differ in path info would fall onto one
// entry, so counting envelopes through this map needs groups with different trace ids.
std::map<std::string, Envelope> envelopesOf(const Fields& export_)
{
    std::map<std::string, Envelope> out;
    for (const wire::Field& field : all(export_, X_SPANS)) {
        Envelope e;
        e.routing = wire::parse(field.bytes);
        e.cluster = wire::parse(find(e.routing, P_ENVELOPE)->bytes);
        // The loop runs over the copy that all returns, which lives until the loop ends; the
        // temporary parse of the container is not needed any longer by then.
        for (const wire::Field& span : all(wire::parse(find(e.cluster, C_CONTAINER)->bytes), 1)) {
            e.spans.push_back(wire::parse(span.bytes));
        }
        out[find(e.cluster, C_TRACE_ID)->bytes] = std::move(e);
    }
    return out;
}

// Drives the core from path start to decoded message. A test first changes config and startup,
// then calls build(), then makes nodes with start, enter, exit and endPath, and finally calls
// send, whose messages collect in visitor. Settings made after build() would come too late for the
// core it creates.
class SpanExportTest : public ::testing::Test, public CorrelationFixture {
protected:
    // Nanoseconds since the epoch. The tests move the clock by giving START plus an offset, and a
    // span start or event time on the wire is checked to be no earlier than this value.
    static constexpr std::int64_t START = 1'700'000'000'123'456'789LL;

    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitorSpanExport visitor;

    void SetUp() override
    {
        // The clock stands at START before the core is built and before a path starts, which the
        // comparisons of wire times with START depend on.
        clockProvider.setNanos(START);
        // Set here so that it is in place when the test calls build(); all tests on this fixture
        // and on the one derived from it expect span exports.
        startup.protocol = 1;
    }

    /// A started path of the trace (none: no TraceId) with path info and server id.
    HTrelline start(const std::optional<TraceId>& traceId, std::int32_t pathInfo,
                    std::int32_t serverId, SubPath** out = nullptr)
    {
        // The path gets its tag, start data, trace id, path info and server id before
        // startPathProcessing hands it to the core, so a sending cycle cannot meet it half set up.
        // Without a trace id the setter is skipped altogether, which is the case the warning test
        // needs. A server id of 0 stands for no server: such a path is routed by its trace id.
        correlation::SubPathUniquePtr path = core->allocateSubPath();
        path->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.startNanos = START;
        data.osStartNanos = clock.now().time_since_epoch().count();
        data.sensorId = 7;
        path->start(*core, SubPath::Type::PATH, data);
        if (traceId) {
            path->setTraceId(std::make_shared<TraceId>(*traceId));
        }
        path->setPathInfo(*core, pathInfo);
        path->setServerId(serverId);
        // The raw pointer is taken while the local owner still holds the path, because
        // startPathProcessing can take the ownership over. Callers that ask for it may use it only
        // as long as the core keeps the path in processing.
        SubPath* raw = path.get();
        const HTrelline h = core->accessor().startPathProcessing(*core, 0, path, false);
        if (out != nullptr) {
            *out = raw;
        }
        return h;
    }
    // Returns the serial number that the matching exit needs, or 0 when the core refuses the
    // entry. Hence exit(h, enter(h, 2)) makes a node that is entered and left at once, while a
    // stored serial keeps the node open, so that nodes entered meanwhile become its children.
    std::uint32_t enter(HTrelline h, correlation::MethodId method)
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    // Closes the node whose serial number enter returned. Nested nodes are closed from the inside
    // out, as real calls would return.
    void exit(HTrelline h, std::uint32_t serial)
    {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        core->methodExitInternal(h, p, false);
    }
    // Runs one sending cycle. The tests use UPDATED for paths still running and FINISHED for ended
    // ones. Messages of successive cycles add up in visitor until a test clears them, so a count
    // of 1 after two cycles shows that the second sent nothing.
    void send(std::uint32_t state) { core->sendPaths(allocator, visitor, SendState{state}); }
    // Looks for the text as a substring in all lines kept by the log, not just the latest. A line
    // counts only if the level in force let it through, so tests that expect finer lines raise the
    // level first.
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

// Three paths in two traces give four nodes: a has a parent and a child, b and c have one node
// each. The expected result is one message with two envelopes, three spans under the first trace
// and one under the second.
TEST_F(SpanExportTest, CycleSendsOneExportGroupedByTraceAndPathInfo)
{
    build();
    correlation::ResourceAttributes resource;
    ASSERT_TRUE(resource
                    .add(util::HashableString("service.name"),
                         correlation::CaptureValue(util::HashableString("shop")))
                    .isSuccess());
    ASSERT_TRUE(core->addProcessResourceAttributes(resource).isSuccess());

    const TraceId t1 = traceIdOf(1);
    const TraceId t2 = traceIdOf(0x40);
    SubPath* a = nullptr;
    // Paths a and b share trace and path info, so one envelope routed to server 7; c has its
    // own trace and no server of its own: routed by its TraceId.
    const HTrelline ha = start(t1, 0x105, 7, &a);
    a->setTraceCaptureReason(
        correlation::TraceCaptureReason::fromFlags(correlation::TraceCaptureReason::ATM));
    const std::uint32_t outer = enter(ha, 1);
    correlation::SpanAttributes route;
    ASSERT_TRUE(route
                    .add(util::HashableString("http.route"),
                         correlation::CaptureValue(util::HashableString("/cart")))
                    .isSuccess());
    // The attribute goes to the node that is current at the time, so this call has to stand
    // between the entry of the outer node and that of the inner one; a step later it would land on
    // the child.
    ASSERT_TRUE(core->addCurrentNodeSpanAttributes(ha, route));
    exit(ha, enter(ha, 2));
    exit(ha, outer);
    ASSERT_TRUE(endPath(ha));
    const HTrelline hb = start(t1, 0x105, 7);
    exit(hb, enter(hb, 3));
    ASSERT_TRUE(endPath(hb));
    const HTrelline hc = start(t2, 0x200, 0);
    exit(hc, enter(hc, 4));
    ASSERT_TRUE(endPath(hc));

    send(SendState::FINISHED);

    ASSERT_EQ(visitor.messages.size(), 1u);
    const Received& r = visitor.messages[0];
    // The message holds spans of three paths and so belongs to none of them: the tag id is -1 and
    // the handle 0.
    EXPECT_EQ(r.tagId, -1);
    EXPECT_EQ(r.handle, 0u);
    EXPECT_TRUE(r.owned);
    const Fields export_ = wire::parse(r.bytes);
    EXPECT_EQ(find(export_, X_TENANT)->bytes, "test agent");
    EXPECT_EQ(find(export_, X_AGENT_ID)->value, agentId.get());
    const Fields meta = wire::parse(find(export_, X_META)->bytes);
    EXPECT_EQ(find(meta, 2)->value, 1u) << "NTPSync";
    EXPECT_EQ(find(meta, 3)->value, 1u) << "V1";
    EXPECT_EQ(find(meta, 1), nullptr) << "no cluster time offset";
    const std::map<std::string, Fields> resourceAttributes =
        attributesOf(wire::parse(find(export_, X_RESOURCE)->bytes), 1);
    ASSERT_EQ(resourceAttributes.count("service.name"), 1u);
    EXPECT_EQ(find(resourceAttributes.at("service.name"), 3)->bytes, "shop");

    std::map<std::string, Envelope> envelopes = envelopesOf(export_);
    ASSERT_EQ(envelopes.size(), 2u);
    const Envelope& first = envelopes.at(bytesOf(t1.bytes()));
    EXPECT_EQ(find(first.routing, P_SERVER_ID)->value, 7u);
    EXPECT_EQ(find(first.routing, P_TRACE_ID), nullptr);
    EXPECT_EQ(find(first.cluster, C_PATH_INFO)->value, 0x105u);
    const Envelope& second = envelopes.at(bytesOf(t2.bytes()));
    // The path of this trace was started with server id 0, so the routing message has to fall back
    // on the trace id and must not carry a server id of 0.
    EXPECT_EQ(find(second.routing, P_SERVER_ID), nullptr);
    EXPECT_EQ(find(second.routing, P_TRACE_ID)->bytes, bytesOf(t2.bytes()));
    EXPECT_EQ(find(second.cluster, C_PATH_INFO)->value, 0x200u);

    // One span per node: a's two and b's one under t1, c's one under t2.
    ASSERT_EQ(first.spans.size(), 3u);
    ASSERT_EQ(second.spans.size(), 1u);
    // The pointers lead into first.spans, which stays unchanged for the rest of the test. The keys
    // are the raw span id bytes, the same form in which a child names its parent.
    std::map<std::string, const Fields*> bySpanId;
    for (const Fields& span : first.spans) {
        EXPECT_EQ(find(span, S_TRACE_ID)->bytes, bytesOf(t1.bytes()));
        EXPECT_EQ(find(span, S_SEND_REASON)->value, 0u) << "Ended";
        EXPECT_EQ(find(span, S_SEQUENCE)->value, 0u);
        EXPECT_EQ(find(span, S_KIND)->value, 1u) << "Internal";
        EXPECT_GE(find(span, S_START)->value, static_cast<std::uint64_t>(START));
        EXPECT_GE(find(span, S_END)->value, find(span, S_START)->value);
        bySpanId[find(span, S_SPAN_ID)->bytes] = &span;
    }
    // a's child names a's root as its parent, and is a subroutine; the root carries the
    // capture reason and the user's attribute.
    const Fields* child = nullptr;
    // A second loop, so that a child written ahead of its parent still finds it: bySpanId is
    // complete by now.
    for (const Fields& span : first.spans) {
        if (const wire::Field* parent = find(span, S_PARENT)) {
            child = &span;
            ASSERT_EQ(bySpanId.count(parent->bytes), 1u);
            EXPECT_EQ(find(span, S_TENANT_PARENT)->bytes, parent->bytes);
            const Fields& root = *bySpanId.at(parent->bytes);
            const auto rootAttributes = attributesOf(root, S_ATTRIBUTES);
            ASSERT_EQ(rootAttributes.count("trace.capture.reasons"), 1u);
            const Fields& reasons = rootAttributes.at("trace.capture.reasons");
            EXPECT_EQ(find(reasons, 2)->value, 16u) << "string array";
            EXPECT_EQ(find(reasons, 7)->bytes, "atm") << "no fixed exponent: stays atm";
            ASSERT_EQ(rootAttributes.count("http.route"), 1u);
            EXPECT_EQ(find(rootAttributes.at("http.route"), 3)->bytes, "/cart");
            EXPECT_EQ(rootAttributes.count("span.is_subroutine"), 0u);
            const auto childAttributes = attributesOf(span, S_ATTRIBUTES);
            ASSERT_EQ(childAttributes.count("span.is_subroutine"), 1u);
            EXPECT_EQ(find(childAttributes.at("span.is_subroutine"), 6)->value, 1u);
        }
    }
    // The checks on parent and child stand inside a condition. Without this line they would pass
    // just as well if no span named a parent.
    EXPECT_NE(child, nullptr);
    EXPECT_EQ(visitor.notSent, 0u);

    // Written once: every path goes back to the pool in the next cycle of finished paths.
    send(SendState::FINISHED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(core->pathsInUse(), 0u);
    // The Resource was encoded once: later process attributes are refused.
    EXPECT_TRUE(core->addProcessResourceAttributes(resource).isError());
}

TEST_F(SpanExportTest, PathsWithoutTraceIdAreWarnedAndNothingIsSent)
{
    // The warnings and the debug lines both pass.
    log.setLevel(util::Log::LEVEL_FINEST);
    startup.spanProtocolLogging = true;
    build();
    const HTrelline h = start(std::nullopt, 0x101, 3);
    exit(h, enter(h, 1));
    ASSERT_TRUE(endPath(h));

    send(SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
    // The span was dropped before a message existed, so nothing may be counted as a message that
    // could not be sent.
    EXPECT_EQ(visitor.notSent, 0u);
    EXPECT_TRUE(logged("SpanExportBuilder: Processing path without a valid TraceId"));
    EXPECT_TRUE(logged("Can't get TraceId from the Node, won't serialize Span"));
    EXPECT_TRUE(logged("SpanExportBuilder has no spans, won't serialize envelope"));
    // The path is done all the same.
    send(SendState::FINISHED);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

// A running node's span waits 3 s before its first (initial) export, comes again only as a
// keep-alive after 25 s, and is sent in full once its node ended; each export carries the
// next update number.
TEST_F(SpanExportTest, RunningSpanIsInitialAfterThreeSecondsThenKeepAliveThenEnded)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    config.setBoolean("correlation.enableDelayNodeSending", true, 100, false);
    build();
    const TraceId t = traceIdOf(9);
    const HTrelline h = start(t, 0x101, 3);
    const std::uint32_t outer = enter(h, 1);

    // Takes the newest message and empties the visitor, so each call tells what was sent since the
    // call before it; no message gives an empty list. The spans are copied out of the temporary
    // map on return. If a message came without an envelope for this trace, at() would throw and
    // fail the test.
    const auto spansSent = [&]() -> std::vector<Fields> {
        if (visitor.messages.empty()) {
            return {};
        }
        const Fields export_ = wire::parse(visitor.messages.back().bytes);
        visitor.messages.clear();
        return envelopesOf(export_).at(bytesOf(t.bytes())).spans;
    };

    // The span starts at the node's entry, a little after the path's start; a running path
    // is looked at again 3 s after its last write.
    clockProvider.setNanos(START + 2'900'000'000);
    // At 2.9 s the span is younger than 3 s, so this cycle has to pass it over without using up
    // its first update number; the next export still carries 0.
    send(SendState::UPDATED);
    EXPECT_THAT(spansSent(), IsEmpty()) << "not due before 3 s";

    // 5.95 s after the start and 3.05 s after the cycle before, so the span's own wait and the
    // pause between two looks at a running path are both over.
    clockProvider.setNanos(START + 5'950'000'000);
    send(SendState::UPDATED);
    std::vector<Fields> spans = spansSent();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(find(spans[0], S_SEND_REASON)->value, 1u) << "NewOrChanged";
    EXPECT_EQ(find(spans[0], S_SEQUENCE)->value, 0u);
    // The node is still open, so the full form goes out without an end time.
    EXPECT_EQ(find(spans[0], S_END), nullptr);
    EXPECT_EQ(find(spans[0], S_KIND)->value, 1u);

    // 24.9 s after the first export, just short of the 25 s that a keep-alive waits.
    clockProvider.setNanos(START + 5'950'000'000 + 24'900'000'000);
    send(SendState::UPDATED);
    EXPECT_THAT(spansSent(), IsEmpty()) << "sent: not due before 25 s";

    // 28 s after the first export, so past the 25 s, and 3.1 s after the previous cycle, so past
    // the pause between two looks at a running path as well.
    clockProvider.setNanos(START + 5'950'000'000 + 28'000'000'000);
    send(SendState::UPDATED);
    spans = spansSent();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_THAT(numbers(spans[0]),
                UnorderedElementsAre(S_SEQUENCE, S_SEND_REASON, S_TRACE_ID, S_SPAN_ID))
        << "a keep-alive carries its identity only";
    EXPECT_EQ(find(spans[0], S_SEND_REASON)->value, 2u);
    EXPECT_EQ(find(spans[0], S_SEQUENCE)->value, 1u);

    exit(h, outer);
    ASSERT_TRUE(endPath(h));
    // The clock has not moved since the keep-alive, which shows that an ended span is due at once.
    // It goes out in full again, and its update number goes on from 1 to 2 instead of starting
    // over.
    send(SendState::FINISHED);
    spans = spansSent();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(find(spans[0], S_SEND_REASON)->value, 0u) << "Ended";
    EXPECT_EQ(find(spans[0], S_SEQUENCE)->value, 2u);
    EXPECT_NE(find(spans[0], S_END), nullptr);
}

// The application may choose a node's span kind while the sender syncs the node's span: the
// sender reads the kind of the one choice, before or after it (ThreadSanitizer checks).
TEST_F(SpanExportTest, SpanKindChosenWhileTheSenderSyncsTheSpan)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = start(traceIdOf(5), 0x101, 3, &path);
    const std::uint32_t serial = enter(h, 1);
    correlation::Node* node = path->currentNode();
    ASSERT_NE(node, nullptr);
    // The node is closed, but the path has not ended and no cycle has run, so node stays valid for
    // both threads during the whole test.
    exit(h, serial);
    // The span is made before the thread starts, so the two threads compete only over the kind and
    // not over the creation of the span.
    node->createSpan(START);
    std::thread application([node] { node->setSpanKind(3); });
    const bool synced = node->syncNodeToSpan(*core, *path, START + 1);
    // The join comes before any result is read. Reading the node or its span earlier would race
    // with setSpanKind in the test itself.
    application.join();
    ASSERT_TRUE(synced);
    const std::int32_t kind = node->span()->kind;
    EXPECT_TRUE(kind == 1 || kind == 3) << kind;
    // Whichever kind the span took, the node ends with the application's 3 and the priority of a
    // set kind. A default chosen by the sync in the meantime must give way to it.
    EXPECT_EQ(node->spanKind(), 3);
    EXPECT_EQ(node->spanKindPriority(), correlation::Node::SPAN_KIND_PRIORITY_SET);
}

/// Calls back from the hand-over of a message, while the cycle's span export is being written.
class CallingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    // Runs inside visit, thus while sendPaths is still on the stack, which lets a test act in the
    // middle of a sending cycle.
    std::function<void()> onVisit;

    void visit(const agent::communication::SendContext&, correlation::SubPathMessage&) override
    {
        onVisit();
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}
};

// The process forks while the sender thread is in the middle of a span export: in the child,
// where that cycle never ends, the next cycles still export their spans.
TEST_F(SpanExportTest, ForkedChildExportsAfterACycleThatForkedMidWay)
{
    build();
    const HTrelline first = start(traceIdOf(1), 1, 0);
    exit(first, enter(first, 1));
    ASSERT_TRUE(endPath(first));

    // -1 means not forked yet. After the fork the variable holds 0 in the child and the child's
    // process id in the parent.
    pid_t child = -1;
    CallingVisitor forking;
    forking.onVisit = [&] {
        // Only the first hand-over forks. Should the parent's cycle hand over another message, the
        // pid is set by then and the call returns.
        if (child != -1) {
            return;
        }
        child = fork();
        if (child != 0) {
            return;
        }
        // If the child blocks, for instance on a lock that was held at the moment of the fork,
        // SIGALRM ends it after 20 s. The parent then sees a status that is not a normal exit, and
        // the test fails instead of waiting forever.
        alarm(20);
        bool exported = false;
        try {
            // The fork caught the core inside sendPaths, and in the child that call never returns.
            // The core is therefore reset before the child starts a path or a new cycle on it.
            core->resetAfterFork();
            const HTrelline next = start(traceIdOf(2), 1, 0);
            exit(next, enter(next, 2));
            const bool ended = endPath(next);
            // This cycle reports to the fixture's visitor and not to the forking one. The
            // interrupted cycle went to the other visitor, so the child's copy was empty until now
            // and exactly one message means that the new path was exported.
            send(SendState::FINISHED);
            exported = ended && visitor.messages.size() == 1;
        } catch (...) {
            // The child must not go back into the test run.
        }
        // _exit leaves without running exit handlers, flushing inherited output or returning into
        // the interrupted cycle and the test runner. The result travels as the exit code, 0 for
        // exported.
        _exit(exported ? 0 : 1);
    };
    core->sendPaths(allocator, forking, SendState{SendState::FINISHED});
    // Above 0 only if a message was handed over and the fork succeeded; -1 would mean that one of
    // the two did not happen.
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- The builder alone ---------------------------------------------------------------------

class SpanExportBuilderTest : public ::testing::Test {
protected:
    TestLog log{util::Log::LEVEL_DEBUG};
    agent::communication::MessageAllocator allocator{1 << 20};

    // Makes an ended span, so it is written in full. Only the first byte of the span id varies;
    // the last one is always 1, which keeps the id from being all zero even for id 0. The trace id
    // is that of seed 1 whatever group the span is added to, since the envelope takes its trace id
    // from the grouping key. A name length of 0 leaves the name unset.
    static std::shared_ptr<Span> spanOf(std::uint8_t id, std::size_t nameLength = 0)
    {
        auto span = std::make_shared<Span>(1000);
        span->traceId = traceIdOf(1).bytes();
        span->spanId = {id, 0, 0, 0, 0, 0, 0, 1};
        span->sendReason = SendReason::Ended;
        if (nameLength > 0) {
            span->name = std::string(nameLength, 'n');
        }
        return span;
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

TEST_F(SpanExportBuilderTest, ServerIdsRouteOnlyWhenUsable)
{
    SpanExportBuilder builder(log, false, false);
    EXPECT_FALSE(builder.hasSpans());
    // Three groups with one span each and the server ids 12, 0 and -1. Only 12 can route; the
    // other two have to fall back on the trace id. The third group also has the path info -1,
    // which must not reach the wire.
    const CSEGroupingKey routed(traceIdOf(1), 1);
    const CSEGroupingKey any(traceIdOf(2), 1);
    const CSEGroupingKey all(traceIdOf(3), -1);
    builder.setClusterSpanEnvelopeServerId(routed, 12);
    builder.setClusterSpanEnvelopeServerId(any, 0);
    builder.setClusterSpanEnvelopeServerId(all, -1);
    EXPECT_TRUE(logged("Received an unsupported SERVER_ID_ALL or SERVER_ID_ANY"));
    EXPECT_FALSE(builder.hasSpans()) << "a group without spans holds none";
    builder.addSpan(routed, spanOf(1));
    builder.addSpan(any, spanOf(2));
    builder.addSpan(all, spanOf(3));
    // A null span may be handed in. The three groups still have to come out, and the builder has
    // to be empty after the one message.
    builder.addSpan(all, nullptr);

    protostream::OutputBuffer stream(65536);
    const auto bytes = builder.createSpanExportMessage(allocator, stream);
    ASSERT_NE(bytes.data(), nullptr);
    EXPECT_FALSE(builder.hasSpans());
    const auto envelopes =
        envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()), bytes.size())));
    ASSERT_EQ(envelopes.size(), 3u);
    EXPECT_EQ(find(envelopes.at(bytesOf(traceIdOf(1).bytes())).routing, P_SERVER_ID)->value, 12u);
    for (std::uint8_t seed : {2, 3}) {
        const Envelope& e = envelopes.at(bytesOf(traceIdOf(seed).bytes()));
        EXPECT_EQ(find(e.routing, P_SERVER_ID), nullptr);
        EXPECT_NE(find(e.routing, P_TRACE_ID), nullptr);
    }
    // Path info -1 is left out, with a warning.
    EXPECT_EQ(find(envelopes.at(bytesOf(traceIdOf(3).bytes())).cluster, C_PATH_INFO), nullptr);
    EXPECT_TRUE(logged("SpanExportBuilder::createClusterSpanEnvelope: Pathinfo is invalid"));
    // The next export of the spans carries the next number.
    EXPECT_EQ(envelopes.at(bytesOf(traceIdOf(1).bytes())).spans.size(), 1u);
}

TEST_F(SpanExportBuilderTest, AllZeroTraceIdFailsTheGroupingKey)
{
    // The constructor of the key itself throws, so a group with an all-zero trace id cannot come
    // into being in a builder.
    EXPECT_THROW(CSEGroupingKey(TraceId(), 1), util::AssertionErrorException);
}

// More groups than one message's budget holds go out in several messages, every span exactly
// once; a group that alone exceeds the budget is dropped with a warning.
TEST_F(SpanExportBuilderTest, GroupsBeyondTheBudgetGoIntoFurtherMessages)
{
    SpanExportBuilder builder(log, true, true);
    std::vector<std::shared_ptr<Span>> spans;
    for (std::uint8_t i = 0; i < 40; ++i) {
        // Each span has its own trace and so makes its own group. The 40 names alone take 4000
        // bytes against a budget of 2048, which forces more than one message. The test keeps a
        // share in each span to read its update number afterwards.
        spans.push_back(spanOf(i, 100));
        builder.addSpan(CSEGroupingKey(traceIdOf(static_cast<std::uint8_t>(i + 1)), 1),
                        spans.back());
    }
    builder.addSpan(CSEGroupingKey(traceIdOf(200), 1), spanOf(99, 5000)); // alone too large

    protostream::OutputBuffer stream(2048);
    std::size_t messages = 0;
    std::size_t envelopes = 0;
    // Each call has to remove at least one group, or this loop would not end. The budget is set
    // anew for each message, and a call may return no message although it used up a group, as when
    // the oversized one is dropped; the loop then simply goes on.
    while (builder.hasSpans()) {
        stream.reset(2048);
        const auto bytes = builder.createSpanExportMessage(allocator, stream);
        if (bytes.data() == nullptr) {
            continue;
        }
        ++messages;
        // The budget covers the parts built in the stream. The outer message may add a little
        // around them, for which 200 bytes are allowed.
        EXPECT_LT(bytes.size(), 2048u + 200u) << "the budget bounds the nested parts";
        envelopes += envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()),
                                                         bytes.size())))
                         .size();
    }
    EXPECT_GT(messages, 1u);
    // 41 groups went in and 40 come out: the span with the name of 5000 bytes cannot fit into 2048
    // and is left out, without taking another group along.
    EXPECT_EQ(envelopes, 40u);
    for (const auto& span : spans) {
        // The number starts at 0 and goes up by one per export, so 1 rules out both a lost span
        // and one that was written into two messages.
        EXPECT_EQ(span->updateSequenceNo, 1) << "exported exactly once";
    }
    EXPECT_TRUE(logged("Stream capacity exceeded"));
    EXPECT_TRUE(logged("SpanExportBuilder: SpanExport message ("));
}

TEST_F(SpanExportBuilderTest, AllocatorWithoutRoomDropsTheExport)
{
    agent::communication::MessageAllocator tiny(64);
    SpanExportBuilder builder(log, false, false);
    builder.addSpan(CSEGroupingKey(traceIdOf(1), 1), spanOf(1, 200));
    protostream::OutputBuffer stream(65536);
    EXPECT_EQ(builder.createSpanExportMessage(tiny, stream).data(), nullptr);
    // The group is gone although nothing was sent. Were it kept, a caller that loops while the
    // builder has spans would try the same export again and again.
    EXPECT_FALSE(builder.hasSpans());
    EXPECT_TRUE(logged("Failed to allocate"));
}

// The builders of successive cycles share one storage, as the serializer's do. A many-span
// export over several messages (groups routed either way, custom tags, a path info of -1, a
// group without spans) comes out byte for byte as from a builder with a storage of its own,
// also after a larger cycle left more groups, spans and tags in the storage; and a finished
// cycle holds no span any more.
TEST_F(SpanExportBuilderTest, CyclesOnOneStorageWriteTheBytesOfFreshBuilders)
{
    log.setLevel(util::Log::LEVEL_WARNING);
    // A weak pointer watches the most recent span without keeping it alive, so it can show whether
    // something else still does.
    std::weak_ptr<Span> lastSpan;
    // One whole sending cycle: fill a builder, then take messages until it is empty. With a null
    // storage the builder uses its own. The spans are made anew on each call and their content
    // depends only on the group and span indexes, so two calls with the same number of groups can
    // be compared byte for byte.
    const auto cycle = [this, &lastSpan](correlation::span::SpanExportStorage* storage,
                                         int groups) {
        SpanExportBuilder builder(log, false, false, storage);
        builder.setTenantUUID("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b");
        builder.setAgentId(0x1234);
        for (int g = 0; g < groups; ++g) {
            const CSEGroupingKey key(traceIdOf(static_cast<std::uint8_t>(g + 1)), g == 7 ? -1 : g);
            if (g % 3 == 0) {
                builder.setClusterSpanEnvelopeServerId(key, 100 + g);
            }
            for (int s = 0; s < 5; ++s) {
                // The id byte wraps after 255, so ids repeat between groups once there are more
                // than 51 of them. Within one trace the five spans still have different ids.
                auto span = spanOf(static_cast<std::uint8_t>(g * 5 + s),
                                   static_cast<std::size_t>(20 + s * 10));
                span->traceId = key.traceId().bytes();
                span->addAttribute(
                    util::HashableString("key"),
                    correlation::CaptureValue(util::HashableString("value " + std::to_string(g))));
                // Tags are spread unevenly over the groups: group 0 tags its spans 0 and 4, group
                // 1 only span 3. A tag left in the storage by another group or cycle would
                // therefore show in the bytes.
                if ((g + s) % 4 == 0) {
                    const std::string tag = "tag of span " + std::to_string(g * 5 + s);
                    span->customTag = correlation::CustomTag(1, correlation::CustomTag::Incoming,
                                                             tag.data(), tag.size());
                }
                // Has to come before the next line, which moves the pointer into the builder and
                // leaves span empty.
                lastSpan = span;
                builder.addSpan(key, std::move(span));
            }
        }
        // A group that has a server id but no span. It must neither yield an envelope, which the
        // count of 60 checks, nor keep hasSpans true, which would keep the loop below from ending.
        builder.setClusterSpanEnvelopeServerId(CSEGroupingKey(traceIdOf(250), 3), 9);
        std::vector<std::string> messages;
        protostream::OutputBuffer stream(4096);
        while (builder.hasSpans()) {
            stream.reset(4096);
            const auto bytes = builder.createSpanExportMessage(allocator, stream);
            if (bytes.data() != nullptr) {
                messages.emplace_back(static_cast<const char*>(bytes.data()), bytes.size());
            }
        }
        return messages;
    };

    const std::vector<std::string> fresh = cycle(nullptr, 60);
    ASSERT_GT(fresh.size(), 3u);
    std::size_t envelopes = 0;
    for (const std::string& message : fresh) {
        envelopes += envelopesOf(wire::parse(message)).size();
    }
    EXPECT_EQ(envelopes, 60u);

    correlation::span::SpanExportStorage storage;
    // The larger cycle runs first, so the cycles of 60 groups after it find more used entries in
    // the storage than they need; anything left over and read by mistake would change their bytes.
    EXPECT_GT(cycle(&storage, 90).size(), fresh.size());
    // The builder died when cycle returned, but the storage is still alive. If the storage kept
    // even one share in the last span, the pointer would not have expired.
    EXPECT_TRUE(lastSpan.expired()) << "the storage keeps no span of a finished cycle";
    // The first round follows a cycle of 90 groups, the second one of the same size, so both a
    // shrinking and an unchanged use of the storage are compared with the bytes of the fresh
    // builder.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cycle(&storage, 60), fresh) << "cycle " << round;
    }
}

// The bytes of many exports over every path of the builder (groups routed either way, path
// info -1, custom tags, every send reason, a span too large for any budget, budgets that split
// the groups over many messages, allocators so small that groups or whole messages find no
// room) are pinned by a digest: they are those of the former builder, which built every nested
// part apart and copied it in.
TEST(SpanExportBytesTest, ExportsKeepTheBytesOfPartsBuiltApart)
{
    util::NoLog log;
    std::string all;
    // 3 allocator sizes, 5 budgets and 4 group counts give 60 combinations, all appended to one
    // string. With 64 MiB the budget is what limits a message; with 1500 or 3000 bytes the
    // allocator may run out first.
    for (const std::size_t room : {std::size_t{64} << 20, std::size_t{1500}, std::size_t{3000}}) {
        for (const std::size_t budget : {600u, 2048u, 4096u, 65536u, 262144u}) {
            for (const int groups : {1, 7, 64, 500}) {
                // Allocator and builder are new for each combination, so room used up in one
                // cannot change what the next one writes.
                agent::communication::MessageAllocator allocator(room);
                SpanExportBuilder builder(log, false, false);
                builder.setTenantUUID("3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b");
                builder.setAgentId(0x1234567890abcdefLL);
                for (int g = 0; g < groups; ++g) {
                    // Byte b of group g is g * 31 + b * 7 + 1, cut to 8 bits: group 1 begins with
                    // 32, 39, 46. The ids repeat after 256 groups, so among 500 groups some share
                    // a trace id, and the path info in the key has to keep them apart. For g and g
                    // + 256 it always differs, since the -1 of every eleventh group never falls on
                    // both.
                    TraceId::Bytes traceBytes{};
                    for (int b = 0; b < 16; ++b) {
                        traceBytes[b] = static_cast<std::uint8_t>(g * 31 + b * 7 + 1);
                    }
                    const CSEGroupingKey key(TraceId(traceBytes), g % 11 == 5 ? -1 : g * 3);
                    if (g % 3 == 0) {
                        // Every sixth group gets a usable server id, the other multiples of three
                        // get -1, and the rest get none at all. That covers routing by server, by
                        // trace after an unusable id, and by trace from the start.
                        builder.setClusterSpanEnvelopeServerId(key, g % 6 == 0 ? 100 + g : -1);
                    }
                    // Between 1 and 13 spans per group: group 0 has 1, group 1 has 8, group 2 has
                    // 2. No group is empty.
                    const int spans = 1 + (g * 7) % 13;
                    for (int s = 0; s < spans; ++s) {
                        auto span =
                            std::make_shared<Span>(1'700'000'000'000'000'000LL + g * 1000 + s);
                        span->traceId = traceBytes;
                        span->spanId = {static_cast<std::uint8_t>(s + 1),
                                        static_cast<std::uint8_t>(g),
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        1};
                        span->parentSpanId = span->spanId;
                        // Flips bits of the last byte, so 01 becomes 5b. The parent id is thus
                        // never zero and never the span's own id.
                        span->parentSpanId[7] ^= 0x5a;
                        // Odd spans have an end time 5 us after their start, even ones have 0.
                        // This is set apart from the send reason below, so the pinned bytes also
                        // show how each reason treats the end time it is given.
                        span->endTime = s % 2 != 0 ? span->startTime + 5000 : 0;
                        span->kind = s % 4;
                        span->sendReason = static_cast<SendReason>(s % 4);
                        span->updateSequenceNo = s;
                        // From 5 to 304 letters, depending on group and span: group 2, span 3
                        // gives 11 times the letter d. Parts of many different lengths therefore
                        // have to be nested and measured.
                        span->name = std::string(static_cast<std::size_t>(5 + (g * s) % 300),
                                                 static_cast<char>('a' + s % 26));
                        for (int a = 0; a < s % 5; ++a) {
                            span->addAttribute(util::HashableString("k" + std::to_string(a)),
                                               correlation::CaptureValue(util::HashableString(
                                                   "v" + std::to_string(g * s + a))));
                        }
                        if ((g + s) % 5 == 0) {
                            const std::string tag = "tag" + std::to_string(g * 100 + s);
                            span->customTag =
                                correlation::CustomTag(static_cast<std::uint8_t>(s % 3), 1 + s % 2,
                                                       tag.data(), tag.size());
                        }
                        // Happens in groups 3, 20, 37 and so on, thus in the runs with 7, 64 and
                        // 500 groups but not in the run with one. The name alone exceeds the
                        // budgets 600, 2048 and 4096 and fits into the two larger ones. It
                        // replaces the short name set above, so it has to come after it.
                        if (g % 17 == 3 && s == 0) {
                            span->name = std::string(5000, 'x');
                        }
                        builder.addSpan(key, span);
                    }
                }
                protostream::OutputBuffer stream(budget);
                for (int count = 0; builder.hasSpans(); ++count) {
                    stream.reset(budget);
                    const auto message = builder.createSpanExportMessage(allocator, stream);
                    // A heading is added for each call, also when no message came back. The digest
                    // therefore covers the number of calls and the dropped exports as well as the
                    // bytes of the messages. Any change to this text changes the pinned size and
                    // digest.
                    all += "\n== room " + std::to_string(room) + " budget " +
                           std::to_string(budget) + " groups " + std::to_string(groups) +
                           " message " + std::to_string(count) + " size " +
                           std::to_string(message.size()) + "\n";
                    if (message.data() != nullptr) {
                        all.append(static_cast<const char*>(message.data()), message.size());
                    }
                }
            }
        }
    }
    std::uint64_t digest = 0xcbf29ce484222325ULL; // FNV-1a
    for (const char c : all) {
        // char may be signed. Without the cast, a byte from 0x80 up would be extended with ones to
        // 64 bits before the exclusive or, and the digest would depend on the platform.
        digest = (digest ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
    }
    // The size is compared apart from the digest, so a failure tells whether bytes were added or
    // lost or only changed. Both numbers belong to the exact inputs above and have to be taken
    // anew if those are changed.
    EXPECT_EQ(all.size(), 2970346u);
    EXPECT_EQ(digest, 0xee0771c29cf52a63ULL) << std::hex << digest;
}

// ---- Spans -------------------------------------------------------------------------------

Fields encodeSpan(const Span& span, util::Log& log)
{
    // Encodes one span into a buffer of its own and parses the result. The inner block ends the
    // encoder's life before the buffer is read, so anything it completes on destruction is part of
    // the bytes. The other encode helpers follow the same pattern.
    protostream::OutputBuffer buffer(1024);
    {
        protostream::vostrelan::brev::proto::trace::v1::SpanEncoder encoder(buffer);
        span.encode(encoder, log);
    }
    return wire::parse(wire::finished(buffer));
}

TEST(SpanTest, SendReasonDecidesWhatIsWritten)
{
    TestLog log;
    Span span(5000);
    span.endTime = 9000;
    // The two links differ in their tracestate: this one has none and must not write the field,
    // the next one must carry its text. The span's own ids stay zero, which matters for the
    // difference between the short and the full forms.
    span.links.push_back(correlation::SpanLink{traceIdOf(7).bytes(), {1, 2, 3, 4, 5, 6, 7, 8}, {}});
    span.links.push_back(
        correlation::SpanLink{traceIdOf(8).bytes(), {1, 2, 3, 4, 5, 6, 7, 9}, "a=1,b=2", {}});
    // The event has two times, 1000 and 6000. The later check for 6000 shows that the last member
    // is the one that goes onto the wire.
    span.events.push_back(correlation::SpanEvent{util::HashableString("retry"), 1000, {}, 6000});

    // The same span is encoded under each of the four reasons, and only the reason changes in
    // between. A keep-alive is cut to four fields and leaves out the name, times, links and events
    // although the span has some; a dropped span adds one time field to these.
    span.sendReason = SendReason::KeepAlive;
    EXPECT_THAT(numbers(encodeSpan(span, log)),
                UnorderedElementsAre(S_SEQUENCE, S_SEND_REASON, S_TRACE_ID, S_SPAN_ID))
        << "even with zero ids";
    span.sendReason = SendReason::Dropped;
    EXPECT_THAT(
        numbers(encodeSpan(span, log)),
        UnorderedElementsAre(S_SEQUENCE, S_SEND_REASON, S_TRACE_ID, S_SPAN_ID, S_LAST_PROPAGATE));
    // The full form of a running span. Links and events are held back until the span has ended, so
    // that they go out once, and here zero ids are left out, whereas the short forms above write
    // them.
    span.sendReason = SendReason::NewOrChanged;
    Fields fields = encodeSpan(span, log);
    EXPECT_EQ(find(fields, S_LINKS), nullptr);
    EXPECT_EQ(find(fields, S_EVENTS), nullptr);
    EXPECT_EQ(find(fields, S_TRACE_ID), nullptr) << "zero ids are left out";
    span.sendReason = SendReason::Ended;
    fields = encodeSpan(span, log);
    const Fields links = all(fields, S_LINKS);
    ASSERT_EQ(links.size(), 2u);
    const Fields link = wire::parse(links[0].bytes);
    EXPECT_EQ(find(link, 1)->bytes, bytesOf(traceIdOf(7).bytes()));
    EXPECT_EQ(find(link, 3), nullptr) << "no tracestate, no field";
    const Fields withState = wire::parse(links[1].bytes);
    EXPECT_EQ(find(withState, 1)->bytes, bytesOf(traceIdOf(8).bytes()));
    EXPECT_EQ(find(withState, 3)->bytes, "a=1,b=2") << "the link's tracestate";
    const Fields event = wire::parse(find(fields, S_EVENTS)->bytes);
    EXPECT_EQ(find(event, 2)->bytes, "retry");
    EXPECT_EQ(find(event, 1)->value, 6000u);
    EXPECT_EQ(find(fields, S_START)->value, 5000u);
    EXPECT_EQ(find(fields, S_END)->value, 9000u);
}

TEST(SpanTest, DueRuleOfNewKeepAliveAndEndedSpans)
{
    // Both limits count as reached when the age is exactly met: 2,999,999,999 ns is too early for
    // a first export and 3,000,000,000 ns is due, and likewise at 25 s for a keep-alive. An ended
    // span is due at any age, whether it was sent before or not.
    struct Case {
        std::int32_t sequence;
        SendReason reason;
        std::int64_t age;
        bool due;
        const char* text;
    };
    const Case cases[] = {
        {0, SendReason::NewOrChanged, 2'999'999'999, false, "IsNew: true"},
        {0, SendReason::NewOrChanged, 3'000'000'000, true, "Initial"},
        {1, SendReason::KeepAlive, 24'999'999'999, false, "IsNew: false"},
        {1, SendReason::KeepAlive, 25'000'000'000, true, "Keepalive"},
        {1, SendReason::Ended, 0, true, "Finished"},
        {0, SendReason::Ended, 1, true, "Finished"},
    };
    // The age is added to the span's start time. The text that IsNew fills in is checked along
    // with the answer, since it names the rule that decided.
    for (const Case& c : cases) {
        Span span(1'000'000'000);
        span.updateSequenceNo = c.sequence;
        span.sendReason = c.reason;
        std::string reason;
        EXPECT_EQ(span.IsNew(1'000'000'000 + c.age, &reason), c.due) << c.text;
        EXPECT_THAT(reason, ::testing::HasSubstr(c.text));
    }
}

TEST(SpanTest, AddAttributeKeepsTheFirstValue)
{
    Span span(1);
    span.addAttribute(util::HashableString("k"), correlation::CaptureValue(std::int64_t{1}));
    span.addAttribute(util::HashableString("k"),
                      correlation::CaptureValue(util::HashableString("x")));
    // The second value even has another type. It is dropped without replacing or joining the
    // first.
    ASSERT_EQ(span.attributes.size(), 1u);
    EXPECT_EQ(span.attributes.find(util::HashableString("k"))->getValue().getInt64(), 1);
}

// The span takes a set's attributes over as adding each in turn would: the same entries in the
// same order (so the same bytes), the span's own values kept, the shared attributes counted
// against the bound; what it does not take stays in the set.
TEST(SpanTest, TakeAttributesEndsAsAddingEachInTurn)
{
    using correlation::CaptureValue;
    using correlation::SpanAttributes;
    // The set alternates keys: key.0, new.1, key.2 up to key.8 for nine entries. With four own
    // keys, key.0 and key.2 clash and 2 stay. With 2 shared and 59 own ones, five keys clash and
    // only two of the four new ones find room, so 7 stay and the span ends with 63. The full span
    // starts with 3 + 60, also 63, and takes none.
    struct Case {
        const char* name;
        int shared;
        int own;
        int added;
        std::size_t expectedLeft;
    };
    const Case cases[] = {
        {"into an empty span", 0, 0, 9, 0},
        {"own keys stay", 0, 4, 9, 2},
        {"up to the bound, shared ones counted", 2, 59, 9, 7},
        {"a full span takes none", 3, 60, 9, 9},
        {"nothing to take", 1, 3, 0, 0},
    };
    const auto text = [](const std::string& value) {
        return CaptureValue(util::HashableString(value));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Span taking(1);
        Span adding(1);
        // Both spans start out with the same shared and own attributes in the same order, so a
        // later difference can only come from how the set was taken in.
        for (Span* span : {&taking, &adding}) {
            for (int i = 0; i < c.shared; ++i) {
                span->addAttribute(std::make_shared<const correlation::Attribute>(
                    util::HashableString("shared." + std::to_string(i)), text("s")));
            }
            for (int i = 0; i < c.own; ++i) {
                span->addAttribute(util::HashableString("key." + std::to_string(i)), text("own"));
            }
        }
        SpanAttributes set;
        for (int i = 0; i < c.added; ++i) {
            // Every other key is one the span may hold already.
            const std::string key = (i % 2 == 0 ? "key." : "new.") + std::to_string(i);
            ASSERT_TRUE(set.add(util::HashableString(key), text("set")).isSuccess());
        }
        // Has to run before takeAttributes, which moves entries out of the set. The reference span
        // adds what the set holds in the order of the set's iteration.
        for (const auto& [key, attribute] : set) {
            adding.addAttribute(attribute);
        }
        taking.takeAttributes(set);

        // The contents are collected as lists of key and value in iteration order, so the
        // comparison covers the order too; it decides the order of the bytes on the wire.
        std::vector<std::string> taken;
        std::vector<std::string> added;
        for (const auto& [key, attribute] : taking.attributes) {
            taken.push_back(std::string(key.bytes()) + "=" +
                            std::string(attribute.getValue().getString().bytes()));
        }
        for (const auto& [key, attribute] : adding.attributes) {
            added.push_back(std::string(key.bytes()) + "=" +
                            std::string(attribute.getValue().getString().bytes()));
        }
        EXPECT_EQ(taken, added);
        EXPECT_EQ(set.size(), c.expectedLeft);
        // An entry may stay behind for two reasons only: the span has no such key, because the
        // bound was reached, or it holds a value of its own under that key. An entry that was both
        // taken and left would be found here with the value set.
        for (const auto& [key, attribute] : set) {
            const correlation::Attribute* held = taking.attributes.find(key);
            EXPECT_TRUE(held == nullptr || held->getValue().getString().bytes() == "own")
                << "left in the set: " << key.bytes();
        }
    }
}

// ---- Attributes ----------------------------------------------------------------------------

Fields encodeAttribute(const correlation::Attribute& attribute, util::Log& log)
{
    protostream::OutputBuffer buffer(256);
    {
        protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder encoder(buffer);
        correlation::span::encodeAttribute(encoder, attribute, log);
    }
    return wire::parse(wire::finished(buffer));
}

TEST(AttributeEncodingTest, ValuesByCaptureType)
{
    using correlation::CaptureValue;
    // Each row names the value, the wire field it goes to, its raw bits and the type number. A
    // float is widened to double first, so 0.5f and 0.5 have the same bits, and a character goes
    // out as the integer of its code, 65 for A.
    struct Case {
        CaptureValue value;
        std::uint32_t field;
        std::uint64_t bits;
        std::uint64_t type;
    };
    const Case cases[] = {
        {CaptureValue(std::int64_t{5}), 4, 5, 1},
        {CaptureValue(true), 6, 1, 3},
        {CaptureValue(0.5), 5, 0x3fe0000000000000ULL, 2},
        {CaptureValue(0.5f), 5, 0x3fe0000000000000ULL, 2},
        {CaptureValue::character(L'A'), 4, 65, 1},
    };
    TestLog log;
    for (const Case& c : cases) {
        const Fields fields = encodeAttribute({util::HashableString("k"), c.value}, log);
        // The type first, then the value, then the key.
        ASSERT_THAT(numbers(fields), ElementsAre(2, c.field, 1));
        EXPECT_EQ(fields[0].value, c.type);
        EXPECT_EQ(fields[1].value, c.bits);
        EXPECT_EQ(fields[2].bytes, "k");
    }
    const Fields text =
        encodeAttribute({util::HashableString("k"), CaptureValue(util::HashableString("v"))}, log);
    ASSERT_THAT(numbers(text), ElementsAre(2, 3, 1));
    // The type of a string is 0 and is written all the same; a reader finds the type field first
    // in each of these attributes.
    EXPECT_EQ(text[0].value, 0u);
    EXPECT_EQ(text[1].bytes, "v");
}

TEST(AttributeEncodingTest, CaptureReasonsAreAStringArrayInFlagOrder)
{
    TestLog log;
    EXPECT_EQ(correlation::TraceCaptureReason::toAttribute(correlation::MinimalBytes()), nullptr);
    const auto attribute = correlation::TraceCaptureReason::toAttribute(
        correlation::TraceCaptureReason::fromFlags(0x3));
    ASSERT_NE(attribute, nullptr);
    protostream::OutputBuffer buffer(256);
    {
        protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder encoder(buffer);
        attribute->encode(encoder, log);
    }
    const Fields fields = wire::parse(wire::finished(buffer));
    // The array is not a nested message: field 7 repeats once per reason, between the type and the
    // key. The reason of the lower flag comes first.
    ASSERT_THAT(numbers(fields), ElementsAre(2, 7, 7, 1));
    EXPECT_EQ(fields[0].value, 16u);
    EXPECT_EQ(fields[1].bytes, "atm");
    EXPECT_EQ(fields[2].bytes, "fixed");
    EXPECT_EQ(fields[3].bytes, "trace.capture.reasons");
}

// The capture-reasons attribute a path shares is the one built anew for its flags, for every
// combination; flags beyond the known ones change nothing.
TEST(AttributeEncodingTest, SharedCaptureReasonsAreThoseBuiltAnew)
{
    using correlation::TraceCaptureReason;
    TestLog log;
    const auto bytes = [&log](const correlation::Attribute& attribute) {
        protostream::OutputBuffer buffer(256);
        {
            protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder encoder(
                buffer);
            attribute.encode(encoder, log);
        }
        return wire::finished(buffer);
    };
    EXPECT_EQ(TraceCaptureReason::sharedAttribute(correlation::MinimalBytes()), nullptr);
    // 64 values cover all combinations of six flags, including none, for which both functions have
    // to agree on whether there is an attribute at all.
    for (std::uint64_t flags = 0; flags < 64; ++flags) {
        SCOPED_TRACE(flags);
        const correlation::MinimalBytes reason = TraceCaptureReason::fromFlags(flags);
        const std::shared_ptr<const correlation::Attribute>& shared =
            TraceCaptureReason::sharedAttribute(reason);
        const std::shared_ptr<correlation::Attribute> fresh =
            TraceCaptureReason::toAttribute(reason);
        ASSERT_EQ(shared == nullptr, fresh == nullptr);
        if (shared != nullptr) {
            EXPECT_EQ(bytes(*shared), bytes(*fresh));
        }
        // Compares the pointers and not the contents: with the unknown flag 0x40 added, the very
        // same shared object has to come back.
        EXPECT_EQ(TraceCaptureReason::sharedAttribute(TraceCaptureReason::fromFlags(flags | 0x40)),
                  shared);
    }
}

TEST(AttributeEncodingTest, InvalidOrUnconvertibleAttributesAreLoggedAndLeftOut)
{
    TestLog log;
    EXPECT_THAT(encodeAttribute(correlation::Attribute(), log), IsEmpty());
    EXPECT_THAT(log.texts(), ElementsAre(::testing::HasSubstr("Invalid key or value")));
    // Emptied so that the next ElementsAre sees only the line that belongs to the text value
    // below.
    log.clear();
    // A CCSID that does not convert to UTF-8: the key stays, the value is left out.
    const util::HashableString latin(basics::string::EncodedString(std::string("caf\xe9"), 1252));
    const Fields fields =
        encodeAttribute({util::HashableString("k"), correlation::CaptureValue(latin)}, log);
    // Not even the type is written for a value that does not convert, so a reader meets a key
    // alone and no type without its value.
    EXPECT_THAT(numbers(fields), ElementsAre(1));
    EXPECT_THAT(log.texts(),
                ElementsAre(::testing::HasSubstr("Failed to convert value from CCSID(1252)")));
}

// ---- Span events -----------------------------------------------------------------------

Fields encodeEvent(const correlation::SpanEvent& event, util::Log& log)
{
    protostream::OutputBuffer buffer(1024);
    {
        protostream::vostrelan::brev::proto::trace::v1::Span::EventEncoder encoder(buffer);
        event.serialize(encoder, log);
    }
    return wire::parse(wire::finished(buffer));
}

// The event message: its time once the span placed it, its name in UTF-8, its valid
// attributes; a name that does not convert ends the event after the time.
TEST(SpanEventTest, WritesTimeNameAndValidAttributes)
{
    const util::HashableString latin(basics::string::EncodedString(std::string("caf\xe9"), 1252));
    // Takes the event by value and returns it filled, so that each row of the table below can be
    // written as one expression.
    const auto withAttributes = [](correlation::SpanEvent event) {
        EXPECT_TRUE(
            event.attributes
                .add(util::HashableString("attempt"), correlation::CaptureValue(std::int64_t{2}))
                .isSuccess());
        return event;
    };
    // The last member of the event is the time for the wire. Where a row leaves it out, field 1 is
    // missing, although the other time is 10 in all rows. The row with the unconvertible name
    // shows that the order of steps matters: the time was written before, the attributes would
    // have come after.
    const struct {
        const char* what;
        correlation::SpanEvent event;
        std::vector<std::uint32_t> fields;
        const char* warning;
    } cases[] = {
        {"placed",
         withAttributes({util::HashableString("retry"), 10, {}, 123456789}),
         {1, 2, 3},
         nullptr},
        {"never placed", withAttributes({util::HashableString("retry"), 10, {}}), {2, 3}, nullptr},
        {"no name", withAttributes({util::HashableString(), 10, {}, 5}), {1, 3}, nullptr},
        {"name does not convert",
         withAttributes({latin, 10, {}, 5}),
         {1},
         "Failed to serialize 'name' of SpanEvent [{\"name\": \"caf\\xe9\", \"time\": 5, "
         "\"attributes\": {"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestLog log;
        const Fields fields = encodeEvent(c.event, log);
        std::vector<std::uint32_t> sorted = numbers(fields);
        // Sorted so that the test fixes which fields are there but leaves their order open.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.fields);
        if (c.warning == nullptr) {
            EXPECT_THAT(log.texts(), IsEmpty());
        } else {
            EXPECT_THAT(log.texts(), ElementsAre(::testing::StartsWith(c.warning)));
        }
    }
    TestLog log;
    const Fields placed = encodeEvent(cases[0].event, log);
    EXPECT_EQ(find(placed, 1)->value, 123456789u);
    EXPECT_EQ(find(placed, 2)->bytes, "retry");
    EXPECT_EQ(attributesOf(placed, 3).count("attempt"), 1u);
}

TEST(SpanEventTest, InvalidAttributeIsLoggedAndLeftOut)
{
    correlation::SpanEvent event{util::HashableString("retry"), 0, {}, 1};
    ASSERT_TRUE(
        event.attributes.add(util::HashableString("ok"), correlation::CaptureValue(std::int64_t{1}))
            .isSuccess());
    // The set accepts a null value, as its size of 2 shows, so leaving it out is up to the
    // encoder. The result of add is ignored on purpose.
    static_cast<void>(
        event.attributes.add(util::HashableString("bad"), correlation::CaptureValue::null()));
    ASSERT_EQ(event.attributes.size(), 2u);
    TestLog log;
    const Fields fields = encodeEvent(event, log);
    EXPECT_EQ(all(fields, 3).size(), 1u);
    EXPECT_EQ(attributesOf(fields, 3).count("ok"), 1u);
    // ElementsAre with one matcher also demands that there is exactly one line: the valid
    // attribute must not be logged. The end of that line is checked next.
    EXPECT_THAT(log.texts(), ElementsAre(::testing::StartsWith(
                                 "In SpanEvent: Failed to serialize attribute [")));
    EXPECT_THAT(log.texts(), ElementsAre(::testing::EndsWith("]: Invalid key or value")));
}

TEST(SpanEventTest, TextForms)
{
    correlation::SpanEvent event{util::HashableString("retry"), 1'500, {}, 42};
    ASSERT_TRUE(
        event.attributes
            .add(util::HashableString("attempt"), correlation::CaptureValue(std::int64_t{2}))
            .isSuccess());
    // rfind with position 0 can match only at the start, so this is a test for the prefix. The
    // time shown here is 42, the event's last member, while the short text below is made from the
    // other one, 1500 ns.
    EXPECT_EQ(event.toString().rfind("{\"name\": \"retry\", \"time\": 42, \"attributes\": {", 0),
              0u)
        << event.toString();
    EXPECT_EQ(event.toAppendString(),
              "{\"timestamp\": \"2us\", \"name\": \"retry\", \"attributeCount\": 1}")
        << "1.5 us rounds half to even";
    // 2500 ns is 2.5 us, which rounds to the even 2 just as 1.5 us does; rounding half up would
    // give 3. The 19 characters compared end right after the quoted time.
    event.time = 2'500;
    EXPECT_EQ(event.toAppendString().substr(0, 19), "{\"timestamp\": \"2us\"");
}

// ---- Mended failure paths of the builder --------------------------------------------------

// A group whose parts find no room in the allocator is dropped alone: the others still go out,
// and only their spans count as sent.
TEST_F(SpanExportBuilderTest, GroupWithoutRoomIsDroppedAloneAndOnlySentSpansAdvance)
{
    agent::communication::MessageAllocator small(700);
    SpanExportBuilder builder(log, false, false);
    const auto fits = spanOf(1, 10);
    const auto huge = spanOf(2, 400); // its container fits the allocator, its envelope not
    builder.addSpan(CSEGroupingKey(traceIdOf(1), 1), fits);
    builder.addSpan(CSEGroupingKey(traceIdOf(2), 1), huge);

    protostream::OutputBuffer stream(65536);
    const auto bytes = builder.createSpanExportMessage(small, stream);
    ASSERT_NE(bytes.data(), nullptr);
    const auto envelopes =
        envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()), bytes.size())));
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes.count(bytesOf(traceIdOf(1).bytes())), 1u);
    EXPECT_EQ(fits->updateSequenceNo, 1);
    // A number that moved without a message would make the next export look like a later one,
    // although the receiver has not seen the span yet.
    EXPECT_EQ(huge->updateSequenceNo, 0) << "never sent: its number stays";
    EXPECT_FALSE(builder.hasSpans());
    EXPECT_TRUE(logged("SpanExportBuilder::createSpanExportMessage: Failed to create "
                       "ClusterSpanEnvelope"));
}

// The message itself finds no room: nothing was sent, so no span advances, and the next export
// of the span is again a full first one.
TEST_F(SpanExportBuilderTest, MessageWithoutRoomLeavesSequenceNumbersAlone)
{
    agent::communication::MessageAllocator small(400);
    SpanExportBuilder builder(log, false, false);
    // The group's parts are small enough for 400 bytes. The tenant text of 600 bytes stands in the
    // outer message alone, so the allocation fails only at the last step, after the span has been
    // encoded.
    builder.setTenantUUID(std::string(600, 't')); // only the message itself holds it
    auto span = spanOf(1, 10);
    span->sendReason = SendReason::NewOrChanged;
    builder.addSpan(CSEGroupingKey(traceIdOf(1), 1), span);
    protostream::OutputBuffer stream(65536);
    EXPECT_EQ(builder.createSpanExportMessage(small, stream).data(), nullptr);
    EXPECT_TRUE(logged("SpanExportBuilder::createSpanExportMessage: Failed to allocate"));
    EXPECT_FALSE(builder.hasSpans()) << "the cycle's caller is not asked again";
    EXPECT_EQ(span->updateSequenceNo, 0);

    // A new builder without the long tenant text, working with the fixture's large allocator. It
    // gets the same span object, so a number advanced by mistake in the failed attempt would show
    // up here.
    SpanExportBuilder next(log, false, false);
    next.addSpan(CSEGroupingKey(traceIdOf(1), 1), span);
    const auto bytes = next.createSpanExportMessage(allocator, stream);
    ASSERT_NE(bytes.data(), nullptr);
    const Fields sent =
        envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()), bytes.size())))
            .at(bytesOf(traceIdOf(1).bytes()))
            .spans.at(0);
    // The number 0 together with the name shows a full first export; a keep-alive would have
    // neither name nor 0.
    EXPECT_EQ(find(sent, S_SEQUENCE)->value, 0u);
    EXPECT_EQ(find(sent, S_NAME)->bytes, std::string(10, 'n'));
}

// The custom tags of a group's spans go into its envelope in the spans' order, each span keeps
// its own; an invalid tag is logged and left out of both.
TEST_F(SpanExportBuilderTest, CustomTagsGoIntoTheirSpansAndTheEnvelope)
{
    log.setLevel(util::Log::LEVEL_WARNING);
    SpanExportBuilder builder(log, false, false);
    const CSEGroupingKey key(traceIdOf(1), 1);
    auto incoming = spanOf(1);
    // The arguments are the type byte, the direction, the bytes and their length. The three spans
    // of the group get a valid incoming, a valid outgoing and an invalid tag, and the second group
    // gets none, so it must not write the field at all.
    incoming->customTag = correlation::CustomTag(1, correlation::CustomTag::Incoming, "mq-in", 5);
    auto outgoing = spanOf(2);
    outgoing->customTag = correlation::CustomTag(0, correlation::CustomTag::Outgoing, "gen", 3);
    auto invalid = spanOf(3);
    invalid->customTag = correlation::CustomTag(0, correlation::CustomTag::Invalid, "x", 1);
    builder.addSpan(key, incoming);
    builder.addSpan(key, outgoing);
    builder.addSpan(key, invalid);
    builder.addSpan(CSEGroupingKey(traceIdOf(2), 1), spanOf(4));

    protostream::OutputBuffer stream(65536);
    const auto bytes = builder.createSpanExportMessage(allocator, stream);
    ASSERT_NE(bytes.data(), nullptr);
    const auto envelopes =
        envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()), bytes.size())));
    const Envelope& tagged = envelopes.at(bytesOf(traceIdOf(1).bytes()));
    // Two of the three tags, in the order in which the spans were added. The envelope repeats them
    // so that they can be read without opening the spans.
    const Fields tags = all(tagged.cluster, C_CUSTOM_TAGS);
    ASSERT_EQ(tags.size(), 2u);
    const Fields first = wire::parse(tags[0].bytes);
    EXPECT_THAT(numbers(first), ElementsAre(3, 2, 1)) << "value, direction, type on the wire";
    EXPECT_EQ(find(first, 3)->bytes, "mq-in");
    EXPECT_EQ(find(first, 2)->value, 1u);
    EXPECT_EQ(find(first, 1)->value, 1u) << "type byte 1 is MQ";
    const Fields second = wire::parse(tags[1].bytes);
    EXPECT_EQ(find(second, 3)->bytes, "gen");
    EXPECT_EQ(find(second, 1)->value, 0u) << "Generic, written though 0";
    EXPECT_THAT(all(envelopes.at(bytesOf(traceIdOf(2).bytes())).cluster, C_CUSTOM_TAGS), IsEmpty());

    std::size_t spansWithTag = 0;
    for (const Fields& span : tagged.spans) {
        // The direction shows whether a span got its own tag: span 1 must have 1, the other tagged
        // span 2. The expected id is built with its length of 8, since it contains zero bytes at
        // which a plain C string would end.
        if (const wire::Field* tag = find(span, S_CUSTOM_TAG)) {
            ++spansWithTag;
            EXPECT_EQ(find(wire::parse(tag->bytes), 2)->value,
                      find(span, S_SPAN_ID)->bytes == std::string("\x01\0\0\0\0\0\0\x01", 8) ? 1u
                                                                                             : 2u);
        }
    }
    EXPECT_EQ(spansWithTag, 2u);
    EXPECT_TRUE(logged("Failed to serialize an invalid CustomTag [{\"type\": \"Generic\", "
                       "\"direction\": \"Invalid\", \"tagBytes\": 1}]"));
}

TEST(CustomTagTest, TypeBytesAndTheEmptyTag)
{
    using correlation::CustomTag;
    struct Case {
        std::uint8_t typeByte;
        std::int32_t type;
        bool valid;
    };
    // The type bytes 1 and 2 both mean MQ, and others such as 0, 3 and 254 fall back to Generic.
    // Only NO_TYPE makes the tag invalid here, as direction and bytes are good in each row.
    for (const Case& c : {Case{0, CustomTag::Generic, true}, Case{1, CustomTag::MQ, true},
                          Case{2, CustomTag::MQ, true}, Case{3, CustomTag::Generic, true},
                          Case{254, CustomTag::Generic, true},
                          Case{CustomTag::NO_TYPE, CustomTag::Generic, false}}) {
        const CustomTag tag(c.typeByte, CustomTag::Outgoing, "ab", 2);
        EXPECT_EQ(tag.type, c.type) << int(c.typeByte);
        EXPECT_EQ(tag.isValid(), c.valid) << int(c.typeByte);
    }
    // With NO_TYPE the other arguments are not kept either: direction 2 and two bytes go in,
    // Invalid and a length of 0 come out.
    EXPECT_EQ(CustomTag(CustomTag::NO_TYPE, 2, "ab", 2).toJsonText(),
              "{\"type\": \"Generic\", \"direction\": \"Invalid\", \"tagBytes\": 0}");
    EXPECT_FALSE(CustomTag(0, CustomTag::Incoming, "", 0).isValid()) << "no bytes";
}

// The export meta info: the offset only when present, the time-sync mode only when not 0, the
// semantics version always.
TEST_F(SpanExportBuilderTest, ExportMetaInfoLeavesOutWhatIsNotSet)
{
    using Info = correlation::span::ExportMetaInfo;
    struct Case {
        Info info;
        std::vector<std::uint32_t> numbers; // on the wire
        std::uint64_t offset;
    };
    Info bare;
    bare.timeSyncMode = Info::TimeSyncMode::Invalid;
    bare.semanticsVersion = Info::SemanticsVersion::V0;
    Info full;
    // A negative offset travels as a fixed 64-bit field, so -5 is compared as its unsigned two's
    // complement value, 5 below 2 to the power of 64.
    full.clusterTimeOffsetMs = -5;
    full.timeSyncMode = Info::TimeSyncMode::ClusterSync;
    const Case cases[] = {
        {bare, {3}, 0},
        {full, {3, 2, 1}, static_cast<std::uint64_t>(std::int64_t{-5})},
    };
    for (const Case& c : cases) {
        SpanExportBuilder builder(log, false, false);
        builder.setExportMetaInfo(c.info);
        builder.addSpan(CSEGroupingKey(traceIdOf(1), 1), spanOf(1));
        protostream::OutputBuffer stream(65536);
        const auto bytes = builder.createSpanExportMessage(allocator, stream);
        ASSERT_NE(bytes.data(), nullptr);
        const Fields export_ =
            wire::parse(std::string(static_cast<const char*>(bytes.data()), bytes.size()));
        const Fields meta = wire::parse(find(export_, X_META)->bytes);
        // This local name hides the helper function numbers within the loop, so the field numbers
        // are gathered by hand. The order counts: version, mode, offset.
        std::vector<std::uint32_t> numbers;
        for (const wire::Field& f : meta) {
            numbers.push_back(f.number);
        }
        EXPECT_EQ(numbers, c.numbers);
        if (const wire::Field* offset = find(meta, 1)) {
            EXPECT_EQ(offset->wireType, 1u) << "fixed64";
            EXPECT_EQ(offset->value, c.offset);
            EXPECT_EQ(find(meta, 2)->value, 2u) << "ClusterSync";
            EXPECT_EQ(find(meta, 3)->value, 1u) << "V1";
        } else {
            EXPECT_EQ(find(meta, 3)->value, 0u) << "V0, written though 0";
        }
    }
}

// ---- Span fields of links and status ------------------------------------------------------

TEST(SpanTest, FullFormCarriesStatusTagsAndTheParentLinkId)
{
    TestLog log;
    Span span(5000);
    span.sendReason = SendReason::Ended;
    span.statusCode = 2;
    span.statusMessage = util::HashableString("boom");
    span.parentFwTagEncodedLinkId = 42;

    TestLink mobile("MT_3_text", correlation::Link::TYPE_MOBILE);
    TestLink other("other", correlation::Link::TYPE_RA4);
    // The setters look at the type of the link. One that is neither mobile nor custom has to leave
    // both tags unset, and the custom tag appears only with the next link.
    span.setMobileTag(other);
    EXPECT_TRUE(span.mobileTag.empty()) << "only a mobile link gives one";
    // The 1 is the type byte and is kept apart from the two bytes of the blob. The span's tag
    // therefore has the text qm and the type MQ.
    const std::unique_ptr<correlation::CustomLink> custom =
        correlation::CustomLink::create(1, reinterpret_cast<const std::uint8_t*>("qm"), 2);
    span.setCustomTag(other, correlation::CustomTag::Incoming);
    EXPECT_FALSE(span.customTag.has_value());
    span.setCustomTag(*custom, correlation::CustomTag::Incoming);
    ASSERT_TRUE(span.customTag.has_value());
    EXPECT_EQ(span.customTag->tagBytes, "qm") << "the blob, without the type byte";
    EXPECT_EQ(span.customTag->type, correlation::CustomTag::MQ);
    span.mobileTag = "MT_3_1_2";

    const Fields fields = encodeSpan(span, log);
    const Fields status = wire::parse(find(fields, S_STATUS)->bytes);
    EXPECT_EQ(find(status, 1)->value, 2u);
    EXPECT_EQ(find(status, 2)->bytes, "boom");
    EXPECT_EQ(find(fields, S_MOBILE_TAG)->bytes, "MT_3_1_2");
    EXPECT_EQ(find(wire::parse(find(fields, S_CUSTOM_TAG)->bytes), 3)->bytes, "qm");
    EXPECT_EQ(find(fields, S_PARENT_LINK_ID)->value, 42u);

    const std::string text = span.toDebugString();
    EXPECT_THAT(text,
                ::testing::HasSubstr("\"statusCode\": \"Error\", \"statusMessage\": \"boom\""));
    EXPECT_THAT(text, ::testing::HasSubstr("\"mobileTag\": \"MT_3_1_2\""));
    EXPECT_THAT(text, ::testing::HasSubstr("\"customTag\": {\"type\": \"MQ\""));
    EXPECT_THAT(text, ::testing::HasSubstr("\"parentLink\": 42"));
    // 16 is the last code with a name; a number beyond it gives an empty text instead of reading
    // past the names.
    EXPECT_STREQ(correlation::span::getStatusCodeName(16), "Unauthenticated");
    EXPECT_STREQ(correlation::span::getStatusCodeName(17), "");

    // A status message that does not convert ends the span there.
    span.statusMessage =
        util::HashableString(basics::string::EncodedString(std::string("caf\xe9"), 1252));
    const Fields cut = encodeSpan(span, log);
    EXPECT_EQ(find(cut, S_ATTRIBUTES), nullptr);
    EXPECT_TRUE(log.contains("Span::encodeFull: Failed to serialize StatusMessage"));
}

// ---- Span links ---------------------------------------------------------------------------

TEST(SpanLinkTest, LinkIdFromTheLinkWordAndTheWireForm)
{
    TestLog log;
    TestLink link;
    link.traceId = TraceId(traceIdOf(3));
    link.spanId = correlation::SpanId{1, 2, 3, 4, 5, 6, 7, 8};
    link.linkIdWord = static_cast<std::int32_t>(0x8000002aU);
    correlation::SpanLink withId = correlation::SpanLink::fromLink(link);
    EXPECT_TRUE(withId.hasLinkId);
    EXPECT_EQ(withId.linkId, 42) << "the sampling bits are masked off";
    // -1 means that there is no link id. Masking it like any other word would yield an id with all
    // bits of the mask set.
    link.linkIdWord = -1;
    EXPECT_FALSE(correlation::SpanLink::fromLink(link).hasLinkId);

    correlation::SpanAttributes extra;
    ASSERT_TRUE(extra
                    .add(util::HashableString("peer"),
                         correlation::CaptureValue(util::HashableString("db")))
                    .isSuccess());
    withId.addAttributes(extra);
    withId.attributes.add(correlation::Attribute()); // invalid: logged, left out
    const auto encode = [&log](const correlation::SpanLink& spanLink) {
        protostream::OutputBuffer buffer(512);
        {
            protostream::vostrelan::brev::proto::trace::v1::Span::LinkEncoder encoder(buffer);
            spanLink.encode(encoder, log);
        }
        return wire::parse(wire::finished(buffer));
    };
    const Fields fields = encode(withId);
    EXPECT_EQ(find(fields, 1)->bytes, bytesOf(traceIdOf(3).bytes()));
    EXPECT_EQ(find(fields, 6)->value, 42u);
    ASSERT_EQ(all(fields, 4).size(), 1u);
    EXPECT_TRUE(log.contains("In SpanLink: Failed to serialize attribute"));

    // Only a trace id: written as far as it goes, and not valid.
    correlation::SpanLink half;
    // The link has a trace id but no span id. The encoder does not refuse such a link; it writes
    // the trace id and nothing for the rest, so a caller that wants complete links has to ask
    // isValid.
    half.traceId = traceIdOf(4).bytes();
    EXPECT_FALSE(half.isValid());
    EXPECT_THAT(numbers(encode(half)), ElementsAre(1));
}

TEST(SpanLinkTest, SubPathFormAndTexts)
{
    correlation::SpanLink link;
    link.traceId = traceIdOf(0xa0).bytes();
    link.spanId = {0, 0, 0, 0, 0, 0, 0, 0xb};
    link.traceState = "a=1";
    link.hasLinkId = true;
    link.linkId = 7;
    ASSERT_TRUE(
        link.attributes.add(util::HashableString("k"), correlation::CaptureValue(std::int64_t{1}))
            .isSuccess());

    // Four entries: the trace id and the span id as hex text, the tracestate and the nested
    // attributes. The link id 7 is set as well but has no entry of its own in this form.
    const std::vector<correlation::Attribute> map = link.toAttributeMap();
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map[0].getKey().text(), "trace.id");
    EXPECT_EQ(map[0].getValue().getString().text(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(map[1].getValue().getString().text(), "000000000000000b");
    EXPECT_EQ(map[2].getKey().text(), "tracestate");
    EXPECT_EQ(map[3].getKey().text(), "attributes");
    ASSERT_NE(map[3].getList(), nullptr) << "the link's attributes nest";
    EXPECT_EQ(map[3].getList()->at(0).getKey().text(), "k");

    EXPECT_FALSE(correlation::span::spanLinksAttribute({}).has_value());
    const std::optional<correlation::Attribute> links =
        correlation::span::spanLinksAttribute({link, correlation::SpanLink{}});
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->getKey().text(), "span.links");
    EXPECT_EQ(links->getListArray()->size(), 1u) << "a link with nothing set is left out";

    EXPECT_THAT(
        link.toShortString(),
        ::testing::HasSubstr("\"tracestate\": \"a=1\", \"linkId\": 7, \"attributeCount\": 1}"));
    correlation::SpanLink noTrace;
    noTrace.spanId = {0, 0, 0, 0, 0, 0, 0, 0xb};
    // The two texts treat half a link differently. The debug text shows ids only if there is a
    // trace id, while the short text shows the span id on its own.
    EXPECT_EQ(noTrace.toDebugString(), "{\"attributes\": {}}") << "no trace id: no ids";
    EXPECT_EQ(noTrace.toShortString(), "{\"spanId\": \"000000000000000b\", \"attributeCount\": 0}");
}

// ---- Node to span ---------------------------------------------------------------------------

/// An attachment of the span protocol that adds one attribute, or throws instead.
class SpanStandIn final : public correlation::Attachment {
public:
    // The key decides which span attribute the attachment adds, so two attachments can be told
    // apart on the wire or made to clash with an attribute of the application. Each one proposes
    // the span kind 3.
    SpanStandIn(std::int32_t type, std::string key, bool throws)
        : m_type(type), m_key(std::move(key)), m_throws(throws)
    {
    }
    const char* getName() const noexcept override { return "SpanStandIn"; }
    std::int32_t getType() const noexcept override { return m_type; }
    void setField(correlation::Correlation&, correlation::ATTACHMENT_FIELD_ID,
                  const correlation::AttachmentValue&) override
    {
    }
    std::int32_t getSpanKind() const noexcept override { return 3; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
    // The policy is passed on to add unchanged, so the caller decides whether an existing value is
    // replaced. When told to throw, it does so before adding, and leaves nothing half done in the
    // set.
    void addSpanProtoSpanAttributes(correlation::SpanAttributes& attributes,
                                    correlation::SpanAttributes::OverwritePolicy policy) override
    {
        if (m_throws) {
            throw std::runtime_error("stand-in refuses");
        }
        static_cast<void>(attributes.add(util::HashableString(m_key),
                                         correlation::CaptureValue(util::HashableString("att")),
                                         policy));
    }

private:
    std::int32_t m_type;
    std::string m_key;
    bool m_throws;
};

class NodeToSpanTest : public SpanExportTest {
protected:
    // Reads the newest message and, unlike the helper of the keep-alive test, leaves it in the
    // visitor. Tests with several rounds therefore clear the messages themselves, or an older
    // message could be taken for a new one.
    std::vector<Fields> spansOf(const TraceId& t)
    {
        if (visitor.messages.empty()) {
            return {};
        }
        const Fields export_ = wire::parse(visitor.messages.back().bytes);
        return envelopesOf(export_).at(bytesOf(t.bytes())).spans;
    }
    // The attachment gets the serial number of its node before it is handed over, which ties the
    // two together.
    void attach(SubPath& path, correlation::Node& node, std::shared_ptr<correlation::Attachment> a)
    {
        a->setSerialNo(node.serialNo);
        ASSERT_TRUE(node.addAttachment(*core, &path, std::move(a), false));
    }
    static correlation::SpanAttributes text(const char* key, const char* value)
    {
        correlation::SpanAttributes set;
        static_cast<void>(set.add(util::HashableString(key),
                                  correlation::CaptureValue(util::HashableString(value))));
        return set;
    }
};

// Attachments become span attributes and propose the span kind; one that throws is logged and
// costs neither its node's other attachments nor the path's other nodes; the user's attribute
// wins over an attachment's of the same key.
TEST_F(NodeToSpanTest, AttachmentsBecomeAttributesAndOneThatThrowsIsPassedOver)
{
    build();
    const TraceId t = traceIdOf(0x21);
    SubPath* path = nullptr;
    const HTrelline h = start(t, 0x101, 3, &path);
    const std::uint32_t outer = enter(h, 1);
    correlation::Node* root = path->currentNode();
    // The throwing attachment is added first, so the other two show that the work goes on after
    // the exception. The third one uses the key that the application also sets below.
    attach(*path, *root,
           std::make_shared<SpanStandIn>(correlation::attachmenttype::UNIT_TEST, "x", true));
    attach(
        *path, *root,
        std::make_shared<SpanStandIn>(correlation::attachmenttype::REFERENCE, "db.system", false));
    attach(*path, *root,
           std::make_shared<SpanStandIn>(correlation::attachmenttype::MODULE_INSIGHTS, "user.key",
                                         false));
    correlation::SpanAttributes user = text("user.key", "user");
    ASSERT_TRUE(core->addCurrentNodeSpanAttributes(h, user));
    exit(h, enter(h, 2));
    exit(h, outer);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);

    const std::vector<Fields> spans = spansOf(t);
    ASSERT_EQ(spans.size(), 2u) << "the child is sent all the same";
    // The two spans may come in either order; the root is the one that names no parent.
    const Fields& rootSpan = find(spans[0], S_PARENT) == nullptr ? spans[0] : spans[1];
    const auto attributes = attributesOf(rootSpan, S_ATTRIBUTES);
    ASSERT_EQ(attributes.count("db.system"), 1u);
    EXPECT_EQ(find(attributes.at("db.system"), 3)->bytes, "att");
    EXPECT_EQ(find(attributes.at("user.key"), 3)->bytes, "user") << "the user's value wins";
    EXPECT_EQ(find(rootSpan, S_KIND)->value, 3u) << "the attachments' kind";
    EXPECT_TRUE(logged("copyAttachmentsToSpanAttributes: Failed for"));
    EXPECT_TRUE(logged("stand-in refuses"));
}

// A node's method, as the registry knows it, names the span's code location: class, method and
// file, each only when not empty, converted from its own character set. A method the registry
// does not know adds none, and a value the application set for one of the keys stays.
TEST_F(NodeToSpanTest, CodeLocationFromTheMethodRegistry)
{
    build();
    // The core gets only a pointer to the registry through the arguments, so the registry has to
    // live until the last send of the test.
    instrumentation::core::MethodRegistry registry;
    using Name = correlationtest::NamedMethod::Name;
    // The file name is given in UTF-16LE, 7 characters in 14 bytes. The length is spelled out
    // because the text contains zero bytes. It has to arrive as UTF-8, where the accented letter
    // takes two bytes.
    registry.addMethod(std::make_shared<correlationtest::NamedMethod>(
        1, Name("shop.Cart"), Name("checkout"),
        Name(std::string("c\0a\0f\0\xe9\0.\0p\0y\0", 14), util::ccsid::UTF16LE)));
    registry.addMethod(correlationtest::NamedMethod::make(2, "", "main", "app.py"));
    registry.addMethod(correlationtest::NamedMethod::make(3, "shop.Db", "query", ""));
    correlation::Correlation::InitializeArgs args;
    args.methodCache = &registry;
    core->initialize(args);

    const TraceId t = traceIdOf(0x25);
    SubPath* path = nullptr;
    const HTrelline h = start(t, 0x101, 3, &path);
    const std::uint32_t outer = enter(h, 1);
    const std::uint32_t middle = enter(h, 2);
    const std::uint32_t inner = enter(h, 3);
    // Set while the node of method 3 is the current one. That node has the function query in the
    // registry, but the value mine must remain.
    correlation::SpanAttributes user = text("code.function", "mine");
    ASSERT_TRUE(core->addCurrentNodeSpanAttributes(h, user));
    exit(h, inner);
    exit(h, enter(h, 4));
    exit(h, middle);
    exit(h, outer);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);

    std::vector<std::string> locations;
    // Turns each span into one line, with a dash for each of the three keys that is absent. Method
    // 2 has no class and method 3 no file, and method 4 is not in the registry, so its line has
    // three dashes.
    for (const Fields& span : spansOf(t)) {
        const auto attributes = attributesOf(span, S_ATTRIBUTES);
        std::string location;
        for (const char* key : {"code.namespace", "code.function", "code.filepath"}) {
            const wire::Field* value =
                attributes.count(key) == 1 ? find(attributes.at(key), 3) : nullptr;
            location += value != nullptr ? value->bytes : "-";
            location += ' ';
        }
        locations.push_back(location);
    }
    EXPECT_THAT(locations, UnorderedElementsAre("shop.Cart checkout caf\xc3\xa9.py ",
                                                "- main app.py ", "shop.Db mine - ", "- - - "));
}

// A link node without a span id of its own becomes a span link of its parent's span, with the
// link node's span attributes; it sends no span itself. The node's own span links and the
// events and links of its span attachment go out once, with the ended span only.
TEST_F(NodeToSpanTest, LinkNodesAndSpanLinksGoIntoTheParentSpan)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
    config.setBoolean("correlation.enableDelayNodeSending", true, 100, false);
    build();
    const TraceId t = traceIdOf(0x31);
    SubPath* path = nullptr;
    const HTrelline h = start(t, 0x101, 3, &path);
    const std::uint32_t outer = enter(h, 1);
    // Copied while the root is still the current node; after the path has been sent, the node must
    // no longer be asked.
    const correlation::SpanId rootSpanId = path->currentNode()->spanId;
    const correlation::HLink link =
        core->createLink(h, correlation::Link::SpanIdUniqueness::DEFAULT, {});
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(core->addLink(h, true, 42, link, -1));
    correlation::Node* linkNode = path->topNode();
    ASSERT_EQ(linkNode->type, correlation::Node::Link);
    ASSERT_TRUE(linkNode->addSpanAttributes(text("peer.service", "cart")).isSuccess());
    // The link word is signed. It is cast to 32 unsigned bits first, so that a set top bit does
    // not spread over the upper half when the value is widened to 64 bits.
    const std::uint64_t linkId = static_cast<std::uint32_t>(linkNode->getLink()->getLinkIdWord()) &
                                 correlation::SpanLink::LINK_ID_MASK;

    correlation::SpanLink own;
    own.traceId = traceIdOf(0x50).bytes();
    own.spanId = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(core->addSpanLinkToCurrentNode(h, own));
    // Differs from own in the first byte of the span id, so the two are separate links and neither
    // can stand for the other in the count below.
    correlation::SpanLink reported = own;
    reported.spanId[0] = 8;
    ASSERT_TRUE(core->appendCurrentNodeSpanLink(h, reported));
    // The event has no wire time yet; it is given one by the time the span is exported, which the
    // comparison with START at the end checks.
    correlation::SpanEvent event{util::HashableString("retry"), 0, {}};
    ASSERT_TRUE(core->appendCurrentNodeSpanEvent(h, &event));

    // Passes while the parent runs: the link node's link goes to the parent's span once.
    for (const std::int64_t at : {4'000'000'000LL, 30'000'000'000LL}) {
        // At 4 s the root's span is due for its first export and at 30 s, which is 26 s later, for
        // a keep-alive. Neither may use up the links or the event, and the second pass must not
        // add the link node's link once more.
        clockProvider.setNanos(START + at);
        send(SendState::UPDATED);
    }
    exit(h, outer);
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);

    const std::vector<Fields> spans = spansOf(t);
    ASSERT_EQ(spans.size(), 1u) << "no span of the link node";
    EXPECT_EQ(find(spans[0], S_SPAN_ID)->bytes,
              std::string(reinterpret_cast<const char*>(rootSpanId.data()), 8));
    const Fields links = all(spans[0], S_LINKS);
    // One link given to the current node, one appended to it and one made from the link node. Only
    // the last has the attribute peer.service, by which the loop finds it.
    ASSERT_EQ(links.size(), 3u);
    std::size_t withPeer = 0;
    for (const wire::Field& l : links) {
        const Fields parsed = wire::parse(l.bytes);
        const auto linkAttributes = attributesOf(parsed, 4);
        if (linkAttributes.count("peer.service") == 1) {
            ++withPeer;
            ASSERT_NE(find(parsed, 6), nullptr);
            EXPECT_EQ(find(parsed, 6)->value, linkId) << "the outgoing link's id";
        }
    }
    EXPECT_EQ(withPeer, 1u);
    const Fields events = all(spans[0], S_EVENTS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GE(find(wire::parse(events[0].bytes), 1)->value, static_cast<std::uint64_t>(START))
        << "event times become epoch times";
}

// The top node takes its parent from the path's incoming link: the tenant parent and parent
// span ids it names, its link id, and with a custom link its tag (direction incoming); the
// sampling threshold and the link's alternate trace id become attributes.
TEST_F(NodeToSpanTest, TopNodeParentAndAttributesFromTheIncomingLink)
{
    build();
    const TraceId t = traceIdOf(0x41);
    SubPath* path = nullptr;
    const HTrelline h = start(t, 0x101, 3, &path);
    auto incoming = std::make_shared<TestLink>();
    // The first id of the pair is expected as the tenant parent and the second as the parent.
    // Different values make sure that a mix-up would show.
    incoming->spanIdPair = {correlation::SpanId{1, 1, 1, 1, 1, 1, 1, 1},
                            correlation::SpanId{2, 2, 2, 2, 2, 2, 2, 2}};
    // The upper bits of the word are not part of the id, so only 5 may be left as the parent link
    // id.
    incoming->linkIdWord = static_cast<std::int32_t>(0x88000005U);
    incoming->alternateTraceId = TraceId(traceIdOf(0x70));
    path->setLinks(incoming, nullptr);
    // An exponent of 1 gives the threshold 2 to the power of 55. It is an integer attribute and is
    // therefore read from field 4, not from the string field.
    path->setMultiplicityExponent(1);
    exit(h, enter(h, 1));
    ASSERT_TRUE(endPath(h));
    send(SendState::FINISHED);

    std::vector<Fields> spans = spansOf(t);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(find(spans[0], S_TENANT_PARENT)->bytes, std::string(8, '\x01'));
    EXPECT_EQ(find(spans[0], S_PARENT)->bytes, std::string(8, '\x02'));
    EXPECT_EQ(find(spans[0], S_PARENT_LINK_ID)->value, 5u);
    const auto attributes = attributesOf(spans[0], S_ATTRIBUTES);
    ASSERT_EQ(attributes.count("sampling.threshold"), 1u);
    EXPECT_EQ(find(attributes.at("sampling.threshold"), 4)->value, 36028797018963968u) << "2^55";
    ASSERT_EQ(attributes.count("trace.alternate_id"), 1u);
    EXPECT_EQ(find(attributes.at("trace.alternate_id"), 3)->bytes, traceIdOf(0x70).toString());

    // A link without link id (word -1) names none: no parent link id from its low bits.
    visitor.messages.clear();
    const TraceId t3 = traceIdOf(0x43);
    SubPath* plainPath = nullptr;
    const HTrelline hp = start(t3, 0x101, 3, &plainPath);
    auto noLinkId = std::make_shared<TestLink>();
    // The same span ids as before, so the parent is still named and only the parent link id may be
    // missing.
    noLinkId->spanIdPair = incoming->spanIdPair;
    plainPath->setLinks(noLinkId, nullptr);
    exit(hp, enter(hp, 1));
    ASSERT_TRUE(endPath(hp));
    send(SendState::FINISHED);
    spans = spansOf(t3);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(find(spans[0], S_PARENT_LINK_ID), nullptr);
    EXPECT_EQ(find(spans[0], S_PARENT)->bytes, std::string(8, '\x02'));

    // A custom link: its tag goes into the span and the trace group's envelope.
    visitor.messages.clear();
    const TraceId t2 = traceIdOf(0x42);
    SubPath* customPath = nullptr;
    const HTrelline hc = start(t2, 0x101, 3, &customPath);
    // The custom link carries a tag but no link id, so the span gets the tag with the direction
    // incoming and no parent link id.
    customPath->setLinks(std::shared_ptr<correlation::Link>(correlation::CustomLink::create(
                             0, reinterpret_cast<const std::uint8_t*>("tag"), 3)),
                         nullptr);
    exit(hc, enter(hc, 1));
    ASSERT_TRUE(endPath(hc));
    send(SendState::FINISHED);
    spans = spansOf(t2);
    ASSERT_EQ(spans.size(), 1u);
    const Fields tag = wire::parse(find(spans[0], S_CUSTOM_TAG)->bytes);
    EXPECT_EQ(find(tag, 3)->bytes, "tag");
    EXPECT_EQ(find(tag, 2)->value, 1u) << "Incoming";
    EXPECT_EQ(find(spans[0], S_PARENT_LINK_ID), nullptr);
    const Fields export_ = wire::parse(visitor.messages.back().bytes);
    EXPECT_EQ(all(envelopesOf(export_).at(bytesOf(t2.bytes())).cluster, C_CUSTOM_TAGS).size(), 1u);
}

// What a cycle writes for the spans of nested nodes is pinned byte for byte, but for the random
// span ids and the times: attributes from every source (the application's, the attachments',
// the code location, the capture reasons, the sampling threshold, the subroutine mark) in the
// order they stand on the wire, with kinds and names. Making the synchronisation cheaper must
// not move one byte.
TEST_F(NodeToSpanTest, CycleKeepsTheBytesOfItsSpans)
{
    build();
    instrumentation::core::MethodRegistry registry;
    registry.addMethod(correlationtest::NamedMethod::make(1, "shop.Cart", "checkout", "cart.py"));
    registry.addMethod(correlationtest::NamedMethod::make(2, "shop.Db", "query", "db.py"));
    correlation::Correlation::InitializeArgs args;
    args.methodCache = &registry;
    core->initialize(args);

    std::vector<TraceId> traces;
    for (int p = 0; p < 3; ++p) {
        const TraceId t = traceIdOf(static_cast<std::uint8_t>(0x61 + p * 0x10));
        traces.push_back(t);
        SubPath* path = nullptr;
        // The middle path has no server and is routed by its trace id, the other two by server 3;
        // the spans within must not depend on it.
        const HTrelline h = start(t, 0x101 + p, p == 1 ? 0 : 3, &path);
        path->setTraceCaptureReason(correlation::TraceCaptureReason::fromFlags(
            p == 2 ? correlation::TraceCaptureReason::ATM
                   : correlation::TraceCaptureReason::ATM |
                         correlation::TraceCaptureReason::CUSTOM_TAGGING));
        // The exponents are 0, 3 and 6. With 0 the expected keys contain no sampling threshold,
        // with the other two each span has one.
        path->setMultiplicityExponent(static_cast<std::uint8_t>(p * 3));
        const std::uint32_t outer = enter(h, 1);
        correlation::Node* root = path->currentNode();
        attach(*path, *root,
               std::make_shared<SpanStandIn>(correlation::attachmenttype::REFERENCE, "db.system",
                                             false));
        attach(*path, *root,
               std::make_shared<SpanStandIn>(correlation::attachmenttype::MODULE_INSIGHTS,
                                             "user.key", false));
        correlation::SpanAttributes user;
        // The keys are added in no sorted order and one is very long. user.key clashes with an
        // attachment's key, and each value names its key and path, so the pinned bytes show which
        // source won.
        for (const char* key : {"user.key", "http.route", "http.method", "a", "enduser.id",
                                "a.rather.long.attribute.key.beyond.inline.storage"}) {
            ASSERT_TRUE(user.add(util::HashableString(key),
                                 correlation::CaptureValue(util::HashableString(
                                     std::string(key) + "=" + std::to_string(p))))
                            .isSuccess());
        }
        ASSERT_TRUE(
            user.add(util::HashableString("count"), correlation::CaptureValue(std::int64_t{40 + p}))
                .isSuccess());
        ASSERT_TRUE(core->addCurrentNodeSpanAttributes(h, user));
        // Each path has the same tree: method 1 on top, below it method 2 with method 3 inside,
        // then method 2 once more without a child. That makes four spans per path and twelve in
        // all. Method 3 is not registered, so its span gets no code location.
        const std::uint32_t middle = enter(h, 2);
        correlation::SpanAttributes inner = text("db.statement", "select 1");
        ASSERT_TRUE(core->addCurrentNodeSpanAttributes(h, inner));
        exit(h, enter(h, 3));
        exit(h, middle);
        exit(h, enter(h, 2));
        exit(h, outer);
        ASSERT_TRUE(endPath(h));
    }
    send(SendState::FINISHED);
    ASSERT_EQ(visitor.messages.size(), 1u);

    std::string pinned;
    std::vector<std::string> keyOrder;
    const std::map<std::string, Envelope> envelopes =
        envelopesOf(wire::parse(visitor.messages[0].bytes));
    for (const TraceId& t : traces) {
        for (const Fields& span : envelopes.at(bytesOf(t.bytes())).spans) {
            std::string keys;
            for (const wire::Field& field : span) {
                // These five fields hold random ids or times and would change the digest on each
                // run. All others take part with number, value and bytes.
                if (field.number == S_SPAN_ID || field.number == S_PARENT ||
                    field.number == S_TENANT_PARENT || field.number == S_START ||
                    field.number == S_END) {
                    continue;
                }
                pinned += std::to_string(field.number) + ":" + std::to_string(field.value) + ":" +
                          field.bytes + ";";
                if (field.number == S_ATTRIBUTES) {
                    keys += find(wire::parse(field.bytes), 1)->bytes + " ";
                }
            }
            keyOrder.push_back(keys);
        }
    }
    // Written back to front: the shared capture reasons stand first, then the set's entries.
    const std::string rootKeys = "trace.capture.reasons a.rather.long.attribute.key.beyond.inline."
                                 "storage enduser.id code.function code.filepath a count "
                                 "http.method http.route user.key db.system code.namespace ";
    // Checked ahead of the digest because it can be read: if the order of attributes changes, this
    // comparison shows which span and key moved, whereas the digest tells only that something did.
    EXPECT_THAT(
        keyOrder,
        ElementsAre(rootKeys,
                    "trace.capture.reasons db.statement span.is_subroutine code.namespace "
                    "code.function code.filepath ",
                    "trace.capture.reasons span.is_subroutine ",
                    "trace.capture.reasons span.is_subroutine code.namespace code.function "
                    "code.filepath ",
                    rootKeys + "sampling.threshold ",
                    "trace.capture.reasons db.statement span.is_subroutine sampling.threshold "
                    "code.namespace code.function code.filepath ",
                    "trace.capture.reasons span.is_subroutine sampling.threshold ",
                    "trace.capture.reasons span.is_subroutine sampling.threshold code.namespace "
                    "code.function code.filepath ",
                    rootKeys + "sampling.threshold ",
                    "trace.capture.reasons db.statement span.is_subroutine sampling.threshold "
                    "code.namespace code.function code.filepath ",
                    "trace.capture.reasons span.is_subroutine sampling.threshold ",
                    "trace.capture.reasons span.is_subroutine sampling.threshold code.namespace "
                    "code.function code.filepath "));
    // The same FNV-1a as for the builder's bytes, with the same cast to an unsigned byte. It also
    // covers the attribute values, kinds, names and send data that the list of keys does not show.
    std::uint64_t digest = 0xcbf29ce484222325ULL; // FNV-1a
    for (const char c : pinned) {
        digest = (digest ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
    }
    EXPECT_EQ(pinned.size(), 3298u);
    EXPECT_EQ(digest, 0xf87b571cbaae624cULL) << std::hex << digest;
}

// A node without a kind becomes Internal with a warning while warnings are written; with the
// log above warnings the span still gets its kind and nothing is written.
TEST_F(NodeToSpanTest, KindlessNodeIsInternalAndWarnedOnlyWhileWarningsAreWritten)
{
    build();
    for (const int level : {util::Log::LEVEL_INFO, util::Log::LEVEL_SEVERE}) {
        SCOPED_TRACE(level);
        log.setLevel(level);
        log.clear();
        visitor.messages.clear();
        // Each level uses its own trace id, so spansOf can find only the spans of the present
        // round.
        const TraceId t = traceIdOf(static_cast<std::uint8_t>(0x70 + level));
        const HTrelline h = start(t, 0x101, 3);
        exit(h, enter(h, 1));
        ASSERT_TRUE(endPath(h));
        send(SendState::FINISHED);
        const std::vector<Fields> spans = spansOf(t);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(find(spans[0], S_KIND)->value, 1u) << "Internal";
        // Compares two truth values, so the test fails both when the warning is missing at the
        // info level and when it is written at the severe level. The kind has been checked before
        // and is the same in both rounds.
        EXPECT_EQ(logged("converted SpanKind::Unspecified to SpanKind::Internal"),
                  level <= util::Log::LEVEL_WARNING);
    }
}

} // namespace
} // namespace correlationtest
