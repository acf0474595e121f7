#include <technology/python/sampling/InterpreterString.h>

#include <basics/format/EncodedStringFormatter.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace technology::python::sampling {
namespace {

constexpr std::uint8_t COMPACT = 0x20;
constexpr std::uint8_t ASCII = 0x40;

constexpr std::uint8_t kindBits(unsigned kind)
{
    return static_cast<std::uint8_t>(kind << 2U);
}

// A string object laid out in this process's memory the way an interpreter lays it out.
class SyntheticString {
public:
    SyntheticString(const StringLayout& layout, std::int64_t length, std::uint8_t state)
        : m_layout(layout), m_object(layout.nonCompactSize + 2 * MAX_STRING_BYTES + 64, 0)
    {
        put(layout.lengthOffset, length);
        put(layout.stateOffset, state);
    }

    /// Characters right after the header, where a compact string keeps them.
    SyntheticString& compactData(const void* bytes, std::size_t size)
    {
        const bool ascii = (m_object[m_layout.stateOffset] & ASCII) != 0;
        std::memcpy(m_object.data() +
                        (ascii ? m_layout.asciiDataOffset : m_layout.compactDataOffset),
                    bytes, size);
        return *this;
    }

    SyntheticString& nonCompactData(const void* data, const void* utf8, std::int64_t utf8Length)
    {
        put(m_layout.dataOffset, reinterpret_cast<std::uintptr_t>(data));
        put(m_layout.utf8Offset, reinterpret_cast<std::uintptr_t>(utf8));
        put(m_layout.utf8LengthOffset, utf8Length);
        return *this;
    }

    std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(m_object.data()); }

private:
    template <typename V>
    void put(std::size_t offset, V value)
    {
        std::memcpy(m_object.data() + offset, &value, sizeof(value));
    }

    const StringLayout& m_layout;
    std::vector<unsigned char> m_object;
};

std::u16string units(std::size_t count, char16_t unit)
{
    return std::u16string(count, unit);
}

struct Expected {
    Expected(std::string text, std::uint16_t ccsid, std::string failure = {})
        : text(std::move(text)), ccsid(ccsid), failure(std::move(failure))
    {
    }
    std::string text;
    std::uint16_t ccsid;
    std::string failure; // empty: success
};

void expectDecoded(const StringLayout& layout, const SyntheticString& string,
                   const Expected& expected, const std::string& label)
{
    const pid_t pid = ::getpid();
    const MemoryResult<basics::string::EncodedString> decoded =
        readString(pid, string.address(), layout);
    if (!expected.failure.empty()) {
        ASSERT_FALSE(decoded.has_value()) << label << ": " << fmt::format("{}", *decoded);
        EXPECT_EQ(decoded.error().message(), expected.failure) << label;
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error();
    EXPECT_EQ(decoded->text(), expected.text) << label;
    EXPECT_EQ(decoded->ccsid(), expected.ccsid) << label;
    EXPECT_FALSE(decoded->flag()) << label;
}

class InterpreterStringTest : public ::testing::TestWithParam<const StringLayout*> {};

TEST_P(InterpreterStringTest, CompactStringsByKindAndLength)
{
    const StringLayout& layout = *GetParam();
    const std::string ascii3000(3000, 'a');
    const std::string latin = "caf\xe9";
    const std::u16string wide = u"\u0100x\u20ac";
    const std::u16string surrogate = {u'a', char16_t{0xD800}, u'b'};
    const std::u16string wide1500 = units(1500, u'\u0101');

    struct Case {
        const char* label;
        std::int64_t length;
        std::uint8_t state;
        const void* data;
        std::size_t dataBytes;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"empty ascii", 0, COMPACT | ASCII | kindBits(1), nullptr, 0, {"", util::ccsid::ASCII7}},
        {"empty 2-byte", 0, COMPACT | kindBits(2), nullptr, 0, {"", util::ccsid::ASCII7}},
        {"ascii", 5, COMPACT | ASCII | kindBits(1), "hello", 5, {"hello", util::ccsid::ASCII7}},
        {"latin-1 after the compact record",
         4,
         COMPACT | kindBits(1),
         latin.data(),
         4,
         {latin, util::ccsid::ISO8859_1}},
        {"1-byte at the limit",
         3000,
         COMPACT | ASCII | kindBits(1),
         ascii3000.data(),
         3000,
         {ascii3000, util::ccsid::ASCII7}},
        {"1-byte over the limit",
         3001,
         COMPACT | ASCII | kindBits(1),
         nullptr,
         0,
         {"", 0, "string too long"}},
        {"2-byte converted",
         3,
         COMPACT | kindBits(2),
         wide.data(),
         6,
         {"\xc4\x80x\xe2\x82\xac", util::ccsid::UTF8}},
        {"2-byte unpaired surrogate",
         3,
         COMPACT | kindBits(2),
         surrogate.data(),
         6,
         {"a\xed\xa0\x80"
          "b",
          util::ccsid::UTF8}},
        {"2-byte at the limit",
         1500,
         COMPACT | kindBits(2),
         wide1500.data(),
         3000,
         {[] {
              std::string s;
              for (int i = 0; i < 1500; ++i) {
                  s += "\xc4\x81";
              }
              return s;
          }(),
          util::ccsid::UTF8}},
        {"2-byte over the limit",
         1501,
         COMPACT | kindBits(2),
         nullptr,
         0,
         {"", 0, "string too long"}},
        {"4-byte",
         1,
         COMPACT | kindBits(4),
         nullptr,
         0,
         {"", 0, "unsupported string encoding UTF-32"}},
        {"4-byte empty", 0, COMPACT | kindBits(4), nullptr, 0, {"", 0, "string metadata invalid"}},
        {"negative length",
         -1,
         COMPACT | ASCII | kindBits(1),
         nullptr,
         0,
         {"", 0, "string metadata invalid"}},
        {"kind 0", 1, COMPACT | kindBits(0), nullptr, 0, {"", 0, "string metadata invalid"}},
        {"kind 3", 1, COMPACT | kindBits(3), nullptr, 0, {"", 0, "string metadata invalid"}},
        {"kind 7", 1, COMPACT | kindBits(7), nullptr, 0, {"", 0, "string metadata invalid"}},
    };
    for (const Case& c : cases) {
        SyntheticString string(layout, c.length, c.state);
        if (c.data != nullptr) {
            string.compactData(c.data, c.dataBytes);
        }
        expectDecoded(layout, string, c.expected, c.label);
    }
}

TEST_P(InterpreterStringTest, NonCompactStringsReadThroughTheirPointers)
{
    const StringLayout& layout = *GetParam();
    const std::string latin = "na\xefve";
    const std::string utf8Copy = "na\xc3\xafve";
    const std::u16string wide = u"\u0100\u0101";
    const std::string wideUtf8 = "\xc4\x80\xc4\x81";
    const std::string tooLongCopy(3 * wide.size() + 1, 'x');

    struct Case {
        const char* label;
        std::int64_t length;
        std::uint8_t state;
        const void* data;
        const void* utf8;
        std::int64_t utf8Length;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"1-byte ignores its UTF-8 copy",
         5,
         kindBits(1),
         latin.data(),
         utf8Copy.data(),
         static_cast<std::int64_t>(utf8Copy.size()),
         {latin, util::ccsid::ISO8859_1}},
        {"ascii without a copy",
         5,
         ASCII | kindBits(1),
         "plain",
         nullptr,
         0,
         {"plain", util::ccsid::ASCII7}},
        {"2-byte from its UTF-8 copy",
         2,
         kindBits(2),
         wide.data(),
         wideUtf8.data(),
         static_cast<std::int64_t>(wideUtf8.size()),
         {wideUtf8, util::ccsid::UTF8}},
        {"2-byte without a copy is converted",
         2,
         kindBits(2),
         wide.data(),
         nullptr,
         0,
         {wideUtf8, util::ccsid::UTF8}},
        {"null data",
         2,
         kindBits(2),
         nullptr,
         wideUtf8.data(),
         4,
         {"", 0, "Non-compact string with NULL data. Non-ready legacy?"}},
        // A copy longer than its characters can become is stale: no read of its length.
        {"2-byte copy too long for its characters",
         2,
         kindBits(2),
         wide.data(),
         tooLongCopy.data(),
         static_cast<std::int64_t>(tooLongCopy.size()),
         {"", 0, "string metadata invalid"}},
        {"2-byte copy of negative length",
         2,
         kindBits(2),
         wide.data(),
         wideUtf8.data(),
         -4,
         {"", 0, "string metadata invalid"}},
    };
    for (const Case& c : cases) {
        SyntheticString string(layout, c.length, c.state);
        string.nonCompactData(c.data, c.utf8, c.utf8Length);
        expectDecoded(layout, string, c.expected, c.label);
    }
}

TEST_P(InterpreterStringTest, UnreadableMemoryFailsWithTheReadsFailure)
{
    const StringLayout& layout = *GetParam();
    const pid_t pid = ::getpid();

    const MemoryResult<basics::string::EncodedString> atZero = readString(pid, 0, layout);
    ASSERT_FALSE(atZero.has_value());
    EXPECT_EQ(atZero.error().code(), EFAULT);
    EXPECT_EQ(atZero.error().message(),
              fmt::format("process_vm_readv failed to read {} bytes", layout.headerSize));

    // A non-compact string whose character pointer went stale.
    SyntheticString stale(layout, 4, ASCII | kindBits(1));
    stale.nonCompactData(reinterpret_cast<const void*>(std::uintptr_t{8}), nullptr, 0);
    const MemoryResult<basics::string::EncodedString> data =
        readString(pid, stale.address(), layout);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().message(), "process_vm_readv failed to read 4 bytes");
}

INSTANTIATE_TEST_SUITE_P(Layouts, InterpreterStringTest,
                         ::testing::Values(&STRING_LAYOUT_311, &STRING_LAYOUT_312),
                         [](const ::testing::TestParamInfo<const StringLayout*>& info) {
                             return info.param == &STRING_LAYOUT_311 ? std::string("Py311")
                                                                     : std::string("Py312to314");
                         });

TEST(EncodedStringFormatterTest, QuotesEscapesAndNamesTheCcsid)
{
    const basics::string::EncodedString text(std::string("a\"b\\c\b\t\n\f\r\x01\xe9~", 13),
                                             util::ccsid::ISO8859_1);
    EXPECT_EQ(fmt::format("{}", text), R"("a\"b\\c\b\t\n\f\r\001\351~"_enc(819))");
    EXPECT_EQ(fmt::format("{:s}", text), R"(a\"b\\c\b\t\n\f\r\001\351~)");
    EXPECT_EQ(fmt::format("{}", basics::string::EncodedString()), "\"\"_enc(0)");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), text), fmt::format_error);
}

} // namespace
} // namespace technology::python::sampling
