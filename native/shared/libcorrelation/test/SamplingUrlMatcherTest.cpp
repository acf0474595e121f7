#include "TestLog.h"

#include <correlation/sampling/SamplingUrlMatcher.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using correlation::sampling::AnalyzerType;
using correlation::sampling::SamplingKey;
using correlation::sampling::SamplingUrlMatcher;
using correlationtest::TestLog;

struct UrlRule {
    std::string methods = "[]";
    std::string needle;
    const char* comparison = "equals";
    bool inverse = false;
    std::string params = "{}";
    int factor = 1;

    std::string json() const
    {
        return R"({"methods":)" + methods + R"(,"path":{"needle":")" + needle +
               R"(","comparison":")" + comparison + R"(","inverse":)" +
               (inverse ? "true" : "false") + R"(},"params":)" + params + R"(,"factor":)" +
               std::to_string(factor) + "}";
    }
};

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
    UrlRule getOnly = rule("/a");
    getOnly.methods = R"(["get"])";
    UrlRule withParam = rule("/search");
    withParam.params = R"({"q":"a b","page":null})";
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
        {"absolute URI", rule("/a"), "https://host:8080/a?q", "GET", true},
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
    EXPECT_EQ(matcher.describeRule(other), R"(method is (get|pos|put|del|hea|con|opt|tra|pat) )"
                                           R"(AND path startsWith "/" => Factor(3) Behavior(0))");
    EXPECT_FALSE(matcher.updateFromJson(log, rulesText({ignore, reduce})));

    UrlRule badEncoding;
    badEncoding.needle = "/a%zz";
    UrlRule badMethod;
    badMethod.methods = R"(["GET"])";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty rules", R"({"urlmatch":{"rules":[]}})"},
        {"not JSON", "{"},
        {"ignore is no URL comparison", rulesText({UrlRule{"[]", "/a", "ignore", false, "{}", 1}})},
        {"method name in upper case", rulesText({badMethod})},
        {"invalid percent-encoding", rulesText({reduce, badEncoding})},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(matcher.updateFromJson(log, rulesText({reduce})));
        log.clear();
        EXPECT_TRUE(matcher.updateFromJson(log, text));
        EXPECT_FALSE(matcher.hasRules());
        EXPECT_EQ(matcher.match(AnalyzerType::WebRequest, "/x", "GET").hash, 0u);
        EXPECT_THAT(log.texts(), testing::Contains("UrlBasedSampling (Json): No Rules"));
    }
}

} // namespace
