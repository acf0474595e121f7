// Attributes on the wire: the trace protocol's AttributeKeyValue and the agent protocol's
// SpanAttributeMessage, byte for byte.

#include "SubPathMessageReader.h"
#include "TestLog.h"

#include <correlation/node/AttributeWriter.h>
#include <correlation/node/Attributes.h>
#include <correlation/spanprotocol/AttributeEncoding.h>

#include <protostream/OutputBuffer.h>
#include <protostream/attachment/SpanAttribute.proto.h>
#include <protostream/vostrelan/brev/proto/common/v1/common.proto.h>
#include <util/AssertionErrorException.h>
#include <util/ccsid/Ccsid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attributewiretest {

using correlation::Attribute;
using correlation::AttributeWriter;
using correlation::CaptureValue;
using correlationtest::TestLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::HashableString;

using WireFields = std::vector<wire::Field>;

// An int handed straight to CaptureValue could convert equally well to bool, float, double or a
// 64-bit integer. Going through a std::int64_t parameter settles the choice, so integer(1) is an
// integer value and not a boolean.
CaptureValue integer(std::int64_t value)
{
    return CaptureValue(value);
}

CaptureValue text(const char* value)
{
    return CaptureValue(HashableString(value));
}

/// The finished AttributeKeyValue element of one attribute.
std::string keyValue(const Attribute& attribute, util::Log& log)
{
    protostream::OutputBuffer buffer(256);
    {
        // The encoder gets a block of its own so that it is destroyed before the buffer is read.
        // Conversion failures are reported through `log`, and the returned string may then be
        // empty or partial.
        protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder encoder(buffer);
        attribute.encode(encoder, log);
    }
    return wire::finished(buffer);
}

/// The finished SpanAttributeMessage of one attribute.
std::string spanMessage(const Attribute& attribute, std::size_t keyLimit = 0,
                        std::size_t valueLimit = 0)
{
    protostream::OutputBuffer buffer(256);
    {
        protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(buffer);
        // A limit of 0, the default in this helper, means that keys and texts go out at full
        // length. Unlike Attribute::encode, this path takes no log.
        AttributeWriter::writeSpanAttribute(encoder, attribute, keyLimit, valueLimit);
    }
    return wire::finished(buffer);
}

/// `depth` lists around an integer leaf: l0 { l1 { ... { leaf: 1 } } }.
Attribute nested(int depth)
{
    Attribute inner(HashableString("leaf"), integer(1));
    // Works from the inside out, because a list needs its members when it is built. For depth 2
    // the loop runs level 1 and then level 0, which gives l0 { l1 { leaf: 1 } }. A depth of 0
    // returns the bare leaf.
    for (int level = depth - 1; level >= 0; --level) {
        std::vector<Attribute> list;
        // `inner` is moved from here and gets a new value in the next statement, before anything
        // reads it again.
        list.push_back(std::move(inner));
        inner = Attribute(HashableString("l" + std::to_string(level)), std::move(list));
    }
    return inner;
}

// ---- AttributeKeyValue ---------------------------------------------------------------------

TEST(AttributeKeyValueTest, TypeFirstThenTheValuesThenTheKey)
{
    TestLog log;
    const HashableString k("k");
    // A protobuf tag byte is the field number times 8 plus the wire type. "10 01 20 05 0a 01 6b"
    // therefore reads: field 2 (the type) = 1, field 4 = 5, field 1 (the key) = one byte, "k".
    // Arrays add 16 to the type of their elements: booleans are type 3, a boolean array is 0x13 =
    // 19. Array elements repeat their own field, 10 for booleans, 8 for integers and 7 for texts.
    const struct {
        const char* name;
        Attribute attribute;
        const char* hex;
    } cases[] = {
        {"integer", Attribute(k, integer(5)), "10 01 20 05 0a 01 6b"},
        {"character as its code", Attribute(k, CaptureValue::character(L'A')),
         "10 01 20 41 0a 01 6b"},
        {"float widened to a double", Attribute(k, CaptureValue(0.5f)),
         "10 02 29 00 00 00 00 00 00 e0 3f 0a 01 6b"},
        {"boolean", Attribute(k, CaptureValue(true)), "10 03 30 01 0a 01 6b"},
        {"text", Attribute(k, text("v")), "10 00 1a 01 76 0a 01 6b"},
        {"boolean array in order",
         Attribute(k, std::vector<CaptureValue>{CaptureValue(true), CaptureValue(false)}),
         "10 13 50 01 50 00 0a 01 6b"},
        {"integer array", Attribute(k, std::vector<CaptureValue>{integer(1), integer(2)}),
         "10 11 40 01 40 02 0a 01 6b"},
        {"text array", Attribute(k, std::vector<CaptureValue>{text("a"), text("b")}),
         "10 10 3a 01 61 3a 01 62 0a 01 6b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::hex(keyValue(c.attribute, log)), c.hex) << c.name;
    }
    // One log serves all the cases, so a single warning from any of them fails here.
    EXPECT_TRUE(log.texts().empty());
}

// A list is type 5 with its members wrapped in field 11; in the expected bytes 0x12 = 18 covers
// two members of 2 + 7 bytes. Each member is a complete AttributeKeyValue of its own, with type,
// value and key.
TEST(AttributeKeyValueTest, ListsAndListArraysKeepTheirMembersInOrder)
{
    TestLog log;
    std::vector<Attribute> list;
    list.emplace_back(HashableString("a"), integer(1));
    list.emplace_back(HashableString("b"), CaptureValue(true));
    EXPECT_EQ(wire::hex(keyValue(Attribute(HashableString("m"), std::move(list)), log)),
              "10 05 5a 12 0a 07 10 01 20 01 0a 01 61 0a 07 10 03 30 01 0a 01 62 0a 01 6d");

    std::vector<std::vector<Attribute>> lists(2);
    lists[0].emplace_back(HashableString("a"), integer(1));
    lists[1].emplace_back(HashableString("b"), integer(2));
    const WireFields fields =
        wire::parse(keyValue(Attribute(HashableString("m"), std::move(lists)), log));
    // An array of lists repeats field 12 once per list, between the type and the key. The
    // assertion is fatal because the lines below index into `fields`.
    ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(2, 12, 12, 1));
    // 21 is 16 for an array plus 5 for a list, the same sum as in the scalar arrays.
    EXPECT_EQ(fields[0].value, 21u);
    EXPECT_EQ(wire::hex(fields[1].bytes), "0a 07 10 01 20 01 0a 01 61");
    EXPECT_EQ(wire::hex(fields[2].bytes), "0a 07 10 01 20 02 0a 01 62");
}

// nested(8) yields the lists l0 to l7 with the leaf inside l7. Seven lists are written in full, l0
// to l6, and l7 is the first one past the limit.
TEST(AttributeKeyValueTest, ListsNestedEightDeepEndInAnEmptyText)
{
    TestLog log;
    std::string element = keyValue(nested(8), log);
    // Each turn peels off one list: field 11 holds the wrapper, whose single entry is the next
    // element. After seven turns `element` is what was written for l7.
    for (int depth = 0; depth < 7; ++depth) {
        const WireFields fields = wire::parse(element);
        ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(2, 11, 1)) << "depth " << depth;
        EXPECT_EQ(fields[0].value, 5u);
        const WireFields map = wire::parse(fields[1].bytes);
        ASSERT_EQ(map.size(), 1u);
        element = map[0].bytes;
    }
    // The list at depth 7: an empty text of type 0 instead of its members.
    EXPECT_EQ(wire::hex(element), "10 00 1a 00 0a 02 6c 37");
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("Maximum nesting depth (7) reached")));

    // The boundary from the other side: with nested(7) the deepest list is l6, and the leaf below
    // it is a scalar, so the limit is not met and no warning appears.
    log.clear();
    keyValue(nested(7), log);
    EXPECT_TRUE(log.texts().empty()) << "seven levels fit";
}

TEST(AttributeKeyValueTest, KeysInUtf8OrAsciiAreWrittenAsTheyAreOthersConverted)
{
    TestLog log;
    // The key holds the two bytes c3 a9 even when it is labelled ASCII7, where they are no valid
    // characters. That they come out unchanged shows that these four CCSIDs are copied without
    // conversion or checking.
    for (std::uint16_t ccsid : {util::ccsid::UTF8, util::ccsid::UTF8_IBM_PUA_1208,
                                util::ccsid::ASCII7, util::ccsid::UTF8_UNICODE2_IBM_PUA}) {
        const HashableString key(basics::string::EncodedString(std::string("k\xc3\xa9"), ccsid));
        const WireFields fields = wire::parse(keyValue(Attribute(key, integer(1)), log));
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[2].bytes, "k\xc3\xa9") << ccsid;
    }
    // The length 4 has to be given, since the text contains zero bytes at which a plain C string
    // would end. The code units 006b and 00e9 become 6b and c3 a9 in UTF-8.
    const HashableString utf16(
        basics::string::EncodedString(std::string("k\0\xe9\0", 4), util::ccsid::UTF16LE));
    EXPECT_EQ(wire::parse(keyValue(Attribute(utf16, integer(1)), log))[2].bytes, "k\xc3\xa9");
    EXPECT_TRUE(log.texts().empty());

    // A CCSID that does not convert: a warning, and the element stays empty.
    const HashableString latin(basics::string::EncodedString(std::string("caf\xe9"), 1252));
    // The key is dealt with before the value, so when its conversion fails the integer is not
    // written either.
    EXPECT_EQ(keyValue(Attribute(latin, integer(1)), log), "");
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("Failed to convert key from CCSID(1252) to "
                                                   "UTF8")));
}

TEST(AttributeKeyValueTest, FailuresLeaveWhatWasWritten)
{
    TestLog log;
    // Not valid: nothing at all, not even the key.
    EXPECT_EQ(keyValue(Attribute(HashableString("k"), CaptureValue::null()), log), "");
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("Invalid key or value")));
    log.clear();

    // An array element that does not convert stops the array: the elements after it (written
    // before it) stay, and no type is written.
    const CaptureValue latin(
        HashableString(basics::string::EncodedString(std::string("caf\xe9"), 1252)));
    const Attribute array(HashableString("k"),
                          std::vector<CaptureValue>{text("a"), latin, text("c")});
    // The element is filled from its end: key first, then the array from last to first, then the
    // type. Here "c" is written, the 1252 text fails, and "a" and the type are not reached. That
    // leaves field 7 with "c" and field 1 with the key.
    const WireFields fields = wire::parse(keyValue(array, log));
    ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(7, 1));
    EXPECT_EQ(fields[0].bytes, "c");
    EXPECT_THAT(log.texts(), ElementsAre(HasSubstr("from CCSID(1252) to UTF8")));
    EXPECT_THAT(log.texts()[0], ::testing::Not(HasSubstr("caf"))) << "texts stay out of logs";
}

// ---- SpanAttributeMessage ------------------------------------------------------------------

TEST(SpanAttributeMessageTest, ScalarsStandBeforeTheirKey)
{
    const HashableString k("k");
    // The layout differs from AttributeKeyValue: there is no type field, the field number of the
    // value tells its type, and texts and keys are messages themselves. "0a 03 1a 01 6b" is the
    // key in field 1, three bytes long, with the text "k" in its field 3. A float keeps its four
    // bytes in field 4 instead of being widened. The integer -1 takes ten varint bytes, as there
    // is no zigzag coding.
    const struct {
        const char* name;
        Attribute attribute;
        const char* hex;
    } cases[] = {
        {"integer", Attribute(k, integer(5)), "10 05 0a 03 1a 01 6b"},
        {"negative integer", Attribute(k, integer(-1)),
         "10 ff ff ff ff ff ff ff ff ff 01 0a 03 1a 01 6b"},
        {"double", Attribute(k, CaptureValue(0.5)), "19 00 00 00 00 00 00 e0 3f 0a 03 1a 01 6b"},
        {"float", Attribute(k, CaptureValue(0.5f)), "25 00 00 00 3f 0a 03 1a 01 6b"},
        {"text", Attribute(k, text("v")), "2a 03 1a 01 76 0a 03 1a 01 6b"},
        {"boolean", Attribute(k, CaptureValue(false)), "30 00 0a 03 1a 01 6b"},
        {"null: the key only", Attribute(k, CaptureValue::null()), "0a 03 1a 01 6b"},
        {"character: nothing", Attribute(k, CaptureValue::character(L'x')), ""},
        {"nothing at all", Attribute(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::hex(spanMessage(c.attribute)), c.hex) << c.name;
    }
}

TEST(SpanAttributeMessageTest, LongKeysAndTextsAreCutToTheirLimits)
{
    const std::string longKey(300, 'k');
    HashableString key(longKey);
    // With a hash set, an uncut key is sent by its id alone, which the second half of this test
    // relies on. The hash has to cover the full 300 bytes.
    key.setHash(HashableString::hashBytes(longKey.data(), longKey.size(), util::ccsid::UTF8));
    // Key limit 256, text limit 4: both are exceeded, by 300 and by 10 bytes.
    const WireFields fields = wire::parse(spanMessage(Attribute(key, text("0123456789")), 256, 4));
    ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(5, 1));
    // The cut key loses its id: its text goes, marked truncated.
    const WireFields keyFields = wire::parse(fields[1].bytes);
    // Field 4 is the truncation mark and field 3 the text. The cut value has the same form: "20
    // 01" for the mark, then "1a 04" and the four bytes "0123".
    ASSERT_THAT(correlationtest::numbers(keyFields), ElementsAre(4, 3));
    EXPECT_EQ(keyFields[0].value, 1u);
    EXPECT_EQ(keyFields[1].bytes, std::string(256, 'k'));
    EXPECT_EQ(wire::hex(fields[0].bytes), "20 01 1a 04 30 31 32 33");

    // Within the limits, or without one, nothing is cut (and the hashed key goes by its id).
    const WireFields whole = wire::parse(spanMessage(Attribute(key, text("0123456789")), 0, 0));
    EXPECT_EQ(wire::hex(whole[0].bytes), "1a 0a 30 31 32 33 34 35 36 37 38 39");
    EXPECT_THAT(correlationtest::numbers(wire::parse(whole[1].bytes)), ElementsAre(1));
    HashableString storage;
    // The limit is inclusive: 300 bytes against a limit of 300 gives back the key itself, and
    // `storage` is not used. Comparing addresses is what proves that no copy was made.
    EXPECT_EQ(&AttributeWriter::limited(key, 300, storage), &key) << "no copy when it fits";
}

TEST(SpanAttributeMessageTest, ArraysStandInReverseOrder)
{
    // Each element type has its own list field, 7 for integers up to 11 for booleans, and the list
    // precedes the key. The integers 1, 2, 3 come out as 08 03, 08 02, 08 01; a reader that needs
    // the original order has to turn the list round.
    const HashableString k("k");
    const struct {
        const char* name;
        std::vector<CaptureValue> values;
        const char* hex;
    } cases[] = {
        {"integers",
         {integer(1), integer(2), integer(3)},
         "3a 06 08 03 08 02 08 01 0a 03 1a 01 6b"},
        {"doubles", {CaptureValue(0.5)}, "42 09 09 00 00 00 00 00 00 e0 3f 0a 03 1a 01 6b"},
        {"floats",
         {CaptureValue(0.5f), CaptureValue(1.0f)},
         "4a 0a 0d 00 00 80 3f 0d 00 00 00 3f 0a 03 1a 01 6b"},
        {"texts", {text("a"), text("b")}, "52 0a 0a 03 1a 01 62 0a 03 1a 01 61 0a 03 1a 01 6b"},
        {"booleans", {CaptureValue(true), CaptureValue(false)}, "5a 04 08 00 08 01 0a 03 1a 01 6b"},
    };
    for (const auto& c : cases) {
        // The table is const, so moving out of `c.values` directly would copy silently; the copy
        // is made explicit here.
        std::vector<CaptureValue> values = c.values;
        EXPECT_EQ(wire::hex(spanMessage(Attribute(k, std::move(values)))), c.hex) << c.name;
    }
}

TEST(SpanAttributeMessageTest, ArrayWriterTakesOnlyTheFirstValuesType)
{
    protostream::OutputBuffer buffer(128);
    {
        protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(buffer);
        // The first value makes this an integer list. The text "x" is skipped without an error,
        // and the remaining integers follow in reverse: 2, then 1.
        correlation::writeArrayValues(encoder, {integer(1), text("x"), integer(2)}, 0);
    }
    EXPECT_EQ(wire::hex(wire::finished(buffer)), "3a 04 08 02 08 01");

    protostream::OutputBuffer characters(128);
    {
        protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(
            characters);
        correlation::writeArrayValues(encoder, {CaptureValue::character(L'a')}, 0);
    }
    EXPECT_EQ(characters.size(), 0u) << "no list for characters";

    protostream::OutputBuffer cut(128);
    {
        protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(cut);
        correlation::writeArrayValues(encoder, {text("abcdef")}, 2);
    }
    // The limit of 2 reaches the texts inside an array too: "abcdef" becomes "ab" with the
    // truncation mark 20 01 in front.
    EXPECT_EQ(wire::hex(wire::finished(cut)), "52 08 0a 06 20 01 1a 02 61 62");

    protostream::OutputBuffer unused(16);
    protostream::protocols::messages::attachment::SpanAttributeMessageEncoder encoder(unused);
    // A try block instead of EXPECT_THROW, because the message is checked as well. ADD_FAILURE
    // covers the case that nothing is thrown.
    try {
        correlation::writeArrayValues(encoder, std::vector<CaptureValue>{}, 0);
        ADD_FAILURE() << "an empty array was written";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Assertion \"!values.empty()\" failed."));
    }
}

// Maps differ from arrays in that their entries keep the order of the vector, here a before b. A
// map is field 12 and a list of maps field 13, in which each map has a wrapper of its own (0a 09).
TEST(SpanAttributeMessageTest, MapsAndMapListsInContainerOrder)
{
    std::vector<Attribute> map;
    map.emplace_back(HashableString("a"), integer(1));
    map.emplace_back(HashableString("b"), integer(2));
    EXPECT_EQ(wire::hex(spanMessage(Attribute(HashableString("m"), std::move(map)))),
              "62 12 0a 07 10 01 0a 03 1a 01 61 0a 07 10 02 0a 03 1a 01 62 0a 03 1a 01 6d");

    std::vector<std::vector<Attribute>> maps(2);
    maps[0].emplace_back(HashableString("a"), integer(1));
    maps[1].emplace_back(HashableString("b"), integer(2));
    const WireFields fields =
        wire::parse(spanMessage(Attribute(HashableString("m"), std::move(maps))));
    ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(13, 1));
    EXPECT_EQ(wire::hex(fields[0].bytes),
              "0a 09 0a 07 10 01 0a 03 1a 01 61 0a 09 0a 07 10 02 0a 03 1a 01 62");
}

// The same depth limit as on the trace protocol: l0 to l6 are written as maps, and l7 becomes an
// empty text (2a 02 1a 00) followed by its key "l7".
TEST(SpanAttributeMessageTest, MapsNestedEightDeepEndInAnEmptyText)
{
    std::string message = spanMessage(nested(8));
    for (int depth = 0; depth < 7; ++depth) {
        const WireFields fields = wire::parse(message);
        ASSERT_THAT(correlationtest::numbers(fields), ElementsAre(12, 1)) << "depth " << depth;
        const WireFields entries = wire::parse(fields[0].bytes);
        ASSERT_EQ(entries.size(), 1u);
        message = entries[0].bytes;
    }
    EXPECT_EQ(wire::hex(message), "2a 02 1a 00 0a 04 1a 02 6c 37");
}

} // namespace attributewiretest
