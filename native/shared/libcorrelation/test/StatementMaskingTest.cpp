// Masking of the values in JSON-like statements: every option bit, quotes and escapes, the
// array mark that outlives its bracket, and texts in other character sets.

#include <correlation/attachments/StatementMasking.h>

#include <util/ccsid/Ccsid.h>

#include <basics/string/EncodedString.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace statementmaskingtest {

using correlation::maskStatementValues;

std::string masked(const char* text, std::uint8_t options)
{
    return maskStatementValues(util::HashableString(text), options).text();
}

TEST(StatementMasking, OptionsSelectWhatIsMasked)
{
    const struct {
        const char* text;
        std::uint8_t options;
        const char* expected;
    } cases[] = {
        {"{'a': 'x', 'b': 12.5, 'c': true, 'd': null}", 0x1f,
         "{'a':'?','b':?,'c':?,'d':?}"},
        {"{'a': 'x', 'b': 12.5, 'c': true, 'd': null}", 0x00,
         "{'a': 'x', 'b': 12.5, 'c': true, 'd': null}"},
        {"{\"a\": -3.5, \"b\": false}", 0x02, "{\"a\": ?, \"b\": false}"},
        {"{\"a\": -3.5, \"b\": false}", 0x04, "{\"a\": -3.5, \"b\": ?}"},
        {"name='O\\'Brien'", 0x01, "name='?'"},
        {"a = 1", 0x02, "a = ?"},
        {"{'k': [1, 2], 'm': 'x'}", 0x03, "{'k': [?, ?], '?': '?'}"},
        {"{'a': 'never closed, 5", 0x03, "{'a': '?'"},
        {"{'a': {'b': 1}}", 0x02, "{'a': {'b': ?}}"},
        {"{\"key 1\": \"v\"}", 0x11, "{\"key 1\":\"?\"}"},
        {"{\"q\": \"a:1\"}", 0x02, "{\"q\": \"a:1\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(masked(c.text, c.options), c.expected);
    }
}

// Unmasked quoted values stay whole: their white space and commas belong to the value, and
// the quote state of the rest of the text stays right, so later values are still masked.
TEST(StatementMasking, UnmaskedQuotedValuesStayWhole)
{
    EXPECT_EQ(masked("{\"a\": \"x y\", \"b\": 1}", 0x10), "{\"a\":\"x y\",\"b\":1}");
    EXPECT_EQ(masked("{\"a\": \"1, 2\", \"b\": 3}", 0x02), "{\"a\": \"1, 2\", \"b\": ?}");
}

TEST(StatementMasking, OtherCharacterSetsGoThroughUtf16)
{
    const std::string text = "{'a': 12}";
    for (const std::uint16_t ccsid : {util::ccsid::UTF16LE, util::ccsid::UTF16BE}) {
        SCOPED_TRACE(ccsid);
        std::string wide;
        for (char c : text) {
            if (ccsid == util::ccsid::UTF16LE) {
                wide += c;
                wide += '\0';
            } else {
                wide += '\0';
                wide += c;
            }
        }
        const util::HashableString in(basics::string::EncodedString(wide, ccsid));
        const util::HashableString out = maskStatementValues(in, 0x02);
        EXPECT_EQ(out.ccsid(), ccsid);
        std::string narrow;
        for (std::size_t i = ccsid == util::ccsid::UTF16LE ? 0 : 1; i < out.length(); i += 2) {
            narrow += out.bytes()[i];
        }
        EXPECT_EQ(narrow, "{'a': ?}");
    }
    // A character set that does not convert, and an empty text, come back unchanged.
    const util::HashableString ebcdic(basics::string::EncodedString("a = 1", util::ccsid::EBCDIC));
    EXPECT_EQ(maskStatementValues(ebcdic, 0x1f).text(), "a = 1");
    EXPECT_EQ(maskStatementValues(util::HashableString(), 0x1f).length(), 0u);
    // ASCII is scanned as it is and keeps its character set.
    const util::HashableString ascii(basics::string::EncodedString("a=7", util::ccsid::ASCII7));
    const util::HashableString asciiOut = maskStatementValues(ascii, 0x02);
    EXPECT_EQ(asciiOut.text(), "a=?");
    EXPECT_EQ(asciiOut.ccsid(), util::ccsid::ASCII7);
}

// The UTF-16 route keeps its buffers per thread: a text masked after a longer one (and after
// one too long to keep buffers for) must come out whole, with nothing of the one before.
TEST(StatementMasking, Utf16TextsInARowDoNotShareLeftovers)
{
    const auto utf16 = [](const std::string& text) {
        std::string wide;
        for (char c : text) {
            wide += c;
            wide += '\0';
        }
        return util::HashableString(basics::string::EncodedString(wide, util::ccsid::UTF16LE));
    };
    const auto narrow = [](const util::HashableString& wide) {
        std::string text;
        for (std::size_t i = 0; i < wide.length(); i += 2) {
            text += wide.bytes()[i];
        }
        return text;
    };
    std::string huge = "{'a': 1";
    while (huge.size() < 700 * 1024) {
        huge += ", 'b': 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 'c': 12345";
    }
    huge += "}";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"{'name': 'a long value that fills the buffers', 'n': 123456789}", "{'name': '?', 'n': ?}"},
        {"a = 1", "a = ?"},
        {huge, ""},
        {"b = 'x'", "b = '?'"},
    };
    for (const auto& [text, expected] : texts) {
        const util::HashableString out = maskStatementValues(utf16(text), 0x03);
        EXPECT_EQ(out.length() % 2, 0u);
        if (!expected.empty()) {
            EXPECT_EQ(narrow(out), expected);
        } else {
            const std::string masked = narrow(out);
            EXPECT_EQ(masked.substr(0, 17), "{'a': ?, 'b': '?'");
            EXPECT_EQ(masked.back(), '}');
        }
    }
}

} // namespace statementmaskingtest
