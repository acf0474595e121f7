// Resource and span attributes, span links and events, custom services, span kinds and the
// exception node, through the tracing core.

#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using correlation::CaptureValue;
using correlation::Correlation;
using correlation::HAttachment;
using correlation::HTrelline;
using correlation::Node;
using correlation::ResourceAttributes;
using correlation::SpanAttributes;
using correlation::SpanEvent;
using correlation::SpanLink;
using correlation::SubPath;
using util::HashableString;

namespace correlationtest {
namespace {

// Priority under which the setBoolean helper below writes every switch, so that all of them are
// set at the same level.
constexpr int PRIORITY_CORRELATION_ATTRIBUTES = util::RuntimeConfig::PRIORITY_OPTION;

// Wraps plain text the way the attribute lists take it, first as a HashableString and then as a
// CaptureValue; the tests read it back with getValue().getString().text().
CaptureValue str(const char* text)
{
    return CaptureValue(HashableString(text));
}

class CorrelationAttributesTest : public ::testing::Test, public CorrelationFixture {
protected:
    // Builds the core before each test with the fixture's startup settings as they stand. A test
    // that needs other startup settings can't use this class, because they have to be in place
    // before build(); see CorrelationSpanProtocolTest below.
    void SetUp() override { build(); }

    // Changes a switch on a core that is already built. Writing the config is only half of it: the
    // core rereads its settings in onRuntimeConfigUpdate, and the nullopt says that no sampling
    // document comes with the update.
    void setBoolean(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_CORRELATION_ATTRIBUTES, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }
    // Enters one method node and returns its serial number, or 0 if methodEnter refused it. The
    // core never hands out 0 as a serial number, so 0 is free to mean failure. Nothing here exits
    // a method, so a second call nests its node under the first.
    std::uint32_t enter(HTrelline h)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    // Looks for a part of a line among all lines logged since the log began. It does not clear the
    // log, so a text that an earlier step already wrote would match too; each check therefore
    // looks for wording that belongs to its own step.
    bool logged(const std::string& part) const
    {
        for (const std::string& line : log.texts()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Makes a link whose ids are set in their last byte only. Passing 0 for one of them gives the
    // incomplete link that the tests expect to be refused, for example link(1, 0) for a link
    // without a span id.
    static SpanLink link(std::uint8_t trace, std::uint8_t span)
    {
        SpanLink l;
        l.traceId[15] = trace;
        l.spanId[7] = span;
        return l;
    }
};

// Data for the next node is staged on the path before any node exists, and the methodEnter that
// follows moves all of it onto the node it creates.
TEST_F(CorrelationAttributesTest, NextNodeDataMeetTheNextMethodNode)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    ResourceAttributes resources;
    resources.add(HashableString("service.name"), str("shop"));
    SpanAttributes spans;
    spans.add(HashableString("http.route"), str("/cart"));
    // A null value makes only this one attribute unusable: the call below still succeeds, logs the
    // skipped entry and keeps http.route.
    spans.add(HashableString("invalid"), CaptureValue::null());
    ASSERT_TRUE(core->addNextNodeResourceAttributes(h, resources));
    ASSERT_TRUE(core->addNextNodeSpanAttributes(h, spans));
    EXPECT_TRUE(logged("addNextNodeSpanAttributes(")); // the invalid one, skipped
    ASSERT_TRUE(core->addNextNodeResourceAttribute(h, HashableString("faas.name"), str("fn")));
    ASSERT_TRUE(core->setNextNodeCustomService(h, HashableString("Checkout")));
    // The kind is stored as an ordinary span attribute, span.kind, whose value is a name; kind 6
    // comes out as "link" below.
    ASSERT_TRUE(core->setNextNodeSpanKind(h, 6));

    ASSERT_NE(enter(h), 0u);
    Node* node = path->currentNode();
    ASSERT_NE(node, nullptr);
    // One from the list call (service.name) and one from the single call (faas.name): the two add
    // up and neither replaces the other.
    EXPECT_EQ(node->resourceAttributes().size(), 2u);
    const SpanAttributes onNode = node->spanAttributes();
    // http.route and span.kind make two; the null attribute is not counted.
    EXPECT_EQ(onNode.size(), 2u);
    EXPECT_EQ(onNode.find(HashableString("span.kind"))->getValue().getString().text(), "link");
    EXPECT_EQ(node->customService()->text(), "Checkout");
    EXPECT_TRUE(node->customServicePresent);

    // Taken: the next node gets none of it.
    ASSERT_NE(enter(h), 0u);
    // The second enter made a nested node the current one, so this looks at the new node and not
    // at the one checked above.
    EXPECT_TRUE(path->currentNode()->spanAttributes().empty());
    EXPECT_FALSE(path->currentNode()->customService().has_value());
}

// Kinds 0 and 7 are accepted, but they have no name to store, so no span.kind attribute appears.
// Each kind gets a path of its own, so that nothing staged for one can show up on the other's
// node.
TEST_F(CorrelationAttributesTest, SpanKindsWithoutANameAddNoAttribute)
{
    for (const std::int32_t kind : {0, 7}) {
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        ASSERT_TRUE(core->setNextNodeSpanKind(h, kind));
        ASSERT_NE(enter(h), 0u);
        EXPECT_TRUE(path->currentNode()->spanAttributes().empty()) << kind;
    }
    // An ignored handle refuses the kind; an ignored path takes it without effect.
    EXPECT_FALSE(core->setNextNodeSpanKind(correlation::handle::makeIgnored(2), 3));
    // Handle 0, which names no path, is refused in the same way.
    EXPECT_FALSE(core->setNextNodeSpanKind(0, 3));
    SubPath* ignored = nullptr;
    const HTrelline h = startPath(0, false, &ignored);
    // The path is marked after its handle was given out, so h itself does not say that it is
    // ignored. That is why the answer here is true, unlike for the handle made by makeIgnored.
    ignored->setIgnored(true);
    EXPECT_TRUE(core->setNextNodeSpanKind(h, 3));
}

// With the switches off, the add calls still return true, so a caller can't take the result as
// proof that something was stored. No node is open yet when they are made: the current-node and
// top-node calls would return false here if the attributes were switched on, as the next test
// shows.
TEST_F(CorrelationAttributesTest, SwitchedOffAttributesAreAcceptedAndDropped)
{
    setBoolean("correlation.enableSpanAttributes", false);
    setBoolean("correlation.enableResourceAttributes", false);
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    SpanAttributes spans;
    spans.add(HashableString("a"), str("b"));
    ResourceAttributes resources;
    resources.add(HashableString("a"), str("b"));
    EXPECT_TRUE(core->addNextNodeSpanAttributes(h, spans));
    EXPECT_TRUE(core->addCurrentNodeSpanAttributes(h, spans));
    EXPECT_TRUE(core->addNextNodeResourceAttributes(h, resources));
    EXPECT_TRUE(core->addTopNodeResourceAttributes(h, resources));
    EXPECT_TRUE(core->addCurrentNodeResourceAttribute(h, HashableString("a"), str("b")));
    // The span kind travels as a span attribute, so the empty list checked below covers it as
    // well.
    ASSERT_TRUE(core->setNextNodeSpanKind(h, 2));
    ASSERT_NE(enter(h), 0u);
    EXPECT_TRUE(path->currentNode()->spanAttributes().empty());
    EXPECT_TRUE(path->currentNode()->resourceAttributes().empty());
}

// Unlike the next-node calls, which stage their data, the current-node and top-node calls need a
// node to write to and fail on a path without one.
TEST_F(CorrelationAttributesTest, CurrentAndTopNodeAttributesNeedNodes)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    ResourceAttributes resources;
    resources.add(HashableString("cloud.region"), str("eu"));
    SpanAttributes spans;
    spans.add(HashableString("db.system"), str("pg"));
    EXPECT_FALSE(core->addCurrentNodeResourceAttributes(h, resources));
    EXPECT_FALSE(core->addTopNodeResourceAttributes(h, resources));
    EXPECT_FALSE(core->addCurrentNodeSpanAttributes(h, spans));
    EXPECT_TRUE(logged("NODE: no current open node: Failed to add attributes to the current "
                       "node: No current open node"));
    EXPECT_FALSE(core->addCurrentNodeResourceAttribute(h, HashableString(""), str("x")));
    EXPECT_TRUE(logged("addCurrentNodeResourceAttribute("));

    ASSERT_NE(enter(h), 0u);
    // Two nested nodes make the current node and the root node different objects. The single
    // resource attribute found on the root below can then only come from the top-node call.
    ASSERT_NE(enter(h), 0u);
    EXPECT_TRUE(core->addCurrentNodeSpanAttributes(h, spans));
    EXPECT_TRUE(core->addCurrentNodeResourceAttributes(h, resources));
    EXPECT_TRUE(core->addTopNodeResourceAttributes(h, resources));
    EXPECT_EQ(path->currentNode()->spanAttributes().size(), 1u);
    EXPECT_EQ(path->rootNode()->resourceAttributes().size(), 1u);
    // Once the root's resource attributes are marked as serialised, later additions are refused,
    // since they could no longer reach the form already written.
    path->rootNode()->setResourceAttributesSerialized();
    EXPECT_FALSE(core->addTopNodeResourceAttributes(h, resources));

    // An Azure Functions field is mirrored onto the current node as a resource attribute.
    const auto azure = core->getAttachment(h, 0, correlation::attachmenttype::AZURE_FUNCTIONS_SERVICE,
                                           Correlation::ATTACHMENT_OF_CURRENT_NODE, 0);
    ASSERT_GT(azure, 0);
    // Field 2 of this attachment is the one that shows up as faas.name, so "orders" must be found
    // under that name below.
    ASSERT_TRUE(core->setAttachmentField(
        h, azure, 2, correlation::AttachmentValue::string(HashableString("orders"))));
    const ResourceAttributes onNode = path->currentNode()->resourceAttributes();
    ASSERT_NE(onNode.find(HashableString("faas.name")), nullptr);
    EXPECT_EQ(onNode.find(HashableString("faas.name"))->getValue().getString().text(), "orders");
}

// Both calls need an open node and log their own message without one. Once a node is open, an
// event needs a name and a link needs both of its ids.
TEST_F(CorrelationAttributesTest, SpanEventsAndLinksGoOnTheCurrentNode)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    SpanEvent event;
    event.name = HashableString("retry");
    SpanLink good = link(1, 2);
    EXPECT_FALSE(core->appendCurrentNodeSpanEvent(h, &event));
    EXPECT_TRUE(logged("appendCurrentNodeSpanEvent: SpanEvent couldn't be added, no open Node"));
    EXPECT_FALSE(core->addSpanLinkToCurrentNode(h, good));
    EXPECT_TRUE(logged("addSpanLinkToCurrentNode: SpanLink can't be added, no open Node"));

    ASSERT_NE(enter(h), 0u);
    EXPECT_TRUE(core->appendCurrentNodeSpanEvent(h, &event));
    // A name known only by its hash counts as a name, so this event is accepted; the next one has
    // neither text nor hash and is refused.
    SpanEvent hashOnly;
    hashOnly.name.setHash(42);
    EXPECT_TRUE(core->appendCurrentNodeSpanEvent(h, &hashOnly));
    SpanEvent empty;
    EXPECT_FALSE(core->appendCurrentNodeSpanEvent(h, &empty));
    EXPECT_TRUE(logged("appendCurrentNodeSpanEvent: SpanEvent name is empty"));
    EXPECT_EQ(path->currentNode()->spanEvents().size(), 2u);
    // The test gives the event no time, and the stored one must still not be negative.
    EXPECT_GE(path->currentNode()->spanEvents()[0].time, 0);

    EXPECT_TRUE(core->addSpanLinkToCurrentNode(h, good));
    // The same link again, through the other entry point. Both append to one list and duplicates
    // are kept, which gives the count of 2 at the end.
    EXPECT_TRUE(core->appendCurrentNodeSpanLink(h, good));
    SpanLink noSpan = link(1, 0);
    SpanLink noTrace = link(0, 1);
    EXPECT_FALSE(core->addSpanLinkToCurrentNode(h, noSpan));
    EXPECT_FALSE(core->appendCurrentNodeSpanLink(h, noSpan));
    EXPECT_FALSE(core->appendCurrentNodeSpanLink(h, noTrace));
    EXPECT_FALSE(core->addSpanLinkToCurrentNode(0, good));
    // An ignored handle reports success but adds nothing: the count below stays at 2. Handle 0
    // reports failure instead.
    EXPECT_TRUE(core->addSpanLinkToCurrentNode(correlation::handle::makeIgnored(1), good));
    EXPECT_EQ(path->currentNode()->spanLinks().size(), 2u);
}

// An exception node is added below the open method and is finished from the start. It is the
// newest node of the path, so topNode() returns it, but it never becomes the current node: methods
// entered later still nest under the method.
TEST_F(CorrelationAttributesTest, ReportedErrorsBecomeExceptionNodes)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    ASSERT_NE(enter(h), 0u);
    Node* method = path->currentNode();
    auto attachment = core->allocateAttachment(correlation::attachmenttype::UNIT_TEST);
    // At the path's start (the fixture starts paths at clock time 0): offset 0, last
    // activity 1.
    ASSERT_TRUE(core->exceptionEvent(h, 17, 0xabc, 0, attachment));
    Node* exceptionNode = path->topNode();
    ASSERT_NE(exceptionNode, method);
    EXPECT_EQ(exceptionNode->type, Node::Exception);
    EXPECT_EQ(exceptionNode->serialNo, 17u);
    EXPECT_EQ(exceptionNode->methodId, 0xabcu);
    EXPECT_EQ(exceptionNode->entryTime, 0);
    // The exit time stays at -1 although the node counts as finished, so code that looks for open
    // nodes must ask isFinished() and not test this field.
    EXPECT_EQ(exceptionNode->exitTime32, -1);
    EXPECT_TRUE(exceptionNode->isFinished());
    EXPECT_EQ(exceptionNode->depth, method->depth + 1);
    EXPECT_EQ(path->lastNodeTime(), 1);
    EXPECT_EQ(path->currentNode(), method);

    EXPECT_FALSE(core->exceptionEvent(0, 1, 1, -1, nullptr));
    EXPECT_TRUE(core->exceptionEvent(correlation::handle::makeIgnored(1), 1, 1, -1, nullptr));
    // Without a registry the name is the id as sixteen hex digits, followed by a fixed remark.
    EXPECT_EQ(core->getMethodNameString(0x12), "0x0000000000000012,<no methodregistry>");
}

// Covers the two ways to put span attributes on the root, directly or staged on the path until
// they are applied, and then the release of what a path holds.
TEST_F(CorrelationAttributesTest, RootNodeSpanAttributesAndTheReleaseOfAPathsContent)
{
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    SpanAttributes spans;
    spans.add(HashableString("deployment"), str("blue"));
    // An empty list has nothing to add and succeeds even without nodes; only the list with an
    // entry runs into the missing root in the next check.
    EXPECT_TRUE(path->addRootNodeSpanAttributes(SpanAttributes{}).isSuccess());
    EXPECT_EQ(path->addRootNodeSpanAttributes(spans).message(), "Path has no nodes");
    // Staging needs no node. The attributes wait on the path until applyTopNodeSpanAttributes
    // takes them.
    path->setTopNodeSpanAttributes(spans);
    ASSERT_NE(enter(h), 0u);
    ASSERT_NE(enter(h), 0u);
    Node* root = path->rootNode();
    path->applyTopNodeSpanAttributes(*root, *core, true);
    EXPECT_EQ(root->spanAttributes().size(), 1u);
    EXPECT_TRUE(logged("Applied top-node SpanAttributes"));
    path->applyTopNodeSpanAttributes(*root, *core, true); // taken once only
    EXPECT_TRUE(path->addRootNodeSpanAttributes(spans).isSuccess());

    const HAttachment staged = core->getAttachment(h, 0, 99, 1, 0);
    ASSERT_GT(staged, 0);
    // Drops the nodes together with the staged attachment, so root and staged must not be used
    // after this call.
    path->releaseContent(*core);
    EXPECT_EQ(path->nodeListSize(), 0u);
    EXPECT_EQ(path->getStagedAttachmentsText(), "<none>");
    path->releaseContent(*core); // the second time does nothing
}

// The protocol is read when the core is built, so this test sets up its own fixture. With protocol
// 1 an exception event is accepted, yet the node list stays empty.
TEST(CorrelationSpanProtocolTest, ReportedErrorsAddNoNodeWithTheSpanProtocol)
{
    CorrelationFixture f;
    f.startup.protocol = 1;
    f.build();
    SubPath* path = nullptr;
    const HTrelline h = f.startPath(0, false, &path);
    EXPECT_TRUE(f.core->exceptionEvent(h, 1, 1, -1, nullptr));
    EXPECT_EQ(path->nodeListSize(), 0u);
}

// Process attributes and the sub-path list are kept apart. The sub-path list also carries a hash
// and a serialised form, which stay valid only as long as its content does.
TEST_F(CorrelationAttributesTest, ProcessAttributesAndTheSubPathListKeepTheirOwnRules)
{
    ResourceAttributes process;
    process.add(HashableString("host.name"), str("h1"));
    EXPECT_TRUE(core->addProcessResourceAttributes(process).isSuccess());
    EXPECT_EQ(core->processResourceAttributes().size(), 1u);

    correlation::SubPathResourceAttributes::List list{
        std::make_shared<correlation::Attribute>(HashableString("k8s.pod.name"),
                                                 std::vector<CaptureValue>{str("p1")})};
    core->setResourceAttributes(std::move(list));
    // Stands for the work of a serialiser. The text is arbitrary, so finding it again later proves
    // that the stored form was kept and not built anew.
    core->subPathResourceAttributes().setSerialized("bytes");
    const std::uint64_t first = core->subPathResourceAttributes().hash();
    // An equal list keeps the serialised form; another one replaces both.
    correlation::SubPathResourceAttributes::List same{
        std::make_shared<correlation::Attribute>(HashableString("k8s.pod.name"),
                                                 std::vector<CaptureValue>{str("p1")})};
    // This list holds newly made Attribute objects with the same name and value, so keeping the
    // serialised form shows that lists are compared by content and not by pointer.
    core->setResourceAttributes(std::move(same));
    EXPECT_EQ(core->subPathResourceAttributes().serialized(), "bytes");
    correlation::SubPathResourceAttributes::List other{
        std::make_shared<correlation::Attribute>(HashableString("k8s.pod.name"),
                                                 std::vector<CaptureValue>{str("p2")})};
    core->setResourceAttributes(std::move(other));
    EXPECT_NE(core->subPathResourceAttributes().hash(), first);
    // Going from "p1" to "p2" empties the serialised form; a stale one would otherwise go on
    // describing the old value.
    EXPECT_EQ(core->subPathResourceAttributes().serialized(), "");
}

} // namespace
} // namespace correlationtest
