/*
 * Exercises URL matching against a list of rules, and the JSON parser, text form and hash of those
 * rules. The matching tests build Rule values in code, hand them to a UrlMatcher with an optional
 * log and profiler, and read the matched flag, factor and rule hash from the result. A profiler
 * that writes letters at its hooks makes the steps inside a match comparable as a string. The
 * config tests go from JSON text to rules, and from a rule to its printed text and hash.
 */
#include "AllocationTestSupport.h"
#include "TestLog.h"

#include <urlutils/Profiler.h>
#include <urlutils/matching/UrlMatcher.h>
#include <urlutils/matching/config/Config.h>

#include <basics/hash/Wyhash.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace urlmatchertest {

using correlationtest::TestLog;
using testing::HasSubstr;
using urlutils::matching::MatchResult;
using urlutils::matching::UrlForm;
using urlutils::matching::UrlMatcher;
using urlutils::matching::config::Comparison;
using urlutils::matching::config::Rule;

// Leaves the method mask and the parameters at their defaults, so the path decides the match for
// the usual methods. The factor is 1 because a failed match reports 0, and the checks must tell
// the two apart.
Rule urlRule(std::string needle, Comparison comparison = Comparison::equals, bool inverse = false)
{
    Rule rule;
    rule.path.needle = std::move(needle);
    rule.path.comparison = comparison;
    rule.path.inverse = inverse;
    rule.factor = 1;
    return rule;
}

MatchResult urlMatch(const UrlMatcher& matcher, const char* url, const char* method = "GET",
                     UrlForm form = UrlForm::OriginForm)
{
    return matcher.match(form, method, std::strlen(url), url);
}

// Records the hooks of each match as letters.
class RecordingProfiler : public urlutils::Profiler {
public:
    std::string stages;

    void onMatchStart(const UrlMatcher&, UrlForm, const char*) override { stages += 'S'; }
    void onRuleStart() override { stages += 'r'; }
    void onMethodMatched() override { stages += 'm'; }
    void onUrlReady() override { stages += 'u'; }
    void onPathTested() override { stages += 't'; }
    void onPathPassed() override { stages += 'p'; }
    void onParamsReady() override { stages += 'q'; }
    void onRuleMatched(std::size_t position) override { stages += fmt::format("M{}", position); }
    void onNoMatch() override { stages += 'N'; }
};

TEST(UrlMatcherTest, MatchesMethodPathAndParameters)
{
    struct Case {
        const char* name;
        Rule rule;
        const char* url;
        const char* method;
        UrlForm form;
        bool matches;
    };
    Rule postOnly = urlRule("/a");
    // The mask has one bit per method, GET at bit 0 and POST at bit 1, so this rule accepts POST
    // alone.
    postOnly.methods = 1u << 1;
    Rule flag = urlRule("/s");
    // A parameter without a value asks for the bare name: ?flag matches, while ?flag= and ?flag=1
    // do not, since an equals sign already makes a value, even an empty one.
    flag.params = {{"flag", std::nullopt}};
    Rule spaced = urlRule("");
    spaced.params = {{"q", "a b"}};
    Rule encodedName = urlRule("");
    // Rule and URL spell the same text in opposite ways: the rule has %20 in the name and + in the
    // value, the URL the reverse. They meet because both sides are decoded, with + as a space,
    // before they are compared.
    encodedName.params = {{"a%20b", "1+2"}};
    // A needle with a double star is compared segment by segment, and the star stands for exactly
    // one segment: /api/x/items fits, /api/items has one too few and /api/x/y/items one too many.
    // Doubled and trailing slashes add no segment. The comparison kind has no effect on such a
    // needle, but the inverse flag does.
    const Case cases[] = {
        {"origin form", urlRule("/shop/cart"), "/shop/cart?id=7", "GET", UrlForm::OriginForm, true},
        {"origin form needs a slash", urlRule("", Comparison::contains), "shop/cart", "GET",
         UrlForm::OriginForm, false},
        {"URI of a client request", urlRule("/x"), "https://h:8080/x?a#f", "GET", UrlForm::Uri,
         true},
        {"URI is no origin form", urlRule("/x"), "https://h/x", "GET", UrlForm::OriginForm, false},
        {"form outside the list", urlRule(""), "/x", "GET", static_cast<UrlForm>(5), false},
        {"fragment is no path", urlRule("/x"), "http://h/x#/y", "GET", UrlForm::Uri, true},
        {"segments", urlRule("/api/**/items"), "/api/x/items", "GET", UrlForm::OriginForm, true},
        {"segments, slashes", urlRule("/api/**/items"), "//api/x/items/", "GET",
         UrlForm::OriginForm, true},
        {"segments, one missing", urlRule("/api/**/items"), "/api/items", "GET",
         UrlForm::OriginForm, false},
        {"segments, one too many", urlRule("/api/**/items"), "/api/x/y/items", "GET",
         UrlForm::OriginForm, false},
        {"segments ignore the comparison", urlRule("/api/**", Comparison::contains), "/api/x/y",
         "GET", UrlForm::OriginForm, false},
        {"segments inverted", urlRule("/api/**", Comparison::equals, true), "/api/x/y", "GET",
         UrlForm::OriginForm, true},
        {"decoded on both sides", urlRule("/a%20b"), "/a%20b", "GET", UrlForm::OriginForm, true},
        {"decoded needle, plain path", urlRule("/a%20b"), "/a b", "GET", UrlForm::Uri, false},
        {"plus stays in the path", urlRule("/a+b"), "/a+b", "GET", UrlForm::OriginForm, true},
        {"plus is no space in the path", urlRule("/a b"), "/a+b", "GET", UrlForm::OriginForm,
         false},
        {"contains", urlRule("/b/", Comparison::contains), "/a/b/c", "GET", UrlForm::OriginForm,
         true},
        {"startsWith", urlRule("/a/", Comparison::startsWith), "/a/b", "GET", UrlForm::OriginForm,
         true},
        {"endsWith inverted", urlRule(".css", Comparison::endsWith, true), "/x.css", "GET",
         UrlForm::OriginForm, false},
        {"empty needle skips the path, inverse unused", urlRule("", Comparison::equals, true), "/x",
         "GET", UrlForm::OriginForm, true},
        {"all methods when none named", urlRule("/a"), "/a", "PATCH", UrlForm::OriginForm, true},
        {"method named", postOnly, "/a", "POST", UrlForm::OriginForm, true},
        {"method not named", postOnly, "/a", "GET", UrlForm::OriginForm, false},
        {"method in lower case", urlRule("/a"), "/a", "get", UrlForm::OriginForm, false},
        {"empty method", urlRule("/a"), "/a", "", UrlForm::OriginForm, false},
        {"flag without value", flag, "/s?flag&x=1", "GET", UrlForm::OriginForm, true},
        {"flag with empty value", flag, "/s?flag=", "GET", UrlForm::OriginForm, false},
        {"flag with value", flag, "/s?flag=1", "GET", UrlForm::OriginForm, false},
        {"plus as space", spaced, "/?q=a+b", "GET", UrlForm::OriginForm, true},
        {"escaped space", spaced, "/?q=a%20b", "GET", UrlForm::OriginForm, true},
        {"value differs", spaced, "/?q=ab", "GET", UrlForm::OriginForm, false},
        {"no query", spaced, "/", "GET", UrlForm::OriginForm, false},
        {"encoded rule name", encodedName, "/?a+b=1%202", "GET", UrlForm::OriginForm, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UrlMatcher matcher(nullptr, {c.rule});
        const MatchResult result = urlMatch(matcher, c.url, c.method, c.form);
        EXPECT_EQ(result.matched, c.matches);
        if (c.matches) {
            EXPECT_EQ(result.factor, 1);
            EXPECT_NE(result.ruleHash, 0u);
        } else {
            EXPECT_EQ(result.ruleHash, 0u);
            EXPECT_EQ(result.factor, 0);
        }
    }
}

// Compares the exact hook sequence of a match. For GET /x?a=2 the first rule fails at the method
// (r), the second at the path (rmut), the third at the parameter (rmutpq), and the fourth passes
// (rmutpq, then M3, its index from 0). Parameters are prepared after a path has passed, so /y
// never shows a q.
TEST(UrlMatcherTest, WorkIsLazyAndDoneOnce)
{
    Rule postOnly = urlRule("/never");
    postOnly.methods = 1u << 1;
    Rule other = urlRule("/other");
    Rule withParam = urlRule("/x");
    withParam.params = {{"a", "1"}};
    Rule any = urlRule("/x");
    RecordingProfiler profiler;
    const UrlMatcher matcher(nullptr, {postOnly, other, withParam, any}, &profiler);
    // BREW is no known method and ends the match before the first rule, without even the N hook. A
    // URL without a leading slash is refused once a rule's method fits: with GET that is the
    // second rule, giving SrrmN, with POST the first, giving SrmN. The rules after it are not
    // tried.
    const struct {
        const char* url;
        const char* method;
        const char* stages;
        bool matches;
    } cases[] = {
        {"/x?a=2", "GET", "SrrmutrmutpqrmutpqM3", true},
        {"/x?a=1", "GET", "SrrmutrmutpqM2", true},
        {"/x", "BREW", "S", false},
        {"no/slash", "GET", "SrrmN", false},
        {"no/slash", "POST", "SrmN", false},
        {"/y", "GET", "SrrmutrmutrmutN", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        profiler.stages.clear();
        EXPECT_EQ(urlMatch(matcher, c.url, c.method).matched, c.matches);
        EXPECT_EQ(profiler.stages, c.stages);
    }
}

TEST(UrlMatcherTest, InvalidPercentEncodingDisablesEveryRule)
{
    for (const Rule& bad : {urlRule("/a%2"), urlRule("/a%zz/b"), [] {
                                Rule r = urlRule("/x");
                                r.params = {{"n", "%g1"}};
                                return r;
                            }()}) {
        SCOPED_TRACE(bad.path.needle);
        TestLog log;
        // The sound rule stands first and would match /ok by itself; one bad rule after it must
        // still empty the whole list.
        const UrlMatcher matcher(&log, {urlRule("/ok"), bad});
        EXPECT_FALSE(urlMatch(matcher, "/ok").matched);
        EXPECT_TRUE(matcher.rules().empty());
        // The good rule's debug line comes first: debug passes every threshold below it.
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, util::Log::LEVEL_WARNING);
        EXPECT_THAT(lines.back().text, HasSubstr("Rule parsing error, disabling matching: "));
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.level == util::Log::LEVEL_WARNING; }),
            1);
    }
    const UrlMatcher quiet(nullptr, {urlRule("%")});
    EXPECT_FALSE(urlMatch(quiet, "/%25").matched);
}

// Two rules that differ in the factor alone share one hash. Matching goes through the list from
// the front and answers with factor 1, while the lookup by hash yields the later rule with factor
// 2. A caller that goes from a result back to its rule can therefore see another factor than the
// match returned.
TEST(UrlMatcherTest, EqualHashesFirstMatchesLaterIsFound)
{
    Rule first = urlRule("/a");
    first.factor = 1;
    Rule second = urlRule("/a");
    second.factor = 2;
    TestLog log(util::Log::LEVEL_DEBUG);
    const UrlMatcher matcher(&log, {first, second});
    const MatchResult result = urlMatch(matcher, "/a");
    EXPECT_EQ(result.factor, 1);
    const Rule* found = matcher.findRule(result.ruleHash);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->factor, 2);
    EXPECT_EQ(matcher.findRule(result.ruleHash + 1), nullptr);
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], fmt::format("urlMatcher: Rule  1: {}", matcher.rules()[1]));
    // A rule that names no method is printed with all nine, in bit order from GET at 0 to PATCH at
    // 8.
    EXPECT_THAT(lines[1], HasSubstr("method is (get|pos|put|del|hea|con|opt|tra|pat)"));
}

TEST(UrlMatcherTest, MatchingAllocatesNothing)
{
    std::vector<Rule> rules;
    for (int i = 0; i < 20; ++i) {
        Rule rule = urlRule(fmt::format("/api/v{}/**/items", i));
        rule.params = {{"page", std::nullopt}, {"q", "a b"}};
        rules.push_back(rule);
    }
    rules.push_back(urlRule("/shop", Comparison::startsWith));
    const UrlMatcher matcher(nullptr, rules);
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    MatchResult result;
    // The URL asks for v19, so nineteen rules have to fail before the twentieth fits, and the
    // escape %41 and the plus sign make the match decode path and parameters while allocations are
    // counted.
    EXPECT_EQ(allocationtest::countAllocations([&] {
                  result = urlMatch(matcher, "/api/v19/%41bc/items?x=1&page&q=a+b&y=%20z");
              }),
              0u);
    EXPECT_TRUE(result.matched);
    EXPECT_EQ(allocationtest::countAllocations(
                  [&] { result = urlMatch(matcher, "/shop/cart/checkout?id=7&session=abc"); }),
              0u);
    EXPECT_TRUE(result.matched);
#else
    GTEST_SKIP() << "allocations are counted under the sanitizers only";
#endif
}

TEST(UrlMatchingConfigTest, ParsesRulesAndReportsTheFirstFault)
{
    const auto parsed = urlutils::matching::config::parseConfig(
        R"({"urlmatch":{"rules":[{"description":null,"methods":["get","patch"],)"
        R"("path":{"needle":"/a","comparison":"Comparison::endsWith","inverse":true},)"
        R"("params":{"b":"1","a":null,"b":"2"},"factor":3,"behavior":1}]},"x":1})");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->rules.size(), 1u);
    const Rule& rule = parsed->rules[0];
    EXPECT_EQ(rule.methods, (1u << 0) | (1u << 8));
    EXPECT_EQ(rule.path.comparison, Comparison::endsWith);
    EXPECT_TRUE(rule.path.inverse);
    EXPECT_EQ(rule.params.size(), 2u);
    EXPECT_EQ(rule.params.at("b"), "2") << "the later member wins";
    EXPECT_EQ(rule.params.at("a"), std::nullopt);
    // The n form leaves out the hash prefix. An inverted comparison is marked with an exclamation
    // mark, a parameter without a value prints its name alone, and parameters come in key order
    // although the JSON names b first.
    EXPECT_EQ(fmt::format("{:n}", rule),
              R"(method is (get|pat) AND path !endsWith "/a" AND params has ("a", "b"="2") )"
              R"(=> Factor(3) Behavior(1))");

    const auto text = [](const std::string& methods, const std::string& comparison) {
        return R"({"urlmatch":{"rules":[{"methods":)" + methods +
               R"(,"path":{"needle":"/","comparison":")" + comparison +
               R"(","inverse":false},"params":{},"factor":1}]}})";
    };
    // Method and comparison names are matched exactly: GET in capitals is as unknown as the
    // comparison ignore, and both end in the same empty optional. A missing member is reported by
    // its name. The 2000 open brackets exceed the nesting limit of 1024 and must end in an error.
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } faults[] = {
        {"ignore", text("[]", "ignore"), "urlutils::matching::config::extract empty optional"},
        {"method case", text(R"(["GET"])", "equals"),
         "urlutils::matching::config::extract empty optional"},
        {"methods missing", R"({"urlmatch":{"rules":[{"path":{}}]}})", "methods"},
        {"deep nesting", std::string(2000, '['), "max depth limit 1024"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const auto result = urlutils::matching::config::parseConfig(fault.text);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(fault.error));
    }
    ASSERT_TRUE(urlutils::matching::config::parseConfig(text("[]", "equals")));
}

TEST(UrlMatchingConfigTest, RuleTextHashAndFormatter)
{
    Rule rule;
    rule.description = "tab\there";
    rule.methods = 0;
    rule.path = {"/a\"b", Comparison::contains, false};
    rule.params = {{"k", "v\\"}, {"z", std::nullopt}};
    rule.factor = -1;
    rule.behavior = 2;
    const std::string plain = R"("tab\there" method is () AND path contains "/a\"b" AND params )"
                              R"(has ("k"="v\\", "z") => Factor(-1) Behavior(2))";
    EXPECT_EQ(urlutils::matching::config::formatRule(rule, false), plain);
    EXPECT_EQ(fmt::format("{}", rule),
              fmt::format("0x{:016x}: {}", urlutils::matching::config::ruleHash(rule), plain));
    EXPECT_EQ(fmt::format("{:q}", rule), fmt::format("{}", rule));
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:nq}"), rule), fmt::format_error);

    // Rebuilds the hash piece by piece beside the code under test, so a change in the order, width
    // or choice of the fields shows here.
    std::uint64_t state = 0;
    const auto feed = [&state](const void* data, std::size_t size) {
        basics::hash::wyhashUpdate(state, data, size);
    };
    // Text goes in with its length behind it, as an eight-byte number, so that neighbouring texts
    // cannot run together: ab then c and a then bc feed different lengths.
    const auto feedText = [&feed](const std::string& text) {
        feed(text.data(), text.size());
        const std::uint64_t size = text.size();
        feed(&size, 8);
    };
    const std::uint8_t zero = 0;
    const std::uint8_t one = 1;
    feedText(rule.description);
    feed(&rule.methods, 8);
    feedText(rule.path.needle);
    const std::uint8_t comparison = 1;
    feed(&comparison, 1);
    feed(&zero, 1);
    feedText("k");
    // One byte tells whether a value follows, 1 for k and 0 for z, which keeps a bare name apart
    // from a name with an empty value.
    feed(&one, 1);
    feedText("v\\");
    feedText("z");
    feed(&zero, 1);
    const std::uint64_t count = 2;
    feed(&count, 8);
    EXPECT_EQ(urlutils::matching::config::ruleHash(rule), state);
    // Factor and behavior are left out of the hash, so a rule keeps its hash when just these two
    // change.
    Rule otherFactor = rule;
    otherFactor.factor = 5;
    otherFactor.behavior = 0;
    EXPECT_EQ(urlutils::matching::config::ruleHash(otherFactor), state);
}

} // namespace urlmatchertest
