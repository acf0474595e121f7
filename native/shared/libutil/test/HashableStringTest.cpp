/*
 * Pins the behaviour of a string that carries a character set number, a flag, an optional stored
 * hash and two marks. One group of tests fixes hash values as literal numbers, since other
 * programs depend on them. The next group separates two kinds of equality: plain comparison looks
 * at the text value, while key comparison also looks at the stored hash and the unavailable mark.
 * The rest check that copies keep the fields and that clearing resets them.
 */
#include <util/HashableString.h>

#include <basics/string/EncodedString.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

using basics::string::EncodedString;
using util::HashableString;

namespace {

// Tags the bytes with the given character set number as they are; nothing is converted, so the
// caller supplies bytes already in that encoding.
HashableString encoded(std::string bytes, std::uint16_t ccsid)
{
    return HashableString(EncodedString(std::move(bytes), ccsid));
}

} // namespace

TEST(HashableStringTest, ProtocolHashIsFixed)
{
    // The hash is sent in place of the text, so these numbers must never change. Beyond the
    // three reference values, every tail length (none, lane-swapped 1 to 6, full-block 7) and
    // a block plus a tail are covered.
    const struct {
        // Entries with embedded zero bytes pass an explicit length, as a plain literal would end
        // at the first zero. The same "abc" appears under 1209 and 367 with different hashes: the
        // character set number is part of the hash.
        std::string bytes;
        std::uint16_t ccsid;
        std::uint64_t hash;
    } cases[] = {
        {"abc", 1209, 0x83a6ee29447be6ffULL},
        {"Resource", 367, 0x2ad54dc923c7bd28ULL},
        {"", 1209, 0xa6ad2d8f1d1e95c0ULL},
        {"a", 1209, 0xc785064bff9857f8ULL},
        {"ab", 1209, 0xb0e5759a661acfe7ULL},
        {"abcdef", 1209, 0x9ef8683b3162b81bULL},
        {"abcdefg", 1209, 0x9fb00f754e9ae68bULL},
        {"abcdefgh", 1209, 0xd0375c09a2416d39ULL},
        {"abcdefghi", 1209, 0x5bc158066bb4d6ddULL},
        {"abcdefghijklmno", 1209, 0xfa45b087ab06dcc3ULL},
        {"abcdefghijklmnop", 1203, 0x12bb5d447d3755eeULL},
        {"abc", 367, 0x238f9422b121c22fULL},
        {std::string("a\0c", 3), 1209, 0x8f7fb77a2d47b01fULL},
        {"\xc3\x84", 1209, 0x97989186122ca05eULL},
        {std::string("a\0b\0", 4), 1203, 0x2362bb745ebe10cfULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.bytes << "\" ccsid " << c.ccsid);
        EXPECT_EQ(c.hash, HashableString::hashBytes(c.bytes.data(), c.bytes.size(), c.ccsid));
        // No hash is stored in this object, so getHash has to compute the same number as the
        // static function above.
        EXPECT_EQ(c.hash, encoded(c.bytes, c.ccsid).getHash());
    }
}

TEST(HashableStringTest, HashBytesReadsOnlyTheGivenLength)
{
    // The tail is read byte by byte: bytes past the length (here in the same 8-byte word)
    // must not leak into the hash.
    const std::string longer = "abcXXXXX";
    EXPECT_EQ(0x83a6ee29447be6ffULL, HashableString::hashBytes(longer.data(), 3, 1209));
}

TEST(HashableStringTest, StoredHashStandsForTheText)
{
    // The text is empty on purpose: the value 0x1234 can come from nothing but the stored hash.
    HashableString known = encoded("", util::ccsid::UTF8);
    known.setHash(0x1234);
    EXPECT_EQ(0x1234u, known.getHash());
    EXPECT_EQ(0x1234u, util::hash_value(known));

    // A computed hash is not kept.
    const HashableString text("abc");
    EXPECT_EQ(0x83a6ee29447be6ffULL, text.getHash());
    // The stored hash stays 0, which means none, even after getHash has computed one.
    EXPECT_EQ(0u, text.hash());
}

TEST(HashableStringTest, ContainerHashDiffersFromTheProtocolHash)
{
    const HashableString text("abc");
    // Without a stored hash the container hash is a number of its own; with one, as in the test
    // above, it is the stored hash itself.
    EXPECT_EQ(0xf90f617e7a77fcd8ULL, util::hash_value(text));
    EXPECT_NE(util::hash_value(text), util::hash_value(encoded("abc", util::ccsid::ASCII7)));
}

TEST(HashableStringTest, ValueEqualityComparesCcsidBytesAndFlag)
{
    const HashableString base("abc");
    HashableString marked = base;
    marked.setHash(HashableString::hashBytes("abc", 3, util::ccsid::UTF8));
    marked.setTruncated(true);
    marked.setUnavailable(true);
    // Stored hash, truncation and unavailability describe the text without being part of its
    // value, so plain equality ignores all three.
    EXPECT_EQ(base, marked);

    EXPECT_NE(base, encoded("abc", util::ccsid::ASCII7));
    EXPECT_NE(base.getHash(), encoded("abc", util::ccsid::ASCII7).getHash());
    EXPECT_NE(base, HashableString("abd"));
    EXPECT_NE(base, HashableString("ab"));
    // The difference lies behind a zero byte, so the comparison has to go by length and not stop
    // at the zero.
    EXPECT_NE(encoded(std::string("a\0b", 3), util::ccsid::UTF8),
              encoded(std::string("a\0c", 3), util::ccsid::UTF8));
    EXPECT_EQ(HashableString(""), HashableString(""));

    EncodedString flagged("abc", util::ccsid::UTF8);
    flagged.setFlag(true);
    EXPECT_NE(base, HashableString(flagged));
}

TEST(HashableStringTest, KeyEqualityAlsoComparesStoredHashAndUnavailableMark)
{
    const HashableString base("abc");

    HashableString hashed = base;
    hashed.setHash(base.getHash());
    // The stored hash equals the one base would compute, yet the keys differ, because base itself
    // stores 0. A text with its hash and the same text without it are therefore separate keys.
    EXPECT_FALSE(base.keyEquals(hashed));
    EXPECT_TRUE(hashed.keyEquals(hashed));

    HashableString unavailable = base;
    unavailable.setUnavailable(true);
    EXPECT_FALSE(base.keyEquals(unavailable));

    HashableString truncated = base;
    truncated.setTruncated(true);
    EXPECT_TRUE(base.keyEquals(truncated));
    // Keys that compare equal must also hash equal, or a hash container would not find them;
    // truncation therefore may not influence hash_value either.
    EXPECT_EQ(util::hash_value(base), util::hash_value(truncated));
}

TEST(HashableStringTest, ConstructionCopyAndMoveKeepEveryField)
{
    const HashableString utf8("x\xc3\x84");
    EXPECT_EQ("x\xc3\x84", utf8.text());
    EXPECT_EQ(util::ccsid::UTF8, utf8.ccsid());
    EXPECT_FALSE(utf8.flag());
    EXPECT_EQ(0u, utf8.hash());
    EXPECT_FALSE(utf8.truncated());
    EXPECT_FALSE(utf8.unavailable());

    EncodedString text("ab", util::ccsid::UTF16LE);
    text.setFlag(true);
    // Non-default values in each field, so a field dropped while copying would show up below.
    const HashableString full(text, 7, true, true);
    for (const HashableString& copy :
         {HashableString(full), HashableString(HashableString(full))}) {
        EXPECT_EQ("ab", copy.text());
        EXPECT_EQ(util::ccsid::UTF16LE, copy.ccsid());
        EXPECT_TRUE(copy.flag());
        EXPECT_EQ(7u, copy.hash());
        EXPECT_TRUE(copy.truncated());
        EXPECT_TRUE(copy.unavailable());
    }
}

TEST(HashableStringTest, ClearGivesTheEmptyValue)
{
    EncodedString text("abc", util::ccsid::ASCII7);
    text.setFlag(true);
    HashableString value(text, 99, true, true);
    value.clear();

    EXPECT_TRUE(value.empty());
    // Clearing also drops the character set number, so a cleared value differs from an empty UTF-8
    // string.
    EXPECT_EQ(util::ccsid::CCSID_INVALID, value.ccsid());
    EXPECT_FALSE(value.flag());
    EXPECT_EQ(0u, value.hash());
    EXPECT_FALSE(value.truncated());
    EXPECT_FALSE(value.unavailable());

    HashableString other("xyz");
    other.clear();
    // Values that started with different encodings, flags and hashes become indistinguishable once
    // cleared, also from a default-constructed one.
    EXPECT_EQ(value, other);
    EXPECT_TRUE(value.keyEquals(other));
    EXPECT_TRUE(value.keyEquals(HashableString()));
}
