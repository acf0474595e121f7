// The mainframe attachment kinds: what each kind is, the z/OS transaction fields that go out
// at most once across passes, the client-address list, the crossed DL/I ids, the consumed
// numbers and texts of the gateway and IMS request kinds, and texts that show captured values
// only by length and hash.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/MainframeAttachments.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mainframetest {

using correlation::Attachment;
using correlation::AttachmentValue;

// The parameter is a plain pointer, so the text ends at its first zero byte. The tests use it for
// the fields that take text.
AttachmentValue text(const char* value)
{
    return AttachmentValue::string(util::HashableString(value));
}

// Takes 64 bits, so that values such as 1LL << 40 or -3 reach setField without being narrowed on
// the way.
AttachmentValue number(std::int64_t value)
{
    return AttachmentValue::integer(value);
}

// addAddress gets only a family and a pointer, no length, so the array must hold exactly the four
// bytes that IPv4 calls for. No port is set here; the tests that need one set it on their own.
util::IpContainer ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    util::IpContainer container;
    const std::array<std::uint8_t, 4> bytes{a, b, c, d};
    container.addAddress(util::IpContainer::IPv4, bytes.data());
    return container;
}

using attachmentrecord::Record;

// Joins the googletest fixture with the correlation one, which supplies the core that every helper
// here passes on. googletest makes a new fixture object for each test, so build() runs anew and no
// attachment or sent-state carries over from one test to the next.
class MainframeAttachments : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // Makes the concrete kind instead of going through allocateAttachment, so that tests can reach
    // members such as clientIp() or setPortNo(). The settings of the core are applied before the
    // first setField. The caller owns the result.
    template <typename Kind>
    std::unique_ptr<Kind> make()
    {
        auto kind = std::make_unique<Kind>();
        kind->applyCorrelationSettings(*core);
        return kind;
    }

    // Runs one serialization pass and parses what it wrote. The call is not a mere read: a pass
    // with final set to false also resets content and notes what was sent, so the number and order
    // of record() calls in a test are part of what it checks.
    Record record(Attachment& attachment, bool final, std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
};

TEST_F(MainframeAttachments, EachTypeIdMakesItsKind)
{
    // Each row pairs a type id with the field number of the node record, and the two are separate
    // numberings: type 31 goes out under node field 60. One sample field id per kind checks the
    // naming, and hostField is the id that hostnameFieldId() must return, with NO_FIELD for kinds
    // that have none.
    const struct {
        std::int32_t type;
        const char* name;
        std::uint32_t nodeField;
        bool entryOnly;
        correlation::ATTACHMENT_FIELD_ID field;
        const char* fieldName;
        correlation::ATTACHMENT_FIELD_ID hostField;
    } cases[] = {
        {31, "CicsTransactionAttachment", 60, false, 15,
         "CICS_TRANSACTION_FIELD_TRANSACTION_GROUP_ID", Attachment::NO_FIELD},
        {117, "ImsConnectAttachment", 92, false, 7, "IMS_CONNECT_FIELD_PORTNO",
         Attachment::NO_FIELD},
        {94, "ImsTransactionAttachment", 61, false, 6, "IMS_TRANSACTION_FIELD_TERMINAL_ID",
         Attachment::NO_FIELD},
        {95, "ImsTransactionExecutionAttachment", 62, false, 8,
         "IMS_TRANSACTION_EXEC_FIELD_COMMIT_COUNT", Attachment::NO_FIELD},
        {115, "CicsFileAttachment", 87, false, 2, "CICS_FILE_OWNING_REGION", Attachment::NO_FIELD},
        {97, "DLIDatabaseAttachment", 64, false, 5, "DLI_DATABASE_DBORLTERM_NAME",
         Attachment::NO_FIELD},
        {88, "CtgRequestAttachment", 49, false, 3, "CTG_REQUEST_GATEWAY_URL_ID", 3},
        {89, "CtgResponseAttachment", 50, false, 1, "CTG_REQUEST_REQUEST_TYPE_ID",
         Attachment::NO_FIELD},
        {106, "ImsTransactionRequestAttachment", 78, true, 3,
         "IMS_TRANSACTION_REQUEST_FIELD_PORTNO", 2},
    };
    // Field 40 is an id that none of these kinds knows. Each must answer it alike: the name is the
    // number as text, the detail text is empty and setField throws.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Attachment> a = core->allocateAttachment(c.type);
        // The pointer is dereferenced right below, so a null result has to end the test here
        // instead of being noted and passed over.
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->getName(), c.name);
        EXPECT_EQ(a->getType(), c.type);
        EXPECT_EQ(a->getSpanKind(), 0);
        EXPECT_FALSE(a->isSpanProtocolSupported());
        EXPECT_FALSE(a->isFinalOnly());
        EXPECT_EQ(a->isEntryOnly(), c.entryOnly);
        EXPECT_EQ(a->getFieldName(c.field), c.fieldName);
        EXPECT_EQ(a->getFieldName(40), "40");
        EXPECT_EQ(a->toDetailString(40), "");
        EXPECT_EQ(a->hostnameFieldId(), c.hostField);
        // Starts at 0, a value that no row expects, so a pass that left the node field unset would
        // fail the comparison.
        std::uint32_t nodeField = 0;
        record(*a, false, &nodeField);
        EXPECT_EQ(nodeField, c.nodeField);
        // Caught by hand because the message is checked as well as the type: it must name both the
        // field id and the kind.
        try {
            a->setField(*core, 40, text("x"));
            ADD_FAILURE() << "field 40 accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("invalid ATTACHMENT_FIELD_ID 40 passed to '") + c.name + "'");
        }
    }
}

// Follows one attachment through two running passes and a final one. What counts is whether a
// field was already sent, not whether its value changed since.
TEST_F(MainframeAttachments, ZosFieldsGoOutOnceAcrossPasses)
{
    auto cics = make<correlation::CicsTransactionAttachment>();
    // The call type is handed over by address, as a pointer to a 32-bit integer, so a plain number
    // value is refused for this field. The variable has to be alive when setField runs.
    std::int32_t callType = -1;
    cics->setField(*core, 0, text("TX01"));
    cics->setField(*core, 1, AttachmentValue::complex(&callType));
    cics->setField(*core, 3, text("LPAR1"));
    // The zero service units here, the zero task id below and the path name that is never set are
    // three forms of "nothing to send". None of them may use up the single chance to be sent.
    cics->setField(*core, 4, AttachmentValue::floatValue(0.0F));
    cics->setField(*core, 5, text("SYS1"));
    cics->setField(*core, 6, number(0));
    cics->setField(*core, 7, number(1LL << 40));

    // Field ids and wire numbers differ. Ids 0 to 4 belong to the nested record 1, where id 0
    // becomes 1, id 3 becomes 4 and id 4 becomes 6. Ids 5 and 7 land in the outer record as 2 and
    // 4.
    const Record first = record(*cics, false);
    const Record zos = first.sub(1);
    EXPECT_EQ(zos.textOf(1), "TX01");
    EXPECT_EQ(zos.value(2), ~std::uint64_t{0}) << "a call type of -1 takes the 10-byte varint";
    EXPECT_FALSE(zos.has(3)) << "no job name";
    EXPECT_EQ(zos.textOf(4), "LPAR1");
    EXPECT_FALSE(zos.has(6)) << "service units of 0 are not sent";
    EXPECT_EQ(first.textOf(2), "SYS1");
    EXPECT_FALSE(first.has(3)) << "task id 0 is never written";
    EXPECT_EQ(first.value(4), 1ULL << 40);
    EXPECT_FALSE(first.has(5)) << "an empty path name writes nothing and stays unsent";

    // Set anew after the reset: what was sent stays sent, what was not goes out now.
    cics->setField(*core, 0, text("TX02"));
    cics->setField(*core, 2, text("JOB7"));
    // The earlier value of 0 was not written, so the field still counts as unsent and 1.5 can go
    // out in the second pass.
    cics->setField(*core, 4, AttachmentValue::floatValue(1.5F));
    cics->setField(*core, 5, text("SYS2"));
    cics->setField(*core, 8, text("/prog"));
    cics->setField(*core, 10, text("10.0.0.1"));
    const Record second = record(*cics, false);
    const Record zos2 = second.sub(1);
    EXPECT_FALSE(zos2.has(1)) << "the transaction id went out before";
    EXPECT_EQ(zos2.textOf(3), "JOB7");
    // find(6) is dereferenced next, so the field must be known to exist.
    ASSERT_TRUE(zos2.has(6));
    // In Protocol Buffers, wire type 5 is a fixed 32-bit value. The parsed number is therefore the
    // raw bit pattern of the float, 0x3FC00000 for 1.5, and not 1.
    EXPECT_EQ(zos2.find(6)->wireType, 5u);
    EXPECT_EQ(zos2.value(6), std::bit_cast<std::uint32_t>(1.5F));
    EXPECT_FALSE(second.has(2)) << "the system id went out before";
    EXPECT_EQ(second.textOf(5), "/prog");
    EXPECT_EQ(second.textOf(7), "10.0.0.1") << "the deprecated address text is still written";
    EXPECT_EQ(cics->toDetailString(10), "CICS_TRANSACTION_FIELD_IPADDR: 'DEPRECATED'");

    // The final pass keeps the values; nothing is left to send.
    cics->setField(*core, 4, AttachmentValue::floatValue(2.5F));
    const Record last = record(*cics, true);
    EXPECT_TRUE(last.sub(1).fields.empty());
    EXPECT_EQ(last.numbers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(cics->toDetailString(4), "ZOS_TRANSACTION_FIELD_CONSUMED_SERVICE_UNITS: '2.5'");
}

TEST_F(MainframeAttachments, ZosFieldValuesAndErrors)
{
    auto ims = make<correlation::ImsTransactionAttachment>();
    // A call type without its record is ignored, not read through a null pointer.
    EXPECT_NO_THROW(ims->setField(*core, 1, AttachmentValue::complex(nullptr)));
    EXPECT_EQ(ims->toDetailString(1), "ZOS_TRANSACTION_FIELD_CALL_TYPE: '0'");
    // Each of these ids is known but gets a value of the wrong type: an integer where a pointer, a
    // float and a text are due. That raises the assertion error, whereas an unknown id raises
    // std::invalid_argument.
    EXPECT_THROW(ims->setField(*core, 1, number(3)), util::AssertionErrorException);
    EXPECT_THROW(ims->setField(*core, 4, number(3)), util::AssertionErrorException);
    EXPECT_THROW(ims->setField(*core, 5, number(3)), util::AssertionErrorException);
    EXPECT_EQ(ims->getFieldName(0), "ZOS_TRANSACTION_FIELD_CODE");
    EXPECT_EQ(ims->getFieldName(4), "ZOS_TRANSACTION_FIELD_CONSUMED_SERVICE_UNITS");

    // The IMS transaction writes unit of work, terminal, user, length, count: 3, 2, 4, 5, 6.
    ims->setField(*core, 5, text("UOW"));
    ims->setField(*core, 6, text("TERM"));
    ims->setField(*core, 7, text("USER"));
    ims->setField(*core, 8, number(0));
    ims->setField(*core, 9, number(3));
    const Record r = record(*ims, false);
    EXPECT_EQ(r.textOf(3), "UOW");
    EXPECT_EQ(r.textOf(2), "TERM");
    EXPECT_EQ(r.textOf(4), "USER");
    EXPECT_FALSE(r.has(5)) << "a message length of 0 is never written";
    EXPECT_EQ(r.value(6), 3u);
    // The list is not sorted, so it also pins the order in which the fields come out, with the
    // nested z/OS record 1 last. Number 5 is missing because the length was 0.
    EXPECT_EQ(r.numbers(), (std::vector<std::uint32_t>{6, 4, 2, 3, 1}));

    // Execution: the commit count goes out as 0 until a non-zero one was written.
    auto exec = make<correlation::ImsTransactionExecutionAttachment>();
    EXPECT_EQ(exec->getFieldName(11), "11");
    EXPECT_EQ(exec->toDetailString(11), "");
    EXPECT_EQ(record(*exec, false).value(5), 0u);
    EXPECT_EQ(record(*exec, false).value(5), 0u);
    exec->setField(*core, 8, number(4));
    EXPECT_EQ(record(*exec, false).value(5), 4u);
    exec->setField(*core, 8, number(9));
    EXPECT_FALSE(record(*exec, false).has(5));
}

// An address counts as a duplicate only if both family and bytes match. Five values are passed in
// here and two addresses remain.
TEST_F(MainframeAttachments, ClientAddressesAreKeptOncePerFamilyAndBytes)
{
    auto connect = make<correlation::ImsConnectAttachment>();
    util::IpContainer v4 = ipv4(10, 1, 2, 3);
    connect->setField(*core, 6, AttachmentValue::complex(&v4));
    connect->setField(*core, 6, AttachmentValue::complex(&v4));
    util::IpContainer v6;
    // The first four bytes equal those of the IPv4 address above and the other twelve are zero, so
    // a comparison that looked at the leading bytes without the family would wrongly drop this
    // address.
    const std::array<std::uint8_t, 16> v6bytes{10, 1, 2, 3};
    v6.addAddress(util::IpContainer::IPv6, v6bytes.data());
    connect->setField(*core, 6, AttachmentValue::complex(&v6));
    // A container without addresses and a null pointer both add nothing and raise no error.
    util::IpContainer none;
    connect->setField(*core, 6, AttachmentValue::complex(&none));
    connect->setField(*core, 6, AttachmentValue::complex(nullptr));
    // Element 1 is read in the next check, so the size has to be right before going on.
    ASSERT_EQ(connect->clientIp().addresses().size(), 2u);
    EXPECT_EQ(connect->clientIp().addresses()[1].type(), util::IpContainer::IPv6);

    connect->setField(*core, 7, number(7));
    const Record first = record(*connect, false);
    EXPECT_EQ(first.value(4), 7u);
    EXPECT_EQ(first.sub(3).numbers(), (std::vector<std::uint32_t>{2, 2})) << "two addresses, no port";
    // The reset drops the port; a new one is not written again, nor are new addresses.
    EXPECT_NE(connect->toString().find("portNo=-1"), std::string::npos) << connect->toString();
    connect->setField(*core, 7, number(8));
    util::IpContainer other = ipv4(192, 0, 2, 1);
    connect->setField(*core, 6, AttachmentValue::complex(&other));
    const Record second = record(*connect, false);
    EXPECT_FALSE(second.has(4));
    EXPECT_FALSE(second.has(3));

    // The CICS kind takes its client address the same way.
    auto cics = make<correlation::CicsTransactionAttachment>();
    // The address container has id 11 on this kind and id 6 on IMS Connect. It is separate from id
    // 10, the address given as text.
    cics->setField(*core, 11, AttachmentValue::complex(&v4));
    cics->setField(*core, 11, AttachmentValue::complex(&v4));
    EXPECT_EQ(cics->clientIp().addresses().size(), 1u);
    EXPECT_TRUE(record(*cics, false).has(8));
}

TEST_F(MainframeAttachments, IpContainerTextWritesEveryGroup)
{
    util::IpContainer container = ipv4(192, 0, 2, 1);
    // The braces zero all sixteen bytes, so setting the last one to 1 gives the IPv6 loopback
    // address. Its text must show all eight groups with four digits each, without the usual
    // shortening of zero runs.
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    container.addAddress(util::IpContainer::IPv6, loopback.data());
    container.setPort(443);
    EXPECT_EQ(correlation::ipContainerText(&container),
              "[\"192.0.2.1\", \"0000:0000:0000:0000:0000:0000:0000:0001\"], port: 443");
    // A null container yields the same form as an empty one, with -1 standing for a port that is
    // not set.
    EXPECT_EQ(correlation::ipContainerText(nullptr), "[], port: -1");
}

// The captured values share a few marker strings, mostly "alice", so one search over all the texts
// finds any value that slipped through in clear.
TEST_F(MainframeAttachments, TextsShowCapturedValuesOnlyByLengthAndHash)
{
    auto connect = make<correlation::ImsConnectAttachment>();
    // Searching backwards from position 0 can match only at position 0, so rfind(x, 0) == 0 tests
    // for a prefix without scanning the whole text.
    EXPECT_EQ(connect->toString().rfind(" Log(ZosTransactionAttachment=[", 0), 0u);
    util::IpContainer v4 = ipv4(203, 0, 113, 9);
    connect->setField(*core, 5, text("alice"));
    connect->setField(*core, 6, AttachmentValue::complex(&v4));
    connect->setField(*core, 0, text("PAYROLL"));
    auto dli = make<correlation::DLIDatabaseAttachment>();
    dli->setField(*core, 1, text("alice-pcb"));
    auto file = make<correlation::CicsFileAttachment>();
    file->setField(*core, 1, text("alice.dat"));
    auto ctg = make<correlation::CtgRequestAttachment>();
    ctg->setField(*core, 12, text("alice"));
    ctg->setField(*core, 3, text("tcp://alice:secret@gw:2006"));
    auto request = make<correlation::ImsTransactionRequestAttachment>();
    request->setField(*core, 1, text("alice-store"));

    // Both toString and toDetailString are listed, since each builds its own text and could show a
    // value that the other hides.
    const std::vector<std::string> texts{
        connect->toString(),        connect->toDetailString(5), connect->toDetailString(6),
        connect->toDetailString(0), dli->toString(),            dli->toDetailString(1),
        file->toString(),           file->toDetailString(1),    ctg->toString(),
        request->toString()};
    for (const std::string& t : texts) {
        EXPECT_EQ(t.find("alice"), std::string::npos) << t;
        EXPECT_EQ(t.find("203.0.113.9"), std::string::npos) << t;
        EXPECT_EQ(t.find("PAYROLL"), std::string::npos) << t;
    }
    // Length 5 is that of "alice". The check stops after the comma, so the hash value itself is
    // not pinned.
    EXPECT_EQ(connect->toDetailString(5).rfind("IMS_CONNECT_FIELD_USERID: '(len=5,", 0), 0u)
        << connect->toDetailString(5);
    // The flag is not a captured text and shows in clear. Nothing was set on it, so this is its
    // starting value of 1.
    EXPECT_EQ(file->toDetailString(3), "CICS_FILE_IS_LOCAL: '1'");
    EXPECT_EQ(file->toDetailString(0), "");
    EXPECT_EQ(dli->toDetailString(0), "");
}

// These two kinds have no sent-once fields: a running pass writes what is set and then clears it,
// while a final pass leaves it in place. A value set again later would therefore be written again.
TEST_F(MainframeAttachments, FileAndDatabaseRecordsDropTheirContentAfterARunningPass)
{
    auto file = make<correlation::CicsFileAttachment>();
    Record r = record(*file, false);
    EXPECT_EQ(r.numbers(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(r.value(3), 1u) << "locally owned unless told otherwise";
    file->setField(*core, 1, text("ACCTS"));
    // Unlike most zeros in the CICS transaction, a 0 here is meaningful and must be written, as it
    // says that the file is not locally owned.
    file->setField(*core, 3, number(0));
    r = record(*file, false);
    EXPECT_EQ(r.textOf(1), "ACCTS");
    EXPECT_EQ(r.value(3), 0u);
    r = record(*file, false);
    EXPECT_EQ(r.numbers(), std::vector<std::uint32_t>{3});
    EXPECT_EQ(r.value(3), 1u) << "reset to locally owned";

    auto dli = make<correlation::DLIDatabaseAttachment>();
    dli->setField(*core, 2, text("level"));
    dli->setField(*core, 3, text("segment"));
    dli->setField(*core, 7, text("DB"));
    r = record(*dli, false);
    EXPECT_EQ(r.textOf(3), "level") << "field id 2 goes out as wire field 3";
    EXPECT_EQ(r.textOf(2), "segment") << "field id 3 goes out as wire field 2";
    EXPECT_EQ(r.textOf(7), "DB");
    EXPECT_TRUE(record(*dli, false).fields.empty()) << "nothing set since";
    dli->setField(*core, 1, text("PCB1"));
    EXPECT_EQ(record(*dli, true).textOf(1), "PCB1");
    EXPECT_EQ(record(*dli, true).textOf(1), "PCB1") << "the final pass keeps what it wrote";

    // The aggregation hash follows the content: the flag adds 1.
    auto a = make<correlation::CicsFileAttachment>();
    auto b = make<correlation::CicsFileAttachment>();
    a->setField(*core, 1, text("F"));
    b->setField(*core, 1, text("F"));
    EXPECT_EQ(a->getAggregationHash(*core), b->getAggregationHash(*core));
    b->setField(*core, 3, number(0));
    EXPECT_EQ(a->getAggregationHash(*core), b->getAggregationHash(*core) + 1);
}

TEST_F(MainframeAttachments, GatewayRequestSendsNumbersOnceAndItsVersionFirst)
{
    auto ctg = make<correlation::CtgRequestAttachment>();
    // Version 7 is one this kind does not know. It is still reported, as -1, whereas version 0,
    // seen on the bare attachment below, is left out.
    ctg->setVersion(7);
    ctg->setField(*core, 2, number(0));
    ctg->setField(*core, 5, number(120));
    ctg->setField(*core, 8, text("PROG1"));
    ctg->setField(*core, 3, text("tcp://gw.example:2006"));
    // getHostname returns whether there is a host and fills its argument. The host is the whole
    // URL of field 3, which is why isHostnameUri() must be true.
    util::HashableString host;
    ASSERT_TRUE(ctg->getHostname(host));
    EXPECT_EQ(host.text(), "tcp://gw.example:2006");
    EXPECT_TRUE(ctg->isHostnameUri());

    // Clears the changed flag first, so that finding it set after the pass proves that the pass
    // itself set it.
    ctg->setChanged(false);
    Record r = record(*ctg, false);
    EXPECT_EQ(r.value(15), ~std::uint64_t{0}) << "an unknown version goes out as -1";
    EXPECT_EQ(r.value(1), 0u) << "server side is always written";
    EXPECT_EQ(r.value(3), 0u) << "a flow type of 0 is a value";
    EXPECT_EQ(r.value(6), 120u);
    EXPECT_EQ(r.textOf(9), "PROG1");
    EXPECT_EQ(r.textOf(4), "tcp://gw.example:2006");
    EXPECT_FALSE(r.has(14)) << "no resolution yet";
    EXPECT_TRUE(ctg->isChanged()) << "asks to be written again";

    // The running pass consumed the URL along with the other fields, so the attachment no longer
    // has a host name to offer.
    r = record(*ctg, false);
    EXPECT_EQ(r.numbers(), std::vector<std::uint32_t>{1}) << "numbers and texts went out";
    EXPECT_FALSE(ctg->getHostname(host));

    // While the node runs, the container waits until both the addresses and the port are known.
    // They are supplied one at a time here to show that the addresses alone are not enough.
    auto resolved = std::make_shared<util::IpContainer>(ipv4(192, 0, 2, 7));
    ctg->setResolvedHost(resolved);
    EXPECT_TRUE(ctg->hasResolvedHost());
    EXPECT_FALSE(record(*ctg, false).has(14)) << "no port known yet";
    ctg->setPortNo(2006);
    r = record(*ctg, false);
    ASSERT_TRUE(r.has(14));
    const Record container = r.sub(14);
    EXPECT_EQ(container.value(1), 2006u);
    // Within the container, field 1 is the port and field 2 an address record whose own field 2
    // holds the raw bytes: c0 00 02 07 is 192.0.2.7.
    EXPECT_EQ(wire::hex(container.sub(2).find(2)->bytes), "c0 00 02 07");
    EXPECT_FALSE(record(*ctg, true).has(14)) << "written once";

    // The final pass carries the container even without a resolution.
    auto bare = make<correlation::CtgRequestAttachment>();
    EXPECT_FALSE(record(*bare, false).has(15)) << "version 0 is not written";
    EXPECT_TRUE(record(*bare, true).has(14));
}

// This kind resets its fields after a final pass too, in contrast to the file and database kinds.
// Only the server-side flag appears in every record.
TEST_F(MainframeAttachments, GatewayResponseConsumesEverything)
{
    auto response = make<correlation::CtgResponseAttachment>();
    response->setField(*core, 1, text("ECI"));
    response->setField(*core, 2, number(-3));
    response->setField(*core, 0, number(1));
    Record r = record(*response, true);
    EXPECT_EQ(r.textOf(2), "ECI");
    // The value is read as 64 bits, so the cast back to 32 bits is what recovers the negative
    // number.
    EXPECT_EQ(static_cast<std::int32_t>(r.value(3)), -3);
    EXPECT_EQ(r.value(1), 1u);
    r = record(*response, true);
    EXPECT_EQ(r.numbers(), std::vector<std::uint32_t>{1}) << "even after the final pass";
    // After being consumed, the request type has length 0 and the return code is back at -1, its
    // unset value.
    EXPECT_EQ(response->toString().rfind("isServerSide=true, requestType=(len=0,", 0), 0u)
        << response->toString();
    EXPECT_TRUE(response->toString().ends_with(", rc=-1")) << response->toString();
}

TEST_F(MainframeAttachments, ImsRequestKeepsItsHostAndConsumesTheRest)
{
    auto request = make<correlation::ImsTransactionRequestAttachment>();
    request->setVersion(2);
    request->setField(*core, 1, text("IMS1"));
    request->setField(*core, 2, text("ims.example"));
    request->setField(*core, 3, number(9999));
    // A 0 must still be written, as wire field 6, because this kind marks an unset number with -1.
    request->setField(*core, 5, number(0));
    Record r = record(*request, false);
    EXPECT_EQ(r.value(1), ~std::uint64_t{0}) << "version 2 is unknown to this kind";
    EXPECT_EQ(r.textOf(2), "IMS1");
    EXPECT_EQ(r.textOf(3), "ims.example");
    EXPECT_EQ(r.value(6), 0u);
    EXPECT_FALSE(r.has(5));
    EXPECT_FALSE(r.has(4)) << "a port but no resolution";
    EXPECT_NE(request->toString().find("commitMode=-1"), std::string::npos);

    // Only the host name survives the first pass as a text. The port is kept as well, and the
    // final pass writes the container with it alone, since no resolution will follow.
    r = record(*request, true);
    EXPECT_FALSE(r.has(1));
    EXPECT_FALSE(r.has(2)) << "the data store name was consumed";
    EXPECT_EQ(r.textOf(3), "ims.example") << "the host name stays";
    ASSERT_TRUE(r.has(4));
    EXPECT_EQ(r.sub(4).numbers(), std::vector<std::uint32_t>{1}) << "port only";
    EXPECT_EQ(r.sub(4).value(1), 9999u);

    EXPECT_EQ(request->getFieldName(0), "0");
    // Id 0 is unknown to this kind and is refused as an argument error. Id 4 is known, so there it
    // is the text value that fails, with an assertion error.
    EXPECT_THROW(request->setField(*core, 0, number(1)), std::invalid_argument);
    EXPECT_THROW(request->setField(*core, 4, text("x")), util::AssertionErrorException);
}

} // namespace mainframetest
