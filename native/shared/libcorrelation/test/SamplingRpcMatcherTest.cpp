/*
 * Exercises SamplingRpcMatcher from rule text to sampling key. RuleSpec, condition() and
 * rulesText() build the JSON configuration by joining strings, updateFromJson() takes it in, and
 * match() is then asked for keys that matchedFactor() reduces to the factor of the rule that won.
 * Because the matcher remembers the last text it was given, the order of updates matters: a
 * repeated text returns false, and only another text or clear() makes it parse again. Further
 * tests cover rule descriptions, log levels, allocation counts and readers running against a
 * changing configuration.
 */
#include "AllocationTestSupport.h"
#include "ConcurrentReads.h"
#include "TestLog.h"

#include <correlation/sampling/SamplingRpcMatcher.h>

#include <basics/hash/MurmurHash.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using correlation::sampling::SamplingKey;
using correlation::sampling::SamplingRpcMatcher;
using correlationtest::TestLog;
using testing::HasSubstr;

// One rule as raw JSON pieces. The defaults ignore all three names but still demand protocol 0, so
// a test that matches another protocol has to set the protocol field too.
struct RuleSpec {
    std::string operation = R"({"comparison":"ignore","needle":"","inverse":false})";
    std::string service = R"({"comparison":"ignore","needle":"","inverse":false})";
    std::string endpoint = R"({"comparison":"ignore","needle":"","inverse":false})";
    std::int64_t protocol = 0;
    const char* protocolComparison = "equals";
    bool protocolInverse = false;
    int factor = 2;
    // Behavior and description are inserted as they stand, so "null" becomes a JSON null and a
    // textual description has to bring its own quotes, as in R"("my rule")".
    std::string behavior = "null";
    std::string description = "null";

    // The protocol needle is written as a bare number, while the name conditions carry quoted
    // needles. Nothing is escaped here, so each piece must already be valid JSON unless a test
    // wants a broken text.
    std::string json() const
    {
        return R"({"description":)" + description + R"(,"remoteOperationName":)" + operation +
               R"(,"remoteServiceName":)" + service + R"(,"endpointName":)" + endpoint +
               R"(,"wireProtocolType":{"comparison":")" + protocolComparison + R"(","needle":)" +
               std::to_string(protocol) + R"(,"inverse":)" + (protocolInverse ? "true" : "false") +
               R"(},"factor":)" + std::to_string(factor) + R"(,"behavior":)" + behavior + "}";
    }
};

// Keeps the order of the vector, which decides between rules that match alike. An empty vector
// gives "rules":[].
std::string rulesText(const std::vector<RuleSpec>& rules)
{
    std::string text = R"({"rpcsampling":{"rules":[)";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        text += (i != 0 ? "," : "") + rules[i].json();
    }
    return text + "]}}";
}

// The needle goes in unescaped, so the caller escapes for JSON as well as for C++: the literal
// "a\\\"b" puts a\"b into the text, which the parser reads as a"b.
std::string condition(const char* comparison, const char* needle, bool inverse = false)
{
    return std::string(R"({"comparison":")") + comparison + R"(","needle":")" + needle +
           R"(","inverse":)" + (inverse ? "true" : "false") + "}";
}

class SamplingRpcMatcherTest : public ::testing::Test {
protected:
    TestLog log;
    SamplingRpcMatcher matcher;

    // Index of the matched rule by its factor (the rules get factors 1, 2, 3 ...), 0 for none.
    int matchedFactor(std::string_view op, std::string_view service, std::string_view endpoint,
                      std::int32_t protocol)
    {
        const SamplingKey key = matcher.match(op, service, endpoint, protocol);
        // A zero hash is the matcher's "no rule" answer, and its kind must agree. Since 0 is also
        // returned for it, a rule under test needs a factor other than 0 to be told apart.
        if (key.hash == 0) {
            EXPECT_EQ(key.ruleKind, SamplingKey::NONE);
            return 0;
        }
        // EXPECT rather than ASSERT, because the fatal macros can only be used in functions
        // returning void.
        EXPECT_EQ(key.ruleKind, SamplingKey::RPC_RULE);
        EXPECT_EQ(key.ruleHash, key.hash);
        return key.factor;
    }
};

TEST_F(SamplingRpcMatcherTest, StringConditions)
{
    struct Case {
        const char* name;
        std::string op;
        const char* text;
        bool matches;
    };
    // The pairs show both sides of a condition. An inverse flips the result of endsWith ("get"
    // fails, "put!" passes) but leaves ignore matching everything.
    const Case cases[] = {
        {"equals", condition("equals", "get"), "get", true},
        {"equals other", condition("equals", "get"), "getX", false},
        {"equals empty needle", condition("equals", ""), "", true},
        {"equals empty needle, text", condition("equals", ""), "x", false},
        {"contains", condition("contains", "et"), "get", true},
        {"contains empty needle", condition("contains", ""), "x", true},
        {"startsWith", condition("startsWith", "ge"), "get", true},
        {"startsWith case", condition("startsWith", "Ge"), "get", false},
        {"endsWith", condition("endsWith", "et"), "get", true},
        {"endsWith inverse", condition("endsWith", "et", true), "get", false},
        {"endsWith inverse other", condition("endsWith", "et", true), "put!", true},
        {"ignore", condition("ignore", "zzz"), "get", true},
        {"ignore inverse still matches", condition("ignore", "zzz", true), "get", true},
        {"prefixed name", condition("Comparison::equals", "get"), "get", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleSpec rule;
        rule.operation = c.op;
        rule.factor = 1;
        // Neighbouring cases can share one rule text: "equals" and "equals other" differ only in
        // the name they look up. Without clear() the second update would return false and the
        // ASSERT below would stop the test.
        matcher.clear();
        ASSERT_TRUE(matcher.updateFromJson(log, rulesText({rule})));
        ASSERT_TRUE(matcher.hasRules());
        // Protocol 0 satisfies the default protocol condition of RuleSpec, so the operation
        // condition alone decides the result.
        EXPECT_EQ(matchedFactor(c.text, "svc", "ep", 0), c.matches ? 1 : 0);
    }
}

TEST_F(SamplingRpcMatcherTest, ProtocolFamilies)
{
    RuleSpec grpc;
    grpc.protocol = 6;
    grpc.factor = 1;
    RuleSpec unary;
    unary.protocol = 8;
    unary.operation = condition("equals", "op");
    unary.factor = 2;

    // The rule for 6 stands first in the text, yet protocol 8 gets the rule for 8. A rule for the
    // exact call kind therefore beats text order, and the rules for 6 are tried only after it
    // fails.
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({grpc, unary})));
    EXPECT_EQ(matchedFactor("op", "", "", 8), 2) << "the call kind's own rule first";
    EXPECT_EQ(matchedFactor("other", "", "", 8), 1) << "then the GRPC rules";
    // No rule names 9, so it falls back to 6 and gets factor 1 even though the operation would
    // suit the second rule.
    EXPECT_EQ(matchedFactor("op", "", "", 9), 1);
    EXPECT_EQ(matchedFactor("op", "", "", 1), 0) << "outside the family: its own value only";

    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({grpc})));
    EXPECT_EQ(matchedFactor("x", "", "", 8), 1) << "a call kind is tested as GRPC";

    // Needle 7 inverted: the call-kind flag counts it whatever the inverse.
    RuleSpec notBidi;
    notBidi.protocol = 7;
    notBidi.protocolInverse = true;
    notBidi.factor = 3;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({notBidi})));
    // Retried as 6, protocol 7 would pass "not 7" and give factor 3. The 0 shows that a rule whose
    // needle is 7 stops that fallback for 7, inverted or not.
    EXPECT_EQ(matchedFactor("x", "", "", 7), 0);
    EXPECT_EQ(matchedFactor("x", "", "", 6), 3);
    EXPECT_EQ(matchedFactor("x", "", "", 9), 3);

    RuleSpec remoting;
    remoting.protocol = 2;
    remoting.factor = 4;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({remoting})));
    // The expected 4 is the rule's factor, not the protocol: protocol 4 matches here through the
    // rule for 2.
    EXPECT_EQ(matchedFactor("x", "", "", 4), 4) << ".NET remoting channels fall back to the member";
}

TEST_F(SamplingRpcMatcherTest, ProtocolConditionTestsEqualityWhateverItsComparison)
{
    RuleSpec undefinedOnly;
    // For a name, "ignore" accepts any text. For the protocol the comparison word has no effect,
    // so this rule still means "equals 0" and rejects 1, 11 and -1.
    undefinedOnly.protocolComparison = "ignore";
    undefinedOnly.protocol = 0;
    undefinedOnly.factor = 1;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({undefinedOnly})));
    EXPECT_EQ(matchedFactor("x", "", "", 0), 1);
    EXPECT_EQ(matchedFactor("x", "", "", 1), 0);
    EXPECT_EQ(matchedFactor("x", "", "", 11), 0);
    EXPECT_EQ(matchedFactor("x", "", "", -1), 0);
}

TEST_F(SamplingRpcMatcherTest, RulesTextsThatGiveNoRules)
{
    RuleSpec good;
    RuleSpec badComparison;
    // Comparison names are case-sensitive: "Equals" is not "equals".
    badComparison.operation = condition("Equals", "x");
    RuleSpec trailingBlank;
    trailingBlank.operation = condition("equals ", "x");
    const std::string noInverse =
        R"({"rpcsampling":{"rules":[{"remoteOperationName":{"comparison":"equals","needle":"x"},)"
        R"("remoteServiceName":{"comparison":"ignore","needle":"","inverse":false},)"
        R"("endpointName":{"comparison":"ignore","needle":"","inverse":false},)"
        R"("wireProtocolType":{"comparison":"equals","needle":1,"inverse":false},"factor":1}]}})";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty text", ""},
        {"not JSON", "{"},
        {"no rules member", R"({"rpcsampling":{}})"},
        {"rules not an array", R"({"rpcsampling":{"rules":{}}})"},
        {"empty rules", R"({"rpcsampling":{"rules":[]}})"},
        {"one bad comparison spoils all", rulesText({good, badComparison})},
        {"trailing blank", rulesText({trailingBlank})},
        {"missing inverse", noInverse},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from a working rule, so the checks below prove that a bad text removes
        // the old rules instead of leaving them active.
        ASSERT_TRUE(matcher.updateFromJson(log, rulesText({good})));
        ASSERT_TRUE(matcher.hasRules());
        log.clear();
        // The return value says that the text was new, not that it gave rules, so it is true even
        // for text that cannot be parsed.
        EXPECT_TRUE(matcher.updateFromJson(log, text));
        EXPECT_FALSE(matcher.hasRules());
        EXPECT_FALSE(matcher.hasEffectiveRules());
        EXPECT_EQ(matcher.match("x", "", "", 1).hash, 0u);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"RpcBasedSampling (Json): No Rules"});
        // A text without rules is remembered like a good one. The second call returns false and
        // adds no log line, so a lasting bad configuration is reported once.
        EXPECT_FALSE(matcher.updateFromJson(log, text)) << "the same text is not parsed again";
        EXPECT_EQ(log.texts().size(), 1u);
    }
}

TEST_F(SamplingRpcMatcherTest, SameTextOnceHashesAndDescriptions)
{
    RuleSpec first;
    first.operation = condition("equals", "a\\\"b");
    first.description = R"("my rule")";
    first.protocol = 6;
    first.factor = 5;
    first.behavior = "1";
    // The two rules differ in behavior only, which is not part of the rule hash, so both get the
    // same hash.
    RuleSpec second = first;
    second.behavior = "0";
    const std::string text = rulesText({first, second});
    EXPECT_TRUE(matcher.updateFromJson(log, text));
    EXPECT_FALSE(matcher.updateFromJson(log, text));
    EXPECT_TRUE(matcher.hasEffectiveRules());

    const SamplingKey key = matcher.match("a\"b", "", "", 6);
    EXPECT_EQ(key.factor, 5);
    EXPECT_EQ(key.behavior, 1) << "the first of two rules that differ only in behaviour";
    // Matching and describing disagree on purpose of this check: match() returns the first rule,
    // with behavior 1, while the lookup by hash finds the second and prints Behavior(0).
    EXPECT_EQ(matcher.describeRule(key),
              R"("my rule" (remoteOp equals "a\"b") && (remoteService ignore) && )"
              R"((endpoint ignore) && (wireProtocolType equals "6") => Factor(5) Behavior(0), )"
              R"(PROTO='GRPC=6')")
        << "the index keeps the later rule of one hash";

    // White space makes another text with equal rules and hashes.
    std::string spaced = text;
    // Puts a blank after the opening brace. The text comparison sees a change and parses again,
    // but the rule hash comes from the rule's content and stays equal.
    spaced.insert(1, " ");
    EXPECT_TRUE(matcher.updateFromJson(log, spaced));
    EXPECT_EQ(matcher.match("a\"b", "", "", 6).hash, key.hash);

    RuleSpec other;
    other.protocol = 1;
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({other})));
    // A key can outlive its rule. Describing it then gives an empty string, so callers must expect
    // one.
    EXPECT_EQ(matcher.describeRule(key), "") << "the rule is gone";

    // The configuration hash covers the whole text, white space included, unlike the rule hashes.
    // The temporary strings live until the end of the full expression, so the data pointer stays
    // valid during the call.
    EXPECT_EQ(matcher.configHash(),
              basics::hash::murmurHash64A(rulesText({other}).data(), rulesText({other}).size(),
                                          0xe17a1465));
    matcher.clear();
    EXPECT_EQ(matcher.configHash(), 0u);
    EXPECT_TRUE(matcher.updateFromJson(log, text)) << "after clear the text is parsed again";
}

TEST_F(SamplingRpcMatcherTest, MatchingAllocatesNothing)
{
    // Only the last rule, needle "op19" with factor 20, is a suffix of "call.op19". Asking with
    // protocol 8 against rules for 6 takes the call-kind fallback into the measurement as well.
    std::vector<RuleSpec> rules(20);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        rules[i].operation = condition("endsWith", ("op" + std::to_string(i)).c_str());
        rules[i].protocol = 6;
        rules[i].factor = static_cast<int>(i + 1);
    }
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText(rules)));
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    SamplingKey key;
    EXPECT_EQ(allocationtest::countAllocations(
                  [&] { key = matcher.match("call.op19", "service", "endpoint", 8); }),
              0u);
    EXPECT_EQ(key.factor, 20);
    // A miss must be free of allocations too, with none of the twenty needles fitting.
    EXPECT_EQ(allocationtest::countAllocations(
                  [&] { key = matcher.match("none", "service", "endpoint", 8); }),
              0u);
    EXPECT_EQ(key.hash, 0u);
#else
    GTEST_SKIP() << "allocations are counted under the sanitizers only";
#endif
}

// Readers match while the configuration thread swaps two rule sets and clears: each key is
// one rule's whole key (its hash, factor and behaviour together) or the zero key.
TEST_F(SamplingRpcMatcherTest, MatchWhileRulesChange)
{
    RuleSpec reduce;
    reduce.protocol = 6;
    reduce.factor = 5;
    RuleSpec fixed;
    fixed.protocol = 6;
    fixed.factor = 9;
    fixed.behavior = "1";
    const std::string texts[] = {rulesText({reduce}), rulesText({fixed})};
    ASSERT_TRUE(matcher.updateFromJson(log, texts[0]));
    // Reference keys are taken before any thread starts. Their hashes must differ, or a key mixed
    // from both rules could not be recognised.
    const SamplingKey reduceKey = matcher.match("op", "", "", 8);
    ASSERT_TRUE(matcher.updateFromJson(log, texts[1]));
    const SamplingKey fixedKey = matcher.match("op", "", "", 8);
    ASSERT_NE(reduceKey.hash, fixedKey.hash);

    const auto read = [&] {
        const SamplingKey key = matcher.match("op", "", "", 8);
        // A key with the hash of the first rule but factor 9 would fail here. A zero hash is valid
        // because the reader may arrive just after clear().
        const bool whole = key.hash == 0 ||
                           (key.hash == reduceKey.hash && key.factor == 5 && key.behavior == 0) ||
                           (key.hash == fixedKey.hash && key.factor == 9 && key.behavior == 1);
        // The rules may be swapped between match() and this call, so an empty description is
        // allowed for a key that was valid a moment ago.
        const std::string text = matcher.describeRule(key);
        return whole && (text.empty() || text.find("Factor(") != std::string::npos);
    };
    const auto update = [&] {
        for (int i = 0; i < 300; ++i) {
            matcher.updateFromJson(log, texts[i % 2]);
            // Clears at i = 0, 50, 100 and so on, so readers also meet an empty matcher between
            // the swaps.
            if (i % 50 == 0) {
                matcher.clear();
            }
        }
    };
    EXPECT_EQ(correlationtest::readWhileUpdating(read, update), 0);
}

TEST_F(SamplingRpcMatcherTest, LogRulesWarnsAboutIneffectiveFactors)
{
    RuleSpec reduce;
    reduce.factor = 2;
    RuleSpec negative;
    negative.factor = -3;
    RuleSpec ignore;
    // This factor is handled apart from other negative ones: it is logged at info level even with
    // the flag set, while -3 gives a warning.
    ignore.factor = -10000;
    RuleSpec fixedNegative;
    fixedNegative.factor = -1;
    fixedNegative.behavior = "1";
    ASSERT_TRUE(matcher.updateFromJson(log, rulesText({reduce, negative, ignore, fixedNegative})));
    // Drops what the update logged, so that line i below belongs to rule i.
    log.clear();
    matcher.logRules(log, true);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0].text, HasSubstr("RpcBasedSampling Rule isn't fixed configured even "
                                         "FixedAgentSampling is enabled"));
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_WARNING);
    EXPECT_THAT(lines[1].text, HasSubstr("Rule has a negative factor configured even"));
    EXPECT_THAT(lines[2].text, HasSubstr("RpcBasedSampling Rule: 0x"));
    EXPECT_EQ(lines[2].level, util::Log::LEVEL_INFO);
    EXPECT_THAT(lines[3].text, HasSubstr("Rule has a negative factor configured even"));

    log.clear();
    matcher.logRules(log, false);
    const auto plain = log.lines();
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0].level, util::Log::LEVEL_INFO);
    EXPECT_EQ(plain[1].level, util::Log::LEVEL_INFO);
    // A fixed rule with a negative factor gets its own message even when the flag is off, while
    // the rule with -3 is then logged as plain information.
    EXPECT_THAT(plain[3].text, HasSubstr("RpcBasedSampling Fixed Rule has negative factor, rule "
                                         "factor will be ignored: 0x"));
}

TEST(SamplingRpcSectionTest, ExtractsTheWholeSection)
{
    const struct {
        const char* document;
        const char* section;
    } cases[] = {
        {R"({"rpcBasedSamplingConfiguration": {"rpcsampling": {"rules": []}, "x": 1}})",
         R"({"rpcsampling":{"rules":[]},"x":1})"},
        {R"({"rpcBasedSamplingConfiguration": {"other": 1}})", ""},
        {R"({"rpcBasedSamplingConfiguration": []})", ""},
        {R"([1])", ""},
        {"{", ""},
    };
    for (const auto& c : cases) {
        // The section comes back whole, with its unrelated member "x", but written without white
        // space. It is empty when the member is missing, is not an object, or holds no
        // "rpcsampling", and also when the document is not JSON.
        EXPECT_EQ(SamplingRpcMatcher::extractRpcSamplingSection(c.document), c.section)
            << c.document;
    }
}

} // namespace
