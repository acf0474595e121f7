/*
 * Pins the output of a printf engine, including the places where it differs from the C library.
 * Table cases hold a lambda that formats into a large buffer, and one parameterised test runs them
 * and compares the text. Separate tests cover truncation, measuring with a null buffer, %n, and
 * the callback interface, where the engine writes between a cursor and a limit and asks a callback
 * for room when they meet. There a callback returning 0 lets formatting go on and 1 ends it with
 * -1.
 */
#include <basics/format/Printf.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Formats through the engine without the compiler's printf checks, so that the engine's own
// extensions (%y, %q...) can be exercised. Also checks that the returned length is the text's.
std::string formattedPrintf(const char* format, ...)
{
    char buffer[2048];
    // The fill keeps a stale zero from passing as the terminator: strlen matches the returned
    // length only if the engine put its zero right after the text. The longest text formatted
    // through here has 512 characters, so nothing is cut at 2048.
    std::memset(buffer, 'Z', sizeof(buffer));
    va_list args;
    va_start(args, format);
    const int length = basics::format::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(buffer)) << "format " << format;
    return std::string(buffer);
}

int measured(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A null buffer of size 0 stores nothing and makes the engine return the full length.
    const int length = basics::format::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    return length;
}

struct Case {
    std::string label;
    // The macro's lambda captures nothing, so the arguments of a case must be constants or other
    // expressions that need no local variable.
    std::function<std::string()> run;
    std::string expected;
};

// The label is the format, so failures name the directive; arguments are evaluated lazily.
#define FMT_CASE(expected, format, ...)                                                            \
    Case                                                                                           \
    {                                                                                              \
        format, [] { return formattedPrintf(format __VA_OPT__(, ) __VA_ARGS__); }, expected        \
    }

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    // Test names must be unique and hold only letters, digits and underscores. Many labels repeat,
    // "%d" for one, so the index comes first: the first text case becomes "0_plain_text".
    std::string name = std::to_string(info.index) + "_";
    for (char c : info.param.label) {
        // The cast is needed because isalnum is undefined for negative char values other than EOF.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class PrintfCaseTest : public testing::TestWithParam<Case> {};

TEST_P(PrintfCaseTest, FormatsAsExpected)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

// Scanning, literals, strings, characters and pointers.
const std::vector<Case> kTextCases = {
    FMT_CASE("plain text", "plain text"),
    FMT_CASE("100%", "100%%"),
    FMT_CASE("    %", "%5%"),
    FMT_CASE("%y", "%y"),
    FMT_CASE("%F", "%F"),
    FMT_CASE("   %y|", "%5y|"),
    FMT_CASE("end", "end%"),
    FMT_CASE("end", "end%-5"),
    FMT_CASE("end", "end%l"),
    FMT_CASE("(null)", "%s", static_cast<const char*>(nullptr)),
    FMT_CASE("ab", "%.2s", "abc"),
    FMT_CASE("", "%.s", "abc"),
    FMT_CASE("", "%.*s", -3, "abc"),
    FMT_CASE("abc", "%.*s", 5, "abc"),
    FMT_CASE("  abc|", "%5s|", "abc"),
    FMT_CASE("abc  |", "%-5s|", "abc"),
    FMT_CASE("  abc|", "%05s|", "abc"),
    FMT_CASE("abc  |", "%*s|", -5, "abc"),
    FMT_CASE("x", "%c", 'x'),
    FMT_CASE("A", "%c", 0x141),
    FMT_CASE("    x", "%05c", 'x'),
    FMT_CASE("1000", "%p", reinterpret_cast<void*>(4096)),
    FMT_CASE("1000|", "%pp|", reinterpret_cast<void*>(4096)),
    FMT_CASE("  1000", "%06p", reinterpret_cast<void*>(4096)),
    FMT_CASE("ffffffffffffffff", "%p", reinterpret_cast<void*>(UINTPTR_MAX)),
    FMT_CASE("0", "%p", nullptr),
    FMT_CASE("a=1 b=x c=2.5", "a=%d b=%s c=%g", 1, "x", 2.5),
};
// In these cases an unknown directive is printed back and padded as text: "%5y|" gives three
// spaces, "%y" and the bar. A directive cut off by the end of the format prints nothing. A
// negative "*" width means left alignment, whereas a negative "*" precision acts as zero and
// empties the string.
INSTANTIATE_TEST_SUITE_P(Text, PrintfCaseTest, testing::ValuesIn(kTextCases), caseName);

// Integer conversions: widths of the length modifiers, signs, precision and padding.
const std::vector<Case> kIntegerCases = {
    FMT_CASE("42", "%d", 42),
    FMT_CASE("-2147483648", "%d", INT_MIN),
    FMT_CASE("2147483647", "%i", INT_MAX),
    FMT_CASE("-9223372036854775808", "%lld", LLONG_MIN),
    FMT_CASE("9223372036854775807", "%ld", LONG_MAX),
    FMT_CASE("-1", "%qd", -1LL),
    FMT_CASE("-5", "%zd", static_cast<ptrdiff_t>(-5)),
    FMT_CASE("-7", "%td", static_cast<ptrdiff_t>(-7)),
    FMT_CASE("4294967296", "%zu", size_t{1} << 32),
    FMT_CASE("18446744073709551615", "%llu", ULLONG_MAX),
    FMT_CASE("4294967295", "%u", UINT_MAX),
    FMT_CASE("4294967295", "%u", -1),
    FMT_CASE("-1", "%hd", 65535),
    FMT_CASE("-1", "%hhd", 65535),
    FMT_CASE("300", "%hhd", 300),
    FMT_CASE("65535", "%hu", -1),
    FMT_CASE("1", "%hu", 65537),
    FMT_CASE("ffff", "%hx", -1),
    FMT_CASE("   42", "%5d", 42),
    FMT_CASE("42   |", "%-5d|", 42),
    FMT_CASE("-0042", "%05d", -42),
    FMT_CASE("42000", "%-05d", 42),
    FMT_CASE("-4200", "%-05d", -42),
    FMT_CASE("  -42", "%5d", -42),
    FMT_CASE("+0042", "%+05d", 42),
    FMT_CASE(" 0042", "% 05d", 42),
    FMT_CASE("+5", "%+d", 5),
    FMT_CASE(" 5", "% d", 5),
    FMT_CASE("+5", "%+ d", 5),
    FMT_CASE("-5", "%+d", -5),
    FMT_CASE("+0", "%+d", 0),
    FMT_CASE("5", "%+u", 5),
    FMT_CASE("5", "% u", 5),
    FMT_CASE("ff", "%+x", 255),
    FMT_CASE("007", "%.3d", 7),
    FMT_CASE("-007", "%.3d", -7),
    FMT_CASE("0", "%.0d", 0),
    FMT_CASE("  007", "%5.3d", 7),
    FMT_CASE("00007", "%05.3d", 7),
    FMT_CASE("42   |", "%*d|", -5, 42),
    FMT_CASE("   42|", "%*d|", 5, 42),
    FMT_CASE("0042", "%.*d", 4, 42),
    FMT_CASE("0", "%#x", 0),
    FMT_CASE("0xff", "%#x", 255),
    FMT_CASE("0xff", "%#lx", 255L),
    FMT_CASE("0XFF", "%#X", 255),
    FMT_CASE("FF", "%X", 255),
    FMT_CASE("ffffffffffffffff", "%llx", ULLONG_MAX),
    FMT_CASE("000x1f", "%#06x", 31),
    FMT_CASE("0x1f00", "%-#06x", 31),
    FMT_CASE("0x001f", "%#.4x", 31),
    FMT_CASE("010", "%#o", 8),
    FMT_CASE("0", "%#o", 0),
    FMT_CASE("010", "%#.3o", 8),
    FMT_CASE("1777777777777777777777", "%llo", ULLONG_MAX),
    FMT_CASE(std::string(511, '0'), "%.600d", 0),
    FMT_CASE(std::string(509, '0') + "12", "%.511d", 12),
};
// Here hh reads 16 bits just as h does: 65535 becomes -1, but 300 stays 300 instead of wrapping to
// 44. The zero flag fills on whichever side the padding goes, so "%-05d" turns 42 into 42000, and
// with "#" the zeros land before the prefix, as in 000x1f. Zeros from a precision go after the
// prefix, as in 0x001f. Precision yields at most 511 digits.
INSTANTIATE_TEST_SUITE_P(Integer, PrintfCaseTest, testing::ValuesIn(kIntegerCases), caseName);

// Fixed, exponent and general floating-point notation from the engine's digit generator.
const std::vector<Case> kFloatCases = {
    FMT_CASE("0.000000", "%f", 0.0),
    FMT_CASE("0.000000", "%f", -0.0),
    FMT_CASE("3.141593", "%f", 3.14159265),
    FMT_CASE("2", "%.0f", 1.5),
    FMT_CASE("3", "%.0f", 2.5),
    FMT_CASE("0", "%.0f", 0.4),
    FMT_CASE("1", "%.0f", 0.6),
    FMT_CASE("10", "%.0f", 9.6),
    FMT_CASE("100.00", "%.2f", 99.999),
    FMT_CASE("-0.01", "%.2f", -0.005),
    FMT_CASE("-0.00", "%.2f", -0.001),
    FMT_CASE("3.", "%#.0f", 3.0),
    FMT_CASE("0.", "%#.0f", 0.0),
    FMT_CASE("0.000000", "%f", 1e-10),
    FMT_CASE("0.000001", "%f", 0.0000006),
    FMT_CASE("0.000123", "%f", 0.000123),
    FMT_CASE("123456789.000000", "%f", 123456789.0),
    FMT_CASE("10000000000000000000000", "%.0f", 1e22),
    FMT_CASE("+1.50", "%+.2f", 1.5),
    FMT_CASE(" 1.50", "% .2f", 1.5),
    FMT_CASE("-0001.50", "%08.2f", -1.5),
    FMT_CASE("1.50    |", "%-8.2f|", 1.5),
    FMT_CASE("    1.50", "%8.2f", 1.5),
    FMT_CASE("1.234500e+04", "%e", 12345.0),
    FMT_CASE("1.234500E+04", "%E", 12345.0),
    FMT_CASE("0.000000e-01", "%e", 0.0),
    FMT_CASE("5e+00", "%.0e", 5.0),
    FMT_CASE("5.e+00", "%#.0e", 5.0),
    FMT_CASE("1.00e+01", "%.2e", 9.999),
    FMT_CASE("-1.500000e-05", "%e", -1.5e-5),
    FMT_CASE("1.000000e+100", "%e", 1e100),
    FMT_CASE("1.000e+300", "%.3e", 1e300),
    FMT_CASE("1.797693e+308", "%e", DBL_MAX),
    FMT_CASE("4.940656e-324", "%e", 4.9406564584124654e-324),
    FMT_CASE(".5", "%g", 0.5),
    FMT_CASE("-.5", "%g", -0.5),
    FMT_CASE("100", "%g", 100.0),
    FMT_CASE("1.e+6", "%g", 1000000.0),
    FMT_CASE("123457000", "%g", 123456789.0),
    FMT_CASE(".0001", "%g", 0.0001),
    FMT_CASE("1.e-5", "%g", 0.00001),
    FMT_CASE("100.", "%#g", 100.0),
    FMT_CASE("1.E-10", "%G", 1e-10),
    FMT_CASE("1.5", "%g", 1.5),
    FMT_CASE("0", "%g", 0.0),
    FMT_CASE("0.", "%#g", 0.0),
    FMT_CASE("3.14159", "%g", 3.14159265),
    FMT_CASE("3", "%.0g", 3.14159265),
    FMT_CASE("1.23", "%.3g", 1.23456),
    FMT_CASE("120", "%.2g", 123.0),
    FMT_CASE("1.2e+6", "%.2g", 1234567.0),
    FMT_CASE("1.e+300", "%g", 1e300),
    FMT_CASE("  .5", "%4g", 0.5),
    FMT_CASE("nan", "%f", std::numeric_limits<double>::quiet_NaN()),
    FMT_CASE("nan", "%e", -std::numeric_limits<double>::quiet_NaN()),
    FMT_CASE("nan", "%g", std::numeric_limits<double>::quiet_NaN()),
    FMT_CASE("inf", "%f", std::numeric_limits<double>::infinity()),
    FMT_CASE("inf", "%e", -std::numeric_limits<double>::infinity()),
    FMT_CASE("inf", "%+G", -std::numeric_limits<double>::infinity()),
    FMT_CASE("  inf", "%5f", std::numeric_limits<double>::infinity()),
};
// Exact halves round away from zero, so 2.5 prints as 3 under "%.0f". General notation drops the
// zero before the point (.5) and keeps the point before an exponent (1.e+6). Zero in exponent form
// shows e-01. Negative infinity prints as inf, without its sign and in lower case even for %G,
// while -0.001 rounded to two places keeps its minus.
INSTANTIATE_TEST_SUITE_P(Float, PrintfCaseTest, testing::ValuesIn(kFloatCases), caseName);

TEST(PrintfTest, HugeFixedValuesKeepTheirMagnitude)
{
    const std::string max = formattedPrintf("%f", DBL_MAX);
    // 309 integer digits, the point and six fraction digits; the leading digits are the value's.
    EXPECT_EQ(max.size(), 309u + 1 + 6);
    // Just the leading digits are compared; the digits further right are covered by the size check
    // alone.
    EXPECT_EQ(max.substr(0, 12), "179769313486");
    EXPECT_EQ(max.substr(309), ".000000");

    const std::string googol = formattedPrintf("%.2f", 1e100);
    // 1e100 has 101 integer digits, followed by the point and two fraction digits.
    EXPECT_EQ(googol.size(), 101u + 3);
    EXPECT_EQ(googol.substr(0, 10), "1000000000");
}

TEST(PrintfTest, LongPrecisionIsLimitedByTheDigitBuffer)
{
    // 78 digits at most come from the generator.
    EXPECT_EQ(formattedPrintf("%.100f", 0.5), "0.5" + std::string(77, '0'));
    // One digit before the point and 77 after it make up the 78. The text "1.e+00" supplies the
    // other characters, giving 83 in all.
    EXPECT_EQ(formattedPrintf("%.100e", 1.0).size(), std::string("1.e+00").size() + 77);
    // General notation strips trailing zeros, so the limit does not show here.
    EXPECT_EQ(formattedPrintf("%.100g", 0.25), ".25");
}

TEST(PrintfTest, SnprintfTruncatesAndReportsTheCutLength)
{
    char buffer[8];

    std::memset(buffer, 'Z', sizeof(buffer));
    // Size 4 leaves room for three characters and the zero. The Z at index 4 must survive, which
    // is why the strings are compared by explicit length, past the terminator.
    EXPECT_EQ(basics::format::snprintf(buffer, 4, "abc"), 3);
    EXPECT_EQ(std::string(buffer, 5), std::string("abc\0Z", 5));

    std::memset(buffer, 'Z', sizeof(buffer));
    // A cut text returns the number of characters stored, 3, and not the 4 that the whole text
    // would need as the C library's snprintf does. A caller can't detect truncation from this
    // value.
    EXPECT_EQ(basics::format::snprintf(buffer, 4, "abcd"), 3);
    EXPECT_EQ(std::string(buffer, 5), std::string("abc\0Z", 5));

    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(basics::format::snprintf(buffer, 4, "%d", 123456), 3);
    EXPECT_EQ(std::string(buffer, 5), std::string("123\0Z", 5));

    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(basics::format::snprintf(buffer, 4, "%s", "abcdef"), 3);
    EXPECT_EQ(std::string(buffer, 5), std::string("abc\0Z", 5));

    std::memset(buffer, 'Z', sizeof(buffer));
    // Size 0 switches to measuring even with a real buffer: the full length comes back and not
    // even a terminator is written.
    EXPECT_EQ(basics::format::snprintf(buffer, 0, "abcd"), 4);
    EXPECT_EQ(buffer[0], 'Z');

    std::memset(buffer, 'Z', sizeof(buffer));
    // With a single byte there is room for the terminator alone, so the stored length is 0.
    EXPECT_EQ(basics::format::snprintf(buffer, 1, "abcd"), 0);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0Z", 2));

    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(basics::format::snprintf(buffer, 4, "%s", ""), 0);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0Z", 2));
}

TEST(PrintfTest, MeasuringCountsTheWholeOutput)
{
    EXPECT_EQ(measured("abcd"), 4);
    // Five padded characters, the bar and three letters make 9.
    EXPECT_EQ(measured("%5d|%s", 42, "xyz"), 9);
    // The 511-digit cap on precision applies to measuring too, while the width of 1000 below is
    // not capped.
    EXPECT_EQ(measured("%.600d", 1), 511);
    EXPECT_EQ(measured("%1000s", "x"), 1000);
    EXPECT_EQ(measured(""), 0);
}

TEST(PrintfTest, WidthAndPrecisionSaturateInsteadOfOverflowing)
{
    // A precision beyond int is clamped rather than wrapping around to a small or negative one.
    EXPECT_EQ(formattedPrintf("%.99999999999999999999s|", "abc"), "abc|");
    // The clamped precision then meets the digit cap: 511 digits, of which 510 are leading zeros.
    EXPECT_EQ(formattedPrintf("%.99999999999999999999d|", 5), std::string(510, '0') + "5|");
    // A negative width is left alignment with its absolute value, so the count is 1000.
    EXPECT_EQ(measured("%*d", -1000, 7), 1000);
}

TEST(PrintfTest, PercentNStoresTheCountInTheModifiersWidth)
{
    // Each target sits in a filled word, so a store wider than the modifier shows.
    union Target {
        int64_t wide;
        int32_t normal;
        int16_t half;
        int8_t byte;
    };
    char buffer[64];

    Target t{};
    // All bits are set before the store. Afterwards the bits above the stored width must still be
    // ones: 32 of them for int, 48 for %hn and 56 for %hhn. The shifts rely on the narrow members
    // sharing the low bytes of wide, as on a little-endian machine.
    t.wide = -1;
    basics::format::snprintf(buffer, sizeof(buffer), "abc%n", &t.normal);
    EXPECT_EQ(t.normal, 3);
    EXPECT_EQ(static_cast<uint64_t>(t.wide) >> 32, 0xffffffffu);

    t.wide = -1;
    basics::format::snprintf(buffer, sizeof(buffer), "abcde%hn", &t.half);
    EXPECT_EQ(t.half, 5);
    EXPECT_EQ(static_cast<uint64_t>(t.wide) >> 16, 0xffffffffffffu);

    t.wide = -1;
    basics::format::snprintf(buffer, sizeof(buffer), "ab%hhn", &t.byte);
    EXPECT_EQ(t.byte, 2);
    EXPECT_EQ(static_cast<uint64_t>(t.wide) >> 8, 0xffffffffffffffu);

    t.wide = -1;
    long long wide = -1;
    basics::format::snprintf(buffer, sizeof(buffer), "%5d%lln", 1, &wide);
    // The stored 5 counts the padding of "%5d", not just its one digit. A store of 32 bits would
    // leave ones in the upper half and fail here.
    EXPECT_EQ(wide, 5);

    // Characters beyond the buffer still count when only measuring.
    int counted = 0;
    EXPECT_EQ(basics::format::snprintf(nullptr, 0, "%10s%n!", "x", &counted), 11);
    EXPECT_EQ(counted, 10);

    // %n itself prints nothing, even with a width.
    EXPECT_EQ(formattedPrintf("a%5nb", &counted), "ab");
    // The count is 1, for the letter a alone; the width of 5 adds no padding before the count is
    // taken.
    EXPECT_EQ(counted, 1);
}

TEST(PrintfTest, ArgumentListIsNotConsumed)
{
    auto twice = [](const char* format, ...) {
        va_list args;
        va_start(args, format);
        char first[32];
        char second[32];
        basics::format::vsnprintf(first, sizeof(first), format, args);
        // With the C library a va_list may not be used again after vsnprintf. This second call
        // sees 7 and "x" again only if the engine reads its arguments from a copy.
        basics::format::vsnprintf(second, sizeof(second), format, args);
        va_end(args);
        return std::string(first) + "/" + second;
    };
    EXPECT_EQ(twice("%d-%s", 7, "x"), "7-x/7-x");
}

// A sink that collects the output in small chunks, flushing whenever the engine fills one.
struct ChunkSink : basics::format::OutputState {
    // Four bytes are few enough that even a ten-character text fills the chunk twice.
    char chunk[4];
    std::string collected;
    int calls = 0;
    // Number of the callback call that asks to stop, counted from 1. The default of -1 matches no
    // call.
    int stopAfter = -1;

    ChunkSink() { reset(); }
    void reset()
    {
        cursor = chunk;
        limit = chunk + sizeof(chunk);
    }
    // Appends what lies before the cursor, so it works for a partly filled chunk too. It does not
    // rewind: reset must follow before more output, or the same characters would be collected
    // twice.
    void flush() { collected.append(chunk, static_cast<size_t>(cursor - chunk)); }

    // Static, so that it converts to a plain function pointer. The downcast requires that the
    // state passed along with it is a ChunkSink.
    static int onFull(basics::format::OutputState& state)
    {
        auto& sink = static_cast<ChunkSink&>(state);
        EXPECT_EQ(sink.cursor, sink.limit);
        ++sink.calls;
        // The stop comes before the flush, so the full chunk stays in place for the test to
        // collect.
        if (sink.calls == sink.stopAfter) {
            return 1;
        }
        sink.flush();
        sink.reset();
        return 0;
    }
};

int printTo(basics::format::FullCallback callback, basics::format::OutputState& state,
            const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = basics::format::vprintfTo(callback, state, format, args);
    va_end(args);
    return result;
}

TEST(PrintfTest, CallbackReceivesEveryFullBufferAndCanContinue)
{
    ChunkSink sink;
    const int result = printTo(ChunkSink::onFull, sink, "%s=%05d;", "key", 42);
    EXPECT_EQ(result, 10);
    // The ten characters fill "key=" and "0004", and "2;" remains. The engine makes no final call
    // for that rest, so the caller has to flush it.
    EXPECT_EQ(sink.calls, 2);
    // No terminating zero: the cursor is right after the last character written.
    EXPECT_EQ(sink.cursor, sink.chunk + 2);
    sink.flush();
    EXPECT_EQ(sink.collected, "key=00042;");

    // A text longer than the room left is split across the callback's buffers.
    ChunkSink strings;
    EXPECT_EQ(printTo(ChunkSink::onFull, strings, "<%s>%-6s|", "abcdefghij", "xy"), 19);
    strings.flush();
    EXPECT_EQ(strings.collected, "<abcdefghij>xy    |");
}

TEST(PrintfTest, CallbackCanStopTheFormatting)
{
    ChunkSink sink;
    sink.stopAfter = 2;
    // The first call comes when 4 needs room and empties the chunk; the second comes when 8 does
    // and stops. The chunk then still holds 4567, which the flush below adds.
    EXPECT_EQ(printTo(ChunkSink::onFull, sink, "0123456789abcdef"), -1);
    EXPECT_EQ(sink.calls, 2);
    // The state holds the cursor as it was when the callback was asked.
    EXPECT_EQ(sink.cursor, sink.limit);
    sink.flush();
    EXPECT_EQ(sink.collected, "01234567");

    basics::format::OutputState full;
    char one[1];
    // No room from the start and no callback to ask: the first character already ends the
    // formatting with -1.
    full.cursor = one;
    full.limit = one;
    EXPECT_EQ(printTo(nullptr, full, "x"), -1);
}

TEST(PrintfTest, CallbackWithoutRoomDropsCharactersButKeepsCounting)
{
    char storage[3] = {'Z', 'Z', 'Z'};
    basics::format::OutputState state;
    state.cursor = storage;
    state.limit = storage + 1;
    auto noRoom = [](basics::format::OutputState&) { return 0; };
    // The a fills the single free byte. The callback returns 0 without making room, so b and c are
    // counted but not stored, and the bytes past the limit stay untouched.
    EXPECT_EQ(printTo(noRoom, state, "abc"), 3);
    EXPECT_EQ(std::string(storage, 3), "aZZ");
    EXPECT_EQ(state.cursor, storage + 1);
}

TEST(PrintfTest, NullCursorOnlyCounts)
{
    basics::format::OutputState state;
    int calls = 0;
    // A lambda with captures does not convert to a function pointer, but it may use a static. The
    // pointer is set anew on each run because calls is a local that ends with the test.
    static int* callCounter = nullptr;
    callCounter = &calls;
    auto counting = [](basics::format::OutputState&) {
        ++*callCounter;
        return 1;
    };
    // The callback would stop the formatting with -1 if it were asked. The count is 3 + 1 + 3 + 1
    // + 5 = 13.
    EXPECT_EQ(printTo(counting, state, "%s %d %.3f", "abc", -12, 1.0), 13);
    EXPECT_EQ(state.cursor, nullptr);
    EXPECT_EQ(calls, 0);
}

TEST(PrintfTest, CallbackCanSwitchToCounting)
{
    char storage[2];
    basics::format::OutputState state;
    state.cursor = storage;
    state.limit = storage + sizeof(storage);
    auto toCounting = [](basics::format::OutputState& s) {
        s.cursor = nullptr;
        s.limit = nullptr;
        return 0;
    };
    // Two letters are stored, then the callback clears the cursor and returns 0. The remaining
    // three are only counted, giving 5 in total.
    EXPECT_EQ(printTo(toCounting, state, "hello"), 5);
    EXPECT_EQ(std::string(storage, 2), "he");
    EXPECT_EQ(state.cursor, nullptr);
}

} // namespace
