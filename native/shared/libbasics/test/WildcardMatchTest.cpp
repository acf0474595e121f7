#include <basics/string/WildcardMatch.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using basics::string::wildcardMatch;

struct CaseWildcardMatch {
    std::string text;
    std::string_view pattern;
    bool caseSensitive;
    bool wholeText;
    bool expected;
};

void PrintTo(const CaseWildcardMatch& c, std::ostream* out)
{
    *out << "text '" << c.text << "' pattern '" << c.pattern << "' cs " << c.caseSensitive
         << " whole " << c.wholeText;
}

class WildcardMatch : public testing::TestWithParam<CaseWildcardMatch> {};

TEST_P(WildcardMatch, Matches)
{
    const CaseWildcardMatch& c = GetParam();
    EXPECT_EQ(wildcardMatch(c.text, c.pattern, c.caseSensitive, c.wholeText), c.expected);
}

INSTANTIATE_TEST_SUITE_P(WholeTextAndAnywhere, WildcardMatch,
                         testing::Values(CaseWildcardMatch{"eth0", "eth*", true, true, true},
                                         CaseWildcardMatch{"veth0", "eth*", true, true, false},
                                         CaseWildcardMatch{"veth0", "eth*", true, false, true},
                                         CaseWildcardMatch{"eth0", "th", true, false, true},
                                         CaseWildcardMatch{"eth0", "th", true, true, false},
                                         CaseWildcardMatch{"eth0", "eth0", true, true, true}));

INSTANTIATE_TEST_SUITE_P(QuestionMark, WildcardMatch,
                         testing::Values(CaseWildcardMatch{"sda", "sd?", true, true, true},
                                         CaseWildcardMatch{"sda1", "sd?", true, true, false},
                                         CaseWildcardMatch{"sd", "sd?", true, true, false},
                                         CaseWildcardMatch{"abc", "???", true, true, true},
                                         CaseWildcardMatch{"ab", "???", true, true, false},
                                         CaseWildcardMatch{"", "", true, true, true},
                                         CaseWildcardMatch{"a?c", "a?c", true, true, true},
                                         CaseWildcardMatch{"a*c", "a*c", true, true, true}));

INSTANTIATE_TEST_SUITE_P(StarAndEmpty, WildcardMatch,
                         testing::Values(CaseWildcardMatch{"anything", "*", true, true, true},
                                         CaseWildcardMatch{"", "*", true, true, true},
                                         CaseWildcardMatch{"", "**", true, true, true},
                                         CaseWildcardMatch{"", "", true, true, true},
                                         CaseWildcardMatch{"x", "", true, true, false},
                                         CaseWildcardMatch{"x", "", true, false, true},
                                         CaseWildcardMatch{"", "", true, false, true},
                                         CaseWildcardMatch{"", "a", true, false, false},
                                         CaseWildcardMatch{"", "?", true, true, false}));

INSTANTIATE_TEST_SUITE_P(CaseFolding, WildcardMatch,
                         testing::Values(CaseWildcardMatch{"eth0", "ETH0", false, true, true},
                                         CaseWildcardMatch{"eth0", "ETH0", true, true, false},
                                         CaseWildcardMatch{"ETH0", "e*0", false, true, true},
                                         CaseWildcardMatch{"\xC3\xA4", "\xC3\x84", false, true,
                                                           false},
                                         CaseWildcardMatch{"@", "`", false, true, false},
                                         CaseWildcardMatch{"[", "{", false, true, false}));

INSTANTIATE_TEST_SUITE_P(
    Backtracking, WildcardMatch,
    testing::Values(CaseWildcardMatch{"aXbYbZc", "a*b*c", true, true, true},
                    CaseWildcardMatch{"ab", "a*b", true, true, true},
                    CaseWildcardMatch{"aab", "a*b", true, true, true},
                    CaseWildcardMatch{"aba", "a*b", true, true, false},
                    CaseWildcardMatch{"abcabd", "*abd", true, true, true},
                    CaseWildcardMatch{"mississippi", "m*iss*ppi", true, true, true},
                    CaseWildcardMatch{"mississippi", "m*iss*ppx", true, true, false},
                    CaseWildcardMatch{"abc", "*?", true, true, true},
                    CaseWildcardMatch{"abc", "a*?*c", true, true, true},
                    CaseWildcardMatch{"ac", "a*?*c", true, true, false}));

// Both sides count up to their first NUL byte; the all-'?' shortcut compares the full length.
INSTANTIATE_TEST_SUITE_P(
    NulBytes, WildcardMatch,
    testing::Values(CaseWildcardMatch{std::string("ab\0cd", 5), "ab", true, true, true},
                    CaseWildcardMatch{"ab", std::string_view("ab\0cd", 5), true, true, true},
                    CaseWildcardMatch{std::string("a\0", 2), "??", true, true, true},
                    CaseWildcardMatch{std::string("a\0", 2), "?", true, true, true}));

} // namespace
