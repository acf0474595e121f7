// The messaging kinds: the fields each side takes, the feature flags that the first record
// always carries, what client and server records consume (the client after every record, the
// server while its node runs), the span attributes with the vendor table, the destination kind
// and the operation type, and the sampling key.

#include "AttachmentRecord.h"
#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/MessagingAttachment.h>

#include <basics/string/EncodedString.h>
#include <util/AssertionErrorException.h>
#include <util/IpContainer.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace messagingtest {

using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::sortedNumbers;
using attachmentrecord::text;
using attachmentrecord::textAttribute;
using correlation::AttachmentValue;
using correlation::MessagingAttachment;
using correlation::MessagingClientAttachment;
using correlation::MessagingServerAttachment;
using correlation::SpanAttributes;
using M = correlation::MessagingAttachment;

// Reads fields 1 to 6 of the nested record 99 in order, so the value at index i belongs to flag i
// + 1 in the expected lists.
std::vector<std::uint64_t> flagValues(const Record& record)
{
    const Record flags = record.sub(99);
    std::vector<std::uint64_t> values;
    for (std::uint32_t n = 1; n <= 6; ++n) {
        values.push_back(flags.value(n));
    }
    return values;
}

class MessagingAttachments : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // Sets thirteen fields that both sides accept. Port, transmission type and received flag are
    // left to the tests, because the port decides when the IP container is written and the client
    // refuses the other two.
    void fill(MessagingAttachment& message)
    {
        message.setField(*core, M::DESTINATION, text("orders"));
        message.setField(*core, M::TYPE, number(2));
        // Too large for 32 bits, so any narrowing between setField and the record would show.
        message.setField(*core, M::SIZE, number(std::int64_t{1} << 40));
        message.setField(*core, M::QUEUE_VENDOR, text("RabbitMQ"));
        message.setField(*core, M::DESTINATION_TYPE, text("Queue"));
        message.setField(*core, M::HOSTNAME, text("broker.example"));
        message.setField(*core, M::TOPOLOGY, number(1));
        message.setField(*core, M::IS_TEMPORARY_QUEUE, number(0));
        message.setField(*core, M::MQ_QUEUE_MANAGER_NAME, text("QM1"));
        message.setField(*core, M::VENDOR_MESSAGE_ID, text("id-1"));
        // The id as bytes is a field of its own beside the id as text, and it takes a byte array
        // value only; a string is refused.
        message.setField(*core, M::VENDOR_MESSAGE_ID_BYTES,
                         AttachmentValue::byteArray(util::HashableString("\x01\x02")));
        message.setField(*core, M::VENDOR_CORRELATION_ID, text("c-1"));
        message.setField(*core, M::VENDOR_CORRELATION_ID_BYTES,
                         AttachmentValue::byteArray(util::HashableString("\x03")));
    }

    // With final set to false the pass clears what it wrote, so each call changes what the next
    // one finds.
    Record write(correlation::Attachment& attachment, bool final,
                 std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
};

TEST_F(MessagingAttachments, FieldsEachSideTakes)
{
    auto client = attachmentrecord::make<MessagingClientAttachment>(*core);
    auto server = attachmentrecord::make<MessagingServerAttachment>(*core);
    EXPECT_EQ(client->getType(), 30);
    EXPECT_EQ(server->getType(), 36);
    EXPECT_EQ(client->getSpanKind(), 4);
    EXPECT_EQ(server->getSpanKind(), 5);
    EXPECT_EQ(client->getFieldName(3), "3");
    EXPECT_EQ(server->getFieldName(3), "MESSAGING_NODE_TRANSMISSION_TYPE");
    EXPECT_EQ(client->getFieldName(19), "MESSAGING_NODE_MESSAGE_RECEIVED") << "named, yet refused";

    // Id 5 is refused by both sides, while ids 3 and 19 are refused by the client only. The
    // pointers are borrowed from the two attachments above, which outlive the table.
    const struct {
        MessagingAttachment* kind;
        correlation::ATTACHMENT_FIELD_ID field;
    } refused[] = {{client.get(), 3}, {client.get(), 19}, {client.get(), 5},
                   {server.get(), 5}, {server.get(), 18}, {server.get(), 24}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.kind->getName() << " " << r.field);
        // The message has to name the id and the kind that refused it, so the exception is caught
        // by hand to compare its text.
        try {
            r.kind->setField(*core, r.field, number(1));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid ATTACHMENT_FIELD_ID " +
                                                 std::to_string(r.field) + " passed to '" +
                                                 r.kind->getName() + "'");
        }
    }
    EXPECT_NO_THROW(server->setField(*core, M::TRANSMISSION_TYPE, number(2)));
    EXPECT_NO_THROW(server->setField(*core, M::MESSAGE_RECEIVED, number(1)));
    // An id that the kind takes but with the wrong value type raises the assertion error, not the
    // std::invalid_argument of a refused id.
    EXPECT_THROW(client->setField(*core, M::WILL_HAVE_TOPOLOGY, text("yes")),
                 util::AssertionErrorException);
    EXPECT_THROW(client->setField(*core, M::VENDOR_MESSAGE_ID_BYTES, text("x")),
                 util::AssertionErrorException);
    // The size keeps all 64 bits; captured texts show in logs only by length and hash.
    fill(*client);
    EXPECT_EQ(client->messageSize(), std::int64_t{1} << 40);
    EXPECT_EQ(client->toString().find("orders"), std::string::npos) << client->toString();
    EXPECT_NE(client->toString().find("topology=1, "), std::string::npos);
}

TEST_F(MessagingAttachments, FirstRecordAlwaysCarriesTheFeatureFlags)
{
    auto client = attachmentrecord::make<MessagingClientAttachment>(*core);
    auto server = attachmentrecord::make<MessagingServerAttachment>(*core);
    // The expected flags still have a 1 in second place after this call, so setting the field to 0
    // does not switch a flag off.
    client->setField(*core, M::WILL_HAVE_IPCONTAINER, number(0)); // no effect
    std::uint32_t nodeField = 0;
    // Nothing but the flags is in this record. An attachment without any captured field still
    // announces them once.
    const Record fresh = write(*client, false, &nodeField);
    EXPECT_EQ(nodeField, 35u);
    EXPECT_EQ(sortedNumbers(fresh), (std::vector<std::uint32_t>{99}));
    EXPECT_EQ(flagValues(fresh), (std::vector<std::uint64_t>{0, 1, 0, 0, 0, 0}));
    const Record freshServer = write(*server, false, &nodeField);
    EXPECT_EQ(nodeField, 36u);
    EXPECT_EQ(sortedNumbers(freshServer), (std::vector<std::uint32_t>{3, 99}))
        << "the server's transmission type starts at 1";
    EXPECT_EQ(freshServer.value(3), 1u);

    // Sent flags go again only when they change.
    EXPECT_FALSE(write(*client, false).has(99));
    // One changed flag sends the whole set again, including the unchanged 1 in second place. The 7
    // comes out as 1, since a flag holds only whether the value was non-zero.
    client->setField(*core, M::WILL_HAVE_TOPOLOGY, number(1));
    client->setField(*core, M::WILL_HAVE_MQ_QUEUE_MANAGER_NAME, number(7));
    EXPECT_EQ(flagValues(write(*client, false)), (std::vector<std::uint64_t>{0, 1, 1, 0, 0, 1}));
}

TEST_F(MessagingAttachments, ClientRecordConsumesWhatItWrote)
{
    auto client = attachmentrecord::make<MessagingClientAttachment>(*core);
    fill(*client);
    // The port alone does not produce a container while the node runs; it is held until addresses
    // arrive or the node finishes.
    client->setField(*core, M::PORTNO, number(5672));
    const Record first = write(*client, false);
    // Thirteen numbers for the thirteen fields of fill(), plus 99 for the flags.
    EXPECT_EQ(sortedNumbers(first),
              (std::vector<std::uint32_t>{1, 2, 3, 5, 6, 8, 9, 10, 12, 13, 14, 15, 16, 99}))
        << "a port but no addresses: no IP container yet";
    EXPECT_EQ(first.textOf(1), "orders");
    EXPECT_EQ(first.value(3), std::uint64_t{1} << 40);
    EXPECT_EQ(first.find(14)->bytes, "\x01\x02");
    EXPECT_EQ(first.value(9), 0u) << "a temporary-queue flag set to false is still sent";
    EXPECT_TRUE(client->needsSerialization(false)) << "asks for a later record";

    // The finished node writes the container and nothing already sent; the client clears
    // after its last record too.
    client->setField(*core, M::DESTINATION, text("orders"));
    const Record last = write(*client, true);
    EXPECT_EQ(sortedNumbers(last), (std::vector<std::uint32_t>{1, 7}));
    EXPECT_EQ(last.sub(7).value(1), 5672u);
    EXPECT_TRUE(client->destination().empty());
    EXPECT_EQ(client->portNo(), 5672) << "the port stays";
}

// Texts and numbers are treated differently on this side: a running record clears both, the last
// record resets the numbers but keeps the texts.
TEST_F(MessagingAttachments, ServerKeepsItsTextsAfterTheLastRecord)
{
    auto server = attachmentrecord::make<MessagingServerAttachment>(*core);
    fill(*server);
    server->setField(*core, M::MESSAGE_RECEIVED, number(1));
    server->setField(*core, M::PORTNO, number(0)); // 0 counts as a port
    // With an address here and a port above, both parts of the container are known, so it can go
    // out while the node is still running.
    auto resolution = std::make_shared<util::IpContainer>();
    const std::array<std::uint8_t, 4> address{10, 1, 2, 3};
    resolution->addAddress(util::IpContainer::IPv4, address.data());
    server->setResolvedHost(resolution);
    const Record open = write(*server, false);
    // Seventeen numbers: thirteen from fill(), then the transmission type, the received flag, the
    // container and the feature flags. Wire numbers differ between the sides; the container is 8
    // here and 7 on the client.
    EXPECT_EQ(sortedNumbers(open), (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 13,
                                                               14, 15, 16, 17, 18, 99}));
    EXPECT_EQ(open.sub(8).count(2), 1u) << "port and address known: the container goes early";
    EXPECT_EQ(open.value(13), 1u);
    EXPECT_TRUE(server->destination().empty()) << "cleared while the node runs";

    // Everything has to be filled in again, because the running record above cleared it.
    fill(*server);
    const Record last = write(*server, true);
    EXPECT_FALSE(last.has(8)) << "the container went once";
    EXPECT_EQ(server->destination().text(), "orders") << "kept after the last record";
    EXPECT_EQ(server->messageType(), -1) << "numbers reset when written";
}

TEST_F(MessagingAttachments, VendorTableAndDestinationKind)
{
    // In these rows the vendor attribute keeps the original spelling only where the system name
    // differs from it. "MSMQ" becomes "msmq" and is kept, "msmq" already matches, and "Solace" has
    // no entry and passes through unchanged.
    const struct {
        const char* vendor;
        const char* system;
        const char* vendorAttribute;
    } vendors[] = {{"MSMQ", "msmq", "MSMQ"},
                   {"msmq", "msmq", "<none>"},
                   {"Apache Kafka", "kafka", "Apache Kafka"},
                   {"webMethods Broker", "sag_webmethods_is", "webMethods Broker"},
                   {"Solace", "Solace", "<none>"}};
    for (const auto& v : vendors) {
        SCOPED_TRACE(v.vendor);
        // A new attachment for each row, since mapping to span attributes consumes the vendor and
        // marks things as sent.
        auto client = attachmentrecord::make<MessagingClientAttachment>(*core);
        client->setField(*core, M::QUEUE_VENDOR, text(v.vendor));
        SpanAttributes set;
        client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
        EXPECT_EQ(textAttribute(set, "messaging.system"), v.system);
        EXPECT_EQ(textAttribute(set, "__qv.attr2att.messaging.attachment.queue.vendor"),
                  v.vendorAttribute);
    }

    // Letter case is ignored but the whole word must match, so "queues" is rejected although it
    // begins with "queue".
    const std::pair<const char*, const char*> kinds[] = {
        {"TOPIC", "topic"}, {"Queue", "queue"}, {"queues", "<none>"}, {"exchange", "<none>"}};
    for (const auto& [given, expected] : kinds) {
        util::HashableString kind(given);
        // Works in place: a known kind is replaced by its lower-case form, and an unknown one
        // leaves the string empty.
        correlation::normalizeMessagingDestinationKind(kind);
        EXPECT_EQ(kind.empty() ? "<none>" : kind.text(), expected) << given;
    }
    // A destination kind in another character set is converted first.
    util::HashableString wide(
        basics::string::EncodedString(std::string("t\0o\0p\0i\0c\0", 10), util::ccsid::UTF16LE));
    correlation::normalizeMessagingDestinationKind(wide);
    EXPECT_EQ(wide.text(), "topic");
}

TEST_F(MessagingAttachments, SpanMappingConsumesFieldsAndAddsTheOperation)
{
    auto client = attachmentrecord::make<MessagingClientAttachment>(*core);
    fill(*client);
    client->setField(*core, M::PORTNO, number(5672));
    SpanAttributes set;
    // Several values change on the way: "RabbitMQ" comes out as "rabbitmq" and "Queue" as "queue",
    // while ids and names are passed on as they are.
    client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "server.address"), "broker.example");
    EXPECT_EQ(textAttribute(set, "messaging.destination.name"), "orders");
    EXPECT_EQ(textAttribute(set, "__qv.attr2att.messaging.destination.kind"), "queue");
    EXPECT_EQ(textAttribute(set, "messaging.system"), "rabbitmq");
    EXPECT_EQ(textAttribute(set, "messaging.message.id"), "id-1");
    EXPECT_EQ(textAttribute(set, "messaging.message.conversation_id"), "c-1");
    EXPECT_EQ(textAttribute(set, "messaging.destination.manager_name"), "QM1");
    EXPECT_EQ(textAttribute(set, "messaging.operation.type"), "publish");
    const correlation::Attribute* size =
        set.find(util::HashableString("messaging.message.body.size"));
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->getValue().getInt64(), std::int64_t{1} << 40);
    const correlation::Attribute* temporary =
        set.find(util::HashableString("messaging.destination.temporary"));
    // The flag was set to 0, and the attribute must be there with the value false, which is not
    // the same as being absent.
    ASSERT_NE(temporary, nullptr);
    EXPECT_FALSE(temporary->getValue().getBool());

    // A new set, so that its size counts only what the second call adds.
    SpanAttributes again;
    client->addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.size(), 0u) << "all consumed, and \"publish\" goes once";

    // No field is set on the server, yet the operation appears in both rounds. On the client it
    // goes out only once.
    auto server = attachmentrecord::make<MessagingServerAttachment>(*core);
    for (int round = 0; round < 2; ++round) {
        SpanAttributes served;
        server->addSpanProtoSpanAttributes(served, SpanAttributes::Overwrite);
        EXPECT_EQ(textAttribute(served, "messaging.operation.type"), "process") << round;
    }
}

// Two attachments with equal destination, host and port must get equal keys, even though they are
// separate objects.
TEST_F(MessagingAttachments, SamplingKeyFollowsDestinationHostAndPort)
{
    auto a = attachmentrecord::make<MessagingClientAttachment>(*core);
    auto b = attachmentrecord::make<MessagingClientAttachment>(*core);
    for (MessagingAttachment* m :
         {static_cast<MessagingAttachment*>(a.get()), static_cast<MessagingAttachment*>(b.get())}) {
        m->setField(*core, M::DESTINATION, text("orders"));
        m->setField(*core, M::HOSTNAME, text("broker"));
        m->setField(*core, M::PORTNO, number(5672));
    }
    const correlation::sampling::SamplingKey key = a->getSamplingKey();
    EXPECT_NE(key.hash, 0u);
    EXPECT_EQ(b->getSamplingKey(), key);
    // The overload that takes the core could apply sampling rules; here it must give the same key
    // as the plain one.
    EXPECT_EQ(a->getSamplingKey(*core), key) << "no rules for messaging";
    // Only the port differs now, by one, and that alone must change the hash.
    b->setField(*core, M::PORTNO, number(5671));
    EXPECT_NE(b->getSamplingKey().hash, key.hash);
    // A text known only by its hash keys like the text itself.
    util::HashableString hashed;
    hashed.setHash(util::HashableString("orders").getHash());
    // Puts the port back first, so that the only remaining difference is how the destination is
    // held: as a hash without its text. The equal key shows that the hash of the destination goes
    // into it, not its characters.
    b->setField(*core, M::PORTNO, number(5672));
    b->setField(*core, M::DESTINATION, AttachmentValue::string(hashed));
    EXPECT_EQ(b->getSamplingKey(), key);
}

} // namespace messagingtest
