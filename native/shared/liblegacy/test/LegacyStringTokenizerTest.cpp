/*
 * Runs one table of texts, delimiters and flags through the tokenizer twice, once asking
 * hasMoreTokens before each nextToken and once with nextToken alone. The two loops take different
 * paths: hasMoreTokens leaves bounds behind that nextToken uses up, while nextToken alone has to
 * search for itself. Both must give the same tokens and then throw. Two further tests cover
 * repeated look-ahead and the contents of the exception.
 */
#include <util/OutOfRangeException.h>
#include <util/StringTokenizer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using util::StringTokenizer;

// `tokens` is the whole expected result in order, so its size also tells the loops below when to
// stop.
struct Case {
    const char* name;
    std::string text;
    std::string delimiters;
    bool returnDelimiters;
    bool honourQuotes;
    std::vector<std::string> tokens;
};

// Without the C++ escaping, the three-backslash row flips the escape state on, off, on, so its
// quote is ordinary and the text splits at the space. With two backslashes the state ends off, the
// quote opens and the space stays inside the token.
const std::vector<Case> kCases = {
    {"plain split", "a,,b", ",", false, false, {"a", "b"}},
    {"delimiter runs as tokens", "a,,b", ",", true, false, {"a", ",,", "b"}},
    {"leading run as token", ",a", ",", true, false, {",", "a"}},
    {"trailing run as token", "a;;", ";", true, false, {"a", ";;"}},
    {"leading and trailing skipped", "  a b  ", " ", false, false, {"a", "b"}},
    {"several delimiter bytes", "key = value", " =", true, false, {"key", " = ", "value"}},
    {"empty text", "", ",", false, false, {}},
    {"only delimiters", ",,,", ",", false, false, {}},
    {"only delimiters returned", ",,,", ",", true, false, {",,,"}},
    {"no delimiters in text", "abc", ",", false, false, {"abc"}},
    {"quotes ignored", "x \"a b\" y", " ", false, false, {"x", "\"a", "b\"", "y"}},
    {"double quotes kept together", "x \"a b\" y", " ", false, true, {"x", "\"a b\"", "y"}},
    {"single quotes kept together", "'a b' c", " ", false, true, {"'a b'", "c"}},
    {"other quote inside quotes", "\"it's x\" y", " ", false, true, {"\"it's x\"", "y"}},
    {"unterminated quote runs to the end", "\"a b c", " ", false, true, {"\"a b c"}},
    {"quote inside a token", "k=\"a b\" z", " ", false, true, {"k=\"a b\"", "z"}},
    {"escaped quote is ordinary", "a\\\"b c", " ", false, true, {"a\\\"b", "c"}},
    {"three backslashes escape", "a\\\\\\\"b c", " ", false, true, {"a\\\\\\\"b", "c"}},
    {"two backslashes do not escape", "a\\\\\"b c\"", " ", false, true, {"a\\\\\"b c\""}},
    // Only another backslash ends the escape state, also after other bytes.
    {"escape lasts to the next backslash", "a\\b\"c d\"", " ", false, true, {"a\\b\"c", "d\""}},
    {"escape state is per token", "\\x \"a b\"", " ", false, true, {"\\x", "\"a b\""}},
    {"quoted delimiter run", "a,\",,\",b", ",", true, true, {"a", ",", "\",,\"", ",", "b"}},
};

TEST(LegacyStringTokenizer, HasMoreTokensAndNextTokenSplitTheText)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StringTokenizer tokenizer(c.text, c.delimiters, c.returnDelimiters, c.honourQuotes);
        std::vector<std::string> tokens;
        // Allows one token more than expected, so a surplus shows up in the comparison while a
        // tokenizer that never ends still leaves the loop.
        while (tokenizer.hasMoreTokens() && tokens.size() <= c.tokens.size()) {
            tokens.push_back(tokenizer.nextToken());
        }
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_FALSE(tokenizer.hasMoreTokens());
        // After the skipped trailing delimiters of "  a b  " this throws from the bounds that
        // hasMoreTokens has just stored; a text read to its very end throws at the position check.
        EXPECT_THROW(tokenizer.nextToken(), util::OutOfRangeException);
    }
}

TEST(LegacyStringTokenizer, NextTokenAloneGivesTheSameTokens)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StringTokenizer tokenizer(c.text, c.delimiters, c.returnDelimiters, c.honourQuotes);
        std::vector<std::string> tokens;
        // Counts instead of asking, since hasMoreTokens would store bounds and bypass the search
        // inside nextToken.
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            tokens.push_back(tokenizer.nextToken());
        }
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_THROW(tokenizer.nextToken(), util::OutOfRangeException);
    }
}

TEST(LegacyStringTokenizer, RepeatedHasMoreTokensDoesNotSkipTokens)
{
    StringTokenizer tokenizer("a b", " ", false, false);
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    // The second call searches again from the unchanged position and stores the same bounds, so
    // "a" is still next.
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_EQ(tokenizer.nextToken(), "a");
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_EQ(tokenizer.nextToken(), "b");
    EXPECT_FALSE(tokenizer.hasMoreTokens());
}

TEST(LegacyStringTokenizer, ReadingPastTheLastTokenIsOutOfRange)
{
    // Only delimiters remain: the position is not at the end yet, but no token is left.
    StringTokenizer tokenizer("a,,", ",", false, false);
    EXPECT_EQ(tokenizer.nextToken(), "a");
    EXPECT_FALSE(tokenizer.hasMoreTokens());
    try {
        tokenizer.nextToken();
        FAIL() << "nothing thrown";
    } catch (const util::OutOfRangeException& e) {
        const std::string what = e.what();
        EXPECT_EQ(e.getMessage(), "Out of range");
        EXPECT_NE(what.find("util::StringTokenizer::nextToken()"), std::string::npos) << what;
    }
}

} // namespace
