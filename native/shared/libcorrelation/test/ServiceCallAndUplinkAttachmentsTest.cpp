// The service-call-attributes and uplink attachment kinds, and the attachment-processing steps
// that limit the attributes of a path and turn uplink tags into caller entries.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/ServiceCallAttributesAttachment.h>
#include <correlation/attachments/UplinkAttachment.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

// Wraps a std::string as a string-kind attachment value. The setField calls below check the kind
// of value against the field id, so a text passed to a numeric field is refused.
AttachmentValue text(const std::string& value)
{
    return AttachmentValue::string(util::HashableString(value));
}

// Builds attachments, nodes and uplink tags for the tests on top of the shared correlation
// fixture. The tests fill attachments through setField, as a caller outside would, and then either
// call an attachment's own step directly or run whole node lists through process(). The node
// storage, the path pointer and the captured log belong to one test instance, so no test sees
// another's nodes.
class ServiceCallAndUplinkTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        // The order matters: build() must have made the core before initialize() can be called on
        // it, and the log is cleared last so that logged() counts only lines a test itself causes.
        build();
        // The cluster of the own tags below.
        Correlation::InitializeArgs args;
        // Must stay equal to the second number in ownTag(). expectedEntry() reads the tags against
        // the core's cluster id and expects them to be recognized as the agent's own.
        args.clusterId = 43;
        core->initialize(args);
        log.clear();
    }

    /// Appends one attribute: its id, its creator, then an integer value.
    static void addAttribute(Correlation& core, ServiceCallAttributesAttachment& attachment, int n)
    {
        // The id and the creator are only held until a value arrives; the value call at the end is
        // the one that appends the attribute. With n = 4 this gives the id "attr4", creator 1 (4 %
        // 3) and the integer value 4.
        attachment.setField(core, ServiceCallAttributesAttachment::ATTRIBUTE_ID_FIELD,
                            text("attr" + std::to_string(n)));
        attachment.setField(core, ServiceCallAttributesAttachment::ATTRIBUTE_CREATOR_FIELD,
                            AttachmentValue::integer(n % 3));
        attachment.setField(core, instrumentation::core::CAPTURE_TYPE_INTEGER,
                            AttachmentValue::integer(n));
    }
    std::shared_ptr<ServiceCallAttributesAttachment> attributes(int count)
    {
        // The attributes are named attr0 up to attr(count - 1). A count above 128 would run into
        // the attachment's own cap, so the number held can be lower than the number asked for.
        auto attachment = std::make_shared<ServiceCallAttributesAttachment>();
        for (int i = 0; i < count; ++i) {
            addAttribute(*core, *attachment, i);
        }
        return attachment;
    }
    /// An fw2 tag of this agent's tenant and cluster.
    static std::string ownTag(int linkId)
    {
        // The numbers the tests rely on are 43 for the cluster, 2748 for the agent id, 5 for the
        // tag id and then the link id. ownTag(2) gives "FW2;43;9;2748;5;2;7", which is read back
        // as agent 2748, tag 5, link 2.
        return "FW2;43;9;2748;5;" + std::to_string(linkId) + ";7";
    }
    // Computes the entry a tag should become by reading it with Link directly, without going
    // through the uplink attachment. The text must parse into a tagging link, otherwise the
    // calling test fails.
    UplinkAttachment::Entry expectedEntry(const std::string& tag) const
    {
        IncomingTags tags;
        tags.vendorTag = tag.c_str();
        const std::unique_ptr<Link> link =
            Link::fromVendorText(tenantId.get(), core->clusterId(), tags);
        EXPECT_TRUE(link && Link::isTaggingLinkType(link->getLinkType()));
        // The mask keeps the low 27 bits of the link id word, so whatever stands in the upper five
        // bits does not reach the expected link id.
        return {static_cast<std::int32_t>(link->getAgentId()), link->getTagId(),
                link->getLinkIdWord() & 0x7FFFFFF};
    }
    Node* node(std::uint16_t depth)
    {
        // The address of this element is handed out. Appending to a deque leaves references to its
        // existing elements valid, so earlier node pointers survive later calls; a vector could
        // move the nodes when it grows.
        Node& n = storage.emplace_back();
        n.type = Node::Method;
        n.depth = depth;
        n.setCompleted();
        return &n;
    }
    // Runs the node processor over the list with the path marked as finished. A test has to call
    // startPath() with the address of path first, because path is null until then.
    void process(std::vector<Node*>& nodes)
    {
        NodeProcessingContext context;
        context.path = path;
        context.pathFinished = true;
        core->nodeProcessor().process(*core, nodes, context);
    }
    // Counts the log lines that contain the text. A line with two occurrences still counts once,
    // so an expected 1 means exactly one message.
    std::size_t logged(const std::string& part) const
    {
        std::size_t n = 0;
        for (const std::string& line : log.texts()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::deque<Node> storage;
    // Filled in by startPath() in the tests that process nodes; the tests that only work on an
    // attachment leave it null.
    SubPath* path = nullptr;
};

TEST_F(ServiceCallAndUplinkTest, ServiceCallAttributesAreBoundedPerAttachment)
{
    auto attachment = attributes(128);
    ASSERT_EQ(attachment->attributes().size(), 128u);
    // Holding exactly 128 attributes does not make the attachment full. The flag is set by the
    // first value that finds no room, so full means that something was turned away here, not
    // merely that the last place is taken.
    EXPECT_FALSE(attachment->isFull());
    const auto& first = attachment->attributes().front();
    EXPECT_EQ(first.id.text(), "attr0");
    EXPECT_EQ(first.creator, 0);
    EXPECT_EQ(first.value.getType(), instrumentation::core::CAPTURE_TYPE_INTEGER);

    addAttribute(*core, *attachment, 128);
    EXPECT_TRUE(attachment->isFull()) << "the 129th value fills it";
    EXPECT_EQ(attachment->attributes().size(), 128u);
    addAttribute(*core, *attachment, 129);
    EXPECT_EQ(attachment->attributes().size(), 128u) << "a full attachment takes nothing";
    EXPECT_EQ(attachment->toString(), "scavVectorSize=128");

    // A value of the wrong kind for its capture type appends nothing.
    ServiceCallAttributesAttachment mismatched;
    mismatched.setField(*core, ServiceCallAttributesAttachment::ATTRIBUTE_ID_FIELD, text("id"));
    // Both calls throw, the first for an integer under the double type and the second for an
    // unknown capture type. Neither uses up the pending id, which is why the string value further
    // down is stored under "id" without the id being set again.
    EXPECT_ANY_THROW(mismatched.setField(*core, instrumentation::core::CAPTURE_TYPE_DOUBLE,
                                         AttachmentValue::integer(1)));
    EXPECT_ANY_THROW(mismatched.setField(*core, 42, AttachmentValue::integer(1)));
    EXPECT_TRUE(mismatched.attributes().empty());
    mismatched.setField(*core, instrumentation::core::CAPTURE_TYPE_STRING, text("value"));
    ASSERT_EQ(mismatched.attributes().size(), 1u);
    EXPECT_EQ(mismatched.attributes()[0].id.text(), "id");
    EXPECT_EQ(mismatched.attributes()[0].creator, -1) << "no creator given";

    EXPECT_EQ(mismatched.getFieldName(100),
              "SERVICECALLATTRIBUTES_SERVICECALLATTRIBUTES_ATTRIBUTE_ID");
    // A field id without a name of its own is given back as its decimal digits.
    EXPECT_EQ(mismatched.getFieldName(5), "5");
    EXPECT_TRUE(mismatched.isFinalOnly());
    // The factory has to know the type id as well, so this catches a kind that exists but is not
    // registered for construction.
    EXPECT_EQ(constructAttachment(attachmenttype::SERVICE_CALL_ATTRIBUTES)->getName(),
              std::string("ServiceCallAttributesAttachment"));
}

// applyPathBudget() takes the budget by reference and lowers it by what the attachment keeps,
// which lets one budget be passed from attachment to attachment along a path.
TEST_F(ServiceCallAndUplinkTest, PathBudgetCutsAttributes)
{
    struct Case {
        std::int32_t budget;
        int held;
        std::size_t kept;
        std::int32_t budgetAfter;
        bool full;
    };
    // With a budget of 5 and 8 attributes, 5 stay and the budget ends at 0. With 10, all 8 stay, 2
    // are left over and the attachment can take more. With exactly 8 nothing is cut, yet the
    // attachment is full because the budget has run out.
    for (const Case& c : std::vector<Case>{
             {5, 8, 5, 0, true}, {10, 8, 8, 2, false}, {8, 8, 8, 0, true}, {0, 8, 0, 0, true}}) {
        auto attachment = attributes(c.held);
        std::int32_t budget = c.budget;
        attachment->applyPathBudget(budget);
        EXPECT_EQ(attachment->attributes().size(), c.kept) << "budget " << c.budget;
        EXPECT_EQ(budget, c.budgetAfter) << "budget " << c.budget;
        EXPECT_EQ(attachment->isFull(), c.full) << "budget " << c.budget;
    }
}

TEST_F(ServiceCallAndUplinkTest, UplinkTagsBecomeCallerEntriesLastFirst)
{
    UplinkAttachment uplink;
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(1)));
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text("not a tag"));
    uplink.setField(*core, UplinkAttachment::TAG_BYTES_FIELD,
                    AttachmentValue::byteArray(util::HashableString(std::string("\x01\x02", 2))));
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(2)));
    // setField() only queues tags, so the two that cannot be read are counted here too. Whether a
    // tag is one of the agent's own is decided later, in processTags().
    EXPECT_EQ(uplink.pendingTagCount(), 4u);
    // An unknown field id and a text under the bytes field are both refused by an exception. The
    // entries checked below also show that the tag with link id 3 was not queued on the way.
    EXPECT_ANY_THROW(uplink.setField(*core, 6, text(ownTag(3))));
    EXPECT_ANY_THROW(uplink.setField(*core, UplinkAttachment::TAG_BYTES_FIELD, text("x")));

    uplink.processTags(*core);
    EXPECT_EQ(uplink.pendingTagCount(), 0u);
    const UplinkAttachment::Entry a = expectedEntry(ownTag(1));
    const UplinkAttachment::Entry b = expectedEntry(ownTag(2));
    // The pending tags are read from the back: link 2 first, then the two unreadable ones, which
    // are skipped, then link 1. The stored order is therefore b, a.
    EXPECT_EQ(uplink.entries(), (std::vector<UplinkAttachment::Entry>{b, a}))
        << "the last tag first; tags of no own kind leave nothing";
    // Compares against plain numbers, because expectedEntry() uses the library's own tag parser
    // and would not notice an agent id and a tag id that were swapped there.
    EXPECT_EQ((std::vector<std::int32_t>{b.agentId, b.tagId, b.linkId}),
              (std::vector<std::int32_t>{2748, 5, 2}))
        << "the caller's agent id, tag id and link id";
    EXPECT_EQ(uplink.toString(), "[[agentId=" + std::to_string(b.agentId) +
                                     ", linkId=2, tagId=" + std::to_string(b.tagId) +
                                     "][agentId=" + std::to_string(a.agentId) +
                                     ", linkId=1, tagId=" + std::to_string(a.tagId) + "]]");
    // takeEntries() hands the entries over and leaves the attachment without any, so a second
    // taker would get nothing.
    EXPECT_EQ(uplink.takeEntries().size(), 2u);
    EXPECT_TRUE(uplink.entries().empty());

    // One tag more than the limit is offered. The surplus tag is dropped without an exception and
    // the count stays at the maximum.
    for (std::size_t i = 0; i < UplinkAttachment::MAX_PENDING_TAGS + 1; ++i) {
        uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(1)));
    }
    EXPECT_EQ(uplink.pendingTagCount(), UplinkAttachment::MAX_PENDING_TAGS);
    EXPECT_EQ(uplink.getFieldName(4), "UPLINK_TAG_STRING");
    EXPECT_EQ(uplink.getFieldName(5), "5");
}

// The message carries the callers in the order their tags came (processing reads the last tag
// first, the back-to-front writer turns the stored order round), each entry once.
TEST_F(ServiceCallAndUplinkTest, UplinkMessageCarriesTheCallersOnceInTheOrderTheTagsCame)
{
    UplinkAttachment uplink;
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(1)));
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(2)));
    uplink.processTags(*core);
    // Added after processTags(), so it is still a raw tag when the record is written. Only
    // processed entries are serialized.
    uplink.setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(3)));

    std::uint32_t nodeField = 0;
    const attachmentrecord::Record out = attachmentrecord::write(*core, uplink, false, &nodeField);
    EXPECT_EQ(nodeField, 72u);
    ASSERT_EQ(out.count(1), 2u) << "the pending third tag is not written";
    std::vector<std::uint64_t> linkIds;
    // Each field of the record is one caller entry, a nested message with the agent id under 1,
    // the tag id under 2 and the link id under 3.
    for (const wire::Field& f : out.fields) {
        const attachmentrecord::Record entry{wire::parse(f.bytes)};
        EXPECT_EQ(entry.value(1), 2748u) << "agent id";
        EXPECT_EQ(entry.value(2), 5u) << "tag id";
        linkIds.push_back(entry.value(3));
    }
    EXPECT_EQ(linkIds, (std::vector<std::uint64_t>{1, 2}));

    // The first write took the entries with it, so this one finds none. The attachment still
    // writes its field 72 into the node, and the pending tag stays queued for a later
    // processTags().
    const attachmentrecord::Record again = attachmentrecord::write(*core, uplink, false, &nodeField);
    EXPECT_EQ(nodeField, 72u) << "an empty message without entries";
    EXPECT_TRUE(again.fields.empty());
    EXPECT_EQ(uplink.pendingTagCount(), 1u);
}

TEST_F(ServiceCallAndUplinkTest, UnitTestRecordCarriesWhatWasSetAndTheFinishedNodeKeepsIt)
{
    UnitTestAttachment test;
    EXPECT_EQ(test.getName(), std::string("TestAttachment")) << "not the class name";
    EXPECT_EQ(test.getType(), 99);
    EXPECT_EQ(test.getFieldName(UnitTestAttachment::TEST_RUN_UUID), "UNITTEST_TEST_RUN_UUID");

    std::uint32_t nodeField = 0;
    const attachmentrecord::Record empty = attachmentrecord::write(*core, test, false, &nodeField);
    EXPECT_EQ(nodeField, 66u);
    EXPECT_EQ(empty.numbers(), std::vector<std::uint32_t>{1}) << "failed = 0 goes always";
    EXPECT_EQ(empty.value(1), 0u);

    // Sets all six fields. It is called a second time below because a write for a running node
    // takes the values out of the attachment. FAILED gets 5 to show that a number other than 1 is
    // also written as true, that is as 1.
    const auto fill = [&] {
        test.setField(*core, UnitTestAttachment::FAILED, AttachmentValue::integer(5));
        test.setField(*core, UnitTestAttachment::FAILURE_MESSAGE, text("expected 2"));
        test.setField(*core, UnitTestAttachment::PARAMETERS, text("n=1"));
        test.setField(*core, UnitTestAttachment::TEST_RUN_UUID, text("run-1"));
        test.setField(*core, UnitTestAttachment::CLASS_NAME, text("Suite"));
        test.setField(*core, UnitTestAttachment::TEST_NAME, text("adds"));
    };
    const auto check = [](const attachmentrecord::Record& r) {
        EXPECT_EQ(r.value(1), 1u);
        EXPECT_EQ(r.textOf(2), "expected 2");
        EXPECT_EQ(r.textOf(3), "n=1");
        EXPECT_EQ(r.textOf(4), "run-1");
        EXPECT_EQ(r.textOf(5), "Suite");
        EXPECT_EQ(r.textOf(6), "adds");
    };
    fill();
    check(attachmentrecord::write(*core, test, false));
    EXPECT_EQ(attachmentrecord::write(*core, test, false).numbers(), std::vector<std::uint32_t>{1})
        << "a running node's next message carries only what was set since";
    // The failed flag goes back to false together with the texts once a record for a running node
    // has carried it.
    EXPECT_FALSE(test.failed());

    fill();
    // Writing for a finished node leaves the values in place, so two such writes in a row give the
    // same complete record, and toString() below can still show them.
    check(attachmentrecord::write(*core, test, true));
    check(attachmentrecord::write(*core, test, true));
    // toString() may render captured text in a different form, depending on the logging
    // facilities. The expected text is built with the same function, so the check holds whichever
    // form is in use.
    const std::string e = logging::getCapturedStringText(util::HashableString("Suite"));
    EXPECT_NE(test.toString().find("failed=true, "), std::string::npos) << test.toString();
    EXPECT_NE(test.toString().find("className=" + e), std::string::npos) << test.toString();

    // Two kinds of misuse give two exception types: an unknown field id is an invalid argument,
    // while a known field with the wrong kind of value is a failed assertion.
    EXPECT_THROW(test.setField(*core, 6, text("x")), std::invalid_argument);
    EXPECT_THROW(test.setField(*core, UnitTestAttachment::FAILED, text("yes")),
                 util::AssertionErrorException);
}

TEST_F(ServiceCallAndUplinkTest, AttachmentProcessingLimitsAttributesAndReadsUplinks)
{
    ASSERT_NE(startPath(0, false, &path), 0u);
    // The top node keeps all of its attributes; below it nine nodes of 128 share 1000.
    std::vector<Node*> nodes;
    std::vector<std::shared_ptr<ServiceCallAttributesAttachment>> held;
    // Index 0 gets depth 0 and the others depth 1. The list held shares ownership of the
    // attachments, so their contents can be checked after processing.
    for (int i = 0; i < 10; ++i) {
        Node* n = node(i == 0 ? 0 : 1);
        held.push_back(attributes(128));
        ASSERT_TRUE(n->addAttachment(*core, nullptr, held.back(), false));
        // Adding the attachment raises a request flag on the node for the matching processing
        // step; the uplink attachment below raises its own flag in the same way.
        EXPECT_TRUE(n->requestServiceCallAttributes);
        nodes.push_back(n);
    }
    auto uplink = std::make_shared<UplinkAttachment>();
    uplink->setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(5)));
    Node* caller = node(1);
    ASSERT_TRUE(caller->addAttachment(*core, nullptr, uplink, false));
    EXPECT_TRUE(caller->requestUplink);
    nodes.push_back(caller);

    process(nodes);
    // If the top node also drew on the budget, nodes 0 to 6 would use 896 of the 1000 and node 7
    // would be cut to 104. Node 7 keeping 128 shows that the top node is not charged.
    EXPECT_EQ(held[0]->attributes().size(), 128u);
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(held[i]->attributes().size(), 128u) << "node " << i;
    }
    // Nodes 1 to 7 use 7 * 128 = 896, which leaves 104 for node 8 and nothing for node 9.
    EXPECT_EQ(held[8]->attributes().size(), 1000u - 7 * 128) << "the rest of the budget";
    EXPECT_TRUE(held[9]->attributes().empty()) << "the budget is used up";
    EXPECT_TRUE(held[9]->isFull());
    EXPECT_EQ(uplink->entries(), (std::vector<UplinkAttachment::Entry>{expectedEntry(ownTag(5))}));
    EXPECT_EQ(logged("AttachmentProcessing: "), 0u);
}

/// An attachment that claims another kind's type id.
class Impostor final : public Attachment {
public:
    explicit Impostor(std::int32_t type) : m_type(type) {}
    const char* getName() const noexcept override { return "Impostor"; }
    std::int32_t getType() const noexcept override { return m_type; }
    void setField(Correlation&, ATTACHMENT_FIELD_ID, const AttachmentValue&) override {}

private:
    std::int32_t m_type;
};

TEST_F(ServiceCallAndUplinkTest, FailingStepsAreLoggedAndTheWalkGoesOn)
{
    ASSERT_NE(startPath(0, false, &path), 0u);
    Node* scav = node(1);
    // One node carries both impostors under different type ids, so the attribute step and the
    // uplink step both fail on it. It stands before the healthy node in the list, so a walk that
    // stopped at the first failure would leave the uplink unread.
    ASSERT_TRUE(scav->addAttachment(
        *core, nullptr, std::make_shared<Impostor>(attachmenttype::SERVICE_CALL_ATTRIBUTES),
        false));
    ASSERT_TRUE(scav->addAttachment(*core, nullptr,
                                    std::make_shared<Impostor>(attachmenttype::UPLINK), false));
    auto uplink = std::make_shared<UplinkAttachment>();
    uplink->setField(*core, UplinkAttachment::TAG_STRING_FIELD, text(ownTag(8)));
    Node* next = node(1);
    ASSERT_TRUE(next->addAttachment(*core, nullptr, uplink, false));
    std::vector<Node*> nodes{scav, next};

    process(nodes);
    EXPECT_EQ(logged("AttachmentProcessing: Limiting SCAV entries failed, "), 1u);
    EXPECT_EQ(logged("AttachmentProcessing: Processing UpLink Info failed, "), 1u);
    // The message names the attachment that was found by its getName(), which tells a maintainer
    // which class sits under the wrong type id.
    EXPECT_EQ(logged("with no uplink attachment under its type id: Impostor"), 1u);
    EXPECT_EQ(uplink->entries().size(), 1u) << "the next node is processed as usual";
}

} // namespace
