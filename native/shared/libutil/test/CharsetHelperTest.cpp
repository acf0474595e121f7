/*
 * Checks the lookups between charset names and code page numbers in both directions. Queries run
 * against one shared default table, while the tests for adding entries and for empty tables start
 * from createEmpty(). The two directions are not mirror images: several names can lead to one
 * number and several numbers to one name. An unknown name is reported as out_of_range, bad
 * arguments and an empty table as the library's own exceptions.
 */
#include <util/CharsetHelper.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <gtest/gtest.h>

#include <langinfo.h>

#include <stdexcept>
#include <string>

namespace {

using util::CharsetHelper;

// Built at the first call and then shared; being const, it cannot be extended by one test and seen
// so by another.
const CharsetHelper& table()
{
    static const CharsetHelper helper;
    return helper;
}

TEST(CharsetHelperTable, SizesAndSelectedEntries)
{
    // Exact sizes: an entry added to or dropped from the default table must be matched here.
    EXPECT_EQ(table().codepageToCharset().size(), 406u);
    EXPECT_EQ(table().charsetToCodepage().size(), 130u);

    struct Case {
        const char* name;
        apr_int32_t codepage;
    };
    const Case names[] = {
        {"CP951", 5047},     {"CP971", 5067},    {"CP1027", 5123},    {"GB18030", 1392},
        {"CP33722C", 33722}, {"UTF-8", 1208},    {"UTF-16", 1205},    {"UTF-16BE", 1201},
        {"UTF-16LE", 1203},  {"UNICODE", 13488}, {"HP-ROMAN8", 1051}, {"ROMAN8", 1051},
        {"CP932", 932},      {"CP942C", 942},    {"KOI8_R", 878},     {"MACROMAN", 1275},
    };
    for (const auto& c : names) {
        EXPECT_EQ(table().charsetToCodepage().at(c.name), c.codepage) << c.name;
    }
}

TEST(CharsetHelperQuery, Charset2Codepage)
{
    struct Case {
        std::string name;
        apr_int32_t codepage;
    };
    // Letter case does not matter, a CP or IBM prefix may carry a dash, and leading blanks and
    // text after the digits are skipped: "IBM37x" gives 37.
    const Case cases[] = {
        {"utf-8", 1208},         {"UTF-8", 1208},    {"Utf-8", 1208},   {"ascii", 367},
        {"ANSI_X3.4-1968", 367}, {"ibm-1047", 1047}, {"IBM1047", 1047}, {"IBM-297", 297},
        {"CP-1140", 1140},       {"cp1140", 1140},   {"819", 819},      {"iso8859-1", 819},
        {"hp-roman8", 1051},     {"  37", 37},       {"1252abc", 1252}, {"IBM37x", 37},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table().charset2codepage(c.name), c.codepage) << c.name;
    }
}

TEST(CharsetHelperQuery, UnknownCharsetNamesTheUpperCaseText)
{
    struct Case {
        std::string name;
        std::string message;
    };
    // 4294967297 is 2^32 + 1, which 32 bits would wrap to 1.
    const Case cases[] = {
        {"CP0", "unknown charset: CP0"},
        {"latin-1", "unknown charset: LATIN-1"},
        {"cp", "unknown charset: CP"},
        {"IBM", "unknown charset: IBM"},
        {"-5", "unknown charset: -5"},
        {"", "unknown charset: "},
        // Too large for a code page: not read as some wrapped number.
        {"4294967297", "unknown charset: 4294967297"},
        {"CP99999999999999999999", "unknown charset: CP99999999999999999999"},
    };
    for (const auto& c : cases) {
        try {
            table().charset2codepage(c.name);
            ADD_FAILURE() << "no throw for " << c.name;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CharsetHelperQuery, Codepage2Charset)
{
    struct Case {
        apr_int32_t codepage;
        std::string name;
    };
    // Short numbers are padded to three digits, so 12 gives "CP012". 1209 gives "UTF-8" although
    // that name leads back to 1208, and 4133, which is 4096 + 37, shares the name of 37.
    const Case cases[] = {
        {1209, "UTF-8"},     {1047, "CP1047"},  {932, "MS932"},   {12, "CP012"},
        {5, "CP005"},        {37, "CP037"},     {1234, "CP1234"}, {1051, "hp-roman8"},
        {61700, "US-ASCII"}, {367, "US-ASCII"}, {4133, "CP037"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table().codepage2charset(c.codepage), c.name) << c.codepage;
    }
}

// The expected value comes from the same locale query, so the test also holds in another locale as
// long as the table knows its codeset; otherwise charset2codepage throws.
TEST(CharsetHelperQuery, SystemCodepageFollowsTheLocale)
{
    // The tests run in the C locale unless the environment says otherwise.
    EXPECT_EQ(table().systemCodepage(), table().charset2codepage(nl_langinfo(CODESET)));
}

TEST(CharsetHelperAdd, BothFormsAndLaterEntriesWin)
{
    auto helper = CharsetHelper::createEmpty();
    // 0 ends the list of numbers here, nullptr the list of names below. The name leads to the
    // first number, so "custom" gives 4000; 4002 still leads back to "Custom", while the next add
    // takes 4001 for "Other".
    helper.add("Custom", 4000, 4001, 4002, 0);
    helper.add(4001, "Other", "alias-1", "ALIAS2", nullptr);
    EXPECT_EQ(helper.charset2codepage("custom"), 4000);
    EXPECT_EQ(helper.charset2codepage("Alias-1"), 4001);
    EXPECT_EQ(helper.charset2codepage("alias2"), 4001);
    EXPECT_EQ(helper.charset2codepage("OTHER"), 4001);
    EXPECT_EQ(helper.codepage2charset(4000), "Custom");
    EXPECT_EQ(helper.codepage2charset(4001), "Other");
    EXPECT_EQ(helper.codepage2charset(4002), "Custom");
}

TEST(CharsetHelperAdd, RejectsMissingNamesAndZeroCodepages)
{
    auto helper = CharsetHelper::createEmpty();
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const util::IllegalArgumentException& e) {
            return e.getMessage();
        }
        return "no throw";
    };
    EXPECT_EQ(message([&] { helper.add(static_cast<const char*>(nullptr), 5, 0); }),
              "charset != nullptr");
    EXPECT_EQ(message([&] { helper.add("X", 0, 0); }), "primary_codepage");
    EXPECT_EQ(message([&] { helper.add(0, "X", nullptr); }), "codepage");
    EXPECT_EQ(message([&] { helper.add(5, static_cast<const char*>(nullptr), nullptr); }),
              "primary_charset != nullptr");
    // The refused calls must leave nothing behind, not even half an entry.
    EXPECT_TRUE(helper.charsetToCodepage().empty());
    EXPECT_TRUE(helper.codepageToCharset().empty());
}

TEST(CharsetHelperQuery, EmptyTableIsAStateError)
{
    const auto helper = CharsetHelper::createEmpty();
    try {
        helper.charset2codepage("UTF-8");
        ADD_FAILURE() << "no throw";
    } catch (const util::IllegalStateException& e) {
        // The text is the condition that failed, so it tells which of the two maps was empty.
        EXPECT_EQ(e.getMessage(), "!cs2cp.empty()");
    }
    try {
        helper.codepage2charset(1208);
        ADD_FAILURE() << "no throw";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "!cp2cs.empty()");
    }
}

} // namespace
