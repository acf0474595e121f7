// The node's record in the sub-path message, pass by pass, read back with the wire reader.

#include "CorrelationFixture.h"
#include "SubPathMessageReader.h"
#include "TestLink.h"

#include <correlation/AttachmentValue.h>
#include <correlation/CoarseClock.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentKindTable.h>

#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/AssertionErrorException.h>
#include <util/NotSupportedException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace correlationtest {
namespace nodeencoding {

using correlation::Node;

constexpr std::int64_t US = 1000;

class NodeEncodingTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
    }

    /// One pass of the node: the fields of its record.
    std::vector<wire::Field> pass(Node& node, bool final, bool* returned = nullptr)
    {
        protostream::OutputBuffer buffer(4096);
        {
            protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
            correlation::NodeProcessingContext processing{path, false, false, 77};
            const bool result =
                node.toProtobufOutputStream(*core, processing, &encoder, send, nullptr, final);
            if (returned != nullptr) {
                *returned = result;
            }
        }
        const std::string bytes = wire::finished(buffer);
        if (bytes.empty()) {
            return {};
        }
        const std::vector<wire::Field> outer = wire::parse(bytes);
        return outer.empty() ? std::vector<wire::Field>{} : outer;
    }
    static std::vector<std::uint32_t> present(const std::vector<wire::Field>& fields)
    {
        std::vector<std::uint32_t> out = numbers(fields);
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::uint64_t value(const std::vector<wire::Field>& fields, std::uint32_t number)
    {
        const wire::Field* f = find(fields, number);
        EXPECT_NE(f, nullptr) << "field " << number;
        return f != nullptr ? f->value : 0;
    }
    /// The keys of the span-attribute records (field 89).
    static std::vector<std::string> spanAttributeKeys(const std::vector<wire::Field>& fields)
    {
        std::vector<std::string> keys;
        for (const wire::Field& record : all(fields, 89)) {
            const std::vector<wire::Field> inner = wire::parse(record.bytes);
            const wire::Field* key = find(inner, 1);
            if (key != nullptr) {
                const std::vector<wire::Field> keyFields = wire::parse(key->bytes);
                const wire::Field* text = find(keyFields, 3);
                keys.push_back(text != nullptr ? text->bytes : "<hash>");
            }
        }
        return keys;
    }

    correlation::SubPath* path = nullptr;
    agent::communication::SendContext send;
};

void makeMethod(Node& node)
{
    node.type = Node::Method;
    node.indexNo = 3;
    node.depth = 1;
    node.entryTime = 2500 * US;
    node.entryCpuTime = 40 * US;
    node.methodId = 4711;
    node.methodCategory = 2;
    node.creator = Node::CREATOR_SDK << 4;
    node.marks = 1; // artificial
    node.hasSpanId = true;
    node.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
}

TEST_F(NodeEncodingTest, ARunningMethodNodeWritesItsIdentityOnceAndItsEndDataOnlyWhenFinal)
{
    Node parent;
    Node node;
    makeMethod(node);
    node.parent = &parent;

    const std::vector<wire::Field> first = pass(node, false);
    EXPECT_EQ(present(first), (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 48, 56, 71, 81}));
    EXPECT_EQ(value(first, 2), 3u);
    EXPECT_EQ(value(first, 3), 1u);
    EXPECT_EQ(value(first, 4), 2500u);
    EXPECT_EQ(value(first, 6), 4711u);
    EXPECT_EQ(value(first, 48), 2u);
    EXPECT_EQ(value(first, 71), 1u);
    EXPECT_EQ(find(first, 81)->bytes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));

    // An update pass: only the header that every pass carries.
    node.suspensionSelfTime = 1500; // 1.5 us rounds to the even 2
    const std::vector<wire::Field> second = pass(node, false);
    EXPECT_EQ(present(second), (std::vector<std::uint32_t>{1, 2, 3, 9}));
    EXPECT_EQ(value(second, 9), 2u);

    // The final pass: durations, CPU and idle times, exception and allocation; a CPU duration
    // below the children's CPU time gives a CPU self time of 0.
    node.suspensionSelfTime = 0;
    node.duration = 7 * 1000 * US;
    node.cpuTime = 300 * US;
    node.childrenCpuTime = 500 * US;
    node.idleTime = 20 * US;
    node.exitByException = true;
    node.allocationStart = 0;
    node.allocatedBytes = 100;
    node.childrenAllocatedBytes = 400;
    node.setCompleted();
    bool returned = false;
    const std::vector<wire::Field> last = pass(node, true, &returned);
    EXPECT_TRUE(returned);
    EXPECT_EQ(present(last), (std::vector<std::uint32_t>{1, 2, 3, 7, 8, 10, 43, 75, 89, 93}));
    EXPECT_EQ(value(last, 7), 7000u);
    EXPECT_EQ(value(last, 10), 0u) << "never negative";
    EXPECT_EQ(value(last, 93), 300u);
    EXPECT_EQ(value(last, 43), 20u);
    EXPECT_EQ(value(last, 75), 0u) << "never negative";
    EXPECT_EQ(spanAttributeKeys(last), (std::vector<std::string>{"span.is_subroutine"}));
}

TEST_F(NodeEncodingTest, MissingMeasurementsAreLeftOutAndANegativeDurationIsReported)
{
    config.setBoolean("debugLogWarningsNative", true, util::RuntimeConfig::PRIORITY_OPTION, false);
    Node root; // depth 0, no parent: no subroutine mark
    root.type = Node::Method;
    root.indexNo = 0;
    root.entryTime = 0;
    root.duration = -1;
    log.clear();
    const std::vector<wire::Field> fields = pass(root, true);
    EXPECT_EQ(present(fields), (std::vector<std::uint32_t>{1, 2, 3, 4}))
        << "no duration, CPU, idle, allocation, identity or attributes";
    bool warned = false;
    for (const std::string& text : log.texts()) {
        warned = warned || text.rfind("Invalid duration(-1) ", 0) == 0;
    }
    EXPECT_TRUE(warned);
}

TEST_F(NodeEncodingTest, SpanAttributesLinksAndTheCustomServiceLeaveTheNodeWithTheirPass)
{
    Node parent;
    Node node;
    makeMethod(node);
    node.parent = &parent;
    correlation::SpanAttributes attributes;
    ASSERT_TRUE(attributes
                    .add(util::HashableString("http.route"),
                         correlation::CaptureValue(util::HashableString("/orders")))
                    .isSuccess());
    ASSERT_TRUE(node.addSpanAttributes(std::move(attributes)).isSuccess());
    correlation::SpanLink link;
    link.traceId.fill(0xab);
    link.spanId.fill(0xcd);
    ASSERT_TRUE(node.addSpanLink(link, 8));
    node.setCustomService(util::HashableString("Billing"));

    const std::vector<wire::Field> open = pass(node, false);
    EXPECT_TRUE(all(open, 89).empty()) << "span attributes wait for the final pass";
    ASSERT_NE(find(open, 32), nullptr) << "the custom service goes with the first pass";
    const std::vector<wire::Field> service = wire::parse(find(open, 32)->bytes);
    ASSERT_NE(find(service, 1), nullptr);
    const std::vector<wire::Field> name = wire::parse(find(service, 1)->bytes);
    ASSERT_NE(find(name, 3), nullptr);
    EXPECT_EQ(find(name, 3)->bytes, "Billing");

    node.duration = 1000;
    const std::vector<wire::Field> last = pass(node, true);
    EXPECT_EQ(find(last, 32), nullptr) << "written once";
    std::vector<std::string> keys = spanAttributeKeys(last);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"http.route", "span.is_subroutine", "span.links"}));

    // A later final pass (the path's last message) finds nothing left to send twice.
    const std::vector<wire::Field> again = pass(node, true);
    EXPECT_EQ(spanAttributeKeys(again), (std::vector<std::string>{"span.is_subroutine"}));
    EXPECT_EQ(find(again, 6), nullptr);
}

TEST_F(NodeEncodingTest, ALinkNodeWritesItsLinkOnceInItsFinalPass)
{
    Node node;
    node.type = Node::Link;
    node.indexNo = 5;
    node.depth = 2;
    node.entryTime = 10 * US;
    node.sensorId = 9;
    bool returned = true;
    EXPECT_TRUE(pass(node, true, &returned).empty()) << "no link, nothing written";
    EXPECT_FALSE(returned);

    auto link = std::make_shared<TestLink>();
    link->linkIdWord = 1234;
    node.setLink(link, false);
    node.asynchronousLink = true;
    EXPECT_TRUE(pass(node, false, &returned).empty()) << "link nodes wait for their final pass";
    EXPECT_FALSE(returned);

    const std::vector<wire::Field> fields = pass(node, true, &returned);
    EXPECT_TRUE(returned);
    EXPECT_EQ(value(fields, 1), 2u);
    EXPECT_EQ(value(fields, 13), 2u) << "asynchronous";
    EXPECT_EQ(value(fields, 51), 9u);
    EXPECT_EQ(node.getLink(), nullptr) << "the link is sent once and released";
    EXPECT_TRUE(pass(node, true).empty());
}

TEST_F(NodeEncodingTest, ALinkNodeSentLongAfterItsLinkWasMadeIsReportedOnceAnHour)
{
    constexpr std::int64_t SECOND = 1'000'000'000;
    Node parentNode;
    parentNode.entryTime = 3 * SECOND;
    auto linkNode = [&parentNode](std::int64_t linkAge, std::int64_t entryTime) {
        auto node = std::make_unique<Node>();
        node->type = Node::Link;
        node->parent = &parentNode;
        node->entryTime = entryTime;
        auto link = std::make_shared<TestLink>();
        link->setCreationTime(correlation::CoarseClock::now() - linkAge);
        node->setLink(link, false);
        return node;
    };
    auto delayLines = [this] {
        std::vector<std::string> lines;
        for (const std::string& text : log.texts()) {
            if (text.rfind("LINK_NODES: ", 0) == 0) {
                lines.push_back(text);
            }
        }
        return lines;
    };
    log.clear();
    pass(*linkNode(1 * SECOND, 5 * SECOND), true);
    pass(*linkNode(20 * SECOND, 500 * US), true);
    EXPECT_TRUE(delayLines().empty()) << "a young link, or a node entered in its first millisecond";

    pass(*linkNode(20 * SECOND, 5 * SECOND), true);
    const std::vector<std::string> lines = delayLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("LINK_NODES: DELAYED_SENDING_DETECTED (>15s), links(s) ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" : TestLink 20s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("parentNodeEntryTime=3000000000"), std::string::npos) << lines[1];

    pass(*linkNode(20 * SECOND, 5 * SECOND), true);
    EXPECT_EQ(delayLines().size(), 2u) << "one report an hour";
}

TEST_F(NodeEncodingTest, AttachmentsGoOutWhenChangedAndFinalOnlyKindsWithTheLastPass)
{
    using correlation::AttachmentValue;
    auto make = [&](std::int32_t type) {
        std::shared_ptr<correlation::Attachment> a = correlation::constructAttachment(type);
        a->applyCorrelationSettings(*core);
        return a;
    };
    // Sets a field as the setter by handle does: the attachment counts as changed.
    auto set = [&](correlation::Attachment& a, std::int32_t field, const AttachmentValue& v) {
        a.setField(*core, field, v);
        a.setChanged(true);
    };
    Node node;
    makeMethod(node);
    const auto memory = make(correlation::attachmenttype::MEMORY_USAGE);
    const auto logging = make(correlation::attachmenttype::LOGGING);
    set(*memory, 0, AttachmentValue::integer(10));
    set(*logging, 0, AttachmentValue::string(util::HashableString("disk full")));
    ASSERT_TRUE(node.addAttachment(*core, path, memory, false));
    ASSERT_TRUE(node.addAttachment(*core, path, logging, false));

    std::vector<wire::Field> fields = pass(node, false);
    EXPECT_NE(find(fields, 57), nullptr) << "memory use written in the first pass";
    EXPECT_EQ(find(fields, 23), nullptr) << "the log event waits for the last pass";
    EXPECT_TRUE(logging->isChanged()) << "held back, still to be written";

    fields = pass(node, false);
    EXPECT_EQ(find(fields, 57), nullptr) << "unchanged: no empty record again";

    set(*memory, 1, AttachmentValue::integer(20));
    fields = pass(node, false);
    const wire::Field* again = find(fields, 57);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(numbers(wire::parse(again->bytes)), std::vector<std::uint32_t>{2})
        << "only the peak, the start went out before";

    fields = pass(node, true);
    EXPECT_NE(find(fields, 23), nullptr) << "the log event goes with the last pass";
    EXPECT_EQ(find(fields, 57), nullptr);
}

TEST_F(NodeEncodingTest, RefusalsOfTheNodeWriter)
{
    Node node;
    node.type = static_cast<Node::Type>(7);
    try {
        pass(node, true);
        ADD_FAILURE() << "type 7 written";
    } catch (const util::NotSupportedException& e) {
        EXPECT_NE(std::string(e.what()).find("Node type not supported."), std::string::npos);
    }
    node.type = Node::Method;
    correlation::NodeProcessingContext processing;
    try {
        correlation::NodeSerializationContext context(*core, processing, node, nullptr, send,
                                                      nullptr, true);
        ADD_FAILURE() << "context without an encoder";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("Assertion \"ne != nullptr\" failed."),
                  std::string::npos);
    }
}

TEST_F(NodeEncodingTest, TheDebugTextIsBuiltOnlyWithPathProcessingDebugOn)
{
    Node node;
    makeMethod(node);
    pass(node, false);
    EXPECT_FALSE(node.hasLoggingContent());

    config.setBoolean("debugLogPathProcessingNative", true, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
    Node fresh;
    makeMethod(fresh);
    fresh.duration = 3 * US;
    pass(fresh, true);
    std::string text;
    fresh.updateLoggingContent([&](correlation::NodeLoggingContent& c) { text = c.text; });
    EXPECT_EQ(text.rfind(" IDX:  3 depth(1)  **   Method    FIN entryTime(2500us) ", 0), 0u)
        << text;
    EXPECT_NE(text.find("duration(3) "), std::string::npos) << text;
    config.setBoolean("debugLogPathProcessingNative", false, util::RuntimeConfig::PRIORITY_OPTION,
                      false);
}

} // namespace nodeencoding
} // namespace correlationtest
