#include <basics/string/FromHexErrorCategory.h>
#include <basics/string/Hex.h>

#include "EncodingTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>

using basics::string::FromHexError;
using encodingtest::bytes;
using encodingtest::spaced;
namespace hex = basics::string;

namespace {

std::string allBytes()
{
    std::string out;
    for (int b = 0; b < 256; ++b) {
        out += static_cast<char>(b);
    }
    return out;
}

// Independent of the tables in the code under test.
std::string printfHex(const std::string& in)
{
    std::string out;
    char pair[3];
    for (const char c : in) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

TEST(ToHex, LowerCaseTwoDigitsPerByteInEveryForm)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {bytes("00 0f a0 ff"), "000fa0ff"},
        {allBytes(), printfHex(allBytes())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out.substr(0, 16));
        EXPECT_EQ(hex::toHex(c.in), c.out);

        std::string buffer(c.out.size() + 1, '#');
        char* end = hex::toHexInto(c.in, buffer.data());
        EXPECT_EQ(end, buffer.data() + c.out.size());
        EXPECT_EQ(buffer.substr(0, c.out.size()), c.out);
        EXPECT_EQ(buffer.back(), '#'); // no terminator

        std::string formatted = "x:";
        hex::formatHex(c.in, std::back_inserter(formatted));
        EXPECT_EQ(formatted, "x:" + c.out);

        fmt::memory_buffer fmtBuffer;
        hex::formatHex(c.in, fmt::appender(fmtBuffer));
        EXPECT_EQ(fmt::to_string(fmtBuffer), c.out);

        std::ostringstream stream;
        hex::writeHex(c.in, stream) << '|';
        EXPECT_EQ(stream.str(), c.out + "|");
    }
}

TEST(ToHex, EveryLengthAroundTheEightByteStepsAtAnyOffset)
{
    // Eight bytes are written at a time: inputs of every length around those steps, from
    // offsets that are not aligned, over low and high byte values, without writing past the end.
    const std::string all = allBytes();
    for (const std::size_t offset : {0u, 1u, 7u, 213u}) {
        for (std::size_t length = 0; length <= 40 && offset + length <= all.size(); ++length) {
            const std::string in = all.substr(offset, length);
            std::string buffer(2 * length + 1, '#');
            char* end = hex::toHexInto(in, buffer.data());
            EXPECT_EQ(end, buffer.data() + 2 * length);
            EXPECT_EQ(buffer, printfHex(in) + "#") << "offset " << offset << " length " << length;
        }
    }
}

TEST(FromHex, DecodesInReplaceOrAppendMode)
{
    const struct {
        const char* in;
        int mode;
        const char* before; // output bytes before the call
        const char* after;  // output bytes after it
    } cases[] = {
        {"0a0B", hex::FROM_HEX_REPLACE, "7a 7a", "0a 0b"},
        {"0a0B", hex::FROM_HEX_APPEND, "01", "01 0a 0b"},
        {"AbCdEf0919", hex::FROM_HEX_REPLACE, "", "ab cd ef 09 19"},
        {"", hex::FROM_HEX_REPLACE, "78 79", ""},
        {"", hex::FROM_HEX_APPEND, "78 79", "78 79"},
        {"ff", 7, "78 79", "ff"}, // any mode but append replaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string output = bytes(c.before);
        const auto result = hex::fromHex(c.in, output, c.mode);
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(spaced(output), c.after);
    }
}

TEST(FromHex, FailureRestoresTheOutputAndNamesTheReason)
{
    const struct {
        std::string_view in;
        FromHexError error;
    } cases[] = {
        {"abc", FromHexError::oddLength},
        {"0", FromHexError::oddLength},
        {"0g", FromHexError::notHexDigit},
        {"g0", FromHexError::notHexDigit},
        {"00112z", FromHexError::notHexDigit},
        {"0x12", FromHexError::notHexDigit},
        {std::string_view("0\0", 2), FromHexError::notHexDigit},
        {std::string_view(), FromHexError::nullInput}, // null even with length 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        std::string replaced = "previous";
        auto result = hex::fromHex(c.in, replaced, hex::FROM_HEX_REPLACE);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.error().category().name(), std::string("fromHex"));
        EXPECT_EQ(replaced, "");

        std::string appended = "previous";
        result = hex::fromHex(c.in, appended, hex::FROM_HEX_APPEND);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(appended, "previous");
    }
}

TEST(FromHex, RoundTripsEveryByteAndDecodesInPlace)
{
    std::string decoded;
    ASSERT_TRUE(hex::fromHex(hex::toHex(allBytes()), decoded, hex::FROM_HEX_REPLACE));
    EXPECT_TRUE(decoded == allBytes());

    std::string upper = printfHex(allBytes());
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(hex::fromHex(upper, decoded, hex::FROM_HEX_REPLACE));
    EXPECT_TRUE(decoded == allBytes());

    std::string inPlace = "0a0b0c0d0e0f1011";
    ASSERT_TRUE(hex::fromHex(inPlace, inPlace, hex::FROM_HEX_REPLACE));
    EXPECT_EQ(spaced(inPlace), "0a 0b 0c 0d 0e 0f 10 11");

    std::string appendSelf = "0a0b";
    ASSERT_TRUE(hex::fromHex(appendSelf, appendSelf, hex::FROM_HEX_APPEND));
    EXPECT_EQ(appendSelf, "0a0b\x0a\x0b");
}

TEST(FromHex, EveryCharacterAtEveryPlaceAroundTheSixteenDigitSteps)
{
    // Thirty-two and sixteen digits are decoded at a time: each character put at each place of
    // inputs around those steps gives what decoding pair by pair gives, written bytes before a
    // fault included.
    const auto digitValue = [](char c) {
        const char* const digits = "0123456789abcdef";
        const char* const at = std::strchr(digits, std::tolower(static_cast<unsigned char>(c)));
        return c != '\0' && at != nullptr ? static_cast<int>(at - digits) : -1;
    };
    const std::string digits =
        "0123456789abcdefABCDEF9876543210fedcba0123456789abcdefABCDEF9876543210fedcba";
    for (const std::size_t length : {14u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 34u, 48u, 50u, 64u}) {
        for (std::size_t place = 0; place < length; ++place) {
            for (int c = 0; c < 256; ++c) {
                std::string in = digits.substr(0, length);
                in[place] = static_cast<char>(c);
                std::string expected(length / 2 + 1, '#');
                bool valid = true;
                for (std::size_t i = 0; valid && i + 1 < length; i += 2) {
                    const int high = digitValue(in[i]);
                    const int low = digitValue(in[i + 1]);
                    valid = high >= 0 && low >= 0;
                    if (valid) {
                        expected[i / 2] = static_cast<char>(high << 4 | low);
                    }
                }
                std::string out(length / 2 + 1, '#');
                ASSERT_EQ(hex::fromHexInto(in, reinterpret_cast<std::uint8_t*>(out.data())), valid)
                    << "length " << length << " place " << place << " char " << c;
                ASSERT_EQ(out, expected) << "length " << length << " place " << place << " char " << c;
            }
        }
    }
}

TEST(FromHexErrorCategory, NameMessagesAndErrorCodes)
{
    const auto& category = hex::FromHexErrorCategory::instance();
    EXPECT_EQ(&category, &hex::FromHexErrorCategory::instance());
    EXPECT_STREQ(category.name(), "fromHex");
    EXPECT_EQ(category.message(0), "no error");
    EXPECT_EQ(category.message(1), "input length need to be even");
    EXPECT_EQ(category.message(2), "input characters need to be [0-9a-fA-F]");
    EXPECT_EQ(category.message(3), "input is nullptr");
    EXPECT_EQ(category.message(7), "unknown");
    EXPECT_EQ(category.message(-1), "unknown");

    const std::error_code code = FromHexError::notHexDigit;
    EXPECT_EQ(code.value(), 2);
    EXPECT_EQ(&code.category(), &category);
    EXPECT_EQ(code.message(), "input characters need to be [0-9a-fA-F]");
    EXPECT_EQ(hex::make_error_code(FromHexError::oddLength), FromHexError::oddLength);
    EXPECT_NE(hex::make_error_code(FromHexError::oddLength),
              std::make_error_code(std::errc::invalid_argument));
}

} // namespace
