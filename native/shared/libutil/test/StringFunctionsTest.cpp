#include <util/Base64.h>
#include <util/StringFunctions.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

} // namespace

TEST(StringFunctionsTest, TrimRemovesSetCharactersAtBothEnds)
{
    const struct {
        std::string_view text;
        std::string_view set;
        std::string_view expected;
    } cases[] = {
        {"  ab\n", kWhitespace, "ab"},
        {"\t\v\fab c\r\n", kWhitespace, "ab c"},
        {"a b", " ", "a b"},
        {"ab", kWhitespace, "ab"},
        {" ab ", "", " ab "},
        {"line\r\n", "\r\n", "line"},
        {"\r\nline \r\n", "\r\n", "line "},
        {"x", kWhitespace, "x"},
        {" x ", kWhitespace, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        const std::string_view trimmed = util::trim(c.text, c.set);
        EXPECT_EQ(c.expected, trimmed);
        // A view into the caller's text, not a copy.
        EXPECT_GE(trimmed.data(), c.text.data());
        EXPECT_LE(trimmed.data() + trimmed.size(), c.text.data() + c.text.size());
    }
}

TEST(StringFunctionsTest, TrimOfNothingLeftIsTheNullView)
{
    for (const std::string_view text :
         {std::string_view("   \t\n"), std::string_view(""), std::string_view()}) {
        const std::string_view trimmed = util::trim(text, kWhitespace);
        EXPECT_EQ(0u, trimmed.size());
        EXPECT_EQ(nullptr, trimmed.data());
    }
    EXPECT_EQ(nullptr, util::trim("", "").data());
}

TEST(StringFunctionsTest, ToLowerAsciiChangesOnlyAsciiCapitals)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"AbC-Z", "abc-z"},
        {"@[`{", "@[`{"}, // the neighbours of A-Z and a-z
        {"\xc3\x84rger", "\xc3\x84rger"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (auto c : cases) {
        util::toLowerAsciiInPlace(c.in);
        EXPECT_EQ(c.out, c.in);
    }
}

TEST(StringFunctionsTest, Base64EncodesRfc4648Vectors)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xff\xff", "////"},
        {"\xfb\xef\xbe", "++++"},
        {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
                     "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                     "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                     48),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, util::Base64::encode(c.in.begin(), c.in.end()));
    }
    // The range, not the whole string.
    const std::string text = "xfoox";
    EXPECT_EQ("Zm9v", util::Base64::encode(text.begin() + 1, text.end() - 1));
    // A long input has no line breaks.
    const std::string longInput(300, 'a');
    EXPECT_EQ(std::string::npos,
              util::Base64::encode(longInput.begin(), longInput.end()).find('\n'));
}

TEST(StringFunctionsTest, Base64RefusesAReversedRange)
{
    const std::string text = "abc";
    try {
        util::Base64::encode(text.end(), text.begin());
        FAIL() << "no assertion";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ("Assertion \"to >= from\" failed.", e.getMessage());
    }
}
