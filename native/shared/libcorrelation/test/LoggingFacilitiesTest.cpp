#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <basics/string/EncodedString.h>
#include <util/AssertionErrorException.h>
#include <util/HashableString.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace correlation::logging {
namespace {

util::HashableString makeString(std::string bytes, std::uint16_t ccsid, std::uint64_t hash = 0,
                                bool truncated = false, bool unavailable = false)
{
    return util::HashableString(basics::string::EncodedString(std::move(bytes), ccsid), hash,
                                truncated, unavailable);
}

TEST(LoggingFacilitiesTest, HexAndHandleTexts)
{
    EXPECT_EQ(getHexString(0), "0x0000000000000000");
    EXPECT_EQ(getHexString(0xABCDEF), "0x0000000000abcdef");
    EXPECT_EQ(getHexString(std::numeric_limits<std::uint64_t>::max()), "0xffffffffffffffff");
    EXPECT_EQ(getLinkHandleString((1LL << 32) + 1), "HLink(0x0000000100000001)");
    EXPECT_EQ(getLinkHandleString(IGNORED_LINK), "HLink(0xfffffffffffffffe)");
    EXPECT_EQ(getPathHandleString(0x42), "HTrelline(0x0000000000000042)");
    std::array<std::uint8_t, 16> traceId{};
    traceId[0] = 0x0a;
    traceId[15] = 0xff;
    EXPECT_EQ(getTraceIdString(traceId), "0a0000000000000000000000000000ff");
}

TEST(LoggingFacilitiesTest, AttachmentIdTexts)
{
    UnitTestAttachment attachment;
    attachment.setHandle((HAttachment{3} << 32) | 5);
    EXPECT_EQ(getAttachmentIdString(&attachment, Attachment::NO_FIELD),
              "HAttachment(0x0000000300000005,TestAttachment)");
    EXPECT_EQ(getAttachmentIdString(&attachment, -1),
              "HAttachment(0x0000000300000005,TestAttachment)");
    EXPECT_EQ(getAttachmentIdString(&attachment, 0),
              "HAttachment(0x0000000300000005,TestAttachment) field(UNITTEST_FAILED)");
    EXPECT_EQ(getAttachmentIdString(&attachment, 7),
              "HAttachment(0x0000000300000005,TestAttachment) field(7)");
    EXPECT_THROW(getAttachmentIdString(nullptr, 0), util::AssertionErrorException);
}

TEST(LoggingFacilitiesTest, GroupedNumbers)
{
    struct Case {
        std::int64_t value;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "0"}, Case{999, "999"}, Case{1000, "1'000"}, Case{1234567, "1'234'567"},
          Case{-123456, "-123'456"}, Case{-1000, "-1'000"},
          Case{std::numeric_limits<std::int64_t>::min(), "-9'223'372'036'854'775'808"}}) {
        EXPECT_EQ(getGroupedString(c.value), c.text) << c.value;
    }
    EXPECT_EQ(getGroupedUnsignedString(std::numeric_limits<std::uint64_t>::max()),
              "18'446'744'073'709'551'615");
}

TEST(LoggingFacilitiesTest, PercentRoundsHalfAwayFromZeroAndSurvivesZeroWhole)
{
    EXPECT_EQ(getPercentString(1, 3), "33%(1/3)");
    EXPECT_EQ(getPercentString(2, 3), "67%(2/3)");
    EXPECT_EQ(getPercentString(1, 8), "13%(1/8)"); // 12.5
    EXPECT_EQ(getPercentString(5, 0), "0%(5/0)");
    EXPECT_EQ(getPercentString(3, 2), "150%(3/2)");
}

TEST(LoggingFacilitiesTest, DurationsRoundTiesToEven)
{
    struct Case {
        std::int64_t nanos;
        const char* micros;
        const char* millis;
    };
    for (const Case& c :
         {Case{1500, "2us", "0ms"}, Case{2500, "2us", "0ms"}, Case{3500, "4us", "0ms"},
          Case{-1500, "-2us", "0ms"}, Case{-2500, "-2us", "0ms"}, Case{2500000, "2'500us", "2ms"},
          Case{3500000, "3'500us", "4ms"}, Case{-3500000, "-3'500us", "-4ms"},
          Case{1234567890, "1'234'568us", "1'235ms"}}) {
        EXPECT_EQ(getMicrosecondsString(c.nanos), c.micros) << c.nanos;
        EXPECT_EQ(getMillisecondsString(c.nanos), c.millis) << c.nanos;
    }
    EXPECT_EQ(getNanosecondsString(1234567), "1'234'567ns");
}

TEST(LoggingFacilitiesTest, ExtTimes)
{
    EXPECT_EQ(getExtTimesString(-1, -1), "");
    EXPECT_EQ(getExtTimesString(12345, -1), "ExtTicks(12345)");
    EXPECT_EQ(getExtTimesString(-1, 1500), " ExtCpuTime(1'500ns)");
    EXPECT_EQ(getExtTimesString(0, 0), "ExtTicks(0) ExtCpuTime(0ns)");
}

TEST(LoggingFacilitiesTest, TimeTexts)
{
    EXPECT_EQ(getTimeString(-5, 0), "-5ns");
    EXPECT_EQ(getTimeString(0, 0), "1970-01-01 00:00:00.000");
    EXPECT_EQ(getTimeString(0, TIME_WITH_ZONE), "1970-01-01 00:00:00.000 UTC");
    EXPECT_EQ(getTimestampString(1700000000123456789), "2023-11-14 22:13:20.123");
    // A time the calendar cannot show falls back to the plain form.
    const std::int64_t far = std::numeric_limits<std::int64_t>::max();
    const std::string text = getTimeString(far, 0);
    EXPECT_FALSE(text.empty());
}

TEST(LoggingFacilitiesTest, CcsidNames)
{
    EXPECT_STREQ(getCcsidName(0), "CCSID_INVALID");
    EXPECT_STREQ(getCcsidName(1209), "UTF8");
    EXPECT_STREQ(getCcsidName(37), "EBCDIC");
    EXPECT_STREQ(getCcsidName(static_cast<std::uint16_t>(-23375)), "UTF16BE_UNICODE6");
    EXPECT_STREQ(getCcsidName(1234), "CSSID_UNKNOWN");
}

TEST(LoggingFacilitiesTest, PreviewByCharacterSet)
{
    EXPECT_EQ(getHashableStringPreview(util::HashableString()), "<empty>");
    EXPECT_EQ(getHashableStringPreview(makeString("", 0, 0x1234)), "0x0000000000001234");
    EXPECT_EQ(getHashableStringPreview(makeString("GET /x", util::ccsid::UTF8)), "GET /x");
    EXPECT_EQ(getHashableStringPreview(makeString("abc", util::ccsid::ASCII7)), "abc");
    // "AB1 ." in code page 37.
    EXPECT_EQ(getHashableStringPreview(makeString("\xC1\xC2\xF1\x40\x4B", util::ccsid::EBCDIC)),
              "AB1 .");
    EXPECT_EQ(
        getHashableStringPreview(makeString(std::string("a\0\xE9\0", 4), util::ccsid::UTF16LE)),
        "a?");
    EXPECT_EQ(getHashableStringPreview(makeString("\x01\xAB", util::ccsid::ISO8859_1)), "01ab");
    // Big-endian code units show their second byte, not the zero high byte.
    EXPECT_EQ(
        getHashableStringPreview(makeString(std::string("\0a\0b\0\xE9", 6), util::ccsid::UTF16BE)),
        "ab?");

    const std::string longText(200, 'x');
    EXPECT_EQ(getHashableStringPreview(makeString(longText, util::ccsid::UTF8)),
              std::string(128, 'x') + "...");
    EXPECT_EQ(getHashableStringPreview(makeString(std::string(128, 'y'), util::ccsid::UTF8)),
              std::string(128, 'y'));
}

TEST(LoggingFacilitiesTest, HashableStringTextForms)
{
    EXPECT_EQ(getHashableStringText(makeString("abc", util::ccsid::UTF8, 0xff)),
              "(H=0x00000000000000ff,'abc',UTF8)");
    EXPECT_EQ(getHashableStringText(makeString("abc", util::ccsid::UTF8)), "('abc',UTF8,NOHASH)");
    EXPECT_EQ(getHashableStringText(makeString("", 0, 0xff)),
              "(H=0x00000000000000ff,CACHED:'0x00000000000000ff',CCSID_INVALID)");
    EXPECT_EQ(getHashableStringText(util::HashableString()), "(EMPTY)");
    EXPECT_EQ(getHashableStringText(makeString("a", util::ccsid::UTF8, 0, true, true)),
              "('a',UTF8,NOHASH.UNAVAIL.TRUNC)");
    EXPECT_EQ(getHashableStringText(makeString("", 0, 0, false, true)), "(EMPTY.UNAVAIL)");
}

} // namespace
} // namespace correlation::logging

namespace correlation {
namespace {

using logging::getAttachmentValueString;
using logging::getCaptureValueString;

TEST(LoggingFacilitiesValuesTest, AttachmentValueTexts)
{
    const util::HashableString key("k");
    const util::HashableString value("v");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue()), "UNINITIALIZED");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::integer(-42)), "INTEGER(-42)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::string(key)), "STRING('k',UTF8,NOHASH)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::mapEntry(key, value)),
              "MAP(Key('k',UTF8,NOHASH),Val('v',UTF8,NOHASH))");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::doubleValue(1.5)), "DOUBLE(1.5)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::complex(nullptr)), "COMPLEX(...)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::byteArray(value)), "BYTEARRAY(...)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::floatValue(0.25F)), "FLOAT(0.25)");
    EXPECT_EQ(getAttachmentValueString(AttachmentValue::sharedPtr(nullptr)), "SHARED_PTR(...)");

    try {
        getAttachmentValueString(AttachmentValue::mapEntry(key, std::nullopt));
        FAIL() << "a map entry without value is refused";
    } catch (const util::AssertionErrorException& error) {
        EXPECT_EQ(error.getMessage(), "correlation::AttachmentValue: condition 'isMapEntry() && "
                                      "value' failed. Attachment type is Type::MAP.");
    }
    try {
        AttachmentValue::string(key).getInteger();
        FAIL();
    } catch (const util::AssertionErrorException& error) {
        EXPECT_EQ(error.getMessage(), "correlation::AttachmentValue: condition 'isInteger()' "
                                      "failed. Attachment type is Type::STRING.");
    }
    EXPECT_STREQ(AttachmentValue::getTypeName(static_cast<AttachmentValue::Type>(9)),
                 "invalid Type enum");
}

TEST(LoggingFacilitiesValuesTest, CaptureValueTexts)
{
    EXPECT_EQ(getCaptureValueString(CaptureValue(true)), "Log(BOOLEAN(TRUE))");
    EXPECT_EQ(getCaptureValueString(CaptureValue(false)), "Log(BOOLEAN(FALSE))");
    EXPECT_EQ(getCaptureValueString(CaptureValue::character(L'A')), "Log(WCHAR(0x0041))");
    EXPECT_EQ(getCaptureValueString(CaptureValue(std::int64_t{-7})), "Log(INTEGER(-7))");
    EXPECT_EQ(getCaptureValueString(CaptureValue(2.5)), "Log(DOUBLE(2.5))");
    EXPECT_EQ(getCaptureValueString(CaptureValue(1.25F)), "Log(FLOAT(1.25))");
    EXPECT_EQ(getCaptureValueString(CaptureValue(util::HashableString("x"))),
              "Log(STRING('x',UTF8,NOHASH))");
    EXPECT_EQ(getCaptureValueString(CaptureValue::null()), "Log(NULL)");
    EXPECT_EQ(getCaptureValueString(CaptureValue()), "Log(INVALID ARGUMENT TYPE)");
}

TEST(CaptureValueTest, CopiesOwnTheirTextAndMovesLeaveUndefined)
{
    util::HashableString source("text");
    source.setHash(0x1234);
    CaptureValue moved(std::move(source));
    EXPECT_EQ(moved.getString().text(), "text");
    EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move): the text moved
    EXPECT_EQ(source.hash(), 0x1234u);
    EXPECT_EQ(source.ccsid(), util::ccsid::UTF8);

    const CaptureValue copy = moved;
    EXPECT_NE(&copy.getString(), &moved.getString());
    EXPECT_EQ(copy.getString().text(), "text");

    CaptureValue target(std::int64_t{1});
    target = std::move(moved);
    EXPECT_EQ(target.getString().text(), "text");
    EXPECT_EQ(moved.getType(), instrumentation::core::CAPTURE_TYPE_UNDEFINED);
    EXPECT_EQ(moved.getArgumentIndex(), -1);

    try {
        CaptureValue(2.0).getInt64();
        FAIL();
    } catch (const util::AssertionErrorException& error) {
        EXPECT_EQ(error.getMessage(),
                  "Assertion \"type==instrumentation::core::CAPTURE_TYPE_INTEGER\" failed.");
    }
}

} // namespace
} // namespace correlation
