#include <basics/string/WildcardMatch.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using basics::string::wildcardMatch;

struct Case {
    std::string text;
    std::string_view pattern;
    bool caseSensitive;
    bool wholeText;
    bool expected;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << "text '" << c.text << "' pattern '" << c.pattern << "' cs " << c.caseSensitive
         << " whole " << c.wholeText;
}

class WildcardMatch : public testing::TestWithParam<Case> {};

TEST_P(WildcardMatch, Matches)
{
    const Case& c = GetParam();
    EXPECT_EQ(wildcardMatch(c.text, c.pattern, c.caseSensitive, c.wholeText), c.expected);
}

INSTANTIATE_TEST_SUITE_P(WholeTextAndAnywhere, WildcardMatch,
                         testing::Values(Case{"eth0", "eth*", true, true, true},
                                         Case{"veth0", "eth*", true, true, false},
                                         Case{"veth0", "eth*", true, false, true},
                                         Case{"eth0", "th", true, false, true},
                                         Case{"eth0", "th", true, true, false},
                                         Case{"eth0", "eth0", true, true, true}));

INSTANTIATE_TEST_SUITE_P(
    QuestionMark, WildcardMatch,
    testing::Values(Case{"sda", "sd?", true, true, true}, Case{"sda1", "sd?", true, true, false},
                    Case{"sd", "sd?", true, true, false}, Case{"abc", "???", true, true, true},
                    Case{"ab", "???", true, true, false}, Case{"", "", true, true, true},
                    Case{"a?c", "a?c", true, true, true}, Case{"a*c", "a*c", true, true, true}));

INSTANTIATE_TEST_SUITE_P(
    StarAndEmpty, WildcardMatch,
    testing::Values(Case{"anything", "*", true, true, true}, Case{"", "*", true, true, true},
                    Case{"", "**", true, true, true}, Case{"", "", true, true, true},
                    Case{"x", "", true, true, false}, Case{"x", "", true, false, true},
                    Case{"", "", true, false, true}, Case{"", "a", true, false, false},
                    Case{"", "?", true, true, false}));

INSTANTIATE_TEST_SUITE_P(CaseFolding, WildcardMatch,
                         testing::Values(Case{"eth0", "ETH0", false, true, true},
                                         Case{"eth0", "ETH0", true, true, false},
                                         Case{"ETH0", "e*0", false, true, true},
                                         Case{"\xC3\xA4", "\xC3\x84", false, true, false},
                                         Case{"@", "`", false, true, false},
                                         Case{"[", "{", false, true, false}));

INSTANTIATE_TEST_SUITE_P(
    Backtracking, WildcardMatch,
    testing::Values(Case{"aXbYbZc", "a*b*c", true, true, true}, Case{"ab", "a*b", true, true, true},
                    Case{"aab", "a*b", true, true, true}, Case{"aba", "a*b", true, true, false},
                    Case{"abcabd", "*abd", true, true, true},
                    Case{"mississippi", "m*iss*ppi", true, true, true},
                    Case{"mississippi", "m*iss*ppx", true, true, false},
                    Case{"abc", "*?", true, true, true}, Case{"abc", "a*?*c", true, true, true},
                    Case{"ac", "a*?*c", true, true, false}));

// Both sides count up to their first NUL byte; the all-'?' shortcut compares the full length.
INSTANTIATE_TEST_SUITE_P(NulBytes, WildcardMatch,
                         testing::Values(Case{std::string("ab\0cd", 5), "ab", true, true, true},
                                         Case{"ab", std::string_view("ab\0cd", 5), true, true,
                                              true},
                                         Case{std::string("a\0", 2), "??", true, true, true},
                                         Case{std::string("a\0", 2), "?", true, true, true}));

} // namespace
