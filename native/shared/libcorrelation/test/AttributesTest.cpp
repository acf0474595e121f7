// Capture values, attributes, the bounded attribute sets and the aggregation key set.

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/node/Attributes.h>

#include <basics/hash/MurmurHash.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/AssertionErrorException.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace attributetest {

using correlation::AttachmentValue;
using correlation::Attribute;
using correlation::AttributeKeySet;
using correlation::CaptureValue;
using correlation::SpanAttributes;
using util::HashableString;
using namespace instrumentation::core;

CaptureValue text(const char* value)
{
    return CaptureValue(HashableString(value));
}

// The 64-bit parameter picks the integer constructor; a bare int would fit the bool, float and
// double ones just as well.
CaptureValue integer(std::int64_t value)
{
    return CaptureValue(value);
}

std::string json(const CaptureValue& value)
{
    std::string out;
    value.toJsonString(out);
    return out;
}

/// The message of what `call` throws as E, or "(nothing)".
template <typename E, typename F>
std::string thrown(F&& call)
{
    // An exception of a type other than E is not caught and ends the test as a failure, so E is
    // checked along with the message. The text is copied into the returned string before the
    // exception object goes away.
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing)";
}

// ---- Capture values --------------------------------------------------------------------

TEST(CaptureValueTest, ValidityByType)
{
    // A default-constructed HashableString has no CCSID. Validity of a text depends on that and on
    // the unavailable flag, not on its length: the empty text with a CCSID is valid. Zero and
    // false are valid too, so isValid() must not be read as a test for a non-empty or true value.
    HashableString noCcsid;
    HashableString unavailable("x");
    unavailable.setUnavailable(true);
    const struct {
        const char* name;
        CaptureValue value;
        bool valid;
    } cases[] = {
        {"default", CaptureValue(), false},
        {"null", CaptureValue::null(), false},
        {"zero", integer(0), true},
        {"false", CaptureValue(false), true},
        {"empty text with a CCSID", text(""), true},
        {"text without a CCSID", CaptureValue(noCcsid), false},
        {"unavailable text", CaptureValue(unavailable), false},
        {"character", CaptureValue::character(L'a'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.isValid(), c.valid) << c.name;
    }
}

TEST(CaptureValueTest, EqualityAndSums)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Doubles compare by IEEE rules, so a NaN differs even from itself, while two nulls or two
    // undefined values are equal.
    EXPECT_FALSE(CaptureValue(nan) == CaptureValue(nan));
    EXPECT_TRUE(CaptureValue::null() == CaptureValue::null());
    EXPECT_TRUE(CaptureValue() == CaptureValue());
    EXPECT_TRUE(text("a") == text("a"));
    EXPECT_FALSE(text("a") == text("b"));
    EXPECT_FALSE(integer(1) == CaptureValue(1.0)) << "types differ";
    HashableString hashed("a");
    // The bytes are the same "a", but the hash is one more than the real one. Equality takes the
    // hash into account and does not settle for equal bytes.
    hashed.setHash(HashableString::hashBytes("a", 1, util::ccsid::UTF8) + 1);
    EXPECT_FALSE(text("a") == CaptureValue(hashed)) << "the hashes differ";
    EXPECT_FALSE(CaptureValue() == text("a")) << "the left has no text";

    // Two operands of the same numeric type give a sum of that type; 1.5, 2.25 and 3.75 are exact
    // in binary, so the results can be compared with EXPECT_EQ.
    const CaptureValue floats = CaptureValue(1.5f) + CaptureValue(2.25f);
    ASSERT_EQ(floats.getType(), CAPTURE_TYPE_FLOAT);
    EXPECT_EQ(floats.getFloat(), 3.75f);
    EXPECT_EQ((CaptureValue(1.5) + CaptureValue(2.0)).getDouble(), 3.5);
    EXPECT_EQ((integer(40) + integer(2)).getInt64(), 42);
    // With operands of different types nothing is added or converted: 1 + 2.0 gives the integer 1.
    // Two texts are not concatenated either; again the left operand comes back.
    const CaptureValue mixed = integer(1) + CaptureValue(2.0);
    ASSERT_EQ(mixed.getType(), CAPTURE_TYPE_INTEGER) << "the left operand";
    EXPECT_EQ(mixed.getInt64(), 1);
    EXPECT_EQ((text("a") + text("b")).getString().text(), "a");
    // A sum at the edge of the range wraps instead of overflowing.
    EXPECT_EQ((integer(std::numeric_limits<std::int64_t>::max()) + integer(1)).getInt64(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(CaptureValueTest, JsonTexts)
{
    // Some forms are easy to mistake: an undefined value is an empty JSON string while a null is
    // the word null, and a character is its number, 65 for 'A'. The float 0.1f prints as 0.1,
    // without the extra digits that widening it to a double would bring out.
    const struct {
        CaptureValue value;
        const char* json;
    } cases[] = {
        {CaptureValue(), "\"\""},       {CaptureValue(true), "true"},
        {CaptureValue(false), "false"}, {CaptureValue::character(L'A'), "65"},
        {integer(-12), "-12"},          {CaptureValue(0.1), "0.1"},
        {CaptureValue(0.1f), "0.1"},    {text("a\"b"), "\"a\"b\""},
        {CaptureValue::null(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json(c.value), c.json);
    }
}

TEST(CaptureValueTest, AccessorsAssertTheirType)
{
    // An accessor does not convert: asking a double for an integer throws. The expected text
    // contains the asserted condition literally, so rewording that condition in the accessor
    // changes this message.
    EXPECT_THAT(thrown<util::AssertionErrorException>([] { CaptureValue(1.0).getInt64(); }),
                ::testing::HasSubstr(
                    "Assertion \"type==instrumentation::core::CAPTURE_TYPE_INTEGER\" failed."));
    EXPECT_THAT(thrown<util::AssertionErrorException>([] { integer(1).getString(); }),
                ::testing::HasSubstr("Assertion \"hasString()\" failed."));
}

TEST(CaptureValueTest, CopiesOwnTheirTextAndMovesLeaveNothing)
{
    CaptureValue first = text("a");
    CaptureValue copy = first;
    // Assigning to the copy must leave `first` alone, which shows that the two do not share a
    // text.
    copy = text("b");
    EXPECT_EQ(first.getString().text(), "a");

    CaptureValue source(
        correlation::CaptureValue(0, CAPTURE_TYPE_INTEGER, AttachmentValue::integer(7)));
    // Index 0 is checked because it is a real argument position, distinct from the -1 of a value
    // that has none.
    ASSERT_EQ(source.getArgumentIndex(), 0);
    CaptureValue moved(std::move(source));
    // Reading `source` after the move is intended: a moved-from value is guaranteed to be
    // undefined, not merely in some unspecified state. Move assignment below makes the same
    // promise and also resets the argument index to -1.
    EXPECT_EQ(source.getType(), CAPTURE_TYPE_UNDEFINED);
    CaptureValue target;
    target = std::move(moved);
    EXPECT_EQ(target.getInt64(), 7);
    EXPECT_EQ(target.getArgumentIndex(), 0);
    EXPECT_EQ(moved.getType(), CAPTURE_TYPE_UNDEFINED);
    EXPECT_EQ(moved.getArgumentIndex(), -1);
}

TEST(CaptureValueTest, FromAttachmentValues)
{
    // Booleans and characters arrive as integer attachments. Any non-zero number counts as true,
    // here 2, and a character takes the low 32 bits: 0x100000041 loses its top bit and leaves
    // 0x41, 'A'.
    EXPECT_TRUE(CaptureValue(1, CAPTURE_TYPE_BOOLEAN, AttachmentValue::integer(2)).getBool());
    EXPECT_EQ(
        CaptureValue(1, CAPTURE_TYPE_CHARACTER, AttachmentValue::integer(0x100000041)).getWchar(),
        L'A')
        << "the low 32 bits";
    EXPECT_EQ(CaptureValue(1, CAPTURE_TYPE_STRING, AttachmentValue::string(HashableString("s")))
                  .getString()
                  .text(),
              "s");
    EXPECT_EQ(CaptureValue(1, CAPTURE_TYPE_FLOAT, AttachmentValue::floatValue(0.5f)).getFloat(),
              0.5f);
    EXPECT_EQ(CaptureValue(1, CAPTURE_TYPE_NULL, AttachmentValue()).getType(), CAPTURE_TYPE_NULL);

    // The declared type and the kind of attachment have to agree. A mismatch is an assertion error
    // that names the failed check, whereas a type the constructor does not handle is a
    // std::invalid_argument.
    EXPECT_THAT(thrown<util::AssertionErrorException>(
                    [] { CaptureValue(1, CAPTURE_TYPE_DOUBLE, AttachmentValue::integer(1)); }),
                ::testing::HasSubstr("'isDouble()'"));
    EXPECT_THAT(thrown<util::AssertionErrorException>(
                    [] { CaptureValue(1, CAPTURE_TYPE_STRING, AttachmentValue::integer(1)); }),
                ::testing::HasSubstr("'isString() && key'"));
    EXPECT_EQ(thrown<std::invalid_argument>([] {
                  // The cast produces a CaptureType that the constructor has no case for.
                  CaptureValue(1, static_cast<CaptureType>(8), AttachmentValue::integer(1));
              }),
              "unknown field in captured argument or return value attachment");
}

// ---- Attributes ----------------------------------------------------------------------------

TEST(AttributeTest, ConstructorsRefuseWhatCannotBeSent)
{
    const HashableString k("k");
    // The builders are plain function pointers, so the lambdas cannot capture `k` and build their
    // own keys. Two cases also fix the order of the checks. An empty key with an empty array
    // reports the key. A text followed by an undefined value is both mixed and invalid, and
    // reports the invalid value.
    const struct {
        const char* name;
        void (*build)();
        const char* message;
    } cases[] = {
        {"empty key", [] { Attribute(HashableString(""), integer(1)); },
         "Attribute(): Attribute key must not be empty"},
        {"key without CCSID", [] { Attribute(HashableString(), std::vector<CaptureValue>{}); },
         "Attribute(): Attribute key must not be empty"},
        {"empty list", [] { Attribute(HashableString("k"), std::vector<Attribute>{}); },
         "Attribute(): Empty attribute lists are not supported"},
        {"empty list array",
         [] { Attribute(HashableString("k"), std::vector<std::vector<Attribute>>{}); },
         "Attribute(): empty arrays of attribute lists are not supported"},
        {"empty sublist",
         [] {
             // Two sublists are created and only the first gets a member; one empty sublist is
             // enough for the whole attribute to be refused.
             std::vector<std::vector<Attribute>> lists(2);
             lists[0].emplace_back(HashableString("a"), integer(1));
             Attribute(HashableString("k"), std::move(lists));
         },
         "Attribute(): empty attribute sublists are not supported"},
        {"empty array", [] { Attribute(HashableString("k"), std::vector<CaptureValue>{}); },
         "Attribute(): empty arrays are not supported"},
        {"mixed array",
         [] {
             // Both values are valid by themselves, so the difference in type is the one thing
             // left to refuse.
             Attribute(HashableString("k"),
                       std::vector<CaptureValue>{CaptureValue(true), integer(1)});
         },
         "Attribute(): All values in array must have the same type"},
        {"null in array",
         [] {
             Attribute(HashableString("k"),
                       std::vector<CaptureValue>{integer(1), CaptureValue::null()});
         },
         "Attribute(): Value is invalid (null)"},
        {"invalid before mixed",
         [] {
             Attribute(HashableString("k"), std::vector<CaptureValue>{text("a"), CaptureValue()});
         },
         "Attribute(): Value is invalid (\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown<std::runtime_error>(c.build), c.message) << c.name;
    }
    // A null is treated differently by position: as a single value it can be constructed and shows
    // up in isValid(), inside an array the constructor throws. Callers with single values
    // therefore have to ask isValid() themselves.
    const Attribute nullValue(k, CaptureValue::null());
    EXPECT_FALSE(nullValue.isValid()) << "built, but not valid";
    EXPECT_TRUE(Attribute(k, integer(0)).isValid());
}

TEST(AttributeTest, JsonTextsOfEveryShape)
{
    const HashableString k("k");
    // The result is one JSON member, key and value, without surrounding braces.
    EXPECT_EQ(Attribute(k, integer(5)).toJsonString(), "\"k\": 5");
    EXPECT_EQ(Attribute(k, std::vector<CaptureValue>{integer(1), integer(2)}).toJsonString(),
              "\"k\": [1, 2]");
    std::vector<Attribute> list;
    list.emplace_back(HashableString("a"), CaptureValue(true));
    list.emplace_back(HashableString("b"), text("x"));
    EXPECT_EQ(Attribute(k, std::move(list)).toJsonString(), "\"k\": {\"a\": true, \"b\": \"x\"}");
    std::vector<std::vector<Attribute>> lists(2);
    lists[0].emplace_back(HashableString("a"), integer(1));
    lists[1].emplace_back(HashableString("b"), integer(2));
    // A null is allowed as the value of a member in a sublist, where it prints as null. The
    // refusal of nulls applies to the elements of a value array.
    lists[1].emplace_back(HashableString("c"), CaptureValue::null());
    EXPECT_EQ(Attribute(k, std::move(lists)).toJsonString(),
              "\"k\": [{\"a\": 1}, {\"b\": 2, \"c\": null}]");
}

TEST(AttributeTest, CopiesAreDeepAndMovesTakeEverything)
{
    std::vector<Attribute> inner;
    inner.emplace_back(HashableString("a"), integer(1));
    Attribute original(HashableString("k"), std::move(inner));
    Attribute copy = original;
    // Replacing the whole copy must not reach into the list of `original`: the member "a" stays 1
    // there and is 2 in the copy.
    copy = Attribute(HashableString("k"),
                     std::vector<Attribute>{Attribute(HashableString("a"), integer(2))});
    ASSERT_NE(original.getList(), nullptr);
    EXPECT_EQ((*original.getList())[0].getValue().getInt64(), 1);
    EXPECT_EQ((*copy.getList())[0].getValue().getInt64(), 2);

    Attribute array(HashableString("k"), std::vector<CaptureValue>{integer(1)});
    Attribute target = original;
    // The target held a list and receives an array. The assignment has to drop the list as well as
    // take the array, or the attribute would have two shapes at once.
    target = std::move(array);
    EXPECT_EQ(target.getList(), nullptr) << "the list the target held is gone";
    ASSERT_TRUE(target.getArray().has_value());
    EXPECT_EQ(target.getArrayType(), CAPTURE_TYPE_INTEGER);
    // A moved-from std::optional still holds a value, here an emptied vector. has_value() is
    // therefore no sign that the array is usable, and isValid() has to look at the contents to
    // return false.
    EXPECT_TRUE(array.getArray().has_value() && array.getArray()->empty());
    EXPECT_FALSE(array.isValid());

    Attribute fromList(std::move(copy));
    // The list behaves differently from the array: after the move its pointer is null.
    EXPECT_EQ(copy.getList(), nullptr);
    EXPECT_NE(fromList.getList(), nullptr);
    // The target still has the array moved in above. Copying from an attribute that has a list
    // must clear that array, not just add the list.
    target = fromList;
    EXPECT_FALSE(target.getArray().has_value()) << "a source without an array clears it";
}

TEST(AttributeTest, LogTextsNeverShowTheTexts)
{
    std::vector<Attribute> list;
    list.emplace_back(HashableString("secret.key"), text("hunter2"));
    // The text sits one level down, in a member of a list, so the check covers nested values as
    // well. Keys do appear in the log text; values that must stay private must not be put into
    // keys.
    const Attribute attribute(HashableString("k"), std::move(list));
    EXPECT_THAT(attribute.toLogString(), ::testing::Not(::testing::HasSubstr("hunter2")));
    EXPECT_THAT(attribute.toLogString(), ::testing::HasSubstr("secret.key"));
}

// ---- Bounded sets --------------------------------------------------------------------------

SpanAttributes numbered(int from, int count)
{
    // Gives the keys k<from> onwards the number in their name as value: numbered(5, 1) is { k5: 5
    // }. Overlaps between two sets can thus be read off their ranges. A count above 64 would fail
    // the expectation inside.
    SpanAttributes set;
    for (int i = from; i < from + count; ++i) {
        EXPECT_TRUE(set.add(HashableString("k" + std::to_string(i)), integer(i)).isSuccess());
    }
    return set;
}

std::int64_t valueOf(const SpanAttributes& set, const char* key)
{
    const Attribute* attribute = set.find(HashableString(key));
    // A missing key gives -1, so the tests use non-negative values to keep the two apart. The
    // value has to be an integer, since getInt64() asserts that.
    return attribute != nullptr ? attribute->getValue().getInt64() : -1;
}

constexpr const char* FULL = "A maximum number of attributes per node is reached, attribute was "
                             "not added";
constexpr const char* ALL_OR_NOTHING = "Adding attributes might exceed the per-node attribute "
                                       "limit, no attribute was added";
constexpr const char* ONE_BY_ONE = "Attribute limit reached, not adding any more attributes";

TEST(AttributeSetTest, AddStopsAtSixtyFourEvenForAKeyItHolds)
{
    SpanAttributes set = numbered(0, 63);
    // 63 + 1 fills the set exactly; the 64th attribute is still accepted.
    EXPECT_TRUE(set.add(HashableString("new"), integer(1)).isSuccess());
    EXPECT_EQ(set.size(), 64u);
    EXPECT_EQ(set.add(HashableString("other"), integer(1)).message(), FULL);
    // The size is checked before the key is looked up, so a full set refuses even to overwrite k1,
    // and its value stays 1.
    EXPECT_EQ(set.add(HashableString("k1"), integer(100)).message(), FULL);
    EXPECT_EQ(valueOf(set, "k1"), 1);

    // Below the limit the mode decides: KeepExisting leaves 1 in place and still reports success,
    // the default overwrites it with 10. Success therefore does not tell the caller that its value
    // was stored.
    SpanAttributes small = numbered(0, 2);
    EXPECT_TRUE(
        small.add(HashableString("k1"), integer(10), SpanAttributes::KeepExisting).isSuccess());
    EXPECT_EQ(valueOf(small, "k1"), 1);
    EXPECT_TRUE(small.add(HashableString("k1"), integer(10)).isSuccess());
    EXPECT_EQ(valueOf(small, "k1"), 10);
}

TEST(AttributeSetTest, AddAllOfATemporaryIsAllOrNothing)
{
    // The check adds up the two sizes without looking for overlaps. 63 + 1 = 64 is refused,
    // although k5 is already in the set and the result would have stayed at 63. An empty source
    // passes.
    SpanAttributes set = numbered(0, 63);
    SpanAttributes one = numbered(5, 1);
    EXPECT_EQ(set.addAll(std::move(one)).message(), ALL_OR_NOTHING) << "even for a present key";
    EXPECT_TRUE(set.addAll(SpanAttributes{}).isSuccess());

    // Overwrite: the set takes the new values; the source keeps the ones they replaced.
    SpanAttributes own = numbered(0, 3);
    SpanAttributes source;
    source.add(HashableString("k1"), integer(100));
    source.add(HashableString("k9"), integer(9));
    // `source` is passed as an rvalue but used afterwards on purpose. k9 moves over, while k1
    // trades places: the set ends with 100, the source with the old 1. The size becomes 3 + 1 = 4.
    ASSERT_TRUE(own.addAll(std::move(source)).isSuccess());
    EXPECT_EQ(own.size(), 4u);
    EXPECT_EQ(valueOf(own, "k1"), 100);
    EXPECT_EQ(valueOf(own, "k9"), 9);
    EXPECT_EQ(source.size(), 1u);
    EXPECT_EQ(valueOf(source, "k1"), 1);

    // KeepExisting: own values stay; the overlapping entries stay in the source.
    SpanAttributes kept = numbered(0, 3);
    SpanAttributes overlapping;
    overlapping.add(HashableString("k2"), integer(200));
    overlapping.add(HashableString("k7"), integer(7));
    // Without overwriting, k7 is taken and k2 is not. The source is left with what was passed
    // over, its k2 still 200, so the caller can find out which entries did not go in.
    ASSERT_TRUE(kept.addAll(std::move(overlapping), SpanAttributes::KeepExisting).isSuccess());
    EXPECT_EQ(valueOf(kept, "k2"), 2);
    EXPECT_EQ(valueOf(kept, "k7"), 7);
    EXPECT_EQ(overlapping.size(), 1u);
    EXPECT_EQ(valueOf(overlapping, "k2"), 200);
}

TEST(AttributeSetTest, AddAllOfAConstSetFillsUpToTheLimit)
{
    SpanAttributes set = numbered(0, 60);
    const SpanAttributes ten = numbered(100, 10);
    // A const source selects the copying form, which adds one by one: of the ten, four fit into 60
    // before the limit stops it. Unlike the form for temporaries, a failure here leaves the set
    // changed.
    EXPECT_EQ(set.addAll(ten).message(), ONE_BY_ONE);
    EXPECT_EQ(set.size(), 64u);
    EXPECT_EQ(ten.size(), 10u);

    SpanAttributes full = numbered(0, 64);
    const SpanAttributes same = numbered(0, 64);
    // With the same 64 keys and KeepExisting nothing would have to change, yet the full set
    // reports the limit. An empty source succeeds even against a full set.
    EXPECT_EQ(full.addAll(same, SpanAttributes::KeepExisting).message(), ONE_BY_ONE);
    EXPECT_TRUE(full.addAll(SpanAttributes{}).isSuccess());

    SpanAttributes some = numbered(0, 2);
    SpanAttributes update;
    update.add(HashableString("k0"), integer(50));
    // `update` is a named object and binds to the copying form, so it keeps its entry and can be
    // applied a second time below.
    ASSERT_TRUE(some.addAll(update, SpanAttributes::KeepExisting).isSuccess());
    EXPECT_EQ(valueOf(some, "k0"), 0);
    ASSERT_TRUE(some.addAll(update).isSuccess());
    EXPECT_EQ(valueOf(some, "k0"), 50);
}

TEST(AttributeSetTest, EraseIfAndMoves)
{
    SpanAttributes set = numbered(0, 6);
    // The values 0, 2 and 4 match; the result is the number of attributes removed, not the number
    // left.
    EXPECT_EQ(set.eraseIf([](const Attribute& a) { return a.getValue().getInt64() % 2 == 0; }), 3u);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.find(HashableString("k0")), nullptr);
    SpanAttributes taken(std::move(set));
    EXPECT_EQ(taken.size(), 3u);
    // A moved-from set is empty and can still be asked about it.
    EXPECT_TRUE(set.empty());
    SpanAttributes other = numbered(0, 1);
    // The unqualified call finds the swap that belongs to SpanAttributes by argument-dependent
    // lookup.
    swap(other, taken);
    EXPECT_EQ(other.size(), 3u);
    EXPECT_EQ(taken.size(), 1u);
}

// ---- The aggregation key set ---------------------------------------------------------------

TEST(AttributeKeySetTest, MergesNumericValuesOfItsScope)
{
    // Merging adds up the values of keys that belong to the key set and to the given scope. It
    // changes the first set of the call and leaves the second as it was.
    const AttributeKeySet keys = AttributeKeySet::create(0);
    const HashableString charge("db.cosmosdb.request_charge");
    SpanAttributes target;
    target.add(charge, CaptureValue(1.5));
    SpanAttributes source;
    source.add(charge, CaptureValue(2.0));
    source.add(HashableString("other"), CaptureValue(1.0));

    // Scope 3 does not match the request charge key, so the target keeps its 1.5. With scope 1 the
    // same call gives 1.5 + 2.0 = 3.5.
    keys.mergeNumericValues(3, target, source);
    EXPECT_EQ(target.find(charge)->getValue().getDouble(), 1.5) << "another scope";
    keys.mergeNumericValues(1, target, source);
    EXPECT_EQ(target.find(charge)->getValue().getDouble(), 3.5);
    // "other" exists in the source alone and is not copied: merging updates entries the target
    // already has and does not add new ones.
    EXPECT_EQ(target.size(), 1u) << "keys of the source alone are not taken";

    SpanAttributes integers;
    integers.add(charge, integer(1));
    // An integer target and a double source are not converted; the target keeps 1.
    keys.mergeNumericValues(1, integers, source);
    EXPECT_EQ(integers.find(charge)->getValue().getInt64(), 1) << "the types differ";
}

TEST(AttributeKeySetTest, RemovesItsKeysAndHashesIdentifyingTexts)
{
    const AttributeKeySet keys = AttributeKeySet::create(0);
    SpanAttributes set;
    set.add(HashableString("http.route"), text("/a"));
    // http.route is not in the key set, so there is nothing to hash and the result is 0. Zero thus
    // stands for "no identifying text found".
    EXPECT_EQ(keys.hashStringValues(set), 0u);

    set.add(HashableString("aws.request_id"), text("req-1"));
    // The charge is in the key set but is a number. The expected hash below contains a single
    // text, which shows that numbers do not contribute.
    set.add(HashableString("db.cosmosdb.request_charge"), CaptureValue(1.0));
    // The running hash over (previous hash, text hash) as two little-endian words.
    const std::uint64_t textHash = basics::hash::murmurHash64A("req-1", 5, 0xe17a1465);
    // The first eight bytes stay zero: they are the previous hash, which is 0 before the first
    // text. The loop fills the other eight by shifting, lowest byte first, so the expected value
    // does not depend on the byte order of the host.
    unsigned char words[16] = {};
    for (int i = 0; i < 8; ++i) {
        words[8 + i] = static_cast<unsigned char>(textHash >> (8 * i));
    }
    EXPECT_EQ(keys.hashStringValues(set), basics::hash::murmurHash64A(words, 16, 0xe17a1465));

    SpanAttributes both = set;
    both.add(HashableString("aws.xray.trace_id"), text("t"));
    // A second identifying text is chained onto the first and has to change the result.
    EXPECT_NE(keys.hashStringValues(both), keys.hashStringValues(set));

    // Three of the four attributes are in the key set and go, the numeric charge among them;
    // http.route is left.
    keys.removeKeys(both);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_NE(both.find(HashableString("http.route")), nullptr);
}

TEST(AttributeKeySetTest, AgentsOfTypeTwoAlsoMatchUtf16Keys)
{
    // Type 0 has three keys. Type 2 has six entries, and a key in UTF-16 is then recognised as
    // well.
    EXPECT_EQ(AttributeKeySet::create(0).entries().size(), 3u);
    const AttributeKeySet keys = AttributeKeySet::create(2);
    ASSERT_EQ(keys.entries().size(), 6u);
    // The 14 characters of aws.request_id take 28 bytes in UTF-16LE. The length is passed
    // explicitly because every second byte is zero.
    const HashableString utf16(basics::string::EncodedString(
        std::string("a\0w\0s\0.\0r\0e\0q\0u\0e\0s\0t\0_\0i\0d\0", 28), util::ccsid::UTF16LE));
    SpanAttributes set;
    set.add(utf16, text("x"));
    // A result other than 0 means that the UTF-16 key was recognised; removeKeys() then has to
    // find it by the same comparison.
    EXPECT_NE(keys.hashStringValues(set), 0u);
    keys.removeKeys(set);
    EXPECT_TRUE(set.empty());
}

} // namespace attributetest

namespace {

TEST(AttributeKeyPropagationTest, KeysMatchInUtf8AfterConversion)
{
    // The listed names are plain UTF-8 strings. A key in another character set has to be converted
    // before it can be looked up, as the raw UTF-16 bytes would not match.
    const std::unordered_set<std::string> list = {"http.method", "db.system"};
    // Builds a key in the given character set from UTF-8 text. A return of 0 from tryTo means
    // success. The check is a non-fatal EXPECT, because a fatal ASSERT cannot be used in a
    // function that returns a value.
    const auto inCcsid = [](const char* utf8, std::uint16_t ccsid) {
        basics::string::EncodedString converted;
        EXPECT_EQ(util::encoding::convert::tryTo(
                      basics::string::EncodedStringView(std::string_view(utf8), util::ccsid::UTF8),
                      ccsid, converted),
                  0);
        return util::HashableString(std::move(converted));
    };
    struct Case {
        const char* name;
        util::HashableString key;
        bool expected;
    };
    // In the last case the bytes are those of the listed "db.system" and only the label is CCSID
    // 37. The lookup has to go by the character set and must not compare the bytes of a key it
    // cannot convert.
    const std::vector<Case> cases = {
        {"utf-8", util::HashableString("http.method"), true},
        {"ascii",
         util::HashableString(basics::string::EncodedString("db.system", util::ccsid::ASCII7)),
         true},
        {"utf-16le converted", inCcsid("db.system", util::ccsid::UTF16LE), true},
        {"utf-16be converted", inCcsid("http.method", util::ccsid::UTF16BE), true},
        {"not listed", util::HashableString("http.route"), false},
        {"no conversion from the character set", // EBCDIC is not converted: never a match
         util::HashableString(basics::string::EncodedString("db.system", 37)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(correlation::isInPropagationList(c.key, list), c.expected) << c.name;
    }
}

} // namespace
