/*
 * Runs a hex formatter over a table of byte strings, group sizes, line lengths and separators, and
 * compares the complete text.
 */
#include <util/HexDump.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hexdumptest {

using namespace std::string_literals;

std::string dump(const std::string& bytes, std::size_t group, std::size_t line, bool text,
                 char separator = ' ')
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return util::toHexDump(begin, begin + bytes.size(), group, line, text, separator);
}

TEST(HexDumpTest, GroupsLinesAndPrintableText)
{
    // The s suffix keeps the three trailing zero bytes, giving 12 bytes in three groups of 4.
    const std::string signature = "KVMKVMKVM\0\0\0"s;
    const struct {
        std::string bytes;
        std::size_t group;
        std::size_t line;
        bool text;
        char separator;
        std::string expected;
    } cases[] = {
        // The hypervisor signature as the detection logs it.
        {signature, 4, 0, true, ' ', "4b564d4b 564d4b56 4d000000 KVMKVMKVM..."},
        {"\x01\xab\xff", 0, 0, false, ' ', "01abff"},
        {"abcdef", 2, 0, false, ':', "6162:6364:6566"},
        // Lines end with their text; the position in the line restarts the groups.
        {"abcde", 2, 4, true, '-', "6162-6364 abcd\n65 e"},
        {"abcd", 2, 4, true, ' ', "6162 6364 abcd"},
        {"ab\ncd", 0, 2, false, ' ', "6162\n0a63\n64"},
        {"", 4, 0, true, ' ', ""},
    };
    // For "abcde" with groups of 2 and lines of 4, the fifth byte starts a new line as "65 e",
    // without padding to the full width.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dump(c.bytes, c.group, c.line, c.text, c.separator), c.expected);
    }
    // A null range counts as empty and must not be read.
    EXPECT_EQ(util::toHexDump(nullptr, nullptr, 4, 0, true, ' '), "");
}

} // namespace hexdumptest
