#include <agent/resourceattributes/PrimaryFieldsAndTags.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <resourceattributes/ResourceAttributeStorageBuilder.h>

#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace resourceattributestest {

using agent::resourceattributes::ResourceAttributes;
using basics::string::EncodedString;
using resourceattributes::AttributeTable;
using resourceattributes::AttributeValue;
using resourceattributes::Category;
using resourceattributes::Domain;
using resourceattributes::InsertMode;
using resourceattributes::Realm;
using resourceattributes::Source;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;

constexpr std::uint16_t EBCDIC = 37; // no conversion to UTF-8 exists for it

AttributeValue value(Realm realm, const std::string& text, std::uint16_t ccsid = 1209)
{
    return AttributeValue{realm, EncodedString(text, ccsid)};
}

std::string textOf(const AttributeValue* v)
{
    return v == nullptr ? "<null>" : v->value.text();
}

/// Keys and value texts of a collection, as "key=value".
std::vector<std::string> texts(const ResourceAttributes::Entries& entries)
{
    std::vector<std::string> out;
    for (const auto& [key, v] : entries) {
        out.push_back(key + "=" + v->value.text());
    }
    return out;
}

std::vector<std::string> keysOf(const AttributeTable& table)
{
    std::vector<std::string> out;
    for (const auto& entry : table.entries()) {
        out.push_back(entry.first);
    }
    return out;
}

TEST(ResourceAttributesAdd, KeyMovesUpToThePrimaryTableAndIsThenRefusedBelow)
{
    ResourceAttributes attributes(10);
    ASSERT_TRUE(
        attributes.add(true, "host.name", value(Realm::Host, "low-1"), InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(true, "host.name", value(Realm::Process, "low-2"), InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(false, "host.name", value(Realm::Host, "high"), InsertMode::addValue));

    EXPECT_FALSE(attributes.secondary().contains("host.name"));
    EXPECT_THAT(texts(attributes.getAttributeValues("host.name", true)),
                ElementsAre("host.name=high"));
    EXPECT_FALSE(
        attributes.add(true, "host.name", value(Realm::Process, "again"), InsertMode::addValue));
    EXPECT_THAT(texts(attributes.collectAttributes(false, true)), ElementsAre("host.name=high"));
}

TEST(ResourceAttributesAdd, RefusesEmptyKeysAndValues)
{
    ResourceAttributes attributes(10);
    EXPECT_FALSE(attributes.add(false, "", value(Realm::Host, "v"), InsertMode::addValue));
    EXPECT_FALSE(attributes.add(false, "k", value(Realm::Host, ""), InsertMode::addValue));
    EXPECT_FALSE(attributes.add(true, "k", value(Realm::Host, ""), InsertMode::addValue));
    EXPECT_EQ(attributes.primary().size() + attributes.secondary().size(), 0u);
}

TEST(ResourceAttributesAdd, PrimaryTagBudgetChargesOnlyNewKeys)
{
    ResourceAttributes attributes(1);
    EXPECT_TRUE(
        attributes.add(true, "primary_tags.team", value(Realm::Host, "a"), InsertMode::addValue));
    EXPECT_EQ(attributes.getPrimaryTagBudget(), 0);
    // A further value of a stored key, and moving it to the primary table, cost nothing.
    EXPECT_TRUE(
        attributes.add(true, "primary_tags.team", value(Realm::Host, "b"), InsertMode::addValue));
    EXPECT_TRUE(
        attributes.add(false, "primary_tags.team", value(Realm::Host, "c"), InsertMode::addValue));
    EXPECT_TRUE(attributes.add(false, "primary_tags.team", value(Realm::Process, "d"),
                               InsertMode::addValue));
    // A second new tag is beyond the budget, in either table; other keys are not tags.
    EXPECT_FALSE(
        attributes.add(false, "primary_tags.owner", value(Realm::Host, "x"), InsertMode::addValue));
    EXPECT_FALSE(
        attributes.add(true, "primary_tags.", value(Realm::Host, "x"), InsertMode::addValue));
    EXPECT_TRUE(
        attributes.add(true, "primary_tags", value(Realm::Host, "x"), InsertMode::addValue));
    EXPECT_EQ(attributes.getPrimaryTagBudget(), 0);

    ResourceAttributes none(0);
    EXPECT_FALSE(
        none.add(false, "primary_tags.team", value(Realm::Host, "a"), InsertMode::addValue));
    ResourceAttributes negative(-3);
    EXPECT_FALSE(
        negative.add(true, "primary_tags.team", value(Realm::Host, "a"), InsertMode::addValue));
    EXPECT_EQ(negative.getPrimaryTagBudget(), -3);
}

TEST(AttributeTableInsert, ModesDecideHowAValueJoinsItsRealm)
{
    const struct {
        InsertMode mode;
        const char* second; // inserted after "first" of the same realm
        bool accepted;
        std::vector<std::string> values; // the key's values afterwards, in order
    } cases[] = {
        {InsertMode::keepExisting, "other", false, {"first", "general"}},
        {InsertMode::replaceRealm, "other", true, {"other", "general"}},
        {InsertMode::replaceRealm, "first", true, {"first", "general"}},
        {InsertMode::addValue, "other", true, {"first", "other", "general"}},
        {InsertMode::addValue, "first", false, {"first", "general"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.second) + " mode " + std::to_string(static_cast<int>(c.mode)));
        AttributeTable table;
        ASSERT_TRUE(table.insert("k", value(Realm::General, "general"), InsertMode::addValue));
        ASSERT_TRUE(table.insert("k", value(Realm::Host, "first"), InsertMode::addValue));
        EXPECT_EQ(table.insert("k", value(Realm::Host, c.second), c.mode), c.accepted);
        std::vector<std::string> values;
        for (const AttributeValue& v : AttributeTable::realmRange(*table.find("k"), Realm::Host)) {
            values.push_back(v.value.text());
        }
        values.push_back(table.find("k")->begin()->value.text());
        EXPECT_EQ(values, c.values);
    }
}

TEST(AttributeTableInsert, ReplaceRealmReplacesOnlyTheFirstValueOfTheRealm)
{
    AttributeTable table;
    ASSERT_TRUE(table.insert("k", value(Realm::Host, "a"), InsertMode::addValue));
    ASSERT_TRUE(table.insert("k", value(Realm::Host, "b"), InsertMode::addValue));
    ASSERT_TRUE(table.insert("k", value(Realm::Host, "c"), InsertMode::replaceRealm));
    std::vector<std::string> values;
    for (const AttributeValue& v : *table.find("k")) {
        values.push_back(v.value.text());
    }
    EXPECT_THAT(values, ElementsAre("b", "c"));
    EXPECT_FALSE(table.insert("empty", value(Realm::Host, ""), InsertMode::addValue));
    EXPECT_EQ(table.find("empty"), nullptr);
}

TEST(ResourceAttributesLookup, RealmRangesAndFallbackNeverGoMoreSpecific)
{
    ResourceAttributes attributes(0);
    ASSERT_TRUE(attributes.add(false, "k", value(Realm::General, "general"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(false, "k", value(Realm::Process, "process"), InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(true, "only.process", value(Realm::Process, "p"), InsertMode::addValue));

    EXPECT_EQ(textOf(attributes.findAttribute("k", false)), "process");
    EXPECT_EQ(textOf(attributes.findAttribute("k", true)), "general");
    EXPECT_EQ(textOf(attributes.findAttribute("missing", true)), "<null>");

    const struct {
        const char* key;
        Realm realm;
        bool fallback;
        const char* expected;
    } cases[] = {
        {"k", Realm::Container, true, "general"},
        {"k", Realm::Container, false, "<null>"},
        {"k", Realm::Technology, true, "process"},
        {"k", Realm::Process, false, "process"},
        {"k", Realm::General, false, "general"},
        {"only.process", Realm::Host, true, "<null>"},  // nothing below Host
        {"only.process", Realm::Technology, true, "p"}, // found in the secondary table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " realm " + std::to_string(static_cast<int>(c.realm)) +
                     (c.fallback ? " with fallback" : ""));
        EXPECT_EQ(textOf(attributes.findAttributeForRealm(c.key, c.realm, c.fallback)), c.expected);
    }
}

TEST(ResourceAttributesLookup, CollectionsVisitPrimaryThenSecondaryInTheirKeyOrders)
{
    ResourceAttributes attributes(10);
    // Secondary: primary tags first, "zq." keys next, then the rest, although "a.key" and
    // "b.key" are smaller byte-wise.
    for (const char* key : {"b.key", "zq.b", "primary_tags.b", "a.key", "zq.a", "primary_tags.a"}) {
        ASSERT_TRUE(attributes.add(true, key, value(Realm::Host, "s"), InsertMode::addValue));
    }
    // Primary: plain byte order.
    for (const char* key : {"zq.p", "primary_tags.p", "a.p"}) {
        ASSERT_TRUE(attributes.add(false, key, value(Realm::Host, "p"), InsertMode::addValue));
    }
    EXPECT_THAT(keysOf(attributes.secondary()),
                ElementsAre("primary_tags.a", "primary_tags.b", "zq.a", "zq.b", "a.key", "b.key"));
    EXPECT_THAT(keysOf(attributes.primary()), ElementsAre("a.p", "primary_tags.p", "zq.p"));

    EXPECT_THAT(texts(attributes.collectAttributesWithPrefix("zq.", false, false)),
                ElementsAre("zq.p=p", "zq.a=s", "zq.b=s"));
    EXPECT_EQ(attributes.collectAttributesWithPrefix("", true, true).size(), 9u);
    EXPECT_THAT(texts(attributes.collectAttributesForRealm(false, Realm::Host, false, true)),
                ElementsAre("a.p=p", "primary_tags.p=p", "zq.p=p"));
    EXPECT_THAT(attributes.collectAttributesForRealm(true, Realm::General, true, true), IsEmpty());
}

TEST(ResourceAttributesLookup, AllValuesChoosesBetweenTheWholeRangeAndItsFirstValue)
{
    ResourceAttributes attributes(0);
    ASSERT_TRUE(attributes.add(true, "k", value(Realm::Host, "h1"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "k", value(Realm::Host, "h2"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "k", value(Realm::Process, "p"), InsertMode::addValue));

    EXPECT_THAT(texts(attributes.collectAttributes(true, true)), ElementsAre("k=h1", "k=h2"));
    EXPECT_THAT(texts(attributes.collectAttributes(true, false)), ElementsAre("k=h1"));
    EXPECT_THAT(texts(attributes.collectAttributes(false, true)), ElementsAre("k=p"));
    EXPECT_THAT(texts(attributes.getAttributeValues("k", true)), ElementsAre("k=h1", "k=h2"));
    EXPECT_THAT(
        texts(attributes.collectAttributesWithPrefixForRealm("k", Realm::Container, true, true)),
        ElementsAre("k=h1", "k=h2"));
}

TEST(PrimaryFieldsAndTags, ReportsFieldsInTheirOrderThenTagsOfTheMostSpecificRealm)
{
    logtest::RecordingLog log;
    ResourceAttributes attributes(10);
    EXPECT_THAT(attributes.getPrimaryFieldsAndTags(&log), IsEmpty());

    ASSERT_TRUE(attributes.add(false, "k8s.namespace.name", value(Realm::Process, "ns"),
                               InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(false, "aws.region", value(Realm::Host, "eu-1"), InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "zq.host_group.id", value(Realm::Host, "group"),
                               InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "primary_tags.team", value(Realm::Host, "host-team"),
                               InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "primary_tags.team", value(Realm::Process, "proc-team"),
                               InsertMode::addValue));
    ASSERT_TRUE(
        attributes.add(false, "primary_tags.app", value(Realm::Host, "app"), InsertMode::addValue));
    // UTF-16 converts; EBCDIC does not and is left out with a warning.
    ASSERT_TRUE(attributes.add(false, "gcp.region", value(Realm::Host, std::string("r\0", 2), 1203),
                               InsertMode::addValue));
    ASSERT_TRUE(attributes.add(false, "aws.account.id", value(Realm::Host, "123", EBCDIC),
                               InsertMode::addValue));
    ASSERT_TRUE(attributes.add(true, "primary_tags.bad", value(Realm::Host, "x", EBCDIC),
                               InsertMode::addValue));

    EXPECT_THAT(attributes.getPrimaryFieldsAndTags(&log),
                ElementsAre(Pair("aws.region", "eu-1"), Pair("zq.host_group.id", "group"),
                            Pair("gcp.region", "r"), Pair("k8s.namespace.name", "ns"),
                            Pair("primary_tags.app", "app"),
                            Pair("primary_tags.team", "proc-team")));
    EXPECT_TRUE(log.contains("Cannot convert Primary Quarn Field 'aws.account.id' to UTF8: '123'",
                             util::Log::LEVEL_WARNING));
    EXPECT_TRUE(log.contains("Cannot convert Primary Quarn Field 'primary_tags.bad' to UTF8: 'x'",
                             util::Log::LEVEL_WARNING));
}

TEST(PrimaryFieldsAndTags, FilterAcceptsExactKeysAndThePrimaryTagPrefix)
{
    const struct {
        const char* key;
        bool accepted;
    } cases[] = {
        {"zq.security_context", true}, {"zq.cost.costcenter", true},
        {"zq.cost.product", true},     {"zq.cost.products", false},
        {"zq.cost.produc", false},     {"primary_tags.", true},
        {"primary_tags.x", true},      {"primary_tags", false},
        {"aws.region", false},         {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::map<std::string, std::string> map;
        agent::resourceattributes::addPrimaryFieldOrTag(map, c.key, "v");
        EXPECT_EQ(map.size(), c.accepted ? 1u : 0u);
    }
    std::map<std::string, std::string> map{{"zq.cost.product", "kept"}};
    agent::resourceattributes::addPrimaryFieldsOrTags(map, {{"primary_tags.a", "first"},
                                                            {"primary_tags.a", "second"},
                                                            {"zq.cost.product", "new"},
                                                            {"other", "x"}});
    EXPECT_THAT(map, ElementsAre(Pair("primary_tags.a", "first"), Pair("zq.cost.product", "kept")));
}

TEST(ResourceAttributeStorage, KeepsDuplicateKeysInInsertionOrderWithCategoriesFromTheKey)
{
    resourceattributes::ResourceAttributeStorage storage;
    const struct {
        const char* key;
        Category category;
    } cases[] = {
        {"zq.varnholdex.host", Category::varnholdexID},
        {"aws.region", Category::primaryQuarnField},
        {"primary_tags.team", Category::primaryQuarnTag},
        {"host.name", Category::unspecified},
        {"zq.host_group.id", Category::primaryQuarnField},
        {"aws.region", Category::primaryQuarnField},
    };
    std::uint8_t priority = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(storage.add(Domain::predefined, c.key, Realm::Host,
                                "v" + std::to_string(priority), priority, Source::cloudDetection));
        ++priority;
    }
    EXPECT_FALSE(storage.add(Domain::predefined, "", Realm::Host, "v", 0, Source::unknown));
    EXPECT_FALSE(storage.add(Domain::predefined, "k", Realm::Host, "", 0, Source::unknown));
    ASSERT_EQ(storage.size(), std::size(cases));
    std::size_t i = 0;
    for (const auto& record : storage) {
        SCOPED_TRACE(record.key);
        EXPECT_EQ(record.key, cases[i].key);
        EXPECT_EQ(record.category, cases[i].category);
        EXPECT_EQ(record.priority, i);
        EXPECT_EQ(record.reserved, 0u);
        ++i;
    }
    const auto regions = storage.findAll("aws.region");
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0]->value, "v1");
    EXPECT_EQ(regions[1]->value, "v5");
}

TEST(ResourceAttributeStorageBuilder, ConvertsToUtf8RefusesWhatCannotBeAndAddsIfAbsent)
{
    logtest::RecordingLog log;
    resourceattributes::ResourceAttributeStorageBuilder builder(&log);
    EXPECT_TRUE(builder.add(Domain::predefined, "utf16", Realm::Host,
                            EncodedString(std::string("h\0i\0", 4), 1203), 3, Source::hostFile));
    EXPECT_FALSE(builder.add(Domain::predefined, "ebcdic", Realm::Host, EncodedString("x", EBCDIC),
                             3, Source::hostFile));
    EXPECT_TRUE(log.contains("Cannot convert resource attribute 'ebcdic' to UTF8: 'x'",
                             util::Log::LEVEL_WARNING));

    EXPECT_FALSE(builder.addIfAbsent("utf16", Realm::Process, EncodedString("other")));
    EXPECT_TRUE(builder.addIfAbsent("mapped", Realm::Process, EncodedString("m")));

    const auto shared = resourceattributes::makeSharedStorage(builder);
    EXPECT_TRUE(builder.storage().empty());
    ASSERT_EQ(shared->size(), 2u);
    const auto& first = *shared->begin();
    EXPECT_EQ(first.value, "hi");
    EXPECT_EQ(first.priority, 3);
    const auto& mapped = *std::next(shared->begin());
    EXPECT_EQ(mapped.domain, Domain::customerDefined);
    EXPECT_EQ(mapped.source, Source::centralConfigEnrichment);
    EXPECT_EQ(mapped.priority, 0);
    EXPECT_EQ(mapped.realm, Realm::Process);
    // The builder is usable again.
    EXPECT_TRUE(builder.add(Domain::predefined, "utf16", Realm::Host, EncodedString("again"), 0,
                            Source::hostFile));
}

TEST(ResourceAttributeTexts, NamesOfTheDescriptors)
{
    EXPECT_EQ(resourceattributes::qualifiedName(Realm::Host), "Realm::Host");
    EXPECT_EQ(resourceattributes::name(Realm::Technology), "Technology");
    EXPECT_EQ(resourceattributes::name(static_cast<Realm>(9)), "invalid Realm enum");
    EXPECT_EQ(resourceattributes::name(Source::centralConfigEnrichment), "centralConfigEnrichment");
    EXPECT_EQ(resourceattributes::name(Category::varnholdexID), "varnholdexID");
    EXPECT_EQ(resourceattributes::name(Domain::customerDefined), "customerDefined");
}

} // namespace resourceattributestest
