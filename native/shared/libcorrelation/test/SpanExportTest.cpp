// The span protocol end to end: a sending cycle files the nodes of its paths as spans under
// their trace groups and hands the visitor one span export message, which a wire reader
// independent of the writer decodes; and the builder, span and attribute encoders alone.

#include "CorrelationFixture.h"

#include "../../libprotostream/test/WireReader.h"

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/linking/TraceId.h>
#include <correlation/node/Node.h>
#include <correlation/spanprotocol/AttributeEncoding.h>
#include <correlation/spanprotocol/Span.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/vostrelan/brev/proto/common/v1/common.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/AssertionErrorException.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
enum : std::uint32_t { P_TRACE_ID = 1, P_SERVER_ID = 2, P_ENVELOPE = 3 };
enum : std::uint32_t { C_TRACE_ID = 1, C_PATH_INFO = 2, C_CONTAINER = 4 };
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
};

using Fields = std::vector<wire::Field>;

std::vector<std::uint32_t> numbers(const Fields& fields)
{
    std::vector<std::uint32_t> out;
    for (const wire::Field& f : fields) {
        out.push_back(f.number);
    }
    return out;
}

const wire::Field* find(const Fields& fields, std::uint32_t number)
{
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            return &f;
        }
    }
    return nullptr;
}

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
        out[key != nullptr ? key->bytes : std::string()] = std::move(parsed);
    }
    return out;
}

std::string bytesOf(const std::array<std::uint8_t, 16>& id)
{
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

TraceId traceIdOf(std::uint8_t seed)
{
    TraceId::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i);
    }
    return TraceId(bytes);
}

struct Received {
    std::string bytes;
    std::int32_t tagId = 0;
    HTrelline handle = 0;
    bool owned = false;
};

class RecordingVisitorSpanExport final : public correlation::ISubPathMessageVisitor {
public:
    std::vector<Received> messages;
    std::uint32_t notSent = 0;

    void visitMessage(const agent::communication::SendContext&,
                      correlation::SubPathMessage& message) override
    {
        messages.push_back({std::string(static_cast<const char*>(message.data()), message.size()),
                            message.tagId, message.handle, message.owner != nullptr});
    }
    void messagesNotSent(std::uint32_t count) override { notSent += count; }
    void wakeUp() override {}
};

/// The decoded export: its envelopes keyed by their trace id, with their spans.
struct Envelope {
    Fields routing; // PylonquardSpanEnvelope
    Fields cluster; // ClusterSpanEnvelope
    std::vector<Fields> spans;
};

std::map<std::string, Envelope> envelopesOf(const Fields& export_)
{
    std::map<std::string, Envelope> out;
    for (const wire::Field& field : all(export_, X_SPANS)) {
        Envelope e;
        e.routing = wire::parse(field.bytes);
        e.cluster = wire::parse(find(e.routing, P_ENVELOPE)->bytes);
        for (const wire::Field& span : all(wire::parse(find(e.cluster, C_CONTAINER)->bytes), 1)) {
            e.spans.push_back(wire::parse(span.bytes));
        }
        out[find(e.cluster, C_TRACE_ID)->bytes] = std::move(e);
    }
    return out;
}

class SpanExportTest : public ::testing::Test, public CorrelationFixture {
protected:
    static constexpr std::int64_t START = 1'700'000'000'123'456'789LL;

    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitorSpanExport visitor;

    void SetUp() override
    {
        clockProvider.setNanos(START);
        startup.protocol = 1;
    }

    /// A started path of the trace (none: no TraceId) with path info and server id.
    HTrelline start(const std::optional<TraceId>& traceId, std::int32_t pathInfo,
                    std::int32_t serverId, SubPath** out = nullptr)
    {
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
        SubPath* raw = path.get();
        const HTrelline h = core->accessor().startPathProcessing(*core, 0, path, false);
        if (out != nullptr) {
            *out = raw;
        }
        return h;
    }
    std::uint32_t enter(HTrelline h, correlation::MethodId method)
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    void exit(HTrelline h, std::uint32_t serial)
    {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        core->methodExitInternal(h, p, false);
    }
    void send(std::uint32_t state) { core->sendPaths(allocator, visitor, SendState{state}); }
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
    EXPECT_EQ(find(second.routing, P_SERVER_ID), nullptr);
    EXPECT_EQ(find(second.routing, P_TRACE_ID)->bytes, bytesOf(t2.bytes()));
    EXPECT_EQ(find(second.cluster, C_PATH_INFO)->value, 0x200u);

    // One span per node: a's two and b's one under t1, c's one under t2.
    ASSERT_EQ(first.spans.size(), 3u);
    ASSERT_EQ(second.spans.size(), 1u);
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
    log.setLevel(util::Log::LEVEL_DEBUG);
    startup.spanProtocolLogging = true;
    build();
    const HTrelline h = start(std::nullopt, 0x101, 3);
    exit(h, enter(h, 1));
    ASSERT_TRUE(endPath(h));

    send(SendState::FINISHED);
    EXPECT_TRUE(visitor.messages.empty());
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
    send(SendState::UPDATED);
    EXPECT_THAT(spansSent(), IsEmpty()) << "not due before 3 s";

    clockProvider.setNanos(START + 5'950'000'000);
    send(SendState::UPDATED);
    std::vector<Fields> spans = spansSent();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(find(spans[0], S_SEND_REASON)->value, 1u) << "NewOrChanged";
    EXPECT_EQ(find(spans[0], S_SEQUENCE)->value, 0u);
    EXPECT_EQ(find(spans[0], S_END), nullptr);
    EXPECT_EQ(find(spans[0], S_KIND)->value, 1u);

    clockProvider.setNanos(START + 5'950'000'000 + 24'900'000'000);
    send(SendState::UPDATED);
    EXPECT_THAT(spansSent(), IsEmpty()) << "sent: not due before 25 s";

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
    exit(h, serial);
    node->createSpan(START);
    std::thread application([node] { node->setSpanKind(3); });
    const bool synced = node->syncNodeToSpan(*core, *path, START + 1);
    application.join();
    ASSERT_TRUE(synced);
    const std::int32_t kind = node->span()->kind;
    EXPECT_TRUE(kind == 1 || kind == 3) << kind;
    EXPECT_EQ(node->spanKind(), 3);
    EXPECT_EQ(node->spanKindPriority(), correlation::Node::SPAN_KIND_PRIORITY_SET);
}

// ---- The builder alone ---------------------------------------------------------------------

class SpanExportBuilderTest : public ::testing::Test {
protected:
    TestLog log{util::Log::LEVEL_DEBUG};
    agent::communication::MessageAllocator allocator{1 << 20};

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
    EXPECT_THROW(CSEGroupingKey(TraceId(), 1), util::AssertionErrorException);
}

// More groups than one message's budget holds go out in several messages, every span exactly
// once; a group that alone exceeds the budget is dropped with a warning.
TEST_F(SpanExportBuilderTest, GroupsBeyondTheBudgetGoIntoFurtherMessages)
{
    SpanExportBuilder builder(log, true, true);
    std::vector<std::shared_ptr<Span>> spans;
    for (std::uint8_t i = 0; i < 40; ++i) {
        spans.push_back(spanOf(i, 100));
        builder.addSpan(CSEGroupingKey(traceIdOf(static_cast<std::uint8_t>(i + 1)), 1),
                        spans.back());
    }
    builder.addSpan(CSEGroupingKey(traceIdOf(200), 1), spanOf(99, 5000)); // alone too large

    protostream::OutputBuffer stream(2048);
    std::size_t messages = 0;
    std::size_t envelopes = 0;
    while (builder.hasSpans()) {
        stream.reset(2048);
        const auto bytes = builder.createSpanExportMessage(allocator, stream);
        if (bytes.data() == nullptr) {
            continue;
        }
        ++messages;
        EXPECT_LT(bytes.size(), 2048u + 200u) << "the budget bounds the nested parts";
        envelopes += envelopesOf(wire::parse(std::string(static_cast<const char*>(bytes.data()),
                                                         bytes.size())))
                         .size();
    }
    EXPECT_GT(messages, 1u);
    EXPECT_EQ(envelopes, 40u);
    for (const auto& span : spans) {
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
    EXPECT_FALSE(builder.hasSpans());
    EXPECT_TRUE(logged("Failed to allocate"));
}

// ---- Spans -------------------------------------------------------------------------------

Fields encodeSpan(const Span& span, util::Log& log)
{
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
    span.links.push_back(correlation::SpanLink{traceIdOf(7).bytes(), {1, 2, 3, 4, 5, 6, 7, 8}, {}});
    span.links.push_back(
        correlation::SpanLink{traceIdOf(8).bytes(), {1, 2, 3, 4, 5, 6, 7, 9}, "a=1,b=2", {}});
    span.events.push_back(correlation::SpanEvent{util::HashableString("retry"), 6000, {}});

    span.sendReason = SendReason::KeepAlive;
    EXPECT_THAT(numbers(encodeSpan(span, log)),
                UnorderedElementsAre(S_SEQUENCE, S_SEND_REASON, S_TRACE_ID, S_SPAN_ID))
        << "even with zero ids";
    span.sendReason = SendReason::Dropped;
    EXPECT_THAT(
        numbers(encodeSpan(span, log)),
        UnorderedElementsAre(S_SEQUENCE, S_SEND_REASON, S_TRACE_ID, S_SPAN_ID, S_LAST_PROPAGATE));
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
    ASSERT_EQ(span.attributes.size(), 1u);
    EXPECT_EQ(span.attributes.find(util::HashableString("k"))->getValue().getInt64(), 1);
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
    ASSERT_THAT(numbers(fields), ElementsAre(2, 7, 7, 1));
    EXPECT_EQ(fields[0].value, 16u);
    EXPECT_EQ(fields[1].bytes, "atm");
    EXPECT_EQ(fields[2].bytes, "fixed");
    EXPECT_EQ(fields[3].bytes, "trace.capture.reasons");
}

TEST(AttributeEncodingTest, InvalidOrUnconvertibleAttributesAreLoggedAndLeftOut)
{
    TestLog log;
    EXPECT_THAT(encodeAttribute(correlation::Attribute(), log), IsEmpty());
    EXPECT_THAT(log.texts(), ElementsAre(::testing::HasSubstr("Invalid key or value")));
    log.clear();
    // A CCSID that does not convert to UTF-8: the key stays, the value is left out.
    const util::HashableString latin(basics::string::EncodedString(std::string("caf\xe9"), 1252));
    const Fields fields =
        encodeAttribute({util::HashableString("k"), correlation::CaptureValue(latin)}, log);
    EXPECT_THAT(numbers(fields), ElementsAre(1));
    EXPECT_THAT(log.texts(),
                ElementsAre(::testing::HasSubstr("Failed to convert value from CCSID(1252)")));
}

} // namespace
} // namespace correlationtest
