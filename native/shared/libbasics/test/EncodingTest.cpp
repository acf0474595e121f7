/*
 * Checks the conversions between UTF-8 and UTF-16 in host, little-endian and big-endian order, and
 * the splitting of UTF-8 text at a code point. Tables give input and expected output as spaced
 * hex, which helpers turn into bytes or units. Invalid input is handled by the replacement
 * argument: a code point to write, or a value that drops or throws. Long generated texts are
 * compared with the same text converted piece by piece, which brings out errors at chunk borders
 * and in ASCII runs. Further tests cover input lying inside the target and ranges remapped along
 * with the text.
 */
#include <basics/encoding/SplitByCodePoint.h>
#include <basics/encoding/conversion/UtfConversion.h>
#include <basics/encoding/conversion/UtfConversionException.h>

#include "EncodingTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace conv = basics::encoding::conversion;
using encodingtest::bytes;
using encodingtest::spaced;
using encodingtest::spacedUnits;
using encodingtest::units;

namespace {

struct Utf8Case {
    const char* in;      // UTF-8 bytes
    const char* out;     // UTF-16 units with U+FFFD for each invalid sequence
    std::size_t invalid; // invalid sequences counted
};

// In e2 82 ac the lead gives 2 and the followers 0x02 and 0x2c, so 2 << 12 | 2 << 6 | 0x2c =
// 0x20ac. In f8 88 80 80 80 the first byte starts no sequence, so the four behind it are strays
// and count singly, five in all.
const Utf8Case kUtf8Cases[] = {
    {"", "", 0},
    {"41", "0041", 0},
    {"00 41 00", "0000 0041 0000", 0}, // zero bytes do not end the text
    {"c2 a7", "00a7", 0},
    {"df bf", "07ff", 0},
    {"e0 a0 80", "0800", 0},
    {"e2 82 ac", "20ac", 0},
    {"ef bf bf", "ffff", 0},
    {"f0 90 80 80", "d800 dc00", 0},
    {"f0 9f 98 80", "d83d de00", 0},
    {"f4 8f bf bf", "dbff dfff", 0},
    // The modified NUL is accepted; every other overlong form is one invalid sequence.
    {"c0 80", "0000", 0},
    {"c0 81", "fffd", 1},
    {"c1 81", "fffd", 1},
    {"e0 80 80", "fffd", 1},
    {"e0 9f bf", "fffd", 1},
    {"f0 8f bf bf", "fffd", 1},
    // Surrogates written as three-byte sequences pass as single units, paired or not.
    {"ed a0 80", "d800", 0},
    {"ed b0 80", "dc00", 0},
    {"ed a0 bd ed b8 80", "d83d de00", 0},
    // Above U+10FFFF, stray and impossible bytes.
    {"f4 90 80 80", "fffd", 1},
    {"f8", "fffd", 1},
    {"f8 88 80 80 80", "fffd fffd fffd fffd fffd", 5},
    {"ff 41", "fffd 0041", 1},
    {"80 bf", "fffd fffd", 2},
    // An interrupted sequence ends before the byte that broke it, which starts the next one.
    {"e2 82 41", "fffd 0041", 1},
    {"f0 9f 98 41", "fffd 0041", 1},
    {"e2 e2 82 ac", "fffd 20ac", 1},
    {"c2 c2 a7", "fffd 00a7", 1},
    // Cut short by the end of the input.
    {"41 e2 82", "0041 fffd", 1},
    {"c2", "fffd", 1},
    {"f0 9f 98", "fffd", 1},
};

TEST(Utf8ToUtf16, ConvertsTableWithReplacementCharacter)
{
    for (const auto& c : kUtf8Cases) {
        SCOPED_TRACE(c.in);
        const std::string in = bytes(c.in);
        std::u16string out = u"stale";
        EXPECT_EQ(conv::utf8ToUtf16(in.data(), in.size(), out, conv::REPLACEMENT_CHARACTER),
                  c.invalid);
        EXPECT_EQ(spacedUnits(out), c.out);
    }
}

TEST(Utf8ToUtf16, EncodedStringTargetsGetTheirByteOrder)
{
    for (const auto& c : kUtf8Cases) {
        SCOPED_TRACE(c.in);
        const std::string in = bytes(c.in);
        const std::u16string expected = units(c.out);
        std::string le;
        std::string be;
        // Built with shifts, not by copying memory, so the expected bytes don't depend on the
        // host: 0x20ac gives ac 20 and 20 ac.
        for (const char16_t u : expected) {
            le += static_cast<char>(u & 0xFF);
            le += static_cast<char>(u >> 8);
            be += static_cast<char>(u >> 8);
            be += static_cast<char>(u & 0xFF);
        }
        basics::string::EncodedString leOut;
        basics::string::EncodedString beOut;
        EXPECT_EQ(conv::utf8ToUtf16Le(in.data(), in.size(), leOut, conv::REPLACEMENT_CHARACTER),
                  c.invalid);
        EXPECT_EQ(conv::utf8ToUtf16Be(in.data(), in.size(), beOut, conv::REPLACEMENT_CHARACTER),
                  c.invalid);
        EXPECT_EQ(spaced(leOut.text()), spaced(le));
        EXPECT_EQ(spaced(beOut.text()), spaced(be));
    }
}

TEST(Utf8ToUtf16, EncodedStringTargetIsResetBeforeWriting)
{
    basics::string::EncodedString target("old text", util::ccsid::UTF8);
    target.setFlag(true);
    conv::utf8ToUtf16Be("A", 1, target, conv::REPLACEMENT_CHARACTER);
    EXPECT_EQ(spaced(target.text()), "00 41");
    // The conversion leaves no valid CCSID behind; whoever calls it has to set the one that fits.
    EXPECT_EQ(target.ccsid(), util::ccsid::CCSID_INVALID);
    EXPECT_FALSE(target.flag());
}

TEST(Utf8ToUtf16, ReplacementPolicies)
{
    const std::string in = bytes("41 ff 42 e2 82"); // two invalid sequences
    struct Case {
        std::int32_t replacement;
        const char* out;
    };
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits 0x3d and lower ten 0x200 give d83d and
    // de00. 0 is a real replacement and writes a zero unit, whereas -5 and 0x110000 write nothing.
    const Case cases[] = {
        {conv::REPLACEMENT_CHARACTER, "0041 fffd 0042 fffd"},
        {conv::REPLACE_DROP, "0041 0042"},
        {'?', "0041 003f 0042 003f"},
        {0, "0041 0000 0042 0000"},
        {0x1F600, "0041 d83d de00 0042 d83d de00"}, // beyond 0xFFFF: a surrogate pair
        {0x110000, "0041 0042"},                    // not a code point: nothing
        {-5, "0041 0042"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replacement);
        std::u16string out;
        // The count is 2 whatever is written, so dropped sequences are still reported.
        EXPECT_EQ(conv::utf8ToUtf16(in.data(), in.size(), out, c.replacement), 2u);
        EXPECT_EQ(spacedUnits(out), c.out);
    }
}

TEST(Utf8ToUtf16, ThrowingPolicyThrowsWithEmptyMessageOnlyOnInvalidInput)
{
    const std::string bad = bytes("41 c1 81");
    std::u16string out;
    basics::string::EncodedString target;
    try {
        conv::utf8ToUtf16(bad.data(), bad.size(), out, conv::REPLACE_THROW);
        FAIL() << "no exception";
    } catch (const conv::UtfConversionException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_THROW(conv::utf8ToUtf16Le(bad.data(), bad.size(), target, conv::REPLACE_THROW),
                 conv::UtfConversionException);
    EXPECT_THROW(conv::utf8ToUtf16Be(bad.data(), bad.size(), target, conv::REPLACE_THROW),
                 conv::UtfConversionException);

    // c0 80 is accepted input, so it doesn't throw and yields a zero unit.
    const std::string good = bytes("41 c0 80 f0 9f 98 80");
    EXPECT_EQ(conv::utf8ToUtf16(good.data(), good.size(), out, conv::REPLACE_THROW), 0u);
    EXPECT_EQ(spacedUnits(out), "0041 0000 d83d de00");
}

struct Utf16Case {
    const char* in;  // UTF-16 units
    const char* out; // lenient UTF-8
};

// Only a high surrogate directly followed by a low one is joined: in d800 d800 dc00 the first
// stands alone as ed a0 80 and the other two become U+10000, f0 90 80 80.
const Utf16Case kUtf16Cases[] = {
    {"", ""},
    {"0041", "41"},
    {"0000 0041", "00 41"},
    {"007f 0080", "7f c2 80"},
    {"07ff 0800", "df bf e0 a0 80"},
    {"20ac ffff", "e2 82 ac ef bf bf"},
    {"d800 dc00", "f0 90 80 80"},
    {"d83d de00", "f0 9f 98 80"},
    {"dbff dfff", "f4 8f bf bf"},
    // Unpaired surrogates: each its own three-byte sequence.
    {"d800", "ed a0 80"},
    {"dc00", "ed b0 80"},
    {"d800 0041", "ed a0 80 41"},
    {"de00 d83d", "ed b8 80 ed a0 bd"},
    {"d800 d800 dc00", "ed a0 80 f0 90 80 80"},
    {"d83d de00 dc00", "f0 9f 98 80 ed b0 80"},
};

// Writes the high byte of each unit first, by shifting, so the result is the same on any host.
std::string bigEndianBytes(const std::u16string& in)
{
    std::string out;
    for (const char16_t u : in) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

TEST(Utf16ToUtf8, LenientLoopsWriteUnpairedSurrogatesAsThemselves)
{
    for (const auto& c : kUtf16Cases) {
        SCOPED_TRACE(c.in);
        const std::u16string in = units(c.in);
        std::string out = "stale";
        conv::utf16ToUtf8(in.data(), in.size(), out);
        EXPECT_EQ(spaced(out), c.out);

        const std::string be = bigEndianBytes(in);
        std::string beOut = "stale";
        // The length counts 16-bit units, not bytes, although the input is a byte string.
        conv::utf16BeToUtf8(be.data(), in.size(), beOut);
        EXPECT_EQ(spaced(beOut), c.out);
    }
}

TEST(Utf16ToUtf8, ReadsUnitsAtAnOddAddress)
{
    const std::u16string in = units("0041 20ac d83d de00");
    // One byte in front moves the four units, 8 bytes, off the start of the buffer; reading them
    // must not rely on char16_t alignment.
    char buffer[1 + 8];
    std::memcpy(buffer + 1, in.data(), 8);
    std::string out;
    conv::utf16ToUtf8(buffer + 1, 4, out);
    EXPECT_EQ(spaced(out), "41 e2 82 ac f0 9f 98 80");

    const std::string be = bigEndianBytes(in);
    std::memcpy(buffer + 1, be.data(), 8);
    conv::utf16BeToUtf8(buffer + 1, 4, out);
    EXPECT_EQ(spaced(out), "41 e2 82 ac f0 9f 98 80");
}

TEST(Utf16ToUtf8, ReplacingLoopAppliesPolicyToUnpairedSurrogates)
{
    struct Case {
        const char* in;
        std::int32_t replacement;
        const char* out;
        std::size_t invalid;
    };
    // The replacement is itself written as UTF-8: U+FFFD as ef bf bd, 0x1F600 as four bytes. The
    // joined pair d83d de00 counts as valid, so the last row has 0 invalid.
    const Case cases[] = {
        {"d800", conv::REPLACE_DROP, "", 1},
        {"0041 d800 0042 dc00", conv::REPLACE_DROP, "41 42", 2},
        {"0041 d800 0042 dc00", conv::REPLACEMENT_CHARACTER, "41 ef bf bd 42 ef bf bd", 2},
        {"0041 d800 0042 dc00", '?', "41 3f 42 3f", 2},
        {"0041 d800 0042 dc00", 0x1F600, "41 f0 9f 98 80 42 f0 9f 98 80", 2},
        {"d800", 0xD800, "", 1},   // a surrogate is no replacement
        {"d800", 0x110000, "", 1}, // nor is anything past U+10FFFF
        {"d83d de00 20ac", conv::REPLACEMENT_CHARACTER, "f0 9f 98 80 e2 82 ac", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        SCOPED_TRACE(c.replacement);
        const std::u16string in = units(c.in);
        std::string out = "stale";
        EXPECT_EQ(conv::utf16ToUtf8Replacing(in.data(), in.size(), out, c.replacement), c.invalid);
        EXPECT_EQ(spaced(out), c.out);
    }
    const std::u16string bad = units("0041 dc00");
    std::string out;
    try {
        conv::utf16ToUtf8Replacing(bad.data(), bad.size(), out, conv::REPLACE_THROW);
        FAIL() << "no exception";
    } catch (const conv::UtfConversionException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

// A long text whose characters of every length (and invalid bytes) fall on every position of
// the output chunks.
std::vector<std::string> mixedCharacters(std::size_t count)
{
    // No piece begins with a continuation byte, so joining can't complete the cut e2 82, and none
    // yields a low surrogate alone that could pair with the d800 from ed a0 80. Converting piece
    // by piece therefore equals converting the whole.
    const char* pieces[] = {"41",       "c3 a9", "e2 82 ac", "f0 9f 98 80", "7a",
                            "ed a0 80", "ff",    "e2 82",    "00",          "df bf"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Repeatable mix: i = 0, 1, 2, 3 picks pieces 0, 7, 4, 2. The i / 3 term shifts the order,
        // which repeats after 30 characters instead of 10.
        out.push_back(bytes(pieces[(i * 7 + i / 3) % 10]));
    }
    return out;
}

TEST(Conversion, LongTextEqualsItsPiecesConvertedOneByOne)
{
    const auto characters = mixedCharacters(5000);
    std::string whole;
    std::u16string expected16;
    for (const auto& c : characters) {
        whole += c;
        std::u16string piece;
        conv::utf8ToUtf16(c.data(), c.size(), piece, conv::REPLACEMENT_CHARACTER);
        expected16 += piece;
    }
    std::u16string out16;
    conv::utf8ToUtf16(whole.data(), whole.size(), out16, conv::REPLACEMENT_CHARACTER);
    ASSERT_EQ(out16.size(), expected16.size());
    EXPECT_TRUE(out16 == expected16);

    basics::string::EncodedString le;
    conv::utf8ToUtf16Le(whole.data(), whole.size(), le, conv::REPLACEMENT_CHARACTER);
    // The length must match before memcmp, which reads that many bytes from expected16. Comparing
    // raw memory takes a little-endian host, where char16_t is laid out as UTF-16LE.
    ASSERT_EQ(le.length(), 2 * expected16.size());
    EXPECT_EQ(std::memcmp(le.data(), expected16.data(), le.length()), 0);

    std::string expected8;
    for (std::size_t i = 0; i < out16.size(); ++i) {
        // Pairs must stay together; everything else converts unit by unit.
        const bool pair = out16[i] >= 0xD800 && out16[i] <= 0xDBFF && i + 1 < out16.size() &&
                          out16[i + 1] >= 0xDC00 && out16[i + 1] <= 0xDFFF;
        std::string piece;
        conv::utf16ToUtf8(out16.data() + i, pair ? 2 : 1, piece);
        expected8 += piece;
        // The low surrogate was converted with its partner; apart, d83d and de00 would give six
        // bytes instead of four.
        i += pair ? 1 : 0;
    }
    std::string out8;
    conv::utf16ToUtf8(out16.data(), out16.size(), out8);
    EXPECT_EQ(out8.size(), expected8.size());
    EXPECT_TRUE(out8 == expected8);
}

// Long ASCII runs broken by units whose high or low byte alone would look like ASCII, at every
// distance from the run's start.
TEST(Conversion, AsciiRunsMatchUnitByUnitConversion)
{
    const char16_t specials[] = {0x0080, 0x0100, 0x4100, 0x7f00, 0x00ff, 0x20ac, 0xd800};
    std::u16string text;
    std::string expected;
    for (std::size_t i = 0; i < 4000; ++i) {
        // Every eleventh unit is special: i = 10 takes 0x0080, i = 21 takes 0x0100. Runs of ten
        // letters lie between, and since 11 is odd their starts fall on each alignment within a
        // block of 2, 4, 8 or 16 units.
        const char16_t u = i % 11 == 10 ? specials[(i / 11) % 7] : char16_t(u'a' + i % 26);
        text += u;
        std::string piece;
        conv::utf16ToUtf8(&u, 1, piece);
        expected += piece;
    }
    std::string out;
    conv::utf16ToUtf8(text.data(), text.size(), out);
    EXPECT_TRUE(out == expected);
    const std::string be = bigEndianBytes(text);
    conv::utf16BeToUtf8(be.data(), text.size(), out);
    EXPECT_TRUE(out == expected);

    std::u16string back;
    // d800 is followed by a letter or the end, never by a low surrogate, so it travels as ed a0 80
    // and returns unchanged even under the throwing policy.
    EXPECT_EQ(conv::utf8ToUtf16(out.data(), out.size(), back, conv::REPLACE_THROW), 0u);
    EXPECT_TRUE(back == text);
    basics::string::EncodedString beBack;
    conv::utf8ToUtf16Be(out.data(), out.size(), beBack, conv::REPLACE_THROW);
    EXPECT_TRUE(beBack.text() == be);
}

TEST(Conversion, ValidTextSurvivesTheRoundTrip)
{
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // One, two, three and four bytes in turn: ten bytes for four characters, so the characters
        // shift against blocks whose size is a power of two.
        text += bytes(i % 4 == 0   ? "41"
                      : i % 4 == 1 ? "c3 a9"
                      : i % 4 == 2 ? "e2 82 ac"
                                   : "f0 9f 98 80");
    }
    basics::string::EncodedString be;
    EXPECT_EQ(conv::utf8ToUtf16Be(text.data(), text.size(), be, conv::REPLACE_THROW), 0u);
    std::string back;
    // length() counts bytes, so it is halved for the unit count.
    conv::utf16BeToUtf8(be.data(), be.length() / 2, back);
    EXPECT_TRUE(back == text);
}

TEST(Conversion, InputInsideTheTargetIsReadBeforeTheTargetIsOverwritten)
{
    std::string text;
    for (int i = 0; i < 700; ++i) {
        text += "\xc3\xa9"; // é
    }
    std::u16string expected(700, u'\u00e9');

    basics::string::EncodedString encoded(text, util::ccsid::UTF8);
    // The source pointer leads into the target itself: 1400 bytes in, 1400 bytes out. Resetting
    // the target first would destroy the input.
    conv::utf8ToUtf16Le(encoded.data(), encoded.length(), encoded, conv::REPLACEMENT_CHARACTER);
    ASSERT_EQ(encoded.length(), 2 * expected.size());
    EXPECT_EQ(std::memcmp(encoded.data(), expected.data(), encoded.length()), 0);

    std::string units16(reinterpret_cast<const char*>(expected.data()), 2 * expected.size());
    conv::utf16ToUtf8(units16.data(), units16.size() / 2, units16);
    EXPECT_TRUE(units16 == text);

    std::u16string wide = u"abc";
    // The first 2 bytes of the units are 61 00 on a little-endian host, read as the two characters
    // a and NUL.
    conv::utf8ToUtf16(reinterpret_cast<const char*>(wide.data()), 2, wide,
                      conv::REPLACEMENT_CHARACTER);
    EXPECT_EQ(spacedUnits(wide), "0061 0000");
}

// Ranges before and after a conversion. The bool stays true while both bounds fall on character
// borders and turns false when one had to be moved.
struct RangeCase {
    std::vector<conv::OffsetRange> in;
    std::vector<conv::OffsetRange> out;
};

TEST(RangeRemapping, Utf8SourceOffsetsBecomeUtf16UnitOffsets)
{
    const std::string text = bytes("61 e2 82 ac f0 9f 98 80 62"); // a € 😀 b
    // The characters start at bytes 0, 1, 4 and 8, and at units 0, 1, 2 and 4. A start inside a
    // character moves back to its first unit, an end moves on past its last: 1..6 ends within the
    // emoji, units 2 and 3, so it becomes 1..4. Bounds past the input become the total, 5.
    const RangeCase cases[] = {
        {{{0, 1, true}, {1, 4, true}, {4, 8, true}, {8, 9, true}},
         {{0, 1, true}, {1, 2, true}, {2, 4, true}, {4, 5, true}}},
        {{{0, 0, true}, {4, 4, true}, {9, 9, true}}, // empty ranges stay empty
         {{0, 0, true}, {2, 2, true}, {5, 5, true}}},
        {{{2, 3, true}}, {{1, 2, false}}},   // both bounds inside the euro sign
        {{{1, 6, true}}, {{1, 4, false}}},   // ends inside the emoji
        {{{3, 20, true}}, {{1, 5, false}}},  // ends past the input
        {{{20, 30, true}}, {{5, 5, false}}}, // lies past the input
    };
    for (const auto& c : cases) {
        auto ranges = c.in;
        basics::string::EncodedString le;
        basics::string::EncodedString be;
        conv::utf8ToUtf16Le(text.data(), text.size(), le, conv::REPLACEMENT_CHARACTER,
                            ranges.size(), ranges.data());
        EXPECT_EQ(ranges, c.out);
        // The first conversion rewrote the array, so the second needs the original offsets again.
        ranges = c.in;
        conv::utf8ToUtf16Be(text.data(), text.size(), be, conv::REPLACEMENT_CHARACTER,
                            ranges.size(), ranges.data());
        EXPECT_EQ(ranges, c.out);
        EXPECT_EQ(spaced(le.text()), "61 00 ac 20 3d d8 00 de 62 00");
        EXPECT_EQ(spaced(be.text()), "00 61 20 ac d8 3d de 00 00 62");
    }
}

TEST(RangeRemapping, InvalidSequencesCountAsOneCharacter)
{
    const std::string text = bytes("61 e2 82 62"); // a, cut sequence, b
    std::vector<conv::OffsetRange> ranges = {{1, 3, true}, {3, 4, true}};
    basics::string::EncodedString out;
    // The cut sequence e2 82 is one character that writes nothing under REPLACE_DROP, so 1..3
    // shrinks to the empty 1..1 and b follows at 1..2; both keep their true.
    EXPECT_EQ(conv::utf8ToUtf16Le(text.data(), text.size(), out, conv::REPLACE_DROP, ranges.size(),
                                  ranges.data()),
              1u);
    EXPECT_EQ(ranges, (std::vector<conv::OffsetRange>{{1, 1, true}, {1, 2, true}}));
}

TEST(RangeRemapping, Utf16SourceUnitOffsetsBecomeUtf8ByteOffsets)
{
    const std::u16string text = units("0041 d83d de00 0042 d800"); // A 😀 B lone-surrogate
    // Characters start at units 0, 1, 3 and 4; in UTF-8 these are bytes 0, 1, 5 and 6, with 9 as
    // the end. 2..4 starts at the low half of the pair, so it moves back to byte 1 and its bool
    // turns false.
    const RangeCase cases[] = {
        {{{0, 1, true}, {1, 3, true}, {3, 4, true}, {4, 5, true}},
         {{0, 1, true}, {1, 5, true}, {5, 6, true}, {6, 9, true}}},
        {{{2, 4, true}}, {{1, 6, false}}},
        {{{4, 5, true}, {5, 5, true}}, {{6, 9, true}, {9, 9, true}}},
    };
    for (const auto& c : cases) {
        auto ranges = c.in;
        std::string out;
        conv::utf16ToUtf8(text.data(), text.size(), out, ranges.size(), ranges.data());
        EXPECT_EQ(ranges, c.out);
        EXPECT_EQ(spaced(out), "41 f0 9f 98 80 42 ed a0 80");

        ranges = c.in;
        const std::string be = bigEndianBytes(text);
        conv::utf16BeToUtf8(be.data(), text.size(), out, ranges.size(), ranges.data());
        EXPECT_EQ(ranges, c.out);
        EXPECT_EQ(spaced(out), "41 f0 9f 98 80 42 ed a0 80");
    }
}

TEST(SplitByCodePoint, SplitsAtWholeSequencesAndDropsEmptyPieces)
{
    struct Case {
        const char* text;
        std::uint32_t separator;
        std::vector<std::string> pieces;
    };
    // The separator 0x80000000 gives no pieces at all, not the whole text. 0x7FFFFFFF needs the
    // old six-byte form: one bit in fd and six in each of the five bf bytes make 31.
    const Case cases[] = {
        {"61 3b 3b 62 3b", ';', {"a", "b"}},
        {"", ';', {}},
        {"3b 3b 3b", ';', {}},
        {"61 62 63", ';', {"abc"}},
        {"61 3b 62", 0x80000000u, {}},
        // A multi-byte separator matches only whole sequences: § is c2 a7, ç is c3 a7.
        {"78 c2 a7 79 c2 a7 c2 a7 7a", 0xA7, {"x", "y", "z"}},
        {"61 c3 a7 62",
         0xA7,
         {"a\xc3\xa7"
          "b"}},
        {"61 f0 9f 98 80 62", 0x1F600, {"a", "b"}},
        {"61 fd bf bf bf bf bf 62", 0x7FFFFFFF, {"a", "b"}},
        // The lead byte c3 announces two bytes, so the ';' behind it is stepped over.
        {"c3 3b 78", ';', {"\xc3;x"}},
        // Stray bytes are stepped over one at a time; a cut sequence stays in the last piece.
        {"ff 3b 80 3b", ';', {"\xff", "\x80"}},
        {"61 3b e2 82", ';', {"a", "\xe2\x82"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(basics::encoding::splitByCodePoint(bytes(c.text), c.separator), c.pieces);
    }
}

} // namespace
