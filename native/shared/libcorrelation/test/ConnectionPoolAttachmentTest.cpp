// The connection-pool attachment: host and topology rules, its message, the aggregation hash
// by mechanism, host items, the database span attributes, cloning, and connection strings that
// lose their credentials before they are stored.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"

#include <correlation/AttachmentValue.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <util/AssertionErrorException.h>
#include <util/IpContainer.h>

#include <util/ccsid/Ccsid.h>

#include <basics/string/EncodedString.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace connectionpooltest {

using correlation::AttachmentValue;
using correlation::ConnectionPoolAttachment;
using Pool = ConnectionPoolAttachment;

AttachmentValue text(const std::string& value)
{
    return AttachmentValue::string(util::HashableString(value));
}

AttachmentValue number(std::int64_t value)
{
    return AttachmentValue::integer(value);
}

std::shared_ptr<util::IpContainer> addresses(std::initializer_list<std::uint8_t> lastBytes)
{
    auto container = std::make_shared<util::IpContainer>();
    for (const std::uint8_t last : lastBytes) {
        const std::array<std::uint8_t, 4> bytes{192, 0, 2, last};
        container->addAddress(util::IpContainer::IPv4, bytes.data());
    }
    return container;
}

using Message = attachmentrecord::Record;

class ConnectionPoolAttachmentTest : public ::testing::Test,
                                     public correlationtest::CorrelationFixture {
protected:
    void SetUp() override { build(); }

    std::unique_ptr<Pool> make()
    {
        auto pool = std::make_unique<Pool>();
        pool->applyCorrelationSettings(*core);
        return pool;
    }

    Message record(Pool& pool, bool final = false)
    {
        std::uint32_t nodeField = 0;
        Message message = attachmentrecord::write(*core, pool, final, &nodeField);
        EXPECT_EQ(nodeField, 18u);
        return message;
    }

    static const correlation::Attribute* attribute(const correlation::SpanAttributes& set,
                                                   const char* key)
    {
        return set.find(util::HashableString(key));
    }
    static std::string textAttribute(const correlation::SpanAttributes& set, const char* key)
    {
        const correlation::Attribute* a = attribute(set, key);
        return a != nullptr ? a->getValue().getString().text() : "<none>";
    }
};

TEST_F(ConnectionPoolAttachmentTest, HostTopologyAndResolvability)
{
    auto local = make();
    local->setField(*core, Pool::TOPOLOGY, number(5));
    EXPECT_EQ(local->textField(Pool::DBHOST).text(), "localhost");
    local->setField(*core, Pool::DBHOST, text("db.internal"));
    ASSERT_TRUE(local->unresolvableHost().has_value());
    EXPECT_EQ(local->unresolvableHost()->text(), "db.internal");
    EXPECT_EQ(record(*local).textOf(6), "db.internal") << "the unresolvable host is the dbHost";

    auto marked = make();
    marked->setField(*core, Pool::DBHOST_NOT_RESOLVABLE, number(1));
    EXPECT_EQ(marked->hostnameFieldId(), correlation::Attachment::NO_FIELD);
    marked->setField(*core, Pool::DBHOST, text("10.9.9.9"));
    util::HashableString host;
    EXPECT_FALSE(marked->getHostname(host)) << "nothing to resolve";
    EXPECT_EQ(record(*marked).textOf(6), "10.9.9.9");
    marked->setField(*core, Pool::DBHOST_NOT_RESOLVABLE, number(0));
    EXPECT_EQ(marked->hostnameFieldId(), Pool::HOST_FIELD);
    EXPECT_THROW(marked->setField(*core, Pool::DBHOST_NOT_RESOLVABLE, text("1")),
                 util::AssertionErrorException);

    auto negative = make();
    negative->setField(*core, Pool::TOPOLOGY, number(-4));
    EXPECT_EQ(negative->integerField(Pool::TOPOLOGY), 0);
    negative->setField(*core, Pool::DBHOST, text("db.example"));
    ASSERT_TRUE(negative->getHostname(host));
    EXPECT_EQ(host.text(), "db.example");
}

TEST_F(ConnectionPoolAttachmentTest, MessageCarriesTheFieldsAndTheVersionOnce)
{
    auto pool = make();
    pool->setVersion(5);
    pool->setField(*core, Pool::METHOD_TYPE, number(6));
    pool->setField(*core, Pool::NAME, text("main"));
    pool->setField(*core, Pool::SIZE, number(20));
    pool->setField(*core, Pool::OCCUPIED_POOL_SIZE, number(0));
    pool->setField(*core, Pool::INSTANCENAME, text("prod"));
    pool->setField(*core, Pool::DBPORTNO, number(5432));
    pool->setResolvedHost(addresses({1, 2}));

    const Message first = record(*pool);
    EXPECT_EQ(static_cast<std::int64_t>(first.value(16)), -1) << "an unknown version goes out as -1";
    EXPECT_EQ(first.value(13), 6u) << "no service type derived: the method type";
    EXPECT_EQ(first.value(2), 20u);
    EXPECT_EQ(first.find(1), nullptr) << "id -1 is not written";
    EXPECT_EQ(first.find(10), nullptr) << "pool type -1 is not written";
    EXPECT_EQ(first.value(11), 0u);
    EXPECT_EQ(first.textOf(3), "main");
    EXPECT_EQ(first.textOf(17), "prod");
    EXPECT_EQ(first.value(15), 0u) << "topology is always written";
    const Message container = first.sub(14);
    EXPECT_EQ(container.value(1), 5432u);
    EXPECT_EQ(container.count(2), 2u);

    const Message second = record(*pool);
    EXPECT_EQ(second.find(16), nullptr) << "the version goes with the first write only";
    EXPECT_EQ(second.textOf(3), "main") << "the pool's fields go out every time";
    EXPECT_NE(second.find(14), nullptr) << "the container is always opened";
}

TEST_F(ConnectionPoolAttachmentTest, ConnectionStringsLoseTheirCredentials)
{
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {"mongodb://app:s3cret@db1:27017/orders", "mongodb://db1:27017/orders"},
        {"Server=db;Database=orders;Password=s3cret;Encrypt=yes", "Server=db;Database=orders;Encrypt=yes"},
        {"jdbc:mysql://db/orders?user=app&PWD=s3cret", "jdbc:mysql://db/orders?user=app"},
        {"jdbc:oracle:thin:scott/s3cret@//db:1521/svc", "jdbc:oracle:thin:@//db:1521/svc"},
        {"Server=db;PasswordPolicy=strict", "Server=db;PasswordPolicy=strict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto pool = make();
        pool->setField(*core, Pool::URL, text(c.given));
        EXPECT_EQ(pool->textField(Pool::URL).text(), c.stored);
        EXPECT_EQ(record(*pool).textOf(5), c.stored);
    }
    // A UTF-16 text is cleaned in its own character set.
    std::string wide;
    for (char ch : std::string("pg://u:s3cret@db/x")) {
        wide += ch;
        wide += '\0';
    }
    auto pool = make();
    pool->setField(*core, Pool::URL,
                   AttachmentValue::string(util::HashableString(
                       basics::string::EncodedString(wide, util::ccsid::UTF16LE))));
    const util::HashableString& stored = pool->textField(Pool::URL);
    EXPECT_EQ(stored.ccsid(), util::ccsid::UTF16LE);
    EXPECT_EQ(stored.bytes().find(std::string("s\0003", 3)), std::string_view::npos);
    EXPECT_EQ(stored.length(), 2 * std::string("pg://db/x").size());
}

TEST_F(ConnectionPoolAttachmentTest, AggregationHashFollowsTheMechanism)
{
    const auto hashOf = [&](std::int64_t mechanism, const char* url, const char* collection) {
        auto pool = make();
        pool->setField(*core, Pool::NAME, text("main"));
        pool->setField(*core, Pool::METHOD_TYPE, number(6));
        pool->setField(*core, Pool::AGGREGATION_MECHANISM, number(mechanism));
        pool->setField(*core, Pool::URL, text(url));
        pool->setField(*core, Pool::COLLECTION_NAME, text(collection));
        return pool->getAggregationHash(*core);
    };
    // JDBC groups by URL, MongoDB by collection, others by pool, database and method only.
    EXPECT_NE(hashOf(1, "jdbc:a", "c"), hashOf(1, "jdbc:b", "c"));
    EXPECT_EQ(hashOf(2, "jdbc:a", "c"), hashOf(2, "jdbc:b", "c"));
    EXPECT_NE(hashOf(2, "jdbc:a", "c"), hashOf(2, "jdbc:a", "d"));
    EXPECT_EQ(hashOf(15, "jdbc:a", "c"), hashOf(15, "jdbc:b", "d"));
    EXPECT_NE(hashOf(15, "x", "y"), hashOf(16, "x", "y")) << "the mechanism counts";
    EXPECT_EQ(hashOf(0, "jdbc:a", "c"), hashOf(0, "jdbc:b", "d"));
    EXPECT_EQ(hashOf(0, "x", "y"), hashOf(100, "x", "y"));

    auto pool = make();
    pool->setField(*core, Pool::NAME, text("main"));
    const std::uint64_t before = pool->getAggregationHash(*core);
    pool->setField(*core, Pool::NAME, text("other"));
    EXPECT_EQ(pool->getAggregationHash(*core), before) << "computed once";
    pool->makeOthersEntry();
    EXPECT_EQ(pool->serviceType(), 200);
}

TEST_F(ConnectionPoolAttachmentTest, HostItemsKeepOneListPerAddressSet)
{
    auto pool = make();
    pool->setChanged(false);
    pool->setResolvedHost(addresses({1}));
    EXPECT_TRUE(pool->isChanged());
    pool->setResolvedHost(addresses({1}));
    ASSERT_EQ(pool->hostItems().size(), 1u) << "the same address: replaced";
    pool->setResolvedHost(addresses({1, 2}));
    ASSERT_EQ(pool->hostItems().size(), 1u);
    EXPECT_EQ(pool->hostItems().front()->addresses().size(), 2u) << "the larger one stays";
    pool->setChanged(false);
    pool->setResolvedHost(addresses({2}));
    EXPECT_EQ(pool->hostItems().front()->addresses().size(), 2u);
    EXPECT_FALSE(pool->isChanged()) << "a smaller contained item changes nothing";
    pool->setResolvedHost(addresses({7}));
    ASSERT_EQ(pool->hostItems().size(), 2u) << "another address set is appended";
    EXPECT_TRUE(pool->hasResolvedHost());
    EXPECT_EQ(pool->getIpContainerString(),
              "[\"192.0.2.1\", \"192.0.2.2\"], port: -1, [\"192.0.2.7\"], port: -1");
}

TEST_F(ConnectionPoolAttachmentTest, SpanAttributesDescribeTheDatabase)
{
    const auto attributesOf = [&](const char* dbType, const char* db, const char* instance) {
        auto pool = make();
        pool->setField(*core, Pool::DBTYPE, text(dbType));
        pool->setField(*core, Pool::DB, text(db));
        pool->setField(*core, Pool::INSTANCENAME, text(instance));
        pool->setField(*core, Pool::METHOD_TYPE, number(13));
        pool->setField(*core, Pool::DBHOST, text("db.example"));
        pool->setField(*core, Pool::DBPORTNO, number(1433));
        pool->setResolvedHost(addresses({9}));
        correlation::SpanAttributes set;
        pool->addSpanProtoSpanAttributes(set, correlation::SpanAttributes::Overwrite);
        EXPECT_EQ(pool->textField(Pool::DBHOST).text(), "db.example") << "fields are kept";
        return set;
    };
    const correlation::SpanAttributes mssql = attributesOf("SQL Server", "orders", "prod");
    EXPECT_EQ(textAttribute(mssql, "db.system"), "mssql");
    EXPECT_EQ(textAttribute(mssql, "__qv.attr2att.cp.attachment.db.type"), "SQL Server");
    EXPECT_EQ(textAttribute(mssql, "db.namespace"), "orders.prod");
    EXPECT_EQ(textAttribute(mssql, "db.operation.name"), "COMMIT");
    EXPECT_EQ(textAttribute(mssql, "server.address"), "db.example");
    ASSERT_NE(attribute(mssql, "server.port"), nullptr);
    EXPECT_EQ(attribute(mssql, "server.port")->getValue().getInt64(), 1433);
    EXPECT_EQ(attribute(mssql, "__qv.attr2att.cp.attachment.sds.version")->getValue().getInt64(), 2);
    EXPECT_EQ(attribute(mssql, "__qv.attr2att.cp.attachment.service.type")->getValue().getInt64(),
              -1);
    ASSERT_NE(attribute(mssql, "server.resolved_ips"), nullptr);
    ASSERT_TRUE(attribute(mssql, "server.resolved_ips")->getArray().has_value());
    EXPECT_EQ(attribute(mssql, "server.resolved_ips")->getArray()->front().getString().text(),
              "192.0.2.9");
    EXPECT_EQ(attribute(mssql, "db.connection_string"), nullptr) << "no URL";

    const correlation::SpanAttributes mysql = attributesOf("mysql", "", "prod");
    EXPECT_EQ(textAttribute(mysql, "db.system"), "mysql");
    EXPECT_EQ(attribute(mysql, "__qv.attr2att.cp.attachment.db.type"), nullptr);
    EXPECT_EQ(textAttribute(mysql, "db.namespace"), "prod");
    const correlation::SpanAttributes oracle = attributesOf("Oracle", "orders", "");
    EXPECT_EQ(textAttribute(oracle, "db.system"), "oracle");
    EXPECT_EQ(textAttribute(oracle, "__qv.attr2att.cp.attachment.db.type"), "Oracle");
    EXPECT_EQ(textAttribute(oracle, "db.namespace"), "orders");
}

TEST_F(ConnectionPoolAttachmentTest, CloneCopiesFieldsAndHostState)
{
    auto source = make();
    source->setVersion(2);
    source->setField(*core, Pool::NAME, text("main"));
    source->setField(*core, Pool::METHOD_TYPE, number(7));
    source->setField(*core, Pool::AGENT_BEHAVIOUR, number(1));
    source->setField(*core, Pool::URL, text("pg://u:pw@db/x"));
    source->setField(*core, Pool::DBHOST, text("db"));
    source->setField(*core, Pool::DBPORTNO, number(5432));
    source->setResolvedHost(addresses({3}));
    EXPECT_FALSE(source->usesDefaultBehaviour());

    std::shared_ptr<correlation::Attachment> made =
        correlation::cloneConnectionPoolAttachment(*source, *core);
    auto* copy = dynamic_cast<Pool*>(made.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->version(), 2);
    EXPECT_EQ(copy->textField(Pool::NAME).text(), "main");
    EXPECT_EQ(copy->textField(Pool::URL).text(), "pg://db/x");
    EXPECT_EQ(copy->integerField(Pool::DBPORTNO), 5432);
    EXPECT_FALSE(copy->usesDefaultBehaviour());
    EXPECT_EQ(copy->getIpContainerString(), source->getIpContainerString());
    EXPECT_EQ(copy->getAggregationHash(*core), source->getAggregationHash(*core));
    EXPECT_EQ(record(*copy).value(13), 7u);
    // The propagated attribute names the operation while the correlation propagates.
    EXPECT_FALSE(copy->getPropagatedSpanAttribute().has_value());
}

} // namespace connectionpooltest
