// The RMI, Thrift and web-service kinds: their field tables, the records they write (what a
// record consumes, the IP container going out once, the server's endpoint lists in every
// record, masked), their span mappings and captured attributes, and their sampling keys.

#include "AttachmentRecord.h"
#include "CorrelationFixture.h"

#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/RmiAndThriftAttachments.h>
#include <correlation/attachments/WebserviceAttachments.h>

#include <util/AssertionErrorException.h>
#include <util/IpContainer.h>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rpcservicetest {

using attachmentrecord::integerAttribute;
using attachmentrecord::number;
using attachmentrecord::Record;
using attachmentrecord::sortedNumbers;
using attachmentrecord::text;
using attachmentrecord::textAttribute;
using correlation::RmiClientAttachment;
using correlation::RmiServerAttachment;
using correlation::SpanAttributes;
using correlation::ThriftClientAttachment;
using correlation::ThriftServerAttachment;
using correlation::WebserviceClientAttachment;
using correlation::WebserviceServerAttachment;

std::vector<std::string> sourceNames(const SpanAttributes& set)
{
    std::vector<std::string> names;
    const correlation::Attribute* found =
        set.find(util::HashableString("__qv.attr2att.source.attachment.names"));
    if (found != nullptr && found->getArray()) {
        for (const correlation::CaptureValue& value : *found->getArray()) {
            names.push_back(value.getString().text());
        }
    }
    return names;
}

/// The texts of a repeated String field, in wire order.
std::vector<std::string> texts(const Record& record, std::uint32_t number)
{
    std::vector<std::string> out;
    for (const wire::Field& f : record.fields) {
        if (f.number != number) {
            continue;
        }
        for (const wire::Field& part : wire::parse(f.bytes)) {
            if (part.number == 3) {
                out.push_back(part.bytes);
            }
        }
    }
    return out;
}

std::shared_ptr<util::IpContainer> resolvedTo(std::array<std::uint8_t, 4> address)
{
    auto resolution = std::make_shared<util::IpContainer>();
    resolution->addAddress(util::IpContainer::IPv4, address.data());
    return resolution;
}

class RpcServiceAttachments : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    Record write(correlation::Attachment& attachment, bool final,
                 std::uint32_t* nodeField = nullptr)
    {
        return attachmentrecord::write(*core, attachment, final, nodeField);
    }

    void enableUrlMasking()
    {
        config.setBoolean("correlation.masking.url.queryParameters", true, 100, false);
        config.setBoolean("correlation.masking.url.email", true, 100, false);
        build();
    }
};

TEST_F(RpcServiceAttachments, FieldTablesRefuseUnknownIdsAndWrongValues)
{
    auto rmiClient = attachmentrecord::make<RmiClientAttachment>(*core);
    auto rmiServer = attachmentrecord::make<RmiServerAttachment>(*core);
    auto thriftClient = attachmentrecord::make<ThriftClientAttachment>(*core);
    auto thriftServer = attachmentrecord::make<ThriftServerAttachment>(*core);
    auto wsClient = attachmentrecord::make<WebserviceClientAttachment>(*core);
    auto wsServer = attachmentrecord::make<WebserviceServerAttachment>(*core);

    const struct {
        correlation::Attachment* kind;
        std::int32_t type;
        std::int32_t spanKind;
        correlation::ATTACHMENT_FIELD_ID field;
        const char* name;
    } kinds[] = {{rmiClient.get(), 83, 3, 1, "RMI_CLIENT_WIRE_PROTOCOL_TYPE_ID"},
                 {rmiServer.get(), 84, 2, 2, "RMI_SERVER_DETAILS_ID"},
                 {thriftClient.get(), 85, 3, 2, "THRIFT_CLIENT_HOST_NAME_ID"},
                 {thriftServer.get(), 86, 2, 1, "THRIFT_SERVER_METHOD_NAME_ID"},
                 {wsClient.get(), 25, 3, 1, "WEBSERVICECLIENT_OPERATIONNAME"},
                 {wsServer.get(), 26, 0, 7, "WEBSERVICESERVER_OPERATION_ENDPOINT"},
                 // The server's codes have no names but are taken.
                 {wsServer.get(), 26, 0, 4, "4"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind->getName());
        EXPECT_EQ(k.kind->getType(), k.type);
        EXPECT_EQ(k.kind->getSpanKind(), k.spanKind);
        EXPECT_EQ(k.kind->getFieldName(k.field), k.name);
    }
    EXPECT_TRUE(thriftClient->isHostnameResolvable());
    EXPECT_EQ(thriftClient->hostnameFieldId(), 2);
    EXPECT_TRUE(wsClient->isHostnameResolvable());
    EXPECT_EQ(wsClient->hostnameFieldId(), 2);

    const struct {
        correlation::Attachment* kind;
        correlation::ATTACHMENT_FIELD_ID field;
    } refused[] = {{rmiClient.get(), 0},    {rmiServer.get(), 3}, {thriftClient.get(), 4},
                   {thriftServer.get(), 2}, {wsClient.get(), 4},  {wsServer.get(), 8}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.kind->getName());
        try {
            r.kind->setField(*core, r.field, number(1));
            ADD_FAILURE() << "accepted " << r.field;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid ATTACHMENT_FIELD_ID " +
                                                 std::to_string(r.field) + " passed to '" +
                                                 r.kind->getName() + "'");
        }
    }
    EXPECT_THROW(rmiServer->setField(*core, 1, text("1")), util::AssertionErrorException);
    EXPECT_THROW(thriftClient->setField(*core, 3, text("80")), util::AssertionErrorException);
    EXPECT_THROW(thriftServer->setField(*core, 0, number(1)), util::AssertionErrorException);

    wsServer->setField(*core, 4, number(0x100000002)); // low 32 bits
    wsServer->setField(*core, 5, number(3));
    EXPECT_EQ(wsServer->vendor(), 2);
    EXPECT_EQ(wsServer->technology(), 3);
    // A value of the wrong type still leaves the list behind it made.
    EXPECT_THROW(wsServer->setField(*core, 6, number(1)), util::AssertionErrorException);
    ASSERT_TRUE(wsServer->serviceEndpoints().has_value());
    EXPECT_TRUE(wsServer->serviceEndpoints()->empty());
    EXPECT_FALSE(wsServer->operationEndpoints().has_value());
}

TEST_F(RpcServiceAttachments, RmiRecordsResetWhatTheyWroteInEveryPass)
{
    auto client = attachmentrecord::make<RmiClientAttachment>(*core);
    client->setField(*core, 2, number(7));
    std::uint32_t nodeField = 0;
    const Record detailsOnly = write(*client, false, &nodeField);
    EXPECT_EQ(nodeField, 41u);
    EXPECT_EQ(sortedNumbers(detailsOnly), std::vector<std::uint32_t>{2});
    EXPECT_EQ(detailsOnly.value(2), 7u);
    EXPECT_EQ(client->details(), -1);

    auto server = attachmentrecord::make<RmiServerAttachment>(*core);
    server->setField(*core, 1, number(0));
    server->setField(*core, 2, number(5));
    const Record last = write(*server, true, &nodeField);
    EXPECT_EQ(nodeField, 42u);
    EXPECT_EQ(sortedNumbers(last), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(last.value(1), 0u);
    EXPECT_EQ(server->wireProtocolType(), -1) << "reset also by the node's last record";
    EXPECT_TRUE(write(*server, true).fields.empty());
}

TEST_F(RpcServiceAttachments, RmiSpanMappingNeedsTheWireProtocolType)
{
    const struct {
        std::int64_t wireProtocolType;
        bool mapped;
    } cases[] = {{-1, false}, {0, true}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wireProtocolType);
        auto client = attachmentrecord::make<RmiClientAttachment>(*core);
        client->setField(*core, 1, number(c.wireProtocolType));
        client->setField(*core, 2, number(9));
        SpanAttributes set;
        client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
        if (!c.mapped) {
            EXPECT_TRUE(set.empty()) << "details alone map to nothing";
            continue;
        }
        EXPECT_EQ(set.size(), 2u);
        EXPECT_EQ(textAttribute(set, "rpc.system"), "java_rmi");
        EXPECT_EQ(integerAttribute(set, "__qv.attr2att.rmi.wire_protocol_type"),
                  c.wireProtocolType);
        EXPECT_EQ(client->wireProtocolType(), -1) << "consumed";
        EXPECT_EQ(client->details(), 9);
    }
}

TEST_F(RpcServiceAttachments, ThriftClientRecordSendsTheHostAndTheContainerOnce)
{
    auto client = attachmentrecord::make<ThriftClientAttachment>(*core);
    client->setField(*core, 0, text("Orders"));
    client->setField(*core, 1, text("get"));
    client->setField(*core, 2, text("orders.internal"));
    client->setField(*core, 3, number(9090));

    std::uint32_t nodeField = 0;
    const Record first = write(*client, false, &nodeField);
    EXPECT_EQ(nodeField, 44u);
    EXPECT_EQ(sortedNumbers(first), (std::vector<std::uint32_t>{1, 2, 3}))
        << "the host goes without its resolution";
    EXPECT_EQ(first.textOf(3), "orders.internal");
    EXPECT_TRUE(client->needsSerialization(false)) << "waits for the resolution";
    EXPECT_TRUE(client->serviceName().empty()) << "a running node's record consumes";

    client->setResolvedHost(resolvedTo({10, 0, 0, 9}));
    const Record second = write(*client, false);
    EXPECT_EQ(sortedNumbers(second), std::vector<std::uint32_t>{4});
    EXPECT_EQ(second.sub(4).value(1), 9090u);
    EXPECT_EQ(second.sub(4).count(2), 1u);

    client->setField(*core, 0, text("Orders"));
    client->setField(*core, 1, text("get"));
    const Record last = write(*client, true);
    EXPECT_FALSE(last.has(4)) << "the container goes once";
    EXPECT_EQ(client->serviceName().text(), "Orders") << "kept for a later span mapping";

    SpanAttributes set;
    client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "rpc.service"), "Orders");
    EXPECT_EQ(textAttribute(set, "rpc.method"), "get");
    EXPECT_EQ(sourceNames(set), std::vector<std::string>{"ThriftClientAttachment"});
    EXPECT_EQ(set.find(util::HashableString("rpc.system")), nullptr);
    EXPECT_TRUE(client->methodName().empty());
}

TEST_F(RpcServiceAttachments, ThriftServerMapsNoHostAndKeepsNamesOfTheLastRecord)
{
    auto server = attachmentrecord::make<ThriftServerAttachment>(*core);
    server->setField(*core, 0, text("Orders"));
    server->setField(*core, 1, text("get"));
    std::uint32_t nodeField = 0;
    const Record record = write(*server, true, &nodeField);
    EXPECT_EQ(nodeField, 45u);
    EXPECT_EQ(record.textOf(1), "Orders");
    EXPECT_EQ(record.textOf(2), "get");
    SpanAttributes set;
    server->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(textAttribute(set, "rpc.method"), "get");
    EXPECT_EQ(sourceNames(set), std::vector<std::string>{"ThriftServerAttachment"});
}

TEST_F(RpcServiceAttachments, SamplingKeysHashTheIdentifyingValues)
{
    using correlation::samplingRecordHash;
    auto thriftA = attachmentrecord::make<ThriftClientAttachment>(*core);
    auto thriftB = attachmentrecord::make<ThriftClientAttachment>(*core);
    auto thriftServer = attachmentrecord::make<ThriftServerAttachment>(*core);
    const std::initializer_list<correlation::Attachment*> thrifts{thriftA.get(), thriftB.get(),
                                                                  thriftServer.get()};
    for (correlation::Attachment* t : thrifts) {
        t->setField(*core, 0, text("Orders"));
        t->setField(*core, 1, text("get"));
    }
    thriftA->setField(*core, 2, text("a.internal"));
    thriftB->setField(*core, 2, text("b.internal"));
    thriftB->setField(*core, 3, number(1));
    const std::uint64_t thrift = samplingRecordHash(
        {util::HashableString("Orders").getHash(), util::HashableString("get").getHash()});
    EXPECT_EQ(thriftA->getSamplingKey(*core).hash, thrift);
    EXPECT_EQ(thriftB->getSamplingKey(*core).hash, thrift) << "the host is no part of the key";
    EXPECT_EQ(thriftServer->getSamplingKey(*core).hash, thrift);

    auto rmi = attachmentrecord::make<RmiServerAttachment>(*core);
    rmi->setField(*core, 1, number(-2));
    EXPECT_EQ(rmi->getSamplingKey(*core).hash,
              samplingRecordHash({~std::uint64_t{0} - 1, ~std::uint64_t{0}}))
        << "sign-extended; unset details count as -1";
    auto rmiClient = attachmentrecord::make<RmiClientAttachment>(*core);
    rmiClient->setField(*core, 1, number(1));
    EXPECT_EQ(rmiClient->getSamplingKey(*core).hash, 0u) << "the client gives no key";

    auto ws = attachmentrecord::make<WebserviceServerAttachment>(*core);
    ws->setField(*core, 0, text("com.shop.Orders"));
    ws->setField(*core, 2, text("OrderService"));
    const correlation::sampling::SamplingKey key = ws->getSamplingKey(*core);
    EXPECT_EQ(key.hash, samplingRecordHash({util::HashableString("com.shop.Orders").getHash(),
                                            util::HashableString().getHash(),
                                            util::HashableString("OrderService").getHash(),
                                            util::HashableString().getHash()}));
    EXPECT_EQ(key.ruleKind, 0);
    EXPECT_EQ(key.factor, 0);
}

// Resolution arrives only after two records: the container follows in the third, once.
TEST_F(RpcServiceAttachments, WebserviceClientContainerWaitsForTheResolution)
{
    auto client = attachmentrecord::make<WebserviceClientAttachment>(*core);
    client->setField(*core, 0, text("http://shop.example/ws/orders"));
    client->setField(*core, 1, text("getOrder"));
    client->setField(*core, 2, text("shop.example"));
    client->setField(*core, 3, number(8080));
    std::uint32_t nodeField = 0;
    const Record first = write(*client, false, &nodeField);
    EXPECT_EQ(nodeField, 20u);
    EXPECT_EQ(sortedNumbers(first), (std::vector<std::uint32_t>{1, 2})) << "no host text";
    EXPECT_TRUE(client->needsSerialization(false));
    EXPECT_TRUE(write(*client, false).fields.empty());
    EXPECT_TRUE(client->needsSerialization(false));
    client->setResolvedHost(resolvedTo({192, 0, 2, 1}));
    const Record third = write(*client, false);
    ASSERT_TRUE(third.has(3));
    EXPECT_EQ(third.sub(3).value(1), 8080u);
    EXPECT_FALSE(write(*client, true).has(3));

    // A node that finishes unresolved sends the port alone.
    auto unresolved = attachmentrecord::make<WebserviceClientAttachment>(*core);
    unresolved->setField(*core, 3, number(443));
    const Record last = write(*unresolved, true);
    ASSERT_TRUE(last.has(3));
    EXPECT_EQ(last.sub(3).value(1), 443u);
    EXPECT_FALSE(last.sub(3).has(2));
}

TEST_F(RpcServiceAttachments, WebserviceClientSpanMappingConsumesEndpointAndOperation)
{
    auto client = attachmentrecord::make<WebserviceClientAttachment>(*core);
    client->setField(*core, 0, text("http://shop.example/ws"));
    SpanAttributes set;
    client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(textAttribute(set, "url.full"), "http://shop.example/ws");
    EXPECT_TRUE(client->endpoint().empty());
    EXPECT_TRUE(client->operationName().empty());

    client->setField(*core, 1, text("getOrder"));
    client->setField(*core, 2, text("shop.example"));
    client->setField(*core, 3, number(8080));
    SpanAttributes second;
    client->addSpanProtoSpanAttributes(second, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(second, "rpc.method"), "getOrder");
    EXPECT_EQ(textAttribute(second, "server.address"), "shop.example");
    EXPECT_EQ(integerAttribute(second, "server.port"), 8080);
    EXPECT_EQ(second.find(util::HashableString("url.full")), nullptr);
}

// An endpoint is a URL that may carry personal data: with URL masking on, neither the record
// nor the span's "url.full" carries it in the clear.
TEST_F(RpcServiceAttachments, WebserviceClientEndpointIsMaskedInRecordAndSpan)
{
    enableUrlMasking();
    const char* endpoint = "http://shop.example/ws/orders?customer=bob@example.com";
    const char* masked = "http://shop.example/ws/orders?customer=<masked-value-qv>";
    auto client = attachmentrecord::make<WebserviceClientAttachment>(*core);
    client->setField(*core, 0, text(endpoint));
    EXPECT_EQ(client->getSamplingKey(*core).hash,
              correlation::samplingRecordHash(
                  {util::HashableString(endpoint).getHash(), util::HashableString().getHash()}))
        << "the key stays on the endpoint as captured";
    EXPECT_EQ(write(*client, true).textOf(1), masked);
    SpanAttributes set;
    client->addSpanProtoSpanAttributes(set, SpanAttributes::Overwrite);
    EXPECT_EQ(textAttribute(set, "url.full"), masked);
}

TEST_F(RpcServiceAttachments, WebserviceServerSendsItsVersionOnceAndEndpointsAlways)
{
    const struct {
        std::int32_t version;
        std::uint64_t written;
    } versions[] = {{0, 1}, {-5, 1}, {2, 2}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        auto server = attachmentrecord::make<WebserviceServerAttachment>(*core);
        server->setVersion(v.version);
        std::uint32_t nodeField = 0;
        EXPECT_EQ(write(*server, false, &nodeField).value(9), v.written);
        EXPECT_EQ(nodeField, 31u);
        EXPECT_FALSE(write(*server, false).has(9)) << "the first record only";
    }

    auto server = attachmentrecord::make<WebserviceServerAttachment>(*core);
    server->setField(*core, 6, text("http://a.example/ws"));
    server->setField(*core, 6, text("http://b.example/ws"));
    server->setField(*core, 7, text("http://a.example/ws#getOrder"));
    const std::vector<std::string> services{"http://a.example/ws", "http://b.example/ws"};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const Record record = write(*server, false);
        EXPECT_EQ(texts(record, 7), services) << "stored order, every record";
        EXPECT_EQ(texts(record, 8), std::vector<std::string>{"http://a.example/ws#getOrder"});
    }
}

TEST_F(RpcServiceAttachments, WebserviceServerEndpointsAreMaskedAndListedInItsText)
{
    enableUrlMasking();
    auto server = attachmentrecord::make<WebserviceServerAttachment>(*core);
    server->setField(*core, 6, text("http://a.example/ws?key=secret"));
    server->setField(*core, 6, text("http://b.example/ws"));
    const Record record = write(*server, false);
    EXPECT_EQ(texts(record, 7),
              (std::vector<std::string>{"http://a.example/ws?key=<masked-value-qv>",
                                        "http://b.example/ws"}));
    const std::string described = server->toString();
    const std::string tail =
        ", serviceEndpoints='[" +
        correlation::logging::getCapturedStringText(
            util::HashableString("http://a.example/ws?key=secret")) +
        ", " +
        correlation::logging::getCapturedStringText(util::HashableString("http://b.example/ws")) +
        "]'";
    ASSERT_GE(described.size(), tail.size());
    EXPECT_EQ(described.substr(described.size() - tail.size()), tail) << described;
    EXPECT_EQ(described.find("secret"), std::string::npos) << "captured texts by length and hash";
    EXPECT_EQ(described.find("operationEndpoints"), std::string::npos);
}

TEST_F(RpcServiceAttachments, WebserviceServerKeepsItsIdentityOnlyForCapturedAttributes)
{
    const auto fill = [&](WebserviceServerAttachment& server) {
        server.setField(*core, 0, text("com.shop.Orders"));
        server.setField(*core, 1, text("getOrder"));
        server.setField(*core, 2, text("OrderService"));
        server.setField(*core, 3, text("urn:shop"));
        server.setField(*core, 5, number(3));
    };
    // Span attributes are kept on nodes by default: names and codes stay for the capture.
    auto kept = attachmentrecord::make<WebserviceServerAttachment>(*core);
    fill(*kept);
    const Record record = write(*kept, false);
    EXPECT_EQ(sortedNumbers(record), (std::vector<std::uint32_t>{1, 2, 3, 4, 6, 9}));
    const auto captured = kept->getPropagatedSpanAttribute();
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->second, SpanAttributes::KeepExisting);
    EXPECT_EQ(textAttribute(captured->first, "rpc.method"), "getOrder");
    EXPECT_EQ(textAttribute(captured->first, "rpc.service"), "OrderService");
    EXPECT_EQ(textAttribute(captured->first, "rpc.namespace"), "urn:shop");
    EXPECT_EQ(textAttribute(captured->first, "rpc.system"), "3");

    config.setBoolean("correlation.enableSpanAttributes", false,
                      util::RuntimeConfig::PRIORITY_OPTION, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    auto plain = attachmentrecord::make<WebserviceServerAttachment>(*core);
    fill(*plain);
    write(*plain, false);
    EXPECT_TRUE(plain->className().empty());
    EXPECT_EQ(plain->technology(), -1);
    EXPECT_FALSE(plain->getPropagatedSpanAttribute().has_value()) << "nothing left to capture";

    // The technology alone is enough.
    auto technologyOnly = attachmentrecord::make<WebserviceServerAttachment>(*core);
    technologyOnly->setField(*core, 5, number(3));
    const auto single = technologyOnly->getPropagatedSpanAttribute();
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->first.size(), 1u);
    EXPECT_EQ(textAttribute(single->first, "rpc.system"), "3");
}

} // namespace rpcservicetest
