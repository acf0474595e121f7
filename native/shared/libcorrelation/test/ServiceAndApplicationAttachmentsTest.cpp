// The service, cloud and application attachment kinds: what each kind is, the records they
// write into the node message (read back with the wire reader), that a value goes out once so
// that a second pass of a running node writes nothing, the service keys, the span attributes
// of the call kinds, the ARN completion, the masked log message and the refused compilation
// totals.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/ApplicationAttachments.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/ServiceAttachments.h>

#include <basics/hash/MurmurHash.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace servicekindstest {

using attachmentrecord::Record;
using correlation::Attachment;
using correlation::AttachmentValue;
using correlation::SpanAttributes;

AttachmentValue text(const std::string& value)
{
    return AttachmentValue::string(util::HashableString(value));
}

// The value is signed, so a test can hand in -1 or -5 to see what a kind does with a number out of
// its range.
AttachmentValue number(std::int64_t value)
{
    return AttachmentValue::integer(value);
}

/// The text of a string attribute; "<none>" when it is missing.
std::string attributeText(const SpanAttributes& attributes, const char* key)
{
    const correlation::Attribute* a = attributes.find(util::HashableString(key));
    return a != nullptr ? a->getValue().getString().text() : "<none>";
}

// The number -12345 stands for a missing attribute. No test expects it, so a missing attribute
// fails the comparison and cannot pass for a 0.
std::int64_t attributeNumber(const SpanAttributes& attributes, const char* key)
{
    const correlation::Attribute* a = attributes.find(util::HashableString(key));
    return a != nullptr ? a->getValue().getInt64() : -12345;
}

// Builds the expected service key by hashing the field hashes as one block of bytes, 8 for each:
// two fields make 16 bytes. Both the order and the number of the hashes count, so a test must list
// them as the kind does, with the hash of an empty text for a part that is not set.
std::uint64_t keyOf(std::vector<std::uint64_t> hashes)
{
    return basics::hash::murmurHash64A(hashes.data(), hashes.size() * 8, 0xe17a1465u);
}

// Gives each test a built core and keeps the attachments that make creates until the test is over.
class ServiceKindsTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    // The core must exist before a test starts, since record and make both dereference it.
    void SetUp() override { build(); }

    // Runs one writing pass and reads the result back. Writing changes most of these attachments,
    // because values that went out are dropped, so a second call is a second pass and not a
    // repeated look. The flag final marks the last pass, and nodeField, when given, receives the
    // number of the node message field that holds the record.
    Record record(Attachment& attachment, bool final, std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
    template <typename Kind>
    Kind& make()
    {
        m_kinds.push_back(std::make_unique<Kind>());
        // The settings of the core are applied before the test sets its first field.
        m_kinds.back()->applyCorrelationSettings(*core);
        // The cast is valid because the last element was just created as a Kind. The object lives
        // on the heap, so the reference stays good when the vector grows.
        return static_cast<Kind&>(*m_kinds.back());
    }

private:
    // As a member of the derived class this is destroyed before the fixture base that holds the
    // core.
    std::vector<std::unique_ptr<Attachment>> m_kinds;
};

// Ties each type id to its name, to its place in the node message and to one of its field names,
// and checks that an id outside the kind's fields is refused.
TEST_F(ServiceKindsTest, EachTypeIdMakesItsKindWithItsFieldNamesAndNodeField)
{
    const struct {
        std::int32_t type;
        const char* name;
        std::uint32_t nodeField;
        correlation::ATTACHMENT_FIELD_ID field;
        const char* fieldName;
        // A field id that the kind does not accept. It need not lie past the last one:
        // AkkaIncomingAttachment has a gap at 4, and CompilationAttachment refuses 0.
        correlation::ATTACHMENT_FIELD_ID unknown;
    } cases[] = {
        {21, "LoggingAttachment", 23, 3, "LOGGING_LEVEL_NAME", 2},
        {34, "ApplicationAttachment", 33, 8, "APPLICATION_RULEAPPLIED_MATCHTYPEEX", 10},
        {37, "AppServerConfigAttachment", 46, 1, "APPSERVERCONFIG_FILEMAP", 2},
        {91, "MemoryUsageAttachment", 57, 1, "MEMORY_USAGE_PEAK", 2},
        {96, "CustomExternalCallAttachment", 63, 1, "CUSTOM_EXTERNAL_CALL_INSTANCE_NAME", 2},
        {98, "AwsLambdaServiceAttachment", 65, 4, "AWS_LAMBDA_SERVICE_COLDSTART", 5},
        {100, "AkkaOutgoingAttachment", 67, 5, "AKKA_MESSAGE_SIZE_ID", 6},
        {101, "AkkaIncomingAttachment", 68, 6, "AKKA_COMMUNICATIOIN_KIND_ID", 4},
        {102, "AwsLambdaClientAttachment", 69, 3, "AWS_LAMBDA_CLIENT_TRACE_ID", 4},
        {111, "AzureFunctionsServiceAttachment", 82, 2, "AZURE_FUNCTIONS_SERVICE_FUNCTION_NAME", 3},
        {112, "EsbWorkflowAttachment", 84, 3, "ESB_WORKFLOW_TECHNOLOGY_ID", 5},
        {116, "CompilationAttachment", 90, 2, "COMPILATION_TOTAL_DURATION_US", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Attachment> a = core->allocateAttachment(c.type);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->getName(), c.name);
        EXPECT_EQ(a->getFieldName(c.field), c.fieldName);
        // An unknown id is named by its decimal digits, so 2 becomes "2".
        EXPECT_EQ(a->getFieldName(c.unknown), std::to_string(c.unknown));
        std::uint32_t nodeField = 0;
        // Nothing has been set yet; the pass is made for the node field alone and its record is
        // dropped.
        record(*a, true, &nodeField);
        EXPECT_EQ(nodeField, c.nodeField);
        // This kind reports an unknown id with another exception type, so it cannot go through the
        // message check that the other kinds share.
        if (c.type == correlation::attachmenttype::ESB_WORKFLOW) {
            EXPECT_THROW(a->setField(*core, c.unknown, text("x")), util::BaseException);
            continue;
        }
        // The exception is caught by hand because its text is compared too. For the first row it
        // reads: invalid ATTACHMENT_FIELD_ID 2 passed to 'LoggingAttachment'.
        try {
            a->setField(*core, c.unknown, text("x"));
            ADD_FAILURE() << "field " << c.unknown << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid ATTACHMENT_FIELD_ID " +
                                                 std::to_string(c.unknown) + " passed to '" +
                                                 c.name + "'");
        }
    }
}

// The three names have the ids 0 to 2 in setField and the numbers 2 to 4 in the record, where
// number 1 is a marker that goes out in both passes.
TEST_F(ServiceKindsTest, AzureFunctionsNamesGoOutOnceAndKeyBySiteAndFunction)
{
    auto& azure = make<correlation::AzureFunctionsServiceAttachment>();
    azure.setField(*core, 0, text("shop-site"));
    azure.setField(*core, 1, text("Functions.Resize"));
    azure.setField(*core, 2, text("resize"));
    // The key is made of fields 0 and 2; the name in field 1 does not take part.
    EXPECT_EQ(azure.getSamplingKey().hash,
              keyOf({azure.field(0).getHash(), azure.field(2).getHash()}));
    EXPECT_EQ(azure.getSamplingKey().ruleHash, 0u);

    // This pass is not final, so it empties the names, and the final pass after it finds nothing
    // to send but the marker.
    const Record first = record(azure, false);
    EXPECT_EQ(first.value(1), 1u);
    EXPECT_EQ(first.textOf(2), "shop-site");
    EXPECT_EQ(first.textOf(3), "Functions.Resize");
    EXPECT_EQ(first.textOf(4), "resize");
    const Record second = record(azure, true);
    EXPECT_EQ(second.numbers(), std::vector<std::uint32_t>{1}) << "only the marker is left";

    // The final pass keeps what it writes.
    azure.setField(*core, 2, text("thumbnail"));
    // A name set after the first passes still goes out, and the repeated final pass shows that it
    // was not dropped.
    EXPECT_EQ(record(azure, true).textOf(4), "thumbnail");
    EXPECT_EQ(record(azure, true).textOf(4), "thumbnail");
}

// The ARN is cut at its colons and must have seven or eight parts: the fourth is the region, the
// fifth the account and the seventh the function name. With :live at the end there are eight parts
// and the names are found; with :live:x there are nine and none is taken. Without the word
// function there are six, which is too few.
TEST_F(ServiceKindsTest, LambdaServiceCompletesItsNamesFromTheArn)
{
    const struct {
        const char* arn;
        const char* functionName;
        const char* region;
        const char* accountId;
        const char* function;
        const char* inRegion;
        const char* account;
    } cases[] = {
        {"arn:aws:lambda:eu-west-1:123456789012:function:resize", nullptr, nullptr, nullptr,
         "resize", "eu-west-1", "123456789012"},
        {"arn:aws:lambda:eu-west-1:123456789012:function:resize:live", nullptr, nullptr, nullptr,
         "resize", "eu-west-1", "123456789012"},
        {"arn:aws:lambda:eu-west-1:123456789012:function:resize:live:x", nullptr, nullptr, nullptr,
         "<none>", "<none>", "<none>"},
        {"arn:aws:lambda:eu-west-1:123456789012:resize", nullptr, nullptr, nullptr, "<none>",
         "<none>", "<none>"},
        // All three set: the ARN is not read.
        {"arn:aws:lambda:eu-west-1:1:function:resize", "given", "us-east-2", "9", "given",
         "us-east-2", "9"},
        // One missing: all three come from the ARN, the set name included.
        {"arn:aws:lambda:eu-west-1:1:function:resize", "given", nullptr, "9", "resize", "eu-west-1",
         "1"},
        // Empty parts count: seven parts give empty texts, which are still sent.
        {"arn::lambda::::", nullptr, nullptr, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arn);
        auto& lambda = make<correlation::AwsLambdaServiceAttachment>();
        // The ARN goes in before the names, yet a name set later is still replaced when another
        // one is missing. The completion therefore belongs to describing and writing, not to
        // setField.
        lambda.setField(*core, 1, text(c.arn));
        if (c.functionName != nullptr) {
            lambda.setField(*core, 0, text(c.functionName));
        }
        if (c.region != nullptr) {
            lambda.setField(*core, 2, text(c.region));
        }
        if (c.accountId != nullptr) {
            lambda.setField(*core, 3, text(c.accountId));
        }
        // The text is taken before the writing pass, so toString has to work out the completed
        // names on its own.
        const std::string described = lambda.toString();
        const Record r = record(lambda, true);
        // A record number is the setField id plus one: function name 1, ARN 2, region 3 and
        // account 4.
        EXPECT_EQ(r.textOf(1), c.function);
        EXPECT_EQ(r.textOf(2), c.arn);
        EXPECT_EQ(r.textOf(3), c.inRegion);
        EXPECT_EQ(r.textOf(4), c.account);
        // The text shows the completed names by length, without changing the attachment.
        EXPECT_NE(described.find("functionName=(len=" +
                                 std::to_string(c.function == std::string("<none>")
                                                    ? 0
                                                    : std::string(c.function).size()) +
                                 ","),
                  std::string::npos)
            << described;
    }
}

// The ARN itself is sent although it cannot be split, and the three names stay out of the record.
TEST_F(ServiceKindsTest, AnArnInUtf16IsNotCutAtColonBytes)
{
    // "a:b:c:d:e:f:g" in UTF-16LE: a byte-wise split would make seven parts of stray bytes.
    std::string utf16;
    // Each ASCII character becomes its own byte and a zero byte, so 13 characters make 26 bytes,
    // six of them colon bytes.
    for (const char c : std::string("a:b:c:d:e:f:g")) {
        utf16 += c;
        utf16 += '\0';
    }
    auto& lambda = make<correlation::AwsLambdaServiceAttachment>();
    // The size is passed explicitly because the text is full of zero bytes, which would end a
    // plain C string at once.
    lambda.setField(*core, 1,
                    AttachmentValue::string(util::HashableString(basics::string::EncodedString(
                        utf16.data(), utf16.size(), util::ccsid::UTF16LE))));
    const Record r = record(lambda, true);
    EXPECT_TRUE(r.has(2));
    EXPECT_FALSE(r.has(1));
    EXPECT_FALSE(r.has(3));
    EXPECT_FALSE(r.has(4));
}

// The names go out once, but the cold start flag is part of both records. It is true in the first
// and false in the second, so a node that keeps running does not report the same start again.
TEST_F(ServiceKindsTest, LambdaServiceSendsOnceButAlwaysItsColdStart)
{
    auto& lambda = make<correlation::AwsLambdaServiceAttachment>();
    lambda.setField(*core, 0, text("resize"));
    lambda.setField(*core, 2, text("eu-west-1"));
    lambda.setField(*core, 3, text("1234"));
    // A number other than 1 also counts as a cold start: 7 is written as 1.
    lambda.setField(*core, 4, number(7));
    EXPECT_TRUE(lambda.coldStart());
    // The third part of the key is the hash of an empty text here. The account id is set, yet it
    // does not feed the key.
    EXPECT_EQ(lambda.getSamplingKey().hash,
              keyOf({lambda.field(0).getHash(), lambda.field(2).getHash(),
                     util::HashableString().getHash()}));

    const Record first = record(lambda, false);
    EXPECT_EQ(first.textOf(1), "resize");
    EXPECT_EQ(first.value(5), 1u);
    const Record second = record(lambda, false);
    EXPECT_EQ(second.numbers(), std::vector<std::uint32_t>{5});
    EXPECT_EQ(second.value(5), 0u) << "the cold start went out with the first pass";
}

// Checks the two ways out of the attachment, the record and the span attributes. Each empties what
// it sends, so each is tried on an attachment of its own.
TEST_F(ServiceKindsTest, LambdaClientRecordAndSpanAttributesGoOutOnce)
{
    auto& client = make<correlation::AwsLambdaClientAttachment>();
    client.setField(*core, 0, text("resize"));
    client.setField(*core, 1, text("eu-west-1"));
    client.setField(*core, 2, text("req-1"));
    client.setField(*core, 3, text("Root=1-abc"));
    // The request id and the trace id are left out of the key, so calls to one function in one
    // region share it.
    EXPECT_EQ(client.getSamplingKey().hash,
              keyOf({client.field(0).getHash(), client.field(1).getHash()}));

    const Record first = record(client, false);
    EXPECT_EQ(first.numbers().size(), 4u) << "the provider is not sent";
    EXPECT_EQ(first.textOf(3), "req-1");
    EXPECT_EQ(first.textOf(4), "Root=1-abc");
    EXPECT_TRUE(record(client, false).fields.empty());

    // A new attachment is needed, as the record passes above have emptied the first.
    auto& spanned = make<correlation::AwsLambdaClientAttachment>();
    spanned.setField(*core, 0, text("resize"));
    spanned.setField(*core, 3, text("Root=1-abc"));
    SpanAttributes attributes;
    spanned.addSpanProtoSpanAttributes(attributes, SpanAttributes::Overwrite);
    // Two fields were set, and the provider is added as a third attribute. The region was not set
    // and gives no attribute, not an empty one.
    EXPECT_EQ(attributes.size(), 3u);
    EXPECT_EQ(attributeText(attributes, "faas.invoked_name"), "resize");
    EXPECT_EQ(attributeText(attributes, "aws.xray.trace_id"), "Root=1-abc");
    EXPECT_EQ(attributeText(attributes, "faas.invoked_provider"), "aws");
    EXPECT_EQ(attributeText(attributes, "faas.invoked_region"), "<none>");
    SpanAttributes again;
    spanned.addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.size(), 0u) << "not even the provider a second time";
}

// Texts and message size leave with the first record, while the port stays in the attachment after
// it.
TEST_F(ServiceKindsTest, AkkaOutgoingSendsItsTextsOnceAndKeepsItsPort)
{
    auto& out = make<correlation::AkkaOutgoingAttachment>();
    out.setField(*core, 0, text("orders"));
    out.setField(*core, 1, text("akka://orders/user/cart"));
    out.setField(*core, 2, text("AddItem"));
    util::HashableString host("cart.internal");
    // The hash is set by hand to a value unrelated to the text, so a copy that computed the hash
    // afresh would show up in the check of hostname below.
    host.setHash(77);
    out.setField(*core, 3, AttachmentValue::string(host));
    out.setField(*core, 4, number(2552));
    out.setField(*core, 5, number(128));
    EXPECT_EQ(out.hostname().hash(), 77u) << "the host is copied whole";
    EXPECT_EQ(out.portNo(), 2552);
    EXPECT_TRUE(out.isHostnameResolvable());

    const Record first = record(out, false);
    EXPECT_EQ(first.textOf(1), "orders");
    EXPECT_EQ(first.textOf(3), "AddItem");
    EXPECT_TRUE(first.has(4));
    EXPECT_EQ(first.value(6), 128u);
    const Record second = record(out, false);
    EXPECT_FALSE(second.has(1));
    EXPECT_FALSE(second.has(4));
    EXPECT_FALSE(second.has(6));
    EXPECT_EQ(out.portNo(), 2552) << "the port waits for the resolution";

    auto& spanned = make<correlation::AkkaOutgoingAttachment>();
    spanned.setField(*core, 0, text("orders"));
    spanned.setField(*core, 3, text("cart.internal"));
    // A size of 0 is a set value and must still become an attribute, which the check for 0 proves
    // because a missing one would give -12345.
    spanned.setField(*core, 5, number(0));
    SpanAttributes attributes;
    spanned.addSpanProtoSpanAttributes(attributes, SpanAttributes::Overwrite);
    EXPECT_EQ(attributeText(attributes, "server.address"), "cart.internal");
    EXPECT_EQ(attributeNumber(attributes, "messaging.message.body.size"), 0);
    EXPECT_EQ(attributeText(attributes, "messaging.akka.actor.system"), "orders");
    SpanAttributes again;
    spanned.addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.find(util::HashableString("messaging.akka.actor.system")), nullptr);
    EXPECT_EQ(again.find(util::HashableString("messaging.message.body.size")), nullptr);
}

// Numbers outside the known kinds are ignored without an error and leave the earlier value in
// place, whereas a field id that the kind lacks throws.
TEST_F(ServiceKindsTest, AkkaIncomingKeepsOnlyKnownKindsAndSendsItsVersionOnce)
{
    auto& in = make<correlation::AkkaIncomingAttachment>();
    in.setVersion(2);
    in.setField(*core, 0, text("orders"));
    in.setField(*core, 1, text("/user/cart"));
    in.setField(*core, 3, text("node-1"));
    in.setField(*core, 6, number(2));
    // The 2 set just before must survive this.
    in.setField(*core, 6, number(4));
    in.setField(*core, 7, number(0));
    in.setField(*core, 8, text("CartActor"));
    EXPECT_EQ(in.communicationKind(), 2) << "kind 4 is ignored";
    EXPECT_EQ(in.actorKind(), 0) << "actor kind 0 is ignored";
    // Id 4 takes the port in the outgoing kind but is not a field of this one.
    EXPECT_THROW(in.setField(*core, 4, number(2552)), std::invalid_argument);
    // The key covers fields 0, 1 and 3; the actor type in field 8 and the kinds do not change it.
    EXPECT_EQ(in.getSamplingKey().hash,
              keyOf({in.field(0).getHash(), in.field(1).getHash(), in.field(3).getHash()}));

    const Record first = record(in, false);
    EXPECT_EQ(first.textOf(1), "orders");
    EXPECT_EQ(first.textOf(4), "node-1");
    // A negative number is extended to 64 bits on the wire, so -1 reads back with all bits set.
    EXPECT_EQ(first.value(7), ~std::uint64_t{0}) << "version 2 is written as -1";
    EXPECT_EQ(first.value(8), 2u);
    // The ignored actor kind 0 was never stored, so its record field is absent and not written as
    // 0.
    EXPECT_FALSE(first.has(9));
    EXPECT_EQ(first.textOf(10), "CartActor");
    EXPECT_TRUE(record(in, false).fields.empty());

    // The span copy starts from a full attachment, here with version 1, which unlike version 2
    // above is passed on as it is.
    auto& spanned = make<correlation::AkkaIncomingAttachment>();
    spanned.setVersion(1);
    spanned.setField(*core, 0, text("orders"));
    spanned.setField(*core, 3, text("node-1"));
    spanned.setField(*core, 6, number(3));
    spanned.setField(*core, 7, number(2));
    spanned.setField(*core, 8, text("CartActor"));
    SpanAttributes attributes;
    spanned.addSpanProtoSpanAttributes(attributes, SpanAttributes::Overwrite);
    // The actor kind goes out as a word, 2 as "user", while the communication kind below stays a
    // number.
    EXPECT_EQ(attributeText(attributes, "messaging.akka.actor.kind"), "user");
    EXPECT_EQ(attributeText(attributes, "messaging.akka.actor.type"), "CartActor");
    EXPECT_EQ(attributeText(attributes, "server.address"), "node-1");
    EXPECT_EQ(attributeNumber(attributes, "__qv.attr2att.messaging.akka.communication.kind"), 3);
    EXPECT_EQ(attributeNumber(attributes, "__qv.attr2att.akka.incoming.attachment.sds.version"), 1);
    SpanAttributes again;
    spanned.addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    // The version and both kinds are gone after the first copy, not just the texts.
    EXPECT_EQ(again.size(), 0u);
}

// The record and the span attributes treat the technology differently: it is written again in each
// record pass, but the span copy takes it away with everything else.
TEST_F(ServiceKindsTest, EsbWorkflowNamesGoOnceByEachRouteTechnologyUntilTheSpanCopy)
{
    auto& esb = make<correlation::EsbWorkflowAttachment>();
    esb.setField(*core, 0, text("approve-order"));
    esb.setField(*core, 1, text("billing"));
    esb.setField(*core, 3, number(2));
    // A technology out of range keeps the earlier one, so 2 has to outlast both this 4 and the -1
    // below.
    esb.setField(*core, 3, number(4));
    EXPECT_EQ(esb.technology(), 2u) << "technology 4 is dropped without an error";
    esb.setField(*core, 3, number(-1));
    EXPECT_EQ(esb.technology(), 2u) << "-1 reads as a large unsigned number";
    esb.setField(*core, 4, number(0));
    // A number is refused for a text field, and the name set before stays: the record below still
    // carries approve-order.
    EXPECT_THROW(esb.setField(*core, 0, number(1)), util::AssertionErrorException);

    const Record first = record(esb, true);
    EXPECT_EQ(first.value(1), ~std::uint64_t{0}) << "version 0 is written as -1";
    EXPECT_EQ(first.textOf(2), "approve-order");
    EXPECT_EQ(first.textOf(3), "billing");
    EXPECT_EQ(first.value(5), 2u);
    // The subprocess flag was set to 0 and is sent as 0; being set is what counts, not being true.
    EXPECT_EQ(first.value(6), 0u);
    // The version and the subprocess flag are missing from the second record as well, so field 5
    // is the one that remains.
    const Record second = record(esb, true);
    EXPECT_EQ(second.numbers(), std::vector<std::uint32_t>{5})
        << "even a final pass empties the names; the technology stays";

    auto& spanned = make<correlation::EsbWorkflowAttachment>();
    spanned.setField(*core, 2, text("lib"));
    spanned.setField(*core, 3, number(3));
    spanned.setField(*core, 4, number(1));
    SpanAttributes attributes;
    spanned.addSpanProtoSpanAttributes(attributes, SpanAttributes::Overwrite);
    EXPECT_EQ(attributeText(attributes, "esb.library.name"), "lib");
    EXPECT_EQ(attributeText(attributes, "esb.vendor"), "tibco");
    EXPECT_TRUE(
        attributes.find(util::HashableString("esb.workflow.is_subprocess"))->getValue().getBool());
    // The version was not set here either. The attribute holds it as the number -1, where the
    // record shows the same value as 64 set bits.
    EXPECT_EQ(attributeNumber(attributes, "__qv.attr2att.esb.workflow.attachment.sds.version"), -1);
    SpanAttributes again;
    spanned.addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.size(), 0u);
    // The copy resets the technology to 0, so a record written after it would have no technology 3
    // to send.
    EXPECT_EQ(spanned.technology(), 0u);
}

// This kind is the exception among those tested here: writing does not empty it, even in passes
// that are not final.
TEST_F(ServiceKindsTest, CustomExternalCallIsWrittenUnchangedInEveryPass)
{
    auto& call = make<correlation::CustomExternalCallAttachment>();
    call.setField(*core, 0, text("payments"));
    const Record first = record(call, false);
    EXPECT_EQ(first.numbers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(first.textOf(1), "payments");
    EXPECT_EQ(record(call, false).textOf(1), "payments");
    // The check takes a shared pointer to the attachment, so this one comes from the core by its
    // type id instead of from make.
    std::shared_ptr<Attachment> shared = core->allocateAttachment(96);
    EXPECT_TRUE(shared->isCallAttachment(*core, shared, 96));
}

// The rule's pattern, type and ignore-case setting are held back while field 1 is 1 and are
// released once it becomes 2. Name, choice and port do not wait.
TEST_F(ServiceKindsTest, ApplicationRuleFieldsWaitForARuleChoice)
{
    auto& app = make<correlation::ApplicationAttachment>();
    app.setField(*core, 0, text("shop"));
    app.setField(*core, 1, number(1));
    app.setField(*core, 2, text("/shop/*"));
    app.setField(*core, 3, number(5));
    app.setField(*core, 4, number(0));
    app.setField(*core, 7, number(8080));
    // A text is refused even when it reads as a number, and the 1 set before is kept, as the first
    // record shows.
    EXPECT_THROW(app.setField(*core, 1, text("2")), util::AssertionErrorException);

    const Record first = record(app, false);
    EXPECT_EQ(first.textOf(1), "shop");
    EXPECT_EQ(first.value(2), 1u);
    EXPECT_FALSE(first.has(3));
    EXPECT_FALSE(first.has(4)) << "a pattern waits while no rule chose";
    EXPECT_FALSE(first.has(5));
    EXPECT_EQ(first.value(9), 8080u);
    // The choice 1 has been sent and is not repeated, and the held rule fields do not show up yet.
    EXPECT_TRUE(record(app, false).fields.empty());

    // Changing the choice is enough: pattern, match type and ignore-case were set before the first
    // pass and have waited in the attachment since.
    app.setField(*core, 1, number(2));
    const Record second = record(app, false);
    EXPECT_EQ(second.value(2), 2u);
    EXPECT_EQ(second.textOf(4), "/shop/*");
    EXPECT_EQ(second.value(3), 5u);
    EXPECT_TRUE(second.has(5));
    EXPECT_EQ(second.value(5), 0u) << "ignore-case 0 is sent as false";
    // Once the 0 has gone out the getter gives 2, so a sent false cannot be mistaken for one that
    // still waits.
    EXPECT_EQ(app.ruleIgnoreCase(), 2);

    // With the choice at 2 and nothing else set, the choice is the whole record. An unset
    // ignore-case must differ from a false one, which is sent.
    auto& unset = make<correlation::ApplicationAttachment>();
    unset.setField(*core, 1, number(2));
    EXPECT_EQ(record(unset, false).numbers(), std::vector<std::uint32_t>{2})
        << "an ignore-case never set is not sent";
}

// Files are kept by name, so setting web.xml twice leaves one entry with the later content. Two
// names from three calls give the size 2.
TEST_F(ServiceKindsTest, AppServerConfigKeepsOneValuePerFileAndSendsThemOnce)
{
    auto& config = make<correlation::AppServerConfigAttachment>();
    config.setField(*core, 0, text("/shop"));
    const auto file = [](const char* name, const char* content) {
        return AttachmentValue::mapEntry(util::HashableString(name), util::HashableString(content));
    };
    config.setField(*core, 1, file("web.xml", "v1"));
    config.setField(*core, 1, file("app.ini", "a"));
    config.setField(*core, 1, file("web.xml", "v2"));
    // An entry with a name but no content is refused and adds nothing, as the size checked next
    // shows.
    EXPECT_THROW(config.setField(
                     *core, 1, AttachmentValue::mapEntry(util::HashableString("k"), std::nullopt)),
                 util::AssertionErrorException);
    // Cutting from the found word to the end also requires that the size is the last thing in the
    // text.
    EXPECT_EQ(config.toString().substr(config.toString().find("configFilesSize")),
              "configFilesSize=2");

    const Record first = record(config, false);
    EXPECT_EQ(first.textOf(1), "/shop");
    ASSERT_EQ(first.count(2), 2u);
    std::vector<std::string> files;
    for (const wire::Field& f : first.fields) {
        if (f.number == 2) {
            // Each file is a nested message in field 2, with its name in field 1 and its content
            // in field 2, so its bytes are parsed once more.
            const Record entry{wire::parse(f.bytes)};
            files.push_back(entry.textOf(1) + "=" + entry.textOf(2));
        }
    }
    // The replaced web.xml keeps its first place although its last content was set after app.ini.
    EXPECT_EQ(files, (std::vector<std::string>{"web.xml=v2", "app.ini=a"}));
    EXPECT_TRUE(record(config, false).fields.empty()) << "no context path and no files";
}

// Log messages are grouped by level and logger name. The two attachments hold different messages,
// yet their hashes agree until one level changes.
TEST_F(ServiceKindsTest, LoggingIsFinalOnlyAndAggregatesByLevelAndLogger)
{
    auto& first = make<correlation::LoggingAttachment>();
    first.setField(*core, 0, text("disk almost full"));
    EXPECT_TRUE(first.isFinalOnly());
    // The message has the id 0 but the record number 2; number 1 belongs to the logger name.
    EXPECT_EQ(record(first, true).numbers(), std::vector<std::uint32_t>{2});

    auto& second = make<correlation::LoggingAttachment>();
    second.setField(*core, 0, text("disk full"));
    first.setField(*core, 1, text("app.storage"));
    second.setField(*core, 1, text("app.storage"));
    first.setField(*core, 3, text("WARNING"));
    second.setField(*core, 3, text("WARNING"));
    EXPECT_EQ(first.getAggregationHash(*core), second.getAggregationHash(*core));
    // The hash is a plain sum of the two field hashes, so an overflow simply wraps round.
    EXPECT_EQ(first.getAggregationHash(*core), first.field(3).getHash() + first.field(1).getHash());
    second.setField(*core, 3, text("ERROR"));
    EXPECT_NE(first.getAggregationHash(*core), second.getAggregationHash(*core));
}

// This test does not use ServiceKindsTest because the masking settings have to be in the
// configuration before build, and that class builds in SetUp.
TEST(ServiceKindsMaskingTest, LogMessagesAreMaskedAsExceptionMessagesAre)
{
    correlationtest::CorrelationFixture fixture;
    fixture.config.setBoolean("correlation.masking.url.email", true, 100, false);
    // Digits are masked from a run of four on, so the six of the order number are replaced.
    fixture.config.setInteger("correlation.masking.url.maskedNumberMinDigits", 4, 100, false);
    fixture.build();
    correlation::LoggingAttachment logging;
    logging.setField(*fixture.core, 0, text("refund to bob@example.com for order 123456"));
    logging.setField(*fixture.core, 1, text("billing"));
    // Masking happens while writing and follows the core that is passed in: the same attachment
    // gives the plain message with the second core below.
    const Record r = attachmentrecord::write(*fixture.core, logging, true);
    EXPECT_EQ(r.textOf(2), "refund to <masked-email-qv> for order <masked-digits-qv>");
    EXPECT_EQ(r.textOf(1), "billing") << "the logger name is no free text";
    EXPECT_EQ(logging.field(0).text(), "refund to bob@example.com for order 123456")
        << "the stored message stays";

    correlationtest::CorrelationFixture plain;
    plain.build();
    EXPECT_EQ(attachmentrecord::write(*plain.core, logging, true).textOf(2),
              "refund to bob@example.com for order 123456")
        << "masking off";
}

// The mark for an unset value is -1, so a start of 0 is a real measurement and is sent. Writing
// sets it back to -1 even in a final pass, and the peak, never set, stays out of the record.
TEST_F(ServiceKindsTest, MemoryUsageValuesGoOutOnce)
{
    auto& memory = make<correlation::MemoryUsageAttachment>();
    memory.setField(*core, 0, number(0));
    const Record r = record(memory, true);
    EXPECT_EQ(r.numbers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(r.value(1), 0u);
    EXPECT_EQ(memory.start(), -1);
    EXPECT_EQ(memory.peak(), -1);
    EXPECT_TRUE(record(memory, true).fields.empty());
    EXPECT_EQ(memory.toString(), "start=-1, peak=-1");
}

// Covers the two totals and the list of timings. The totals are written in each record, even as 0,
// while the list appears only when one was set.
TEST_F(ServiceKindsTest, CompilationRefusesNegativeTotalsAndWritesTimingsInListOrder)
{
    auto& compilation = make<correlation::CompilationAttachment>();
    // A valid total goes in first, so that the check after the refusal can tell a reset to 0 from
    // a value left at 40.
    compilation.setField(*core, 2, number(40));
    try {
        compilation.setField(*core, 2, number(-5));
        ADD_FAILURE() << "-5 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CompilationAttachment::setField: Invalid value "
                               "COMPILATION_TOTAL_DURATION_US -5 < 0");
    }
    // The refused -5 does not keep the old total but clears it.
    EXPECT_EQ(compilation.totalTimeMicros(), 0);
    EXPECT_THROW(compilation.setField(*core, 3, number(-1)), std::invalid_argument);
    EXPECT_EQ(compilation.totalCompiledFiles(), 0);
    // The list field takes a shared pointer and refuses a number.
    EXPECT_THROW(compilation.setField(*core, 1, number(1)), util::AssertionErrorException);

    const Record bare = record(compilation, true);
    EXPECT_EQ(bare.numbers().size(), 2u) << "fields 2 and 3 only, without a list";
    EXPECT_EQ(bare.value(2), 0u);
    EXPECT_EQ(bare.value(3), 0u);

    auto first = std::make_shared<correlation::CompilationTimings>();
    first->push_back({util::HashableString("old.py"), 1});
    // A weak pointer watches the list without owning it. Moving the shared pointer in below leaves
    // the attachment as the list's owner, so the pointer expires as soon as the attachment lets
    // go.
    const std::weak_ptr<correlation::CompilationTimings> released = first;
    compilation.setField(*core, 1, AttachmentValue::sharedPtr(std::move(first)));
    auto second = std::make_shared<correlation::CompilationTimings>(correlation::CompilationTimings{
        {util::HashableString("a.py"), 120}, {util::HashableString("b.py"), 80}});
    // The second list replaces the first and is not added to it. This pointer is copied, so the
    // test can look at its use count at the end.
    compilation.setField(*core, 1, AttachmentValue::sharedPtr(second));
    EXPECT_TRUE(released.expired()) << "the first list is released";
    compilation.setField(*core, 2, number(200));
    compilation.setField(*core, 3, number(2));
    EXPECT_EQ(compilation.toString(),
              "compilationTimingsCount=2, totalTimeMicros=200, totalCompiledFiles=2");

    const Record r = record(compilation, true);
    EXPECT_EQ(r.value(2), 200u);
    EXPECT_EQ(r.value(3), 2u);
    std::vector<std::string> timings;
    for (const wire::Field& f : r.fields) {
        if (f.number == 1) {
            // Each timing is a nested message in field 1 that holds the file name in field 1 and
            // the duration in field 2; a.py with 120 is collected as a.py:120.
            const Record t{wire::parse(f.bytes)};
            timings.push_back(t.textOf(1) + ":" + std::to_string(t.value(2)));
        }
    }
    EXPECT_EQ(timings, (std::vector<std::string>{"a.py:120", "b.py:80"}));
    // One share belongs to the test and one to the attachment, so the final pass has not released
    // the list.
    EXPECT_EQ(second.use_count(), 2) << "the attachment keeps its share";
}

} // namespace servicekindstest
