/*
 * Checks the fixed-width level names, the parser that turns configuration-like text into a level
 * number, and the printf-style formatter. The parser cases run as a parameterised suite in which
 * one table row feeds both the parse and the validity check. Formatter cases go through a small
 * variadic wrapper, since the function under test takes a va_list, and use lengths chosen around
 * its buffer growth.
 */
#include <basics/logging/FormatPrintf.h>
#include <basics/logging/LogLevel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using basics::logging::getLogLevelName;
using basics::logging::isValidLogLevel;
using basics::logging::parseLogLevel;

TEST(LogLevelTest, NamesArePaddedToSevenCharacters)
{
    // The index is the level number, so the order here fixes the numbering 0 to 8 that the parse
    // table below also relies on.
    const char* const expected[] = {"finest ", "finer  ", "fine   ", "config ", "info   ",
                                    "warning", "severe ", "debug  ", "none   "};
    for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE(level);
        // Stops the test on null, because strlen below would dereference it.
        ASSERT_NE(getLogLevelName(level), nullptr);
        EXPECT_STREQ(getLogLevelName(level), expected[level]);
        EXPECT_EQ(std::strlen(getLogLevelName(level)), 7u);
    }
}

TEST(LogLevelTest, LevelOutsideTheTableHasASafeName)
{
    // -1 and 9 lie just outside the table. The last value is INT_MIN, written as a subtraction
    // because 2147483648 does not fit an int and the list would then mix types.
    for (int level : {-1, 9, 10, 1000, -2147483647 - 1}) {
        SCOPED_TRACE(level);
        ASSERT_NE(getLogLevelName(level), nullptr);
        EXPECT_STREQ(getLogLevelName(level), "invalid");
    }
}

// The valid flag is separate because level 4 is ambiguous: "info" gives 4 and is valid, while
// "verbose" falls back to 4 and is not.
struct LevelText {
    const char* text;
    int level;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter. It streams
// the text as a C string, so a row must not hold null; null has its own test.
void PrintTo(const LevelText& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

class LogLevelParseTest : public testing::TestWithParam<LevelText> {};

TEST_P(LogLevelParseTest, ParsesAndValidates)
{
    const LevelText& c = GetParam();
    EXPECT_EQ(parseLogLevel(c.text), c.level) << "text '" << c.text << "'";
    EXPECT_EQ(isValidLogLevel(c.text), c.valid) << "text '" << c.text << "'";
}

// "LOG_ info" loses its prefix, then its space, and is valid. " LOG_INFO" starts with a space, so
// the prefix stays and no name matches.
INSTANTIATE_TEST_SUITE_P(
    Texts, LogLevelParseTest,
    testing::Values(
        // Every name, in several spellings.
        LevelText{"finest", 0, true}, LevelText{"FINER", 1, true}, LevelText{"Fine", 2, true},
        LevelText{"config", 3, true}, LevelText{"info", 4, true}, LevelText{"WARNING", 5, true},
        LevelText{"warning", 5, true}, LevelText{"LOG_WARNING", 5, true},
        LevelText{"severe", 6, true}, LevelText{"debug", 7, true}, LevelText{"none", 8, true},
        // Only the first seven characters count.
        LevelText{"warnings", 5, true}, LevelText{"warning: disk full", 5, true},
        LevelText{"information", 4, false}, LevelText{"debugging", 4, false},
        LevelText{"fin", 4, false}, LevelText{"finerx", 4, false},
        // "off" and any first word off.
        LevelText{"off", 8, true}, LevelText{"Off", 8, true}, LevelText{"OFF", 8, true},
        LevelText{"off please", 8, true}, LevelText{"offline", 4, false},
        LevelText{"LOG_OFF", 8, true},
        // White space is trimmed on both sides.
        LevelText{"  Debug  ", 7, true}, LevelText{"\tsevere\n", 6, true},
        LevelText{"de bug", 4, false},
        // The prefix is upper case only, taken before trimming and dropped repeatedly.
        LevelText{"LOG_LOG_severe", 6, true}, LevelText{"log_info", 4, false},
        LevelText{" LOG_INFO", 4, false}, LevelText{"LOG_ info", 4, true},
        LevelText{"LOG_", 4, false},
        // Nothing recognisable falls back to info.
        LevelText{"", 4, false}, LevelText{"   ", 4, false}, LevelText{"5", 4, false},
        LevelText{"verbose", 4, false}));

TEST(LogLevelTest, NullTextThrowsLogicError)
{
    EXPECT_THROW(parseLogLevel(nullptr), std::logic_error);
    EXPECT_THROW(isValidLogLevel(nullptr), std::logic_error);
}

// The format is the last named parameter, which va_start needs to find the variable arguments.
std::string formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = basics::logging::formatPrintf(format, args);
    va_end(args);
    return text;
}

TEST(FormatPrintfTest, ShortTextIsReturnedWhole)
{
    EXPECT_EQ(formatted("%s=%d (%.2f)", "answer", 42, 0.5), "answer=42 (0.50)");
    EXPECT_EQ(formatted(""), "");
    // The library's own engine, not the C library, does the formatting.
    EXPECT_EQ(formatted("%g", 0.5), ".5");
}

TEST(FormatPrintfTest, TextsAroundTheBufferSizesAreComplete)
{
    // 511 characters fill the first buffer exactly, so they take a second attempt; the others
    // sit on both sides of the first few doublings.
    for (size_t length : {510u, 511u, 512u, 600u, 1022u, 1023u, 1024u, 5000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        // A distinct last character makes a lost or shifted tail visible, which a run of equal
        // characters would hide.
        text.back() = 'E';
        const std::string result = formatted("%s", text.c_str());
        EXPECT_EQ(result.size(), length);
        EXPECT_EQ(result, text);
    }
}

TEST(FormatPrintfTest, RetriesReuseTheArgumentsFromTheStart)
{
    // A 600-character expansion needs a second attempt, which must see the same arguments.
    const std::string prefix(590, '-');
    // 590 dashes, two bars, five digits and "end" add up to 600 characters.
    const std::string result = formatted("%s|%d|%s", prefix.c_str(), 12345, "end");
    EXPECT_EQ(result, prefix + "|12345|end");
    EXPECT_EQ(result.size(), 600u);
}

TEST(FormatPrintfTest, CallersArgumentListIsNotConsumed)
{
    // One va_start serves two calls, so this works only if the formatter reads from a copy of the
    // list. Otherwise the second %d would start after the arguments already read.
    auto twice = [](const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::string first = basics::logging::formatPrintf(format, args);
        std::string second = basics::logging::formatPrintf(format, args);
        va_end(args);
        return first + "/" + second;
    };
    EXPECT_EQ(twice("%d-%s", 7, "x"), "7-x/7-x");
}

} // namespace
