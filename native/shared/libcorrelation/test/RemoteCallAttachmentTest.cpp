// The remote-call kinds: which fields each side takes, the client and server records with the
// host's IP container going out once, what a record consumes, the span attributes with the
// rpc.system and transport mappings, the server's captured attributes and the sampling key.

#include "AttachmentRecord.h"
#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/RemoteCallAttachment.h>

#include <util/AssertionErrorException.h>
#include <util/IpContainer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace remotecalltest {

using attachmentrecord::integerAttribute;
using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::sortedNumbers;
using attachmentrecord::text;
using attachmentrecord::textAttribute;
using correlation::AttachmentValue;
using correlation::RemoteCallAttachment;
using correlation::RemoteCallClientAttachment;
using correlation::RemoteCallServerAttachment;
using correlation::SpanAttributes;

// Runs both sides of a remote call through the life of an attachment: fields go in by setField,
// write() turns them into a record whose field numbers can be compared, and the same fields feed
// the span attributes and the sampling key. SetUp builds a new core for each test, so a switch or
// a sampling rule that one test loads does not reach the next. Writing and mapping both consume
// fields, so the order of calls inside a test matters, and fill() is called again where the fields
// are needed once more.
class RemoteCallAttachments : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // Sets only fields that both sides accept, through their common base, so that one helper
    // serves client and server. Host, port and channel are left to the tests that are about them.
    // The name "grpc-java" differs on purpose from "grpc", the text that type 6 maps to, so a
    // check can tell which of the two was used.
    void fill(RemoteCallAttachment& call)
    {
        call.setField(*core, RemoteCallAttachment::PROTOCOL_TYPE, number(6));
        call.setField(*core, RemoteCallAttachment::PROTOCOL_NAME, text("grpc-java"));
        call.setField(*core, RemoteCallAttachment::SERVICE_METHOD, text("GetOrder"));
        call.setField(*core, RemoteCallAttachment::SERVICE_NAME, text("shop.Orders"));
        call.setField(*core, RemoteCallAttachment::SERVICE_ENDPOINT, text("orders:443"));
    }

    // Not a plain look at the attachment: what goes into the record counts as sent afterwards, so
    // a second call can give a shorter record. Pass final for a finished node; nodeField receives
    // the field number the record has in the node message and may be null when that is of no
    // interest.
    Record write(correlation::Attachment& attachment, bool final, std::uint32_t* nodeField)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }
};

TEST_F(RemoteCallAttachments, EachSideTakesItsOwnFields)
{
    auto client = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    auto server = attachmentrecord::make<RemoteCallServerAttachment>(*core);
    EXPECT_EQ(client->getType(), 92);
    EXPECT_EQ(server->getType(), 93);
    EXPECT_EQ(client->getSpanKind(), 3);
    EXPECT_EQ(server->getSpanKind(), 2);
    EXPECT_TRUE(client->isHostnameResolvable()) << "the client's host waits for resolution";
    EXPECT_FALSE(server->isHostnameResolvable());
    EXPECT_EQ(client->hostnameFieldId(), RemoteCallAttachment::HOSTNAME);
    // Id 9 has a name, while 2 belongs to neither side: its number serves as its name here, and
    // setting it is refused below.
    EXPECT_EQ(client->getFieldName(9), "REMOTE_CALL_CHANNEL_ENDPOINT_ID");
    EXPECT_EQ(client->getFieldName(2), "2");

    // Pairs of a kind and an id it has to refuse. The list differs by side: 2 is refused by both,
    // 6 and 7 are checked on the server, 10 on the client.
    const struct {
        RemoteCallAttachment* kind;
        correlation::ATTACHMENT_FIELD_ID field;
    } refused[] = {{client.get(), 2},
                   {server.get(), 2},
                   {server.get(), 6},
                   {server.get(), 7},
                   {client.get(), 10}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.kind->getName() << " " << r.field);
        try {
            r.kind->setField(*core, r.field, number(1));
            // Reached when setField returns normally. Without this line an accepted id would go
            // unnoticed, because the check of the message sits in the catch block.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid ATTACHMENT_FIELD_ID " +
                                                 std::to_string(r.field) + " passed to '" +
                                                 r.kind->getName() + "'");
        }
    }
    client->setField(*core, RemoteCallAttachment::HOSTNAME, text("orders.example"));
    client->setField(*core, RemoteCallAttachment::PORTNO, number(443));
    EXPECT_EQ(client->hostname().text(), "orders.example");
    EXPECT_EQ(client->portNo(), 443);
    // A known id with a value of the wrong type fails in another way than an unknown id: an
    // assertion error, not std::invalid_argument. The text "6" is not converted to the number 6.
    EXPECT_THROW(client->setField(*core, RemoteCallAttachment::PROTOCOL_TYPE, text("6")),
                 util::AssertionErrorException);
    // Captured texts show in logs only by length and hash.
    fill(*client);
    EXPECT_EQ(client->toString().find("GetOrder"), std::string::npos) << client->toString();
    EXPECT_NE(client->toString().find("protocolType=6, "), std::string::npos);
    // The key's log form gives the protocol as number and name, so type 6 reads '6=GRPC', although
    // the protocol name set by fill() is "grpc-java".
    EXPECT_NE(client->toSamplingKeyString().find("PROTO='6=GRPC'"), std::string::npos)
        << client->toSamplingKeyString();
    EXPECT_EQ(client->toSamplingKeyString().find("orders:443"), std::string::npos)
        << "an endpoint may carry credentials";
}

TEST_F(RemoteCallAttachments, ClientRecordSendsChangesAndTheIpContainerOnce)
{
    auto client = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    fill(*client);
    client->setField(*core, RemoteCallAttachment::PORTNO, number(443));
    client->setField(*core, RemoteCallAttachment::CHANNEL_TYPE, number(1));
    client->setField(*core, RemoteCallAttachment::CHANNEL_ENDPOINT, text("10.0.0.1:443"));

    std::uint32_t nodeField = 0;
    const Record first = write(*client, false, &nodeField);
    EXPECT_EQ(nodeField, 58u);
    // Eight fields were set and seven numbers come out: five from fill() plus channel type and
    // channel endpoint. The eighth is the port, which travels inside the IP container, field 7,
    // and is held back while no address is known.
    EXPECT_EQ(sortedNumbers(first), (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 8, 9}))
        << "a port but no addresses yet: no IP container";
    EXPECT_EQ(first.value(1), 6u);
    EXPECT_EQ(first.textOf(4), "GetOrder");
    EXPECT_EQ(first.value(8), 1u);
    // The port has not gone out yet, so the attachment must still report itself as due; otherwise
    // nothing would make the writer come back for the container.
    EXPECT_TRUE(client->needsSerialization(false)) << "asks for a later record";

    // Only what was set again goes in the next record of the open node.
    client->setField(*core, RemoteCallAttachment::SERVICE_NAME, text("shop.Orders2"));
    const Record second = write(*client, false, nullptr);
    // The first record consumed the other fields, so the changed service name, field 5, stands
    // alone.
    EXPECT_EQ(sortedNumbers(second), (std::vector<std::uint32_t>{5}));

    // The finished node writes the container even without addresses: just the port.
    fill(*client);
    // The earlier records consumed what fill() sets, hence the new fill just before. The port was
    // not set again: the 443 found in the container is the value given before the first record and
    // kept since then.
    const Record last = write(*client, true, nullptr);
    ASSERT_TRUE(last.has(7));
    EXPECT_EQ(last.sub(7).value(1), 443u);
    EXPECT_FALSE(last.sub(7).has(2));
    EXPECT_EQ(client->serviceMethod().text(), "GetOrder") << "a finished node keeps its fields";
    // The other fields are still there after a final record, but the container has its own memory
    // of having been sent, so a further final record comes without field 7.
    EXPECT_FALSE(write(*client, true, nullptr).has(7)) << "the container goes once";
}

TEST_F(RemoteCallAttachments, ClientIpContainerGoesEarlyOnceAddressesAndPortAreKnown)
{
    auto client = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    client->setField(*core, RemoteCallAttachment::PORTNO, number(0)); // 0 counts as set
    // Port and addresses reach the client by different ways, the port as a field and the addresses
    // as a shared container set later. The record joins them in field 7: port 0 as its field 1 and
    // the one IPv4 address as its field 2. With both known, the container need not wait for the
    // final record.
    auto resolution = std::make_shared<util::IpContainer>();
    const std::array<std::uint8_t, 4> address{10, 1, 2, 3};
    resolution->addAddress(util::IpContainer::IPv4, address.data());
    client->setResolvedHost(resolution);
    const Record record = write(*client, false, nullptr);
    ASSERT_TRUE(record.has(7));
    EXPECT_EQ(record.sub(7).value(1), 0u);
    EXPECT_EQ(record.sub(7).count(2), 1u);
}

TEST_F(RemoteCallAttachments, ServerRecordClearsAllButTheCapturedIdentity)
{
    auto server = attachmentrecord::make<RemoteCallServerAttachment>(*core);
    fill(*server);
    std::uint32_t nodeField = 0;
    const Record first = write(*server, true, &nodeField);
    EXPECT_EQ(nodeField, 59u);
    // The five fields of fill() give five numbers. They are the same ones the client uses for
    // them; only the enclosing node field differs, 59 here and 58 for the client.
    EXPECT_EQ(sortedNumbers(first), (std::vector<std::uint32_t>{1, 2, 4, 5, 6}));
    // Unlike the client, the server drops these even after a final record: the type returns to -1,
    // its unset value, and the endpoint is empty. Protocol name, service and method remain, as the
    // capture below needs them.
    EXPECT_EQ(server->protocolType(), -1);
    EXPECT_TRUE(server->serviceEndpoint().empty());

    // Span attributes are kept on nodes (the default): the identity stays for the capture,
    // and "rpc.system" is the protocol name as given.
    const auto captured = server->getPropagatedSpanAttribute();
    ASSERT_TRUE(captured.has_value());
    // The record has already cleared the protocol type, so the given name is what the capture has
    // to go by. A mapping made while type 6 is still set yields "grpc" instead.
    EXPECT_EQ(textAttribute(captured->first, "rpc.system"), "grpc-java");
    EXPECT_EQ(textAttribute(captured->first, "rpc.service"), "shop.Orders");
    EXPECT_EQ(textAttribute(captured->first, "rpc.method"), "GetOrder");
    EXPECT_EQ(captured->second, SpanAttributes::KeepExisting);

    config.setBoolean("correlation.enableSpanAttributes", false,
                      util::RuntimeConfig::PRIORITY_OPTION, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    auto plain = attachmentrecord::make<RemoteCallServerAttachment>(*core);
    fill(*plain);
    // Called for its effect alone. With span attributes switched off, the record takes the
    // identity along with the rest, so the capture finds nothing.
    write(*plain, false, nullptr);
    EXPECT_FALSE(plain->getPropagatedSpanAttribute().has_value()) << "nothing left to capture";
}

TEST_F(RemoteCallAttachments, RpcSystemAndTransportNames)
{
    // These two must outlive the table below, whose rows hold references to them.
    const util::HashableString named("myrpc");
    const util::HashableString none;
    // The given name counts for type 1 alone, and without a name that type falls back to
    // "other_rpc". The rows test both ends of the ranges 2 to 5 and 6 to 10; 0 and 12 lie outside
    // the mapped types and give "other_rpc" even when a name is there.
    const struct {
        std::int32_t type;
        const util::HashableString& name;
        const char* expected;
    } systems[] = {{1, named, "myrpc"},          {1, none, "other_rpc"},
                   {0, named, "other_rpc"},      {2, named, "dotnet_remoting"},
                   {5, none, "dotnet_remoting"}, {6, named, "grpc"},
                   {10, none, "grpc"},           {11, named, "aws_api"},
                   {12, named, "other_rpc"}};
    for (const auto& s : systems) {
        EXPECT_EQ(RemoteCallAttachment::getRpcSystemName(s.type, s.name).text(), s.expected)
            << s.type;
    }
    // The values 1 to 4 have names of their own; 0 and the first number past them, 5, both fall
    // back to "other".
    const std::pair<std::int32_t, const char*> transports[] = {
        {0, "other"}, {1, "tcp"}, {2, "unix"}, {3, "pipe"}, {4, "inproc"}, {5, "other"}};
    for (const auto& [type, expected] : transports) {
        EXPECT_STREQ(RemoteCallAttachment::getNetworkTransportName(type), expected) << type;
    }
}

TEST_F(RemoteCallAttachments, SpanMappingConsumesWhatItCopies)
{
    auto client = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    fill(*client);
    client->setField(*core, RemoteCallAttachment::HOSTNAME, text("orders.example"));
    client->setField(*core, RemoteCallAttachment::PORTNO, number(443));
    // Channel type 3 goes out twice: as the readable transport "pipe" and as the plain number 3.
    client->setField(*core, RemoteCallAttachment::CHANNEL_TYPE, number(3));
    client->setField(*core, RemoteCallAttachment::CHANNEL_ENDPOINT, text("\\\\.\\pipe\\orders"));
    SpanAttributes set;
    client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "server.address"), "orders.example");
    EXPECT_EQ(integerAttribute(set, "server.port"), 443);
    EXPECT_EQ(textAttribute(set, "rpc.method"), "GetOrder");
    EXPECT_EQ(textAttribute(set, "rpc.service"), "shop.Orders");
    EXPECT_EQ(textAttribute(set, "__qv.attr2att.rpc.service_endpoint"), "orders:443");
    // The protocol type wins over the given name here: 6 makes it "grpc", not "grpc-java". The
    // number itself is kept in an attribute of its own.
    EXPECT_EQ(textAttribute(set, "rpc.system"), "grpc");
    EXPECT_EQ(integerAttribute(set, "__qv.attr2att.rpc.wire_protocol_type"), 6);
    EXPECT_EQ(textAttribute(set, "network.transport"), "pipe");
    EXPECT_EQ(integerAttribute(set, "__qv.attr2att.rpc.channel.type"), 3);
    EXPECT_EQ(textAttribute(set, "__qv.attr2att.rpc.channel.endpoint"), "\\\\.\\pipe\\orders");
    const util::HashableString namesKey("__qv.attr2att.source.attachment.names");
    ASSERT_NE(set.find(namesKey), nullptr);
    EXPECT_EQ(set.find(namesKey)->getArray()->size(), 1u);

    // A second mapping finds everything consumed: only the source name is added again.
    SpanAttributes again;
    // The set is new but the attachment is the same, so any attribute found here would come from a
    // field that the first mapping left behind.
    client->addSpanProtoSpanAttributes(again, SpanAttributes::Overwrite);
    EXPECT_EQ(again.size(), 1u);
    ASSERT_NE(again.find(namesKey), nullptr);
    EXPECT_EQ(again.find(namesKey)->getArray()->front().getString().text(),
              "RemoteCallClientAttachment");

    // The server maps no host and no channel.
    auto server = attachmentrecord::make<RemoteCallServerAttachment>(*core);
    fill(*server);
    // The server accepts a channel type, so the missing "network.transport" below is due to the
    // mapping and not to an unset field.
    server->setField(*core, RemoteCallAttachment::CHANNEL_TYPE, number(1));
    SpanAttributes served;
    server->addSpanProtoSpanAttributes(served, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(served, "rpc.system"), "grpc");
    EXPECT_EQ(served.find(util::HashableString("network.transport")), nullptr);
    EXPECT_EQ(served.find(util::HashableString("server.address")), nullptr);
}

TEST_F(RemoteCallAttachments, SamplingKeyTakesARuleFirstThenTheCallsIdentity)
{
    auto a = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    auto b = attachmentrecord::make<RemoteCallClientAttachment>(*core);
    fill(*a);
    fill(*b);
    const correlation::sampling::SamplingKey first = a->getSamplingKey(*core);
    EXPECT_NE(first.hash, 0u);
    EXPECT_EQ(first.ruleKind, correlation::sampling::SamplingKey::NONE);
    // Two attachments with equal fields give equal keys: the key depends on the content, not on
    // the object.
    EXPECT_EQ(b->getSamplingKey(*core), first);
    b->setField(*core, RemoteCallAttachment::PROTOCOL_TYPE, number(7));
    EXPECT_NE(b->getSamplingKey(*core).hash, first.hash) << "the protocol type counts";

    // A rule for protocol 1 decides the calls of that protocol.
    core->onRuntimeConfigUpdate(
        R"({"rpcBasedSamplingConfiguration":{"rpcsampling":{"rules":[{"remoteOperationName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"remoteServiceName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"endpointName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"wireProtocolType":)"
        R"({"comparison":"equals","needle":1,"inverse":false},"factor":3}]}}})");
    // The other three conditions of the rule are set to "ignore", so the protocol type alone
    // decides. Without loaded rules the checks below would say nothing about the rule, so the test
    // stops here.
    ASSERT_TRUE(core->hasRpcMatcherRules());
    b->setField(*core, RemoteCallAttachment::PROTOCOL_TYPE, number(1));
    const correlation::sampling::SamplingKey ruled = b->getSamplingKey(*core);
    EXPECT_EQ(ruled.ruleKind, correlation::sampling::SamplingKey::RPC_RULE);
    EXPECT_EQ(ruled.factor, 3);
    // Call a still has protocol 6, which the rule for 1 does not match, so its key is the one it
    // had before any rule was loaded.
    EXPECT_EQ(a->getSamplingKey(*core), first) << "no rule for gRPC";
}

// A sensor may name method, service or endpoint by hash alone: calls that differ only there
// are different calls, and the same hashes give the same key.
TEST_F(RemoteCallAttachments, SamplingKeyTellsCallsKnownOnlyByHashApart)
{
    // Makes a value that has a hash but was given no text, as when the sender knows the hash
    // alone.
    const auto hashOnly = [](std::uint64_t hash) {
        util::HashableString value;
        value.setHash(hash);
        return AttachmentValue::string(value);
    };
    for (const correlation::ATTACHMENT_FIELD_ID field :
         {RemoteCallAttachment::SERVICE_METHOD, RemoteCallAttachment::SERVICE_NAME,
          RemoteCallAttachment::SERVICE_ENDPOINT}) {
        SCOPED_TRACE(testing::Message() << "field " << field);
        auto a = attachmentrecord::make<RemoteCallClientAttachment>(*core);
        auto b = attachmentrecord::make<RemoteCallClientAttachment>(*core);
        auto c = attachmentrecord::make<RemoteCallClientAttachment>(*core);
        // All three get the same protocol type, so the field under test is the one thing that can
        // make their keys differ. Calls a and c share the hash 0x1111, b has 0x2222.
        for (RemoteCallAttachment* call : {a.get(), b.get(), c.get()}) {
            call->setField(*core, RemoteCallAttachment::PROTOCOL_TYPE, number(6));
        }
        a->setField(*core, field, hashOnly(0x1111));
        b->setField(*core, field, hashOnly(0x2222));
        c->setField(*core, field, hashOnly(0x1111));
        EXPECT_NE(a->getSamplingKey(*core).hash, b->getSamplingKey(*core).hash);
        EXPECT_EQ(a->getSamplingKey(*core), c->getSamplingKey(*core));
    }
}

} // namespace remotecalltest
