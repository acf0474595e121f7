// The SQL attachment: bind values, its record, span attributes and aggregation hash, and the
// normalisation of its statement with the cache of normalised statements (hits skip the
// normaliser, counted here) and the connection operations it hands to the connection pool.

#include "CorrelationFixture.h"

#include "AttachmentRecord.h"
#include "WaitUntil.h"

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/SqlNormalizingTask.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>

#include <util/AssertionErrorException.h>
#include <util/normalizer/sql/Normalizer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sqlattachmenttest {

using namespace correlation;

// Runs SQL attachments through set-up, normalisation and record writing on a core whose normaliser
// is wrapped to count its calls. The fixture's sqlNode puts an attachment on a node taken from the
// core's pool; normalize then works on the attachment with a node named by its position in the
// vector, from which the connection pool is looked up. Call counts tell a cache hit from a miss,
// while the string cache, the log and the written record show what came out. The SqlCache is also
// tried on its own, including with a writer thread.
AttachmentValue text(const std::string& value)
{
    return AttachmentValue::string(util::HashableString(value));
}

/// The core's normaliser, counting its calls and the dialect it was asked for.
class CountingNormalizer final : public util::normalizer::sql::INormalizer {
public:
    // Counts both overloads. A call that throws through failNext is not counted, as the throw
    // comes before the increment.
    int calls = 0;
    // The jsonLiterals argument of the latest counted call; a cache hit leaves the former value
    // standing.
    bool lastDialect = false;
    /// The next call throws.
    bool failNext = false;

    // Does not look at failNext, so an armed failure outlasts a call made through this overload.
    void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                   std::string& out) override
    {
        ++calls;
        lastDialect = jsonLiterals;
        m_real.normalize(sql, maxLength, jsonLiterals, out);
    }
    // The overload that also hands back the statement's command. The failure check comes first, so
    // a failing call leaves out and command untouched.
    void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals, std::string& out,
                   std::string* command) override
    {
        if (failNext) {
            // Cleared before the throw, since nothing after the throw runs; left set, it would
            // also fail the next statement of the same batch.
            failNext = false;
            throw std::runtime_error("normaliser broke");
        }
        ++calls;
        lastDialect = jsonLiterals;
        m_real.normalize(sql, maxLength, jsonLiterals, out, command);
    }

private:
    // The real normaliser does the work, so expected texts such as "b = [L]" test its output and
    // not that of a stub.
    util::normalizer::sql::Normalizer m_real;
};

// Core, configuration, string cache and log come from CorrelationFixture; this class adds the
// counting normaliser and the nodes.
class SqlAttachmentTest : public ::testing::Test, public correlationtest::CorrelationFixture {
protected:
    // Not owned: the core owns the object once rebuild() has handed it over, so the pointer is
    // good just as long as the core keeps that normaliser.
    CountingNormalizer* normalizer = nullptr;

    void SetUp() override { rebuild(); }

    // Nodes come from the core's pool, so they are let go before build() sets the core up again.
    // The normaliser is put in last, because it is handed to the core that build() leaves behind.
    void rebuild()
    {
        nodes.clear();
        build();
        auto counting = std::make_unique<CountingNormalizer>();
        // Taken before the move: afterwards the unique_ptr is null and get() would give nothing to
        // count with.
        normalizer = counting.get();
        core->setSqlNormalizer(std::move(counting));
    }

    /// A node holding an SQL attachment with the statement, as the API leaves it.
    std::shared_ptr<SQLAttachment> sqlNode(const std::string& statement, std::int32_t methodType,
                                           std::uint64_t hash = 0, std::int32_t limit = 4096,
                                           bool normalize = true, std::uint16_t ccsid = 1209)
    {
        // Shared with the node, so the test sees through its own pointer what normalisation does
        // to the attachment on the node.
        auto sql = std::make_shared<SQLAttachment>();
        sql->setMethodType(methodType);
        // The method type has to be set before this call, because the cache key is derived from
        // type and hash here: type 10 with hash 0x5000 gives 0x500A.
        sql->setSqlOptions(limit, normalize, hash);
        // The bytes are taken as they are and merely labelled with the ccsid; nothing is
        // converted.
        sql->setStatement(util::HashableString(
            basics::string::EncodedString(statement.data(), statement.size(), ccsid)));
        nodes.push_back(core->nodePool().take());
        EXPECT_TRUE(nodes.back()->addAttachment(*core, nullptr, sql, false));
        return sql;
    }
    // Adds the pool to a node that exists already, so the positions of the nodes do not shift. It
    // has to be called before normalize, which reads the mechanism and hands over connection
    // operations at that moment.
    std::shared_ptr<ConnectionPoolAttachment> poolOn(Node& node, std::int32_t mechanism)
    {
        auto pool = std::make_shared<ConnectionPoolAttachment>();
        pool->setField(*core, ConnectionPoolAttachment::AGGREGATION_MECHANISM,
                       AttachmentValue::integer(mechanism));
        EXPECT_TRUE(node.addAttachment(*core, nullptr, pool, false));
        return pool;
    }
    // The index is a position in nodes; at() throws for one that has no node instead of reading
    // past the end.
    void normalize(SQLAttachment& sql, std::size_t node)
    {
        sql.normalizeStatement(*core, nodes.at(node).get());
    }

    // Looks for the part in all lines logged so far, so a match may stem from an earlier step of
    // the same test.
    bool logged(const std::string& part) const
    {
        for (const std::string& line : log.texts()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Owns the nodes in the order they were taken. Tests pass raw pointers from here to the core,
    // so entries must stay until those calls are over.
    std::vector<Node::UniquePtr> nodes;
};

// Values and keys set one at a time gather in a single set: two values and one key leave one set
// with sizes 2 and 1.
TEST_F(SqlAttachmentTest, BindValuesGoIntoTheFirstSetAndTheRecord)
{
    SQLAttachment sql;
    sql.setField(*core, SQLAttachment::BIND_VALUES, text("42"));
    sql.setField(*core, SQLAttachment::BIND_KEYS, text(":id"));
    sql.setField(*core, SQLAttachment::BIND_VALUES, text("x"));
    // A bind key has to be a string. The integer is refused before anything is added, which is why
    // the key count below is still 1.
    EXPECT_THROW(sql.setField(*core, SQLAttachment::BIND_KEYS, AttachmentValue::integer(1)),
                 util::AssertionErrorException);
    // Stops the test here if there is no set, since the lines below dereference the optional.
    ASSERT_TRUE(sql.bindValues().has_value());
    ASSERT_EQ(sql.bindValues()->size(), 1u);
    EXPECT_EQ(sql.bindValues()->front().values.size(), 2u);
    EXPECT_EQ(sql.bindValues()->front().keys.size(), 1u);
    sql.setField(*core, SQLAttachment::STATEMENT, text("SELECT a FROM t WHERE id = ?"));
    sql.setField(*core, SQLAttachment::METHOD_TYPE, AttachmentValue::integer(6));
    sql.setField(*core, SQLAttachment::NUM_ROWS_RETURNED, AttachmentValue::integer(3));

    // Service type (the method type while none is derived), statement, bind values, rows.
    std::uint32_t nodeField = 0;
    attachmentrecord::Record record = attachmentrecord::write(*core, sql, true, &nodeField);
    EXPECT_EQ(nodeField, 19u);
    // The numbers come in the reverse of the order listed above: 3 is the rows, 8 the bind values,
    // 1 the statement and 4 the service type.
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{3, 8, 1, 4}));
    // The plain method type 6, because deriveServiceType was not called; the next test calls it
    // and finds 104 in the same field.
    EXPECT_EQ(record.value(4), 6u);
    EXPECT_EQ(record.value(3), 3u);
    const attachmentrecord::Record container = record.sub(8);
    // One key gives one field 1 and two values give two fields 2.
    EXPECT_EQ(container.numbers(), (std::vector<std::uint32_t>{1, 2, 2}));
    // Differing counts are reported but do not stop the write: the container above holds all three
    // entries.
    EXPECT_TRUE(logged("SQL Attachment: bind values(2) and keys(1) counts differ."));

    // What was written once is consumed; the bind values go with every write.
    record = attachmentrecord::write(*core, sql, false);
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{8})) << "no statement, no rows";
}

TEST_F(SqlAttachmentTest, VersionFetchOnlyAndTheTexts)
{
    SQLAttachment sql;
    sql.setVersion(1);
    sql.setField(*core, SQLAttachment::METHOD_TYPE, AttachmentValue::integer(6));
    // Passing false turns method type 6 into service type 104 here; the span attribute test passes
    // true and gets 100.
    sql.deriveServiceType(false);
    attachmentrecord::Record record = attachmentrecord::write(*core, sql, false);
    // Neither a statement nor a row count was set, so fields 1 and 3 are left out and not written
    // as defaults.
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{10, 4, 9}));
    EXPECT_EQ(record.value(9), 1u);
    EXPECT_EQ(record.value(4), 104u);
    // Field 10 is written although its value is 0, and it is still there in the second write, when
    // 9 and 4 have been consumed.
    EXPECT_EQ(record.value(10), 0u);
    record = attachmentrecord::write(*core, sql, false);
    EXPECT_EQ(record.numbers(), (std::vector<std::uint32_t>{10})) << "version and type once";

    sql.setVersion(2);
    SQLAttachment later;
    later.setVersion(3);
    // Version 1 was written as 1, but 3 goes out as -1. The record holds a negative number as its
    // 64-bit pattern, hence the cast.
    EXPECT_EQ(attachmentrecord::write(*core, later, false).value(9),
              static_cast<std::uint64_t>(-1));
    // Counts that were never set read -1, and the service type is still known after the writes
    // consumed it. The statement part is built with the logging helper, so the test does not pin
    // how an empty text is shown.
    EXPECT_EQ(sql.toString(), "serviceType=DB_SERVICE_TYPE_QUERY, methodType=EXECUTE_QUERY, "
                              "sqlStatement=" +
                                  logging::getCapturedStringText(util::HashableString()) +
                                  ", rows=-1, fetchsize=-1, roundtrips=-1 definingSqlOperation=");
}

TEST_F(SqlAttachmentTest, SpanAttributesAreCopiedOnceExceptServiceTypeAndRoundTrips)
{
    SQLAttachment sql;
    sql.setStatement(util::HashableString("SELECT a FROM t"));
    sql.setMethodType(6);
    sql.deriveServiceType(true);
    EXPECT_EQ(sql.serviceType(), 100);
    sql.setField(*core, SQLAttachment::ROUND_TRIPS, AttachmentValue::integer(2));
    sql.setField(*core, SQLAttachment::NUM_ROWS_RETURNED, AttachmentValue::integer(5));
    sql.setDefiningOperation("SELECT");
    // The first copy takes all five attributes, of which statement, row count and operation name
    // are then used up.
    SpanAttributes first;
    sql.addSpanProtoSpanAttributes(first, SpanAttributes::Overwrite);
    for (const char* key : {"db.query.text", "__qv.attr2att.sql.attachment.service.type",
                            "db.affected_item_count", "db.result.roundtrip_count",
                            "db.operation.name"}) {
        EXPECT_NE(first.find(util::HashableString(key)), nullptr) << key;
    }
    // A fresh container, because entries left from the first copy would hide what the second call
    // adds.
    SpanAttributes second;
    sql.addSpanProtoSpanAttributes(second, SpanAttributes::Overwrite);
    EXPECT_EQ(second.size(), 2u) << "service type and round trips again, nothing else";
    EXPECT_NE(second.find(util::HashableString("db.result.roundtrip_count")), nullptr);
}

// The hash depends on the method type, so one statement text can land in different buckets when it
// is run in different ways.
TEST_F(SqlAttachmentTest, AggregationHashAndTheRestBucket)
{
    SQLAttachment sql;
    sql.setStatement(util::HashableString("SELECT a FROM t"));
    // A statement alone is not enough: without a method type the hash is 0.
    EXPECT_EQ(sql.getAggregationHash(*core), 0u) << "no method type";
    const std::uint64_t key = sql.statement().getHash();
    // Types 6 and 9 use the statement's hash as it is, the others twice the hash plus the type.
    // With a hash of 10, type 1 gives 21 and type 110 gives 130. Large hashes wrap in 64 bits on
    // both sides alike.
    const struct {
        std::int32_t methodType;
        std::uint64_t hash;
    } cases[] = {
        {6, key}, {1, 2 * key + 1}, {2, 2 * key + 2}, {110, 2 * key + 110}, {231, 2 * key + 231},
        {9, key},
    };
    // The same attachment gets a new type in each round, so the hash must be worked out from the
    // current type and not kept from the first call.
    for (const auto& c : cases) {
        sql.setMethodType(c.methodType);
        EXPECT_EQ(sql.getAggregationHash(*core), c.hash) << c.methodType;
    }
    // Turns the attachment into the collecting entry: both its text and its service type are
    // replaced.
    sql.makeOthersEntry();
    EXPECT_EQ(sql.serviceType(), 100);
    EXPECT_EQ(sql.statement().text(), "Other statements");
}

TEST_F(SqlAttachmentTest, NormalisedOnceAndCachedSoASecondStatementSkipsTheNormaliser)
{
    // Two attachments with the same text, no method type and hash 0, so a shared cache key can
    // come from nothing but what they have in common.
    auto first = sqlNode("select name from users where id = 7", 0);
    auto second = sqlNode("select name from users where id = 7", 0);
    normalize(*first, 0);
    EXPECT_EQ(normalizer->calls, 1);
    EXPECT_EQ(first->statement().text(), "select name from users where id = [L]");
    EXPECT_EQ(first->methodType(), 6) << "classified from its first keyword";
    EXPECT_EQ(first->definingOperation(), "SELECT") << "the normaliser's, upper case";
    EXPECT_TRUE(first->isNormalized());
    normalize(*first, 0);
    EXPECT_EQ(normalizer->calls, 1) << "nothing to do until a new statement is set";

    normalize(*second, 1);
    EXPECT_EQ(normalizer->calls, 1) << "a cache hit";
    EXPECT_EQ(second->statement().text(), first->statement().text());
    EXPECT_EQ(second->definingOperation(), "SELECT");

    // Prepares and result-set calls name their own operation.
    auto prepare = sqlNode("select name from users where id = 8", 1);
    // Type 1 is kept although the text begins with select, and the operation follows the type and
    // not the keyword.
    normalize(*prepare, 2);
    EXPECT_EQ(prepare->definingOperation(), "PREPARE");
    // A statement set again is normalised again.
    first->setField(*core, SQLAttachment::STATEMENT, text("update t set a = 1"));
    EXPECT_FALSE(first->isNormalized());
}

TEST_F(SqlAttachmentTest, StatementsGoByStringCacheKeyUnlessStringsAreInline)
{
    // By key: the normalised statement is cached and only its key stays.
    stringCache.inlineStrings = false;
    // With inlining off, the attachment ends up holding a key in place of its text.
    auto keyed = sqlNode("select a from t where b = 1", 6);
    normalize(*keyed, 0);
    const std::uint64_t key = keyed->statement().hash();
    ASSERT_NE(key, 0u);
    EXPECT_TRUE(keyed->statement().empty()) << "the text left for the cache";
    // Checked first, because get() is dereferenced below.
    ASSERT_TRUE(stringCache.contains(key));
    EXPECT_EQ(stringCache.get(key)->text(), "select a from t where b = [L]");
    // The key is the hash of the normalised text, not of the one given, so statements that differ
    // just in a literal share one string cache entry.
    EXPECT_EQ(key, stringCache.get(key)->getHash());

    // A cache that refuses leaves the text in place instead of a key nobody can resolve.
    stringCache.refusePuts = true;
    auto refused = sqlNode("select c from t where d = 2", 6);
    normalize(*refused, 1);
    EXPECT_EQ(refused->statement().text(), "select c from t where d = [L]");
    // A hash of 0 means no key was given out; the statement is carried either by text or by key.
    EXPECT_EQ(refused->statement().hash(), 0u);

    // Inline: a statement given by key takes its cached text back; an unknown key stays a key.
    stringCache.refusePuts = false;
    stringCache.inlineStrings = true;
    // Built by hand, since sqlNode makes its statement from a text and this one must have nothing
    // but a key.
    auto byKey = std::make_shared<SQLAttachment>();
    byKey->setMethodType(6);
    byKey->setSqlOptions(4096, true, 0);
    byKey->setStatement(util::HashableString(basics::string::EncodedString(), key));
    nodes.push_back(core->nodePool().take());
    ASSERT_TRUE(nodes.back()->addAttachment(*core, nullptr, byKey, false));
    // The last node: the two sqlNode calls above took positions 0 and 1, so this is 2.
    normalize(*byKey, nodes.size() - 1);
    // The cached text is normalised already and is taken over as it stands.
    EXPECT_EQ(byKey->statement().text(), "select a from t where b = [L]");
    auto unknown = std::make_shared<SQLAttachment>();
    unknown->setSqlOptions(4096, true, 0);
    unknown->setStatement(util::HashableString(basics::string::EncodedString(), 12345));
    // No node is passed: a key that cannot be resolved ends the work before the normaliser is
    // asked.
    unknown->normalizeStatement(*core, nullptr);
    EXPECT_TRUE(unknown->statement().empty());
    EXPECT_EQ(unknown->statement().hash(), 12345u);
    // The two calls belong to the keyed and the refused statement above.
    EXPECT_EQ(normalizer->calls, 2) << "keys are never normalised";
}

TEST_F(SqlAttachmentTest, TheSensorsHashHitsTheCacheForEveryMethodType)
{
    // A statement normalised under the key the sensor's hash gave is found again by that hash,
    // whatever the method type (the key is derived once, when the hash is given).
    // Every SQL method type (the document-store ones are masked, not cached).
    std::vector<std::int32_t> methodTypes;
    // The four ranges add up to 16 + 4 + 13 + 32 = 65 method types. Types 31 and 300, masked in a
    // later test, lie outside them.
    for (std::int32_t type = 0; type <= 15; ++type) {
        methodTypes.push_back(type);
    }
    for (const std::int32_t type : {70, 71, 72, 73}) {
        methodTypes.push_back(type);
    }
    for (std::int32_t type = 110; type <= 122; ++type) {
        methodTypes.push_back(type);
    }
    for (std::int32_t type = 200; type <= 231; ++type) {
        methodTypes.push_back(type);
    }
    std::uint64_t hash = 0x1000;
    std::size_t index = 0;
    for (const std::int32_t methodType : methodTypes) {
        SCOPED_TRACE(methodType);
        // Steps of 256 are wider than the largest type, 231, so a hash plus its type cannot meet
        // that of another round: 0x1100 with type 0 is followed by 0x1200 with type 1.
        hash += 0x100;
        auto sql = sqlNode("select a from t where b = " + std::to_string(methodType), methodType,
                           hash);
        const int before = normalizer->calls;
        normalize(*sql, index++);
        // Exactly one more call proves a miss; had two types led to the same key, the later one
        // would have been a hit and the count would stand still.
        EXPECT_EQ(normalizer->calls, before + 1);
        // Its empty statement is never normalised; the attachment is there to derive the key from
        // type and hash alone.
        auto again = sqlNode("", methodType);
        EXPECT_TRUE(core->sqlCache().find(again->cacheKeyOf(hash)) != nullptr)
            << "the fast path's key finds the entry";
    }
    // The mend of the two rules: with method type 10 the key is the hash plus 10, once.
    auto resultSet = sqlNode("select x from y", 10, 0x5000);
    EXPECT_EQ(resultSet->cacheKey(), 0x5000u + 10);
    normalize(*resultSet, index++);
    EXPECT_NE(core->sqlCache().find(0x5000 + 10), nullptr);
    // Adding the type both when the hash is given and when the cache is used would have filed the
    // entry under 0x5014.
    EXPECT_EQ(core->sqlCache().find(0x5000 + 20), nullptr);
}

TEST_F(SqlAttachmentTest, CacheEntriesFromTheFastPath)
{
    // The key 77 has nothing to do with the text's hash: lookup goes by the key given to insert,
    // not by the one inside the entry.
    core->sqlCache().insert(77, {util::HashableString("UPDATE t SET a = ?").getHash(),
                                 util::HashableString("UPDATE t SET a = ?"), "UPDATE"});
    SQLAttachment sql;
    const auto entry = core->sqlCache().find(77);
    ASSERT_NE(entry, nullptr);
    // The attachment has neither statement nor method type before this, so all that is checked
    // below comes from the entry.
    sql.applyCacheEntry(*entry);
    EXPECT_EQ(sql.methodType(), 7) << "derived from the cached text";
    EXPECT_EQ(sql.definingOperation(), "UPDATE");
    EXPECT_TRUE(sql.isNormalized());
    EXPECT_EQ(normalizer->calls, 0);
}

TEST_F(SqlAttachmentTest, TheCacheIsEmptiedWhenFullAndKeepsTheFirstEntryOfAKey)
{
    SqlCache cache(3);
    cache.insert(1, {1, util::HashableString("s"), "op1"});
    cache.insert(2, {2, util::HashableString("s"), "op2"});
    // A duplicate key changes nothing and takes no room, so the next insert brings the size to 3.
    cache.insert(2, {9, util::HashableString("t"), "other"});
    EXPECT_EQ(cache.find(2)->definingOperation, "op2") << "the first entry stays";
    // Reaching the limit does not empty the cache yet; that happens when a further new key
    // arrives.
    cache.insert(3, {3, util::HashableString("s"), "op3"});
    EXPECT_EQ(cache.size(), 3u);
    // Taken before the cache is emptied: the shared pointer keeps the entry alive after the cache
    // has dropped it.
    const std::shared_ptr<const SqlCache::Entry> held = cache.find(1);
    cache.insert(4, {4, util::HashableString("u"), "op4"});
    EXPECT_EQ(cache.size(), 1u) << "a full cache starts afresh";
    EXPECT_EQ(cache.find(1), nullptr);
    EXPECT_EQ(held->definingOperation, "op1") << "a reader's entry stays valid";
}

// The sending thread fills the cache while sensors read it: a reader's entry stays whole
// while the writer empties the full cache.
TEST(SqlCacheConcurrency, ReadersKeepTheirEntriesWhileAWriterEmptiesTheCache)
{
    // Room for 8 entries against 32 keys in turn, so the 20000 inserts fill the cache about 2500
    // times.
    SqlCache cache(8);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 0; i < 20000; ++i) {
            // The entry carries i and is filed under i % 32, so a reader can check that an entry
            // belongs to the key it asked for.
            cache.insert(i % 32, {i, util::HashableString("SELECT ?"), "SELECT"});
        }
        done = true;
    });
    std::size_t seen = 0;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            // Read before the keys are gone through, so the pass that ends the loop starts after
            // the last insert and sees the finished cache.
            const bool written = done.load();
            for (std::uint64_t key = 0; key < 32; ++key) {
                // A miss is normal, as at most 8 of the 32 keys are present at a time.
                if (const std::shared_ptr<const SqlCache::Entry> entry = cache.find(key)) {
                    EXPECT_EQ(entry->statement.text(), "SELECT ?");
                    EXPECT_EQ(entry->key % 32, key);
                    ++seen;
                }
            }
            return written;
        },
        "the writer's 20000 inserts"));
    // The writer uses cache and done by reference, so it has to end before these locals go.
    testsupport::joinWithin(writer, "the writer to end");
    EXPECT_LE(cache.size(), 8u);
    static_cast<void>(seen);
}

TEST_F(SqlAttachmentTest, TruncationOnlyWithoutTheNormalisationWish)
{
    const std::string longText(10000, 'a');
    // The length counts bytes: the 10000 bytes are 5000 UTF-16 units, and the limit of 4096 units
    // leaves 8192 bytes.
    auto utf16 = sqlNode(longText, 6, 0, 4096, false, 1201);
    normalize(*utf16, 0);
    EXPECT_EQ(utf16->statement().length(), 8192u) << "doubled for UTF-16";
    EXPECT_TRUE(utf16->statement().truncated());
    EXPECT_FALSE(utf16->isNormalized()) << "cut again at every call";
    config.setInteger("stringTruncationLimit", 100, util::RuntimeConfig::PRIORITY_OPTION, false);
    // The new limit reaches the core through this call; setting the configuration value alone is
    // not relied on.
    core->onRuntimeConfigUpdate(std::nullopt);
    // A limit of 0 in the attachment stands for none of its own, and this text is not UTF-16, so
    // 100 is not doubled.
    auto configured = sqlNode(longText, 6, 0, 0, false);
    normalize(*configured, 1);
    EXPECT_EQ(configured->statement().length(), 100u) << "limit 0: the correlation's limit";
    EXPECT_EQ(normalizer->calls, 0);
}

TEST_F(SqlAttachmentTest, DocumentStoreStatementsAreMaskedNotNormalised)
{
    auto find = sqlNode("{'find': 'users', 'filter': {'age': 42, 'name': 'bob'}}", 31);
    normalize(*find, 0);
    EXPECT_EQ(normalizer->calls, 0);
    // Field names stay readable. A quoted value keeps its quotes around the mark, while a number
    // becomes a bare one.
    EXPECT_EQ(find->statement().text(), "{'find': '?', 'filter': {'age': ?, 'name': '?'}}");
    config.setBoolean("correlation.enableEnhancedMongoDbMasking", false,
                      util::RuntimeConfig::PRIORITY_OPTION, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    // With the switch off, this document-store type keeps its values in clear text.
    auto kept = sqlNode("{'age': 42}", 300);
    normalize(*kept, 1);
    EXPECT_EQ(kept->statement().text(), "{'age': 42}");
    // Cosmos DB calls carry their operation's name.
    auto cosmos = sqlNode("SELECT * FROM c", 227);
    normalize(*cosmos, 2);
    // The name comes from method type 227, although the text starts with SELECT.
    EXPECT_EQ(cosmos->definingOperation(), "ExecuteStoredProcedure");
}

TEST_F(SqlAttachmentTest, ThePoolsMechanismChoosesTheDialect)
{
    // A null node is a caller's mistake and throws, whereas a node without a pool gives mechanism
    // 0.
    EXPECT_THROW(getAggregationMechanism(nullptr), util::AssertionErrorException);
    auto plain = sqlNode("select a from t where b = 1", 6);
    EXPECT_EQ(getAggregationMechanism(nodes[0].get()), 0);
    normalize(*plain, 0);
    EXPECT_FALSE(normalizer->lastDialect);
    // The literal differs from the first statement's, so this is not a cache hit; a hit would skip
    // the normaliser and leave lastDialect as it was.
    auto mongo = sqlNode("select a from t where b = 2", 6);
    poolOn(*nodes[1], 4);
    EXPECT_EQ(getAggregationMechanism(nodes[1].get()), 4);
    normalize(*mongo, 1);
    EXPECT_TRUE(normalizer->lastDialect);
}

TEST_F(SqlAttachmentTest, ConnectionOperationsGoToThePool)
{
    // An unsent pool takes the operation; a later one changes nothing.
    auto commit = sqlNode("commit", 0);
    auto pool = poolOn(*nodes[0], 1);
    normalize(*commit, 0);
    EXPECT_EQ(commit->methodType(), 13);
    EXPECT_EQ(pool->connectionOperationType(), 13);
    propagateConnectionOperation(*core, 14, nodes[0].get());
    EXPECT_EQ(pool->connectionOperationType(), 13);

    // A sent pool stays as it was: a copy with the operation joins the node.
    auto rollback = sqlNode("rollback", 0);
    auto sent = poolOn(*nodes[1], 1);
    // Writing the record is what makes the pool count as sent.
    attachmentrecord::write(*core, *sent, false);
    ASSERT_FALSE(sent->isUnsent());
    normalize(*rollback, 1);
    EXPECT_EQ(sent->connectionOperationType(), 0);
    std::vector<std::shared_ptr<Attachment>> attachments;
    nodes[1]->copyAttachments(attachments);
    // The SQL attachment, the sent pool and the copy, which was added last and is therefore at the
    // back.
    ASSERT_EQ(attachments.size(), 3u);
    auto* copy = dynamic_cast<ConnectionPoolAttachment*>(attachments.back().get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->connectionOperationType(), 14);
    EXPECT_TRUE(copy->isChanged());

    // Other method types hand nothing on.
    auto query = sqlNode("select 1", 0);
    auto untouched = poolOn(*nodes[2], 1);
    normalize(*query, 2);
    // The statement is normalised with a pool on its node, yet the pool's operation stays at 0.
    EXPECT_EQ(untouched->connectionOperationType(), 0);
}

TEST_F(SqlAttachmentTest, AFailingStatementIsLoggedAndTheNextOneFollows)
{
    auto bad = sqlNode("select 1 from a", 6);
    auto good = sqlNode("select b from t where c = 5", 6);
    normalizer->failNext = true;
    // The order matters: the armed failure hits the first statement, and the second shows that the
    // batch goes on.
    std::vector<Node*> raw = {nodes[0].get(), nodes[1].get()};
    normalizeSqlStatements(*core, raw);
    EXPECT_TRUE(logged("SQLNormalizing failed, "));
    EXPECT_EQ(bad->statement().text(), "select 1 from a") << "kept as it was";
    EXPECT_FALSE(bad->isNormalized());
    EXPECT_TRUE(good->isNormalized());
}

} // namespace sqlattachmenttest
