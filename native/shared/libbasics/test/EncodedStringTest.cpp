/*
 * Checks text that carries its CCSID, the views onto it, and the conversions between CCSIDs.
 * Source bytes are written as spaced hex, turned into an EncodedString, passed to the conversion
 * as an EncodedStringView and compared as spaced hex again. The conversion can be reached in two
 * ways: tryTo fills a given output and returns 0, or 1 for an unsupported pair, and to returns a
 * new string or throws UtfConversionException. Offset ranges hang on the view and are rewritten in
 * place by the conversion, so the caller's array must outlive it.
 */
#include <basics/encoding/conversion/UtfConversionException.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include "EncodingTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using basics::string::EncodedString;
using basics::string::EncodedStringView;
using encodingtest::bytes;
using encodingtest::spaced;
namespace ccsid = util::ccsid;
namespace convert = util::encoding::convert;
namespace conv = basics::encoding::conversion;

namespace {

TEST(EncodedString, ConstructionCopiesBytesAndTreatsNullAsEmpty)
{
    const EncodedString empty;
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.ccsid(), ccsid::CCSID_INVALID);
    EXPECT_FALSE(empty.flag());

    const char raw[] = {'a', '\0', 'b', '\xff'};
    // The length is given, so the zero byte in the middle is kept and the text has 4 bytes.
    const EncodedString withZeros(raw, sizeof raw, 65535);
    EXPECT_EQ(spaced(withZeros.text()), "61 00 62 ff");
    EXPECT_EQ(withZeros.ccsid(), 65535);
    EXPECT_FALSE(withZeros.flag());

    // A null pointer wins over the length of 5: the text is empty.
    EXPECT_EQ(EncodedString(nullptr, 5, ccsid::UTF8).text(), "");
    // The cast makes the null a char pointer for overload resolution; a null text still keeps the
    // CCSID it was given.
    EXPECT_EQ(EncodedString(static_cast<const char*>(nullptr), ccsid::ASCII7).text(), "");
    EXPECT_EQ(EncodedString(static_cast<const char*>(nullptr), ccsid::ASCII7).ccsid(),
              ccsid::ASCII7);

    // Without a length the text ends at the first zero byte, and without a CCSID it counts as
    // UTF-8.
    const EncodedString fromC("x\0y");
    EXPECT_EQ(fromC.text(), "x");
    EXPECT_EQ(fromC.ccsid(), ccsid::UTF8);
}

TEST(EncodedString, OrdersByCcsidThenUnsignedBytesThenFlag)
{
    auto make = [](const char* spacedBytes, std::uint16_t id, bool flag = false) {
        EncodedString s(bytes(spacedBytes), id);
        s.setFlag(flag);
        return s;
    };
    struct Case {
        EncodedString lower;
        EncodedString higher;
    };
    const Case cases[] = {
        {make("7a", ccsid::ASCII7), make("61", ccsid::UTF8)},           // CCSID decides first
        {make("61", ccsid::UTF8), make("61", ccsid::UTF16BE_UNICODE6)}, // unsigned 16-bit
        {make("7f", ccsid::UTF8), make("80", ccsid::UTF8)},             // bytes compare unsigned
        {make("61 62", ccsid::UTF8), make("61 62 00", ccsid::UTF8)},    // a prefix first
        {make("", ccsid::UTF8), make("00", ccsid::UTF8)},
        {make("61", ccsid::UTF8, false), make("61", ccsid::UTF8, true)},
        {make("61", ccsid::UTF8, true), make("62", ccsid::UTF8, false)}, // bytes before flag
    };
    // Each pair is tried in both directions, because std::map needs an order in which at most one
    // side is less.
    for (const auto& c : cases) {
        SCOPED_TRACE(spaced(c.lower.text()) + " / " + spaced(c.higher.text()));
        EXPECT_TRUE(c.lower < c.higher);
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_FALSE(c.lower == c.higher);
    }
    const EncodedString a = make("61 ff", ccsid::UTF8);
    const EncodedString b = make("61 ff", ccsid::UTF8);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a == b);

    std::map<EncodedString, int> keyed;
    keyed[make("61", ccsid::UTF8)] = 1;
    keyed[make("61", ccsid::ASCII7)] = 2;
    keyed[make("61", ccsid::UTF8)] = 3;
    // The third assignment meets the first key again and overwrites 1 with 3; ASCII7 (367) sorts
    // before UTF8 (1209), so the map begins with 2.
    EXPECT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed.begin()->second, 2);
}

TEST(EncodedStringView, ViewsShareBytesButNeverRanges)
{
    EncodedString text(bytes("41 00 42"), ccsid::UTF16BE);
    text.setFlag(true);
    EncodedStringView view(text);
    // The same address proves that the view borrows the bytes, so the string must outlive it.
    EXPECT_EQ(view.data(), text.data());
    EXPECT_EQ(view.length(), 3u);
    EXPECT_EQ(view.ccsid(), ccsid::UTF16BE);
    EXPECT_FALSE(view.flag());
    EXPECT_EQ(view.rangeCount(), 0u);
    EXPECT_EQ(view.ranges(), nullptr);

    conv::OffsetRange range{0, 1, true};
    view.setRanges(1, &range);
    // A copy starts without ranges; otherwise two conversions could remap the same caller-owned
    // array twice.
    const EncodedStringView copy(view);
    EXPECT_EQ(copy.data(), text.data());
    EXPECT_EQ(copy.length(), 3u);
    EXPECT_EQ(copy.ccsid(), ccsid::UTF16BE);
    EXPECT_EQ(copy.rangeCount(), 0u);
    EXPECT_EQ(copy.ranges(), nullptr);

    const std::string raw = "xyz";
    const EncodedStringView fromBytes(raw, ccsid::ASCII7);
    EXPECT_EQ(fromBytes.data(), raw.data());
    EXPECT_EQ(fromBytes.length(), 3u);
    EXPECT_EQ(fromBytes.ccsid(), ccsid::ASCII7);
    EXPECT_FALSE(fromBytes.flag());
}

TEST(Ccsid, NamesAndSingleByteSafeSets)
{
    const std::pair<std::uint16_t, const char*> names[] = {
        {0, "CCSID_INVALID"},
        {37, "EBCDIC"},
        {367, "ASCII7"},
        {1201, "UTF16BE"},
        {1203, "UTF16LE"},
        {1205, "UTF16"},
        {1209, "UTF8"},
        {1208, "UTF8_IBM_PUA_1208"},
        {42161, "UTF16BE_UNICODE6"},
        {65535, "CSSID_UNKNOWN"},
        {1210, "CSSID_UNKNOWN"},
    };
    for (const auto& [id, name] : names) {
        EXPECT_STREQ(ccsid::toString(id), name) << id;
    }
    EXPECT_TRUE(ccsid::isASCIIorUTF8(ccsid::ASCII7));
    EXPECT_TRUE(ccsid::isASCIIorUTF8(ccsid::UTF8));
    // 1208 is not accepted although its name begins with UTF8, so callers can't treat it as 1209.
    for (const std::uint16_t other : {0, 37, 819, 1203, 1205, 1208, 5304}) {
        EXPECT_FALSE(ccsid::isASCIIorUTF8(other)) << other;
    }
}

// One conversion: the bytes in and out are spaced hex, and from and to are CCSID numbers.
struct ConversionCase {
    std::uint16_t from;
    const char* in;
    std::uint16_t to;
    const char* out;
};

// Pairs that tryTo accepts. In 1209 to 1201, e2 82 ac gives U+20AC, written 20 ac, and f0 9f 98 80
// gives U+1F600, written as the pair d8 3d de 00. Going to 1203 instead swaps the two bytes of
// each unit.
const ConversionCase kSupported[] = {
    // Every CCSID converts to itself, known or not, by copying.
    {0, "ff 00 fe", 0, "ff 00 fe"},
    {37, "c1 c2", 37, "c1 c2"},
    {65535, "00 01 02", 65535, "00 01 02"},
    {1209, "41 ff", 1209, "41 ff"},
    {1201, "00 41 7f", 1201, "00 41 7f"},
    // ASCII is read as UTF-8; bytes above 127 pass unchanged.
    {367, "41 ff 80", 1209, "41 ff 80"},
    // The two little-endian UTF-16 CCSIDs share their bytes.
    {1203, "3d d8 41", 1205, "3d d8 41"},
    {1205, "41 00", 1203, "41 00"},
    // Byte-order changes swap pairs; an odd last byte becomes 0.
    {1201, "00 41 00 42", 1203, "41 00 42 00"},
    {1201, "", 1203, ""},
    {1201, "00 41 7f", 1203, "41 00 00"},
    {1201, "d8 3d de 00", 1205, "3d d8 00 de"},
    {1203, "41 00 42 00", 1201, "00 41 00 42"},
    {1205, "41 00 7f", 1201, "00 41 00"},
    // UTF-8 (or ASCII) to UTF-16 with U+FFFD for invalid input.
    {1209, "41 ff", 1201, "00 41 ff fd"},
    {1209, "e2 82 ac f0 9f 98 80", 1201, "20 ac d8 3d de 00"},
    {367, "41", 1201, "00 41"},
    {1209, "e2 82 ac c1 81", 1203, "ac 20 fd ff"},
    {1209, "c0 80", 1205, "00 00"},
    {367, "41 80", 1205, "41 00 fd ff"},
    {1209, "", 1203, ""},
    // UTF-16 to UTF-8, lenient; an odd last byte is ignored.
    {1201, "20 ac", 1209, "e2 82 ac"},
    {1201, "00 41 00", 1209, "41"},
    {1201, "d8 3d de 00", 1209, "f0 9f 98 80"},
    {1203, "00 d8", 1209, "ed a0 80"},
    {1203, "3d d8 00 de", 1209, "f0 9f 98 80"},
    {1205, "41 00 42", 1209, "41"},
    {1205, "00 dc 41 00", 1209, "ed b0 80 41"},
};

TEST(Convert, SupportedPairsReplaceTheOutputAndSetTheTargetCcsid)
{
    for (const auto& c : kSupported) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ": " + c.in);
        const EncodedString source(bytes(c.in), c.from);
        // Starts with other text and another CCSID, so a conversion that appends or forgets the
        // CCSID shows.
        EncodedString output("previous text", ccsid::ISO8859_1);
        EXPECT_EQ(convert::tryTo(EncodedStringView(source), c.to, output), 0);
        EXPECT_EQ(spaced(output.text()), c.out);
        EXPECT_EQ(output.ccsid(), c.to);

        const EncodedString result = convert::to(EncodedStringView(source), c.to);
        EXPECT_EQ(spaced(result.text()), c.out);
        EXPECT_EQ(result.ccsid(), c.to);
        EXPECT_FALSE(result.flag());
    }
}

TEST(Convert, UnsupportedPairsLeaveTheOutputAloneAndThrowFromTo)
{
    // ASCII7 is a source for other CCSIDs but not a target for them here, and 1208 doesn't stand
    // in for 1209 in either direction.
    const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
        {1209, 367},  {1201, 367},   {1203, 367},  {1205, 367},  {37, 1209},   {1209, 37},
        {0, 1209},    {1209, 0},     {819, 1209},  {1208, 1209}, {1209, 1208}, {1200, 1201},
        {1204, 1205}, {65535, 1209}, {1201, 5304}, {367, 819},   {1203, 1252},
    };
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        const EncodedString source(std::string("ab"), from);
        // The distinct text, CCSID and flag show that a refused pair touches none of the three.
        EncodedString output("keep", ccsid::WIN_LATIN1);
        output.setFlag(true);
        EXPECT_EQ(convert::tryTo(EncodedStringView(source), to, output), 1);
        EXPECT_EQ(output.text(), "keep");
        EXPECT_EQ(output.ccsid(), ccsid::WIN_LATIN1);
        EXPECT_TRUE(output.flag());

        try {
            convert::to(EncodedStringView(source), to);
            ADD_FAILURE() << "no exception";
        } catch (const conv::UtfConversionException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "[util::encoding::convert::to] Cannot convert from CCSID " +
                          std::to_string(from) + " into " + std::to_string(to) +
                          ": unsupported CCSID");
        }
    }
}

TEST(Convert, ExceptionIsAPlainRuntimeError)
{
    // Callers that know nothing of the conversion can catch it as std::runtime_error; this stops
    // the build if the base class changes.
    static_assert(std::is_base_of_v<std::runtime_error, conv::UtfConversionException>);
    const EncodedString source("x", ccsid::UTF8);
    try {
        convert::to(EncodedStringView(source), ccsid::ASCII7);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[util::encoding::convert::to] Cannot convert from CCSID 1209 "
                               "into 367: unsupported CCSID");
    }
}

TEST(Convert, ConvertsAStringIntoItself)
{
    // 600 euro signs take 1800 bytes in UTF-8 and 1200 in UTF-16, so the output differs in length
    // from the input it overwrites.
    std::string utf8;
    for (int i = 0; i < 600; ++i) {
        utf8 += "\xe2\x82\xac"; // €
    }
    EncodedString text(utf8, ccsid::UTF8);
    ASSERT_EQ(convert::tryTo(EncodedStringView(text), ccsid::UTF16BE, text), 0);
    ASSERT_EQ(text.length(), 1200u);
    EXPECT_EQ(spaced(text.text().substr(0, 4)), "20 ac 20 ac");
    EXPECT_EQ(text.ccsid(), ccsid::UTF16BE);

    // Same length this time, with the bytes of each unit swapped; offset 1196 is where the last
    // two of the 600 units begin.
    ASSERT_EQ(convert::tryTo(EncodedStringView(text), ccsid::UTF16LE, text), 0);
    EXPECT_EQ(spaced(text.text().substr(1196)), "ac 20 ac 20");

    ASSERT_EQ(convert::tryTo(EncodedStringView(text), ccsid::UTF8, text), 0);
    EXPECT_EQ(text.text(), utf8);

    // A view of part of the output's own bytes.
    EncodedString pairs(bytes("00 41 00 42 00 43"), ccsid::UTF16BE);
    // The view starts at byte 2 and covers 00 42 00 43. Clearing or filling pairs before these
    // bytes are read would lose them.
    const EncodedStringView tail(std::string_view(pairs.data() + 2, 4), ccsid::UTF16BE);
    ASSERT_EQ(convert::tryTo(tail, ccsid::UTF16LE, pairs), 0);
    EXPECT_EQ(spaced(pairs.text()), "42 00 43 00");
}

TEST(Convert, RangesFollowTheTranscodingCasesOnly)
{
    const EncodedString source(bytes("61 e2 82 ac 62"), ccsid::UTF8); // a € b
    // The euro sign fills bytes 1 to 3 and b is byte 4; the ends are exclusive. In UTF-16 both are
    // one unit, so the ranges become 1..2 and 2..3, counted in units, not bytes.
    std::vector<conv::OffsetRange> ranges = {{1, 4, true}, {4, 5, true}};
    EncodedStringView view(source);
    view.setRanges(ranges.size(), ranges.data());
    EXPECT_EQ(spaced(convert::to(view, ccsid::UTF16LE).text()), "61 00 ac 20 62 00");
    EXPECT_EQ(ranges, (std::vector<conv::OffsetRange>{{1, 2, true}, {2, 3, true}}));

    // UTF-8 to UTF-8 is a plain copy, so the offsets stay valid and the ranges are left as they
    // are.
    std::vector<conv::OffsetRange> untouched = {{1, 4, true}};
    view.setRanges(untouched.size(), untouched.data());
    EXPECT_EQ(spaced(convert::to(view, ccsid::UTF8).text()), "61 e2 82 ac 62");
    EXPECT_EQ(untouched, (std::vector<conv::OffsetRange>{{1, 4, true}}));

    // The way back: offsets into the source count 16-bit units although the view's length counts
    // bytes, and the results count UTF-8 bytes.
    const EncodedString wide(bytes("00 61 20 ac 00 62"), ccsid::UTF16BE);
    std::vector<conv::OffsetRange> unitRanges = {{1, 2, true}, {2, 3, true}};
    EncodedStringView wideView(wide);
    wideView.setRanges(unitRanges.size(), unitRanges.data());
    EXPECT_EQ(spaced(convert::to(wideView, ccsid::UTF8).text()), "61 e2 82 ac 62");
    EXPECT_EQ(unitRanges, (std::vector<conv::OffsetRange>{{1, 4, true}, {4, 5, true}}));
}

} // namespace
