// Captured arguments and return values, the custom-service attachment and the service-call
// attributes' record: what they accept, and what they write (decoded by the wire reader).

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/CapturedValueAttachments.h>
#include <correlation/attachments/CustomServiceAttachment.h>
#include <correlation/attachments/ServiceCallAttributesAttachment.h>

#include <protostream/OutputBuffer.h>
#include <protostream/attachment/CapturedValues.proto.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace capturedvaluestest {

using namespace correlation;
namespace ct = instrumentation::core;

AttachmentValue text(const std::string& value)
{
    return AttachmentValue::string(util::HashableString(value));
}

/// A CapturedValueMessage: its fields by number (the last of each), in wire order.
struct Captured {
    std::vector<std::uint32_t> order;
    attachmentrecord::Record record;
};

Captured captured(const std::string& bytes)
{
    Captured c;
    c.record = attachmentrecord::Record{wire::parse(bytes)};
    c.order = c.record.numbers();
    return c;
}

class CapturedValuesTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    /// The record of one pass; the node field it went to in `nodeField`.
    attachmentrecord::Record write(Attachment& attachment, bool final,
                                   std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
};

TEST_F(CapturedValuesTest, ArgumentsKeepTheirIndexAndOrderUpToThirtyOne)
{
    CapturedArgumentAttachment arguments;
    EXPECT_EQ(core->allocateAttachment(0)->getType(), 0) << "the pool makes the kind";
    arguments.setField(*core, CapturedArgumentAttachment::INDEX_FIELD, AttachmentValue::integer(2));
    arguments.setField(*core, ct::CAPTURE_TYPE_STRING, text("name"));
    arguments.setField(*core, ct::CAPTURE_TYPE_INTEGER, AttachmentValue::integer(-5));
    EXPECT_EQ(arguments.value(0).getArgumentIndex(), 2);
    EXPECT_EQ(arguments.value(1).getArgumentIndex(), -1) << "an index is used once";

    // A value of the wrong kind changes nothing, the pending index included.
    arguments.setField(*core, CapturedArgumentAttachment::INDEX_FIELD, AttachmentValue::integer(7));
    EXPECT_THROW(arguments.setField(*core, ct::CAPTURE_TYPE_DOUBLE, AttachmentValue::integer(1)),
                 util::AssertionErrorException);
    EXPECT_THROW(arguments.setField(*core, 9, AttachmentValue::integer(1)), std::invalid_argument);
    arguments.setField(*core, ct::CAPTURE_TYPE_BOOLEAN, AttachmentValue::integer(3));
    EXPECT_EQ(arguments.valueCount(), 3u);
    EXPECT_EQ(arguments.value(2).getArgumentIndex(), 7);
    EXPECT_TRUE(arguments.value(2).getBool());

    // 31 values fit; the 32nd closes the list and is lost, later ones are ignored.
    for (int i = 3; i < 32; ++i) {
        arguments.setField(*core, ct::CAPTURE_TYPE_INTEGER, AttachmentValue::integer(i));
    }
    EXPECT_EQ(arguments.valueCount(), CapturedArgumentAttachment::MAX_VALUES);
    EXPECT_TRUE(arguments.isClosed());
    arguments.setField(*core, CapturedArgumentAttachment::INDEX_FIELD, AttachmentValue::integer(1));
    arguments.setField(*core, ct::CAPTURE_TYPE_INTEGER, AttachmentValue::integer(99));
    EXPECT_EQ(arguments.valueCount(), CapturedArgumentAttachment::MAX_VALUES);
    EXPECT_EQ(arguments.getFieldName(0), "ATTACHMENT_CAPTURED_ARG_END_OF_VALUES");
    EXPECT_EQ(arguments.getFieldName(10), "ATTACHMENT_CAPTURED_ARG_INDEX");
    EXPECT_EQ(arguments.getFieldName(3), "3");

    std::uint32_t nodeField = 0;
    const attachmentrecord::Record record = write(arguments, true, &nodeField);
    EXPECT_EQ(nodeField, 15u);
    ASSERT_EQ(record.count(1), 31u);
    const Captured first = captured(record.fields[0].bytes);
    // Written index, type, content: on the wire the other way round.
    EXPECT_EQ(first.order, (std::vector<std::uint32_t>{4, 1, 5}));
    EXPECT_EQ(first.record.value(5), 2u);
    EXPECT_EQ(first.record.value(1), 5u);
    const Captured second = captured(record.fields[1].bytes);
    EXPECT_EQ(second.order, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(second.record.value(2), static_cast<std::uint64_t>(-5)) << "ten-byte varint";
}

TEST_F(CapturedValuesTest, ArgumentsAreWrittenOnceWhenClosedOrInTheLastPass)
{
    CapturedArgumentAttachment open;
    open.setField(*core, ct::CAPTURE_TYPE_NULL, AttachmentValue::integer(0));
    EXPECT_TRUE(write(open, false).fields.empty()) << "still open: may grow";
    EXPECT_EQ(write(open, true).count(1), 1u);
    EXPECT_TRUE(write(open, true).fields.empty()) << "sent once";

    CapturedArgumentAttachment closed;
    closed.setField(*core, ct::CAPTURE_TYPE_FLOAT, AttachmentValue::floatValue(1.5F));
    closed.setField(*core, CapturedArgumentAttachment::END_OF_VALUES_FIELD,
                    AttachmentValue::integer(0));
    const attachmentrecord::Record record = write(closed, false);
    ASSERT_EQ(record.count(1), 1u);
    const Captured value = captured(record.fields[0].bytes);
    EXPECT_EQ(value.record.value(1), 7u);
    EXPECT_EQ(value.record.value(6), std::bit_cast<std::uint32_t>(1.5F));
    EXPECT_TRUE(write(closed, true).fields.empty());
}

TEST_F(CapturedValuesTest, ReturnValuesKeepTheLastValueAndGoOutAtEveryOffer)
{
    CapturedReturnValueAttachment returned;
    std::uint32_t nodeField = 0;
    EXPECT_TRUE(write(returned, true, &nodeField).fields.empty()) << "no value: empty message";
    EXPECT_EQ(nodeField, 16u);
    returned.setField(*core, ct::CAPTURE_TYPE_INTEGER, AttachmentValue::integer(1));
    returned.setField(*core, ct::CAPTURE_TYPE_DOUBLE, AttachmentValue::doubleValue(2.25));
    EXPECT_THROW(returned.setField(*core, 0, AttachmentValue::integer(1)), std::invalid_argument);
    for (int pass = 0; pass < 2; ++pass) {
        const attachmentrecord::Record record = write(returned, true);
        ASSERT_EQ(record.count(1), 1u);
        const Captured value = captured(record.fields[0].bytes);
        EXPECT_EQ(value.order, (std::vector<std::uint32_t>{3, 1}));
        EXPECT_EQ(value.record.value(3), std::bit_cast<std::uint64_t>(2.25));
    }

    DB2MQReturnValueAttachment db2;
    db2.setField(*core, ct::CAPTURE_TYPE_NULL, AttachmentValue::integer(0));
    const attachmentrecord::Record record = write(db2, true, &nodeField);
    EXPECT_EQ(nodeField, 80u);
    ASSERT_EQ(record.count(1), 1u);
    EXPECT_EQ(captured(record.fields[0].bytes).order, (std::vector<std::uint32_t>{1}))
        << "a null value is its type alone";
    EXPECT_EQ(core->allocateAttachment(108)->getType(), 108);
}

TEST_F(CapturedValuesTest, AStringWithoutTextLeavesOnlyItsIndex)
{
    // A string value whose text went missing (a moved-from value keeps its type and index).
    CaptureValue missing(4, ct::CAPTURE_TYPE_STRING, text("x"));
    const CaptureValue moved(std::move(missing));
    ASSERT_TRUE(moved.hasString());
    protostream::OutputBuffer buffer(0);
    {
        protostream::protocols::messages::attachment::CapturedValueMessageEncoder message(buffer);
        writeCapturedValue(missing, message);
    }
    const Captured only = captured(wire::finished(buffer));
    EXPECT_EQ(only.order, (std::vector<std::uint32_t>{5}));
}

TEST_F(CapturedValuesTest, CustomServiceKeyAndMessage)
{
    CustomServiceAttachment a;
    a.setField(*core, 0, text("svc-id"));
    a.setField(*core, 1, text("Orders"));
    a.setField(*core, 2, text("place"));
    CustomServiceAttachment b; // the same fields in another order
    b.setField(*core, 2, text("place"));
    b.setField(*core, 0, text("svc-id"));
    b.setField(*core, 1, text("Orders"));
    CustomServiceAttachment other;
    other.setField(*core, 0, text("svc-id"));
    other.setField(*core, 1, text("Orders"));
    other.setField(*core, 2, text("cancel"));
    EXPECT_NE(a.getAggregationHash(*core), 0u);
    EXPECT_EQ(a.getAggregationHash(*core), b.getAggregationHash(*core));
    EXPECT_NE(a.getAggregationHash(*core), other.getAggregationHash(*core));
    EXPECT_EQ(a.getSamplingKey().hash, a.getAggregationHash(*core));
    EXPECT_EQ(a.getSamplingKey().ruleHash, 0u);
    EXPECT_EQ(a.getFieldName(1), "CUSTOMSERVICE_SERVICE_NAME");
    EXPECT_EQ(a.getFieldName(7), "7");
    EXPECT_THROW(a.setField(*core, 3, text("x")), std::invalid_argument);
    EXPECT_EQ(core->allocateAttachment(33)->getType(), 33);

    std::uint32_t nodeField = 0;
    attachmentrecord::Record record = write(a, false, &nodeField);
    EXPECT_EQ(nodeField, 32u);
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(record.textOf(1), "svc-id");
    EXPECT_EQ(record.textOf(2), "Orders");
    EXPECT_EQ(record.textOf(3), "place");
    // Each text goes out once: a later update carries only what was set again.
    a.setField(*core, 1, text("Orders2"));
    record = write(a, false);
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(record.textOf(2), "Orders2");
}

TEST_F(CapturedValuesTest, ServiceCallAttributesGoOutInListOrder)
{
    ServiceCallAttributesAttachment attributes;
    attributes.setField(*core, ServiceCallAttributesAttachment::ATTRIBUTE_ID_FIELD, text("user"));
    attributes.setField(*core, ServiceCallAttributesAttachment::ATTRIBUTE_CREATOR_FIELD,
                        AttachmentValue::integer(2));
    attributes.setField(*core, ct::CAPTURE_TYPE_STRING, text("alice"));
    attributes.setField(*core, ServiceCallAttributesAttachment::ATTRIBUTE_ID_FIELD, text("n"));
    attributes.setField(*core, ct::CAPTURE_TYPE_INTEGER, AttachmentValue::integer(3));
    EXPECT_THROW(attributes.setField(*core, ct::CAPTURE_TYPE_FLOAT, AttachmentValue::integer(1)),
                 util::AssertionErrorException);
    ASSERT_EQ(attributes.attributes().size(), 2u);

    std::uint32_t nodeField = 0;
    const attachmentrecord::Record record = write(attributes, true, &nodeField);
    EXPECT_EQ(nodeField, 34u);
    ASSERT_EQ(record.count(1), 2u);
    const attachmentrecord::Record first{wire::parse(record.fields[0].bytes)};
    EXPECT_EQ(first.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(first.textOf(1), "user");
    EXPECT_EQ(first.value(3), 2u);
    const Captured value = captured(first.find(2)->bytes);
    EXPECT_EQ(value.record.value(1), 5u);
    const attachmentrecord::Record second{wire::parse(record.fields[1].bytes)};
    EXPECT_EQ(second.numbers(), (std::vector<std::uint32_t>{1, 2})) << "no creator given";
    EXPECT_EQ(captured(second.find(2)->bytes).record.value(2), 3u);
    EXPECT_EQ(write(attributes, true).count(1), 2u) << "the attributes stay";
}

} // namespace capturedvaluestest
