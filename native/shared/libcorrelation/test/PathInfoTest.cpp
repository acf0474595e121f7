/*
 * Pins exact results for three helpers: a compact byte encoding of 64-bit numbers, the text and
 * attribute forms of a flag set stored in that encoding, and a 16-bit path info value. The
 * encoding tests come first because the flag tests build on them, passing flags through
 * MinimalBytes and reading them back as text. The path info tests cover both sources of a value,
 * taking it over from an incoming link or computing it from a trace id or random numbers. Where
 * randomness is involved, they check only the fixed bits or a wide statistical range.
 */
#include <correlation/subpath/MinimalBytes.h>
#include <correlation/subpath/PathInfo.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace correlation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills up with zeros to ten bytes, so a test lists only the leading ones. The list may hold at
// most ten values, as the index is not checked.
std::array<std::uint8_t, 10> bytesOf(std::initializer_list<int> values)
{
    std::array<std::uint8_t, 10> bytes{};
    int i = 0;
    for (const int value : values) {
        bytes[i++] = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

TEST(MinimalBytesTest, FromNumber)
{
    // Zero has no encoding of its own: it gives the same all-zero bytes as an absent value and
    // counts as not valid.
    EXPECT_EQ(MinimalBytes::fromUint64(0).bytes(), bytesOf({}));
    EXPECT_FALSE(MinimalBytes::fromUint64(0).isValid());
    // The first byte is the version, the last the number of bytes in use: version plus one value
    // byte makes 2.
    EXPECT_EQ(MinimalBytes::fromUint64(1).bytes(), bytesOf({1, 1, 0, 0, 0, 0, 0, 0, 0, 2}));
    // Value bytes are big-endian without leading zeros. 0x100 needs 01 00, so the length is 3 and
    // the first zero after the ones belongs to the value; the rest is padding.
    EXPECT_EQ(MinimalBytes::fromUint64(0x100).bytes(), bytesOf({1, 1, 0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(MinimalBytes::fromUint64(0x0102030405060708).bytes(),
              bytesOf({1, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (const std::uint64_t value :
         {std::uint64_t{1}, std::uint64_t{0xff}, std::uint64_t{0x10000},
          std::uint64_t{0xffffffffffffffff}, std::uint64_t{0x8000000000000000}}) {
        const MinimalBytes bytes = MinimalBytes::fromUint64(value);
        EXPECT_TRUE(bytes.isValid());
        EXPECT_EQ(bytes.toUint64(), value);
        MinimalBytes copy;
        EXPECT_TRUE(copy.fromBinary(bytes.wireForm().data(), bytes.wireForm().size()));
        EXPECT_EQ(copy, bytes);
    }
}

TEST(MinimalBytesTest, FromBinaryRefusesMalformedForms)
{
    const std::uint8_t good[] = {1, 0x12, 0x34};
    MinimalBytes value;
    ASSERT_TRUE(value.fromBinary(good, 3));
    EXPECT_EQ(value.toUint64(), 0x1234u);

    // A version byte and nine value bytes, one more than 64 bits can hold.
    const std::uint8_t ten[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::uint8_t versionTwo[] = {2, 1};
    const std::uint8_t single[] = {1};
    struct Case {
        const std::uint8_t* bytes;
        std::size_t length;
    };
    for (const Case& c :
         {Case{single, 1}, Case{ten, 10}, Case{versionTwo, 2}, Case{nullptr, 2}, Case{good, 0}}) {
        // Starts from a real value, so that a refused read which kept the old content would show
        // up.
        MinimalBytes refused = MinimalBytes::fromUint64(5);
        EXPECT_FALSE(refused.fromBinary(c.bytes, c.length)) << c.length;
        EXPECT_EQ(refused, MinimalBytes()) << "left absent";
        EXPECT_EQ(refused.toUint64(), 0u);
    }
}

TEST(TraceCaptureReasonTest, Texts)
{
    EXPECT_EQ(TraceCaptureReason::toString(0), "unknown");
    EXPECT_EQ(TraceCaptureReason::toString(TraceCaptureReason::ATM | TraceCaptureReason::FIXED),
              "ATM FIXED");
    EXPECT_EQ(TraceCaptureReason::toString(0x3f),
              "ATM FIXED CUSTOM_TAGGING MAINFRAME SERVERLESS RUM");
    // 0x40 lies just above the six named bits (0x3f) and reads like no flag at all.
    EXPECT_EQ(TraceCaptureReason::toString(0x40), "unknown");

    EXPECT_EQ(TraceCaptureReason::toString(TraceCaptureReason::fromFlags(3)), "V1,ATM FIXED,0x3");
    EXPECT_EQ(TraceCaptureReason::toString(TraceCaptureReason::fromFlags(0x20)), "V1,RUM,0x20");
    EXPECT_EQ(TraceCaptureReason::toString(MinimalBytes()), "invalid");

    // Zero flags have to be read from binary, since fromUint64(0) gives an absent value. Present
    // but zero prints as "unknown" with its version, absent prints as "invalid".
    const std::uint8_t zeroFlags[] = {1, 0};
    MinimalBytes valid;
    ASSERT_TRUE(valid.fromBinary(zeroFlags, 2));
    EXPECT_EQ(TraceCaptureReason::toString(valid), "V1,unknown,0x0");
    EXPECT_THAT(TraceCaptureReason::toAttributeValues(valid), IsEmpty());
}

TEST(TraceCaptureReasonTest, AttributeValues)
{
    // 0x15 is 0x01 + 0x04 + 0x10 and 0x2a below is the other three bits, so both together cover
    // all six names, listed from the lowest bit up.
    EXPECT_THAT(TraceCaptureReason::toAttributeValues(TraceCaptureReason::fromFlags(0x15)),
                ElementsAre("atm", "custom", "serverless"));
    EXPECT_THAT(TraceCaptureReason::toAttributeValues(TraceCaptureReason::fromFlags(0x2a)),
                ElementsAre("fixed", "mainframe", "rum"));
    EXPECT_THAT(TraceCaptureReason::toAttributeValues(MinimalBytes()), IsEmpty());
    EXPECT_STREQ(TraceCaptureReason::ATTRIBUTE_KEY, "trace.capture.reasons");
}

TEST(PathInfoTest, LinkPathInfoAndOldTaggingVersions)
{
    const pathinfo::IncomingLink ra4{1, 0x0512};
    EXPECT_EQ(pathinfo::computePathInfo(4, &ra4, nullptr), 0x0512);
    // Version 2 computes nothing: without a link the result is -1, and with one the link's value
    // is passed on, even for kind 5, whose value version 4 replaces.
    EXPECT_EQ(pathinfo::computePathInfo(2, nullptr, nullptr), -1);
    const pathinfo::IncomingLink custom{5, 0x0777};
    EXPECT_EQ(pathinfo::computePathInfo(2, &custom, nullptr), 0x0777);
    // Links that carry no path info of their own get a computed one with version 3 and up.
    for (const pathinfo::IncomingLink link :
         {pathinfo::IncomingLink{5, 0x0777}, pathinfo::IncomingLink{10, 0x0777},
          pathinfo::IncomingLink{11, 0x0777}, pathinfo::IncomingLink{12, -1}}) {
        const std::int32_t info = pathinfo::computePathInfo(4, &link, nullptr);
        EXPECT_NE(info, link.pathInfo) << link.kind;
        // A computed value keeps its exponent plus one in bits 8 to 15, hence at least 1, and a
        // random byte below. Nothing may be set above bit 15.
        EXPECT_GE((info >> 8) & 0xff, 1) << link.kind;
        EXPECT_EQ(info & ~0xffff, 0) << link.kind;
    }
    // Kind 12 is computed only while its value is -1, as in the loop above; a real value is taken
    // over unchanged.
    const pathinfo::IncomingLink traceContext{12, 0x0300};
    EXPECT_EQ(pathinfo::computePathInfo(4, &traceContext, nullptr), 0x0300);
}

TEST(PathInfoTest, TraceIdGivesTheSameExponentEverywhere)
{
    const std::array<std::uint8_t, 16> zero{};
    const unsigned exponent = pathinfo::maxExponentFromTraceId(zero);
    std::set<int> randomBytes;
    for (int i = 0; i < 64; ++i) {
        const std::int32_t info = pathinfo::computePathInfo(3, nullptr, &zero);
        // The exponent depends on the trace id alone and must be equal in all 64 rounds, while the
        // low byte is drawn anew.
        EXPECT_EQ((info >> 8) & 0xff, static_cast<int>(exponent) + 1);
        randomBytes.insert(info & 0xff);
    }
    EXPECT_GT(randomBytes.size(), 1u) << "the random byte varies";

    // The mix over the four little-endian words, computed by hand for one TraceId.
    std::array<std::uint8_t, 16> id{};
    for (int i = 0; i < 16; ++i) {
        id[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The id bytes 1 to 16 as little-endian words: bytes 01 02 03 04 become 0x04030201.
    const std::uint64_t w0 = 0x04030201, w1 = 0x08070605, w2 = 0x0c0b0a09, w3 = 0x100f0e0d;
    const std::uint64_t a = ((w0 << 32) | w2) ^ 0xE7037ED1A0B428DBULL;
    const std::uint64_t b = ((w3 << 32) | w1) ^ 0xA0761D6478BD642FULL;
    // Multiplies to 128 bits and XORs the two halves, so the high half also reaches the low bits
    // that the trailing-zero count below looks at.
    const auto fold = [](std::uint64_t x, std::uint64_t y) {
        const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
        return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
    };
    const std::uint64_t h = fold(fold(a, b), 0xE7037ED1A0B428CBULL);
    // The builtin is undefined for 0, so an id used here must mix to a nonzero number.
    EXPECT_EQ(pathinfo::maxExponentFromTraceId(id), static_cast<unsigned>(__builtin_ctzll(h)));
}

TEST(PathInfoTest, RandomExponentsFollowTrailingZeros)
{
    int exponentZero = 0;
    constexpr int DRAWS = 4000;
    for (int i = 0; i < DRAWS; ++i) {
        const std::int32_t info = pathinfo::computePathInfo(4, nullptr, nullptr);
        // The stored byte is the exponent plus one, so 1 stands for exponent 0, an odd random
        // number.
        exponentZero += ((info >> 8) & 0xff) == 1 ? 1 : 0;
    }
    // Half of all random numbers are odd; a wide margin keeps the test stable.
    EXPECT_GT(exponentZero, DRAWS * 4 / 10);
    // The accepted range is 1600 to 2400 around an expected 2000, with a standard deviation of
    // about 32.
    EXPECT_LT(exponentZero, DRAWS * 6 / 10);
}

TEST(PathInfoTest, Text)
{
    // 0x0312 is 786: the high byte 3 gives exponent 2, the low byte 0x12 gives 18. With a high
    // byte of 0 the exponent prints as -1, and a raw -1 reads as 255 in both bytes.
    EXPECT_EQ(pathinfo::toString(0x0312), "PathInfo(raw=786,maxExp=2,rnd=18)");
    EXPECT_EQ(pathinfo::toString(-1), "PathInfo(raw=-1,maxExp=254,rnd=255)");
    EXPECT_EQ(pathinfo::toString(0), "PathInfo(raw=0,maxExp=-1,rnd=0)");
}

} // namespace
} // namespace correlation
