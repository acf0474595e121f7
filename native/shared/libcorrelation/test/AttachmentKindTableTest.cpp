// The table of all attachment kinds and the code generated from the kind files: which type ids
// are kinds, that every built kind answers as its row says, the generated field dispatch, and
// the rewrite line that must not show captured values.

#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/attachments/CallAttachments.h>

#include "../../libprotostream/test/WireReader.h"

#include <protostream/OutputBuffer.h>
#include <protostream/attachment/ServiceAttachments.proto.h>

#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

using correlation::Attachment;
using correlation::AttachmentKindInfo;
using correlation::AttachmentValue;

// Makes a value of string type; the tests pass AttachmentValue::integer() where they want the
// other type, rightly or as a mismatch.
AttachmentValue kindText(const char* value)
{
    return AttachmentValue::string(util::HashableString(value));
}

TEST(AttachmentKindTableTest, HoldsTheFiftySevenKindsAndNoOtherTypeIds)
{
    // The gaps between the kinds' type ids are no attachment types.
    std::set<std::int32_t> none{3, 4, 29, 32, 104, 105, 110, 118};
    for (std::int32_t t = 6; t <= 19; ++t) {
        none.insert(t);
    }
    for (std::int32_t t = 39; t <= 79; ++t) {
        none.insert(t);
    }
    // The ids 0 to 119 are 120 numbers. The gaps take away 8 single ids, 14 from 6 to 19 and 41
    // from 39 to 79, together 63, which leaves 57. A new kind has to change both this count and
    // the gaps above.
    ASSERT_EQ(correlation::ATTACHMENT_KINDS.size(), 57u);
    std::set<std::string> names;
    // Runs past both ends of the id range, so the lookup is also tried with a negative id and with
    // ids above the last kind, where it must return null and not read outside the table.
    for (std::int32_t t = -1; t <= 130; ++t) {
        const AttachmentKindInfo* kind = correlation::findAttachmentKind(t);
        const bool expected = t >= 0 && t <= 119 && none.count(t) == 0;
        EXPECT_EQ(kind != nullptr, expected) << t;
        if (kind != nullptr) {
            EXPECT_EQ(kind->type, t);
            // insert() reports false for a name already in the set, so two kinds sharing a name
            // fail here.
            EXPECT_TRUE(names.insert(kind->name).second) << kind->name;
        }
    }

    // The loop above checks that the table agrees with itself; these rows pin actual contents,
    // chosen so that each flag is true in at least one row and false in another.
    const struct {
        std::int32_t type;
        const char* name;
        std::int32_t spanKind;
        bool entryOnly, call, finalOnly;
    } rows[] = {
        {99, "TestAttachment", 0, false, false, false}, // the name text is not the class name
        {86, "ThriftServerAttachment", 2, true, true, false},
        {36, "MessagingServerAttachment", 5, true, false, false},
        {107, "SpanAttachment", -1, false, false, false}, // its span kind is its own
        {116, "CompilationAttachment", 0, false, false, true},
        {5, "AggregationAttachment", 3, false, false, false},
    };
    for (const auto& row : rows) {
        const AttachmentKindInfo* kind = correlation::findAttachmentKind(row.type);
        ASSERT_NE(kind, nullptr) << row.type;
        EXPECT_STREQ(kind->name, row.name);
        EXPECT_EQ(kind->spanKind, row.spanKind) << row.name;
        EXPECT_EQ(kind->entryOnly, row.entryOnly) << row.name;
        EXPECT_EQ(kind->call, row.call) << row.name;
        EXPECT_EQ(kind->finalOnly, row.finalOnly) << row.name;
    }
}

class AttachmentKindTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    // The core must exist before a test body runs, since setField() and isCallAttachment() are
    // handed *core.
    void SetUp() override { build(); }
};

TEST_F(AttachmentKindTest, EveryBuiltKindAnswersAsItsRowAndTheOthersAreRefused)
{
    correlation::AttachmentPool pool(100);
    for (const AttachmentKindInfo& kind : correlation::ATTACHMENT_KINDS) {
        SCOPED_TRACE(kind.className);
        // Made directly, without the pool, so that a kind's built mark can be compared with
        // whether a constructor exists for it. A row marked built without one, or the reverse,
        // fails here.
        std::unique_ptr<Attachment> a = correlation::constructAttachment(kind.type);
        ASSERT_EQ(a != nullptr, kind.built);
        if (!kind.built) {
            // Not built yet: the pool refuses the id like one that is no kind, counting nothing.
            const std::uint32_t before = pool.getInUse();
            // Caught by hand instead of with EXPECT_THROW because the message is checked too: it
            // must name the refused type id.
            try {
                pool.getAttachment(kind.type);
                ADD_FAILURE() << "made";
            } catch (const util::IllegalArgumentException& e) {
                EXPECT_NE(std::string(e.what()).find("Can't allocate unknown attachment type: " +
                                                     std::to_string(kind.type)),
                          std::string::npos);
            }
            // A refused request must give back whatever it counted, or repeated refusals would use
            // up the pool's limit.
            EXPECT_EQ(pool.getInUse(), before);
            continue;
        }
        EXPECT_STREQ(a->getName(), kind.name);
        EXPECT_EQ(a->getType(), kind.type);
        EXPECT_EQ(a->isFinalOnly(), kind.finalOnly);
        EXPECT_EQ(a->isEntryOnly(), kind.entryOnly);
        // A negative span kind in the row means that the table has no fixed value to compare with,
        // as for SpanAttachment with -1.
        if (kind.spanKind >= 0) {
            EXPECT_EQ(a->getSpanKind(), kind.spanKind);
        }
        // A second instance, this time from the pool, because isCallAttachment() takes the shared
        // pointer along with the type.
        std::shared_ptr<Attachment> shared = pool.getAttachment(kind.type);
        EXPECT_EQ(shared->getType(), kind.type);
        EXPECT_EQ(shared->isCallAttachment(*core, shared, kind.type), kind.call);
        EXPECT_EQ(shared->isSpanProtocolSupported(), kind.spanSupported);
        // An id without a name comes back as its number in text, even a negative one.
        EXPECT_EQ(a->getFieldName(-1), "-1");
    }
    // The shared pointer of each round ended with its loop body, so nothing may still be counted.
    EXPECT_EQ(pool.getInUse(), 0u);
}

TEST_F(AttachmentKindTest, GeneratedDispatchStoresByTypeAndRefusesWhatItDoesNotKnow)
{
    correlation::AzureFunctionsServiceAttachment azure;
    azure.setField(*core, azure.FUNCTION_NAME, kindText("resize"));
    // Written through the constant and read by number, which pins FUNCTION_NAME to field 2.
    // Renumbering the fields would break this line even if the names still matched.
    EXPECT_EQ(azure.field(2).text(), "resize");
    EXPECT_TRUE(azure.isSet(2));
    EXPECT_FALSE(azure.isSet(0));
    EXPECT_EQ(azure.getFieldName(1), "AZURE_FUNCTIONS_SERVICE_CLASS_NAME");
    // The message must carry both the field id and the kind, so a bad id from a sensor can be
    // traced to its attachment.
    try {
        azure.setField(*core, 7, kindText("x"));
        ADD_FAILURE() << "field 7 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "invalid ATTACHMENT_FIELD_ID 7 passed to 'AzureFunctionsServiceAttachment'");
    }
    // A value of the wrong type changes nothing, not even the set mark.
    EXPECT_THROW(azure.setField(*core, 0, AttachmentValue::integer(1)),
                 util::AssertionErrorException);
    // Field 0 was not written before, so a set mark here could come just from the rejected
    // integer. The type check therefore has to run before the mark is made.
    EXPECT_FALSE(azure.isSet(0));

    // Initial values come from the kind file; integers, flags and announcements by their rule.
    correlation::ConnectionPoolAttachment pool;
    // Read before any write: the two integers start from different values, -1 and 1, so a common
    // default for all integer fields would not pass.
    EXPECT_EQ(pool.integerField(pool.SIZE), -1);
    EXPECT_EQ(pool.integerField(pool.AGGREGATION_ID), 1);
    EXPECT_EQ(pool.hostnameFieldId(), 5);
    EXPECT_EQ(pool.portFieldId(), 13);
    // Written by name and read back by number, which ties DBPORTNO to 13 and DBHOST to 5, the same
    // ids that portFieldId() and hostnameFieldId() announce above.
    pool.setField(*core, pool.DBPORTNO, AttachmentValue::integer(5432));
    pool.setField(*core, pool.DBHOST, kindText("db.local"));
    EXPECT_EQ(pool.integerField(13), 5432);
    EXPECT_EQ(pool.textField(5).text(), "db.local");
    EXPECT_THROW(pool.setField(*core, 19, AttachmentValue::integer(1)), std::invalid_argument);

    correlation::SQLAttachment sql;
    sql.setField(*core, 8, AttachmentValue::integer(0)); // a field without a name
    EXPECT_FALSE(sql.normalize());
    EXPECT_EQ(sql.getFieldName(8), "8");
    // Still -1 after field 8 was set to 0, so that write did not spill into the row count.
    EXPECT_EQ(sql.rowsReturned(), -1);
    sql.setField(*core, sql.BIND_VALUES, kindText("42")); // the kind's own field
    EXPECT_THROW(sql.setField(*core, sql.BIND_KEYS, AttachmentValue::integer(1)),
                 util::AssertionErrorException);
}

TEST_F(AttachmentKindTest, ASensorRewriteIsADebugLineWithoutTheCapturedValues)
{
    // Drops what building the core may have logged, so the emptiness check below speaks for the
    // two writes alone.
    log.clear();
    correlation::AzureFunctionsServiceAttachment azure;
    azure.setField(*core, 0, kindText("secret-site-one"));
    azure.setField(*core, 0, kindText("secret-site-two"));
    EXPECT_EQ(azure.field(0).text(), "secret-site-two") << "the new value is kept";
    EXPECT_TRUE(log.lines().empty()) << "nothing without the debug switch";

    // Turned on after the core was built and after the first rewrite, so the next rewrite must
    // pick up the switch at the time of the call.
    config.setBoolean("debugLogAttachmentProcessingNative", true, 1, false);
    azure.setField(*core, 0, kindText("secret-site-three"));
    const std::vector<correlationtest::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_DEBUG);
    EXPECT_NE(lines[0].text.find("setAttachmentField: ATTACHMENT(AzureFunctionsServiceAttachment,"
                                 "111) "),
              std::string::npos)
        << lines[0].text;
    // The length belongs to the value being replaced: "secret-site-two" has 15 characters, while
    // the new "secret-site-three" has 17. The length may be shown, the text may not.
    EXPECT_NE(lines[0].text.find("sensor rewrites AZURE_FUNCTIONS_SERVICE_SITE_NAME field, "
                                 "current val: (len=15,"),
              std::string::npos)
        << lines[0].text;
    // All three values begin with "secret", so one search covers the old value and the new one.
    EXPECT_EQ(lines[0].text.find("secret"), std::string::npos) << lines[0].text;

    // A first value is no rewrite.
    log.clear();
    // Field 1 has not been set on this attachment, and the debug switch is still on, so silence
    // here is due to the missing earlier value and not to the switch.
    azure.setField(*core, 1, kindText("Functions"));
    EXPECT_TRUE(log.lines().empty());
}

TEST(AttachmentKindTableTest, AKindsRecordEncoderWritesBackToFront)
{
    // The record the kind file names (existing in the protocol writer's schema): the field
    // written last stands first on the wire.
    protostream::OutputBuffer buffer(256);
    {
        // The inner braces end the encoder's life before the buffer is finished and parsed.
        protostream::protocols::messages::attachment::AzureFunctionsServiceAttachmentEncoder
            encoder(buffer);
        encoder.writeClassName(util::HashableString("Functions"));
        encoder.writeFunctionName(util::HashableString("resize"));
        encoder.writeSiteName(util::HashableString("site"));
        encoder.writeMarker(1);
    }
    const std::vector<wire::Field> fields = wire::parse(wire::finished(buffer));
    // The calls wrote fields 3, 4, 2 and 1, so the wire holds 1, 2, 4, 3. Having 4 ahead of 3
    // shows that the order is the reversed call order and not a sorting by field number.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].number, 1u);
    EXPECT_EQ(fields[0].value, 1u);
    EXPECT_EQ(fields[1].number, 2u);
    EXPECT_EQ(fields[2].number, 4u);
    EXPECT_EQ(fields[3].number, 3u);
    EXPECT_NE(fields[2].bytes.find("resize"), std::string::npos);
}

TEST(AttachmentDebugTextTest, PiecesFollowTheAttachmentsState)
{
    // Cuts the text at the address, which differs from run to run, so the rest can be compared
    // exactly. Without an address part, find() gives npos and the whole text is kept.
    const auto text = [](const Attachment& a) {
        const std::string full = correlation::logging::formatAttachment(&a);
        return full.substr(0, full.find(" Address("));
    };
    correlation::UnitTestAttachment plain;
    EXPECT_EQ(text(plain),
              "ATTACHMENT(TestAttachment,99) no-serialNo HAttachment(0x0000000000000000)");

    // Sets every optional piece at once to fix their order: MULTI, serial number, version, handle.
    // The handle 0x1234 is padded to 16 hex digits, as the zero handle above is.
    correlation::UnitTestAttachment numbered;
    numbered.setSerialNo(4);
    numbered.setVersion(2);
    numbered.setMulti(1);
    numbered.setHandle(0x1234);
    EXPECT_EQ(text(numbered), "ATTACHMENT(TestAttachment,99) MULTI serialNo(4) version(2) "
                              "HAttachment(0x0000000000001234)");
    // The same object is still marked multi. Searching for GLOBAL directly followed by the serial
    // number also shows that no MULTI stands between them.
    numbered.setGlobal();
    EXPECT_NE(text(numbered).find(" GLOBAL serialNo(4)"), std::string::npos)
        << "global wins over multi";
}

} // namespace
