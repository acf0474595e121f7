/*
 * Loads URL sampling rules as JSON text into a matcher and checks the sampling key that a
 * request's URL and method give. The tests describe rules as UrlRule values, rulesText renders
 * them into the configuration text, updateFromJson takes that text in, and match answers with a
 * key whose zero hash means that no rule applies. The matcher keeps its rules from one call to the
 * next, so within a test the order of updates, clears and matches decides the outcome. Two further
 * tests look at allocations while matching and at readers that run beside updates.
 */
#include "AllocationTestSupport.h"
#include "ConcurrentReads.h"
#include "TestLog.h"

#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/subpath/HashCombine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using correlation::sampling::AnalyzerType;
using correlation::sampling::SamplingKey;
using correlation::sampling::SamplingUrlMatcher;
using correlationtest::TestLog;

// The defaults restrict neither method nor parameters and compare the whole path. The members
// methods and params hold ready JSON and go in as they are, while needle and comparison are put
// between quotes without escaping, so they must not contain a quote or a backslash.
struct UrlRule {
    std::string methods = "[]";
    std::string needle;
    const char* comparison = "equals";
    bool inverse = false;
    std::string params = "{}";
    // In these tests 3 gives a reduction and -10000 an ignored request; -2 is reported by logRules
    // when it is told that fixed sampling is on.
    int factor = 1;

    // A rule with the needle /a and defaults otherwise gives
    // {"methods":[],"path":{"needle":"/a","comparison":"equals","inverse":false},"params":{},"factor":1}.
    std::string json() const
    {
        return R"({"methods":)" + methods + R"(,"path":{"needle":")" + needle +
               R"(","comparison":")" + comparison + R"(","inverse":)" +
               (inverse ? "true" : "false") + R"(},"params":)" + params + R"(,"factor":)" +
               std::to_string(factor) + "}";
    }
};

// The comma goes before each rule but the first, so an empty vector still gives valid JSON with an
// empty rules list.
std::string rulesText(const std::vector<UrlRule>& rules)
{
    std::string text = R"({"urlmatch":{"rules":[)";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        text += (i != 0 ? "," : "") + rules[i].json();
    }
    return text + "]}}";
}

TEST(SamplingUrlMatcherTest, MatchesMethodPathAndParameters)
{
    struct Case {
        const char* name;
        UrlRule rule;
        const char* url;
        const char* method;
        bool matches;
    };
    const auto rule = [](std::string needle, const char* comparison = "equals",
                         bool inverse = false) {
        UrlRule r;
        r.needle = std::move(needle);
        r.comparison = comparison;
        r.inverse = inverse;
        return r;
    };
    // The configuration names methods in lower case while the request's method must be in upper
    // case: "get" here allows "GET".
    UrlRule getOnly = rule("/a");
    getOnly.methods = R"(["get"])";
    UrlRule withParam = rule("/search");
    // The value "a b" is compared after decoding, so q=a+b fits. A null asks for a parameter
    // without a value: page fits and page=1 does not. Further parameters and their order in the
    // URL do not matter.
    withParam.params = R"({"q":"a b","page":null})";
    // The path is compared without its query, and a plus in it stays a plus, unlike in a parameter
    // value. In a segment pattern ** stands for exactly one segment, and doubled or trailing
    // slashes are skipped: /users/42/items fits, /users/4/2/items does not.
    const Case cases[] = {
        {"equals", rule("/a/b"), "/a/b?x=1", "GET", true},
        {"equals other", rule("/a/b"), "/a/bc", "GET", false},
        {"decoded path", rule("/a%20b"), "/a%20b", "POST", true},
        {"plus stays", rule("/a+b"), "/a+b", "GET", true},
        {"contains", rule("/b", "contains"), "/a/b/c", "GET", true},
        {"startsWith", rule("/api", "startsWith"), "/api/v1", "GET", true},
        {"endsWith inverse", rule(".css", "endsWith", true), "/x.css", "GET", false},
        {"endsWith inverse other", rule(".css", "endsWith", true), "/x.js", "GET", true},
        {"empty needle skips the path", rule("", "equals", true), "/anything", "GET", true},
        {"an incoming request's URL is its target", rule("/a"), "https://host:8080/a?q", "GET",
         false},
        {"segment pattern", rule("/users/**/items"), "/users/42/items", "GET", true},
        {"segment pattern, slashes", rule("/users/**/items"), "//users/42//items/", "GET", true},
        {"segment pattern, two segments", rule("/users/**/items"), "/users/4/2/items", "GET",
         false},
        {"method allowed", getOnly, "/a", "GET", true},
        {"method not allowed", getOnly, "/a", "POST", false},
        {"method lower case", rule("/a"), "/a", "get", false},
        {"parameters present", withParam, "/search?page&q=a+b&x=1", "GET", true},
        {"parameter value differs", withParam, "/search?page&q=ab", "GET", false},
        {"parameter with a value where none is asked", withParam, "/search?page=1&q=a%20b", "GET",
         false},
    };
    TestLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own matcher: several neighbours use the same rule, and
        // updateFromJson returns false for a text that is already loaded.
        SamplingUrlMatcher matcher;
        ASSERT_TRUE(matcher.updateFromJson(log, rulesText({c.rule})));
        ASSERT_TRUE(matcher.hasRules());
        const SamplingKey key = matcher.match(AnalyzerType::WebRequest, c.url, c.method);
        EXPECT_EQ(key.hash != 0, c.matches);
        if (c.matches) {
            EXPECT_EQ(key.ruleKind, SamplingKey::URL_RULE);
            EXPECT_EQ(key.factor, 1);
        }
    }
}

// /health fits both rules, since it also starts with a slash, so the order of the rules alone
// makes it ignored rather than reduced.
TEST(SamplingUrlMatcherTest, FirstRuleWinsAndTextsThatGiveNoRules)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    UrlRule ignore;
    ignore.needle = "/health";
    ignore.factor = -10000;
    UrlRule reduce;
    reduce.needle = "/";
    reduce.comparison = "startsWith";
    reduce.factor = 3;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({ignore, reduce})));
    EXPECT_TRUE(matcher.hasEffectiveRules());
    EXPECT_TRUE(matcher.match(AnalyzerType::WebRequest, "/health", "GET").isIgnored());
    const SamplingKey other = matcher.match(AnalyzerType::WebRequest, "/x", "GET");
    EXPECT_TRUE(other.isReduction());
    // The empty method list is described as the nine method prefixes it stands for.
    EXPECT_EQ(matcher.describeRule(other), R"(method is (get|pos|put|del|hea|con|opt|tra|pat) )"
                                           R"(AND path startsWith "/" => Factor(3) Behavior(0))");
    // The text that is already in force counts as no change.
    EXPECT_FALSE(matcher.updateFromJson(log, rulesText({ignore, reduce})));

    UrlRule badMethod;
    badMethod.methods = R"(["GET"])";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty rules", R"({"urlmatch":{"rules":[]}})"},
        {"not JSON", "{"},
        {"empty text", ""},
        {"blank text", " \r\n\t"},
        {"ignore is no URL comparison", rulesText({UrlRule{"[]", "/a", "ignore", false, "{}", 1}})},
        {"method name in upper case", rulesText({badMethod})},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A working rule is loaded before each text, so that the text has something to remove.
        // Clearing the log afterwards ensures that the message found below comes from the text
        // under test.
        ASSERT_TRUE(matcher.updateFromJson(log, rulesText({reduce})));
        log.clear();
        // An unusable text still counts as a change: it drops the earlier rules instead of leaving
        // them in force.
        EXPECT_TRUE(matcher.updateFromJson(log, text));
        EXPECT_FALSE(matcher.hasRules());
        EXPECT_EQ(matcher.match(AnalyzerType::WebRequest, "/x", "GET").hash, 0u);
        EXPECT_THAT(log.texts(), testing::Contains("UrlBasedSampling (Json): No Rules"));
    }
}

// One rule gives both keys the same rule hash, but the analyzer type is mixed into the key's hash,
// so incoming and outgoing requests are sampled apart. Both keys have the factor 4, so the 0 and 4
// combined below follow the type and not the factor.
TEST(SamplingUrlMatcherTest, KeysPerAnalyzerTypeAndUrlForms)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    UrlRule rule;
    rule.needle = "/x";
    rule.factor = 4;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({rule})));
    const SamplingKey incoming = matcher.match(AnalyzerType::WebRequest, "/x?a=1", "GET");
    const SamplingKey outgoing =
        matcher.match(AnalyzerType::ClientWebRequest, "http://host:81/x?a=1", "GET");
    ASSERT_EQ(incoming.ruleKind, SamplingKey::URL_RULE);
    ASSERT_EQ(outgoing.ruleKind, SamplingKey::URL_RULE);
    EXPECT_EQ(incoming.ruleHash, outgoing.ruleHash);
    EXPECT_NE(incoming.hash, outgoing.hash);
    EXPECT_EQ(incoming.hash, correlation::hash::combine(incoming.ruleHash, 0));
    EXPECT_EQ(outgoing.hash, correlation::hash::combine(outgoing.ruleHash, 4));
    EXPECT_EQ(matcher.describeRule(outgoing),
              R"(method is (get|pos|put|del|hea|con|opt|tra|pat) AND path equals "/x" )"
              R"(=> Factor(4) Behavior(0))");
    EXPECT_EQ(matcher.match(AnalyzerType::WebRequest, "http://host/x", "GET").hash, 0u)
        << "an incoming request's URL is its target";
    EXPECT_EQ(matcher.match(AnalyzerType::ClientWebRequest, "/x", "GET").hash, 0u)
        << "an outgoing request's URL is complete";
    // A null method gives the zero key even though the rule names no methods.
    EXPECT_EQ(matcher.match(AnalyzerType::WebRequest, "/x", nullptr).hash, 0u);
}

// The escape %zz is no valid hex number. One such rule stops matching for the whole text, so the
// good rule for /a gives no key either, while the configured rules remain there to be counted and
// logged.
TEST(SamplingUrlMatcherTest, RulesThatCannotBeDecodedAreHeldButMatchNothing)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    UrlRule good;
    good.needle = "/a";
    good.factor = -10000;
    UrlRule bad;
    bad.needle = "/b%zz";
    EXPECT_TRUE(matcher.updateFromJson(log, rulesText({good, bad})));
    EXPECT_TRUE(matcher.hasRules());
    EXPECT_TRUE(matcher.hasEffectiveRules()) << "taken from the configured rules";
    EXPECT_EQ(matcher.match(AnalyzerType::WebRequest, "/a", "GET").hash, 0u);
    // No rule can be found for this handmade key, and the description is then empty.
    EXPECT_EQ(matcher.describeRule(SamplingKey::forRule(1, 1, SamplingKey::URL_RULE, 0)), "");
    log.clear();
    matcher.logRules(log, false);
    EXPECT_EQ(log.lines().size(), 2u) << "the configured rules are still logged";
}

// The rules are logged as they were configured: the empty method list appears as () here, where
// describeRule shows the nine prefixes.
TEST(SamplingUrlMatcherTest, LogRulesShowsTheRulesAsConfigured)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    UrlRule fixed;
    fixed.needle = "/f";
    fixed.factor = -2;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({fixed})));
    // The hash is taken over the raw rules text, and clear sets it back to 0.
    EXPECT_EQ(matcher.configHash(), correlation::sampling::rulesTextHash(rulesText({fixed})));
    log.clear();
    matcher.logRules(log, true);
    // This stops the test when there is no line, because the next check reads the first one.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0].text,
                testing::MatchesRegex("UrlBasedSampling Rule has a negative factor configured "
                                      "even FixedAgentSampling is enabled, rule factor will be "
                                      "ignored: 0x[0-9a-f]{16}: method is \\(\\) AND path "
                                      "equals \"/f\" => Factor\\(-2\\) Behavior\\(0\\)"));
    matcher.clear();
    EXPECT_EQ(matcher.configHash(), 0u);
}

TEST(SamplingUrlMatcherTest, MatchingAllocatesNothing)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    std::vector<UrlRule> rules(10);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        rules[i].needle = "/api/v" + std::to_string(i) + "/**";
        rules[i].params = R"({"page":null,"q":"a b"})";
    }
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText(rules)));
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    // The key is kept outside the counted lambda, so that the check after it can prove that a rule
    // really matched.
    SamplingKey key;
    EXPECT_EQ(allocationtest::countAllocations([&] {
                  key = matcher.match(AnalyzerType::ClientWebRequest,
                                      "https://h/api/v9/x?page&q=a+b", "GET");
              }),
              0u);
    EXPECT_EQ(key.ruleKind, SamplingKey::URL_RULE);
#else
    GTEST_SKIP() << "allocations are counted under the sanitizers only";
#endif
}

// Readers match and describe while the configuration thread swaps rules and clears: each key
// is one rule's whole key or the zero key, and a description is whole or empty.
TEST(SamplingUrlMatcherTest, MatchWhileRulesChange)
{
    TestLog log;
    SamplingUrlMatcher matcher;
    UrlRule reduce;
    reduce.needle = "/x";
    reduce.factor = 3;
    // Both rules fit /x, so a reader gets a key with factor 3, one with factor -10000 or, after a
    // clear, the zero key.
    UrlRule ignore = reduce;
    ignore.factor = -10000;
    ignore.comparison = "startsWith";
    const std::string texts[] = {rulesText({reduce}), rulesText({ignore})};
    const auto read = [&] {
        const SamplingKey key = matcher.match(AnalyzerType::WebRequest, "/x?y", "GET");
        // The rules may change between the two calls, so an empty description is a valid answer
        // for a key that did match.
        const std::string text = matcher.describeRule(key);
        return (key.hash == 0 || key.factor == 3 || key.factor == -10000) &&
               (text.empty() || text.ends_with("Behavior(0)"));
    };
    const auto update = [&] {
        // Alternating the texts makes each update a real swap, as the same text twice would change
        // nothing. The clears come at 0, 50, 100 and so on up to 250.
        for (int i = 0; i < 300; ++i) {
            matcher.updateFromJson(log, texts[i % 2]);
            if (i % 50 == 0) {
                matcher.clear();
            }
        }
    };
    EXPECT_EQ(correlationtest::readWhileUpdating(read, update), 0);
}

} // namespace
