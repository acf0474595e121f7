/*
 * Checks how a request's path, query and method become a sampling key. A matching URL rule comes
 * first; without one the key is a fixed hash for static resources, a hash of the path as given, or
 * a hash of the path with variable parts replaced. The first test passes no matcher and runs a
 * table for two analyzer types, the second adds two rules and compares their keys with the
 * fallback.
 */
#include "TestLog.h"

#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>
#include <correlation/subpath/HashCombine.h>

#include <util/HashableString.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using correlation::sampling::AnalyzerType;
using correlation::sampling::buildKey;
using correlation::sampling::SamplingKey;
using correlation::sampling::SamplingUrlMatcher;

// The analyzer type goes into the hash, so one path has separate keys for web requests and client
// web requests. The resource key skips this step and is the same for both.
std::uint64_t keyHashOf(std::string_view text, std::uint16_t ccsid, AnalyzerType type)
{
    return correlation::hash::combine(
        util::HashableString::hashBytes(text.data(), text.size(), ccsid),
        static_cast<std::uint64_t>(type));
}

TEST(WebRequestKeyBuilderTest, KeysOfPathsWithoutRules)
{
    const std::uint64_t resource = util::HashableString::hashBytes("Resource", 8, 367);
    enum Expect { ZERO, RESOURCE, EXACT_UTF8, NORMALISED };
    // The extension test ignores case, as .JS and .ICO show, and accepts a dot near the end with
    // no slash behind it. A resource requested with POST is keyed by its exact path instead; the
    // method is compared in capitals, so post still counts as a resource. A query without a path
    // gives the key of the empty path, while nothing at all gives 0.
    const struct {
        const char* name;
        const char* path;
        const char* query;
        const char* method;
        Expect expect;
        const char* normalised;
    } cases[] = {
        {"nothing", "", "", "GET", ZERO, nullptr},
        {"query alone", "", "a=1", "GET", NORMALISED, ""},
        {"script", "/static/app.JS", "", "GET", RESOURCE, nullptr},
        {"script POST", "/static/app.JS", "", "POST", EXACT_UTF8, nullptr},
        {"script post in lower case", "/static/app.js", "", "post", RESOURCE, nullptr},
        {"script without method", "/app.js", "", "", RESOURCE, nullptr},
        {"image", "/img/logo.png", "", "GET", RESOURCE, nullptr},
        {"font", "/font.woff2", "", "GET", RESOURCE, nullptr},
        {"upper case icon", "/FAVICON.ICO", "", "GET", RESOURCE, nullptr},
        {"five-letter extension", "/x.pjpeg", "", "GET", RESOURCE, nullptr},
        {"unknown extension", "/download/archive.tar.gz", "", "GET", NORMALISED,
         "/download/archive.tar.gz"},
        {"short path", "/a.b", "", "GET", NORMALISED, "/a.b"},
        {"three bytes", ".js", "", "GET", RESOURCE, nullptr},
        {"too short for the test", "/.", "", "GET", NORMALISED, "/."},
        {"slash after the dot", "/img.png/", "", "GET", NORMALISED, "/img.png/"},
        {"extension too long", "/x.pngpngpng", "", "GET", NORMALISED, "/x.pngpngpng"},
        {"dot out of reach", "/a.css/123456789", "", "GET", NORMALISED, "/a.css/123456789"},
        {"ids", "/users/123e4567-e89b-12d3-a456-426614174000/profile", "x=1", "GET", NORMALISED,
         "/users/[UUID]/profile"},
        {"session id", "/cart;jsessionid=ABC", "", "GET", NORMALISED, "/cart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const AnalyzerType type : {AnalyzerType::WebRequest, AnalyzerType::ClientWebRequest}) {
            const SamplingKey key = buildKey(type, nullptr, c.path, c.query, c.method);
            EXPECT_EQ(key.ruleKind, SamplingKey::NONE);
            EXPECT_EQ(key.factor, 0);
            EXPECT_EQ(key.ruleHash, 0u);
            switch (c.expect) {
            case ZERO:
                EXPECT_EQ(key.hash, 0u);
                break;
            case RESOURCE:
                EXPECT_EQ(key.hash, resource);
                EXPECT_EQ(correlation::sampling::getResourceName(key.hash), "Resource");
                break;
            case EXACT_UTF8:
                EXPECT_EQ(key.hash, keyHashOf(c.path, 1209, type));
                break;
            case NORMALISED:
                EXPECT_EQ(key.hash, keyHashOf(c.normalised, 367, type));
                EXPECT_EQ(correlation::sampling::getResourceName(key.hash), std::nullopt);
                break;
            }
        }
    }
    // Two different UUIDs, one of them with capital letters, fall under one key because both
    // become [UUID].
    EXPECT_EQ(buildKey(AnalyzerType::WebRequest, nullptr,
                       "/u/123e4567-e89b-12d3-a456-426614174000/p", "", "GET")
                  .hash,
              buildKey(AnalyzerType::WebRequest, nullptr,
                       "/u/00000000-0000-0000-0000-00000000ABCD/p", "", "GET")
                  .hash);
    EXPECT_EQ(correlation::sampling::resourceName().getHash(), resource);
    EXPECT_EQ(correlation::sampling::lowerTable()['Q'], 'q');
    // A byte above the ASCII range maps to itself.
    EXPECT_EQ(correlation::sampling::lowerTable()[0xC4], 0xC4);
}

TEST(WebRequestKeyBuilderTest, RuleKeysComeFirst)
{
    correlationtest::TestLog log;
    SamplingUrlMatcher matcher;
    // The first rule wants a path under /static/ and a bare v, the second has no path condition
    // and wants only=q. A parse failure ends the test here, because the checks below depend on
    // both rules.
    ASSERT_TRUE(matcher.updateFromJson(
        log, R"({"urlmatch":{"rules":[{"methods":[],"path":{"needle":"/static/",)"
             R"("comparison":"startsWith","inverse":false},"params":{"v":null},"factor":2},)"
             R"({"methods":[],"path":{"needle":"","comparison":"equals","inverse":false},)"
             R"("params":{"only":"q"},"factor":3}]}})"));
    const SamplingKey png =
        buildKey(AnalyzerType::WebRequest, &matcher, "/static/a.png", "v", "GET");
    EXPECT_EQ(png.ruleKind, SamplingKey::URL_RULE);
    EXPECT_EQ(png.factor, 2);
    // The matcher is asked with path and query joined by a question mark, so both ways give the
    // same key.
    EXPECT_EQ(png, matcher.match(AnalyzerType::WebRequest, "/static/a.png?v", "GET"));
    EXPECT_EQ(correlation::sampling::getResourceName(png.hash), std::nullopt);

    // The rules see "?only=q", which is no request target: the path key of "" results.
    const SamplingKey queryOnly = buildKey(AnalyzerType::WebRequest, &matcher, "", "only=q", "GET");
    EXPECT_EQ(queryOnly, buildKey(AnalyzerType::WebRequest, nullptr, "", "only=q", "GET"));
    EXPECT_EQ(buildKey(AnalyzerType::WebRequest, &matcher, "/", "only=q", "GET").factor, 3);

    // Without v in the query neither rule fits, and the image falls back to the resource key.
    const SamplingKey noRule =
        buildKey(AnalyzerType::WebRequest, &matcher, "/static/a.png", "", "GET");
    EXPECT_EQ(noRule.ruleKind, SamplingKey::NONE);
    EXPECT_EQ(noRule.hash, correlation::sampling::resourceName().getHash());

    matcher.clear();
    EXPECT_EQ(buildKey(AnalyzerType::WebRequest, &matcher, "/static/a.png", "v", "GET").hash,
              noRule.hash)
        << "a matcher without rules is not asked";
}

} // namespace
