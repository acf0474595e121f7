// The UEM rule records read from JSON: string matchers and their operators, IP ranges with
// their base64 addresses, request-header, detection, browser-matcher and injection rules, and
// every error text of their readers.

#include <agent/configuration/UemRules.h>

#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace uemrulestest {

using namespace agent::configuration;
using rapidjsonutil::Extractor;

// Parses a JSON literal through parseOrThrow, so malformed text in a test stops that test with an
// exception instead of handing an empty document to a reader. A rapidjson document can be moved
// but not copied. Callers that use the values in later statements keep the result in a local
// variable, because it owns the memory behind them.
rapidjson::Document parsed(const std::string& json)
{
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, json);
    return document;
}

/// The text of the rapidjsonutil::Error the call throws ("no error" when it returns), after
/// checking the error's code: every reader error is the unspecific syntax error.
std::string errorOf(const std::function<void()>& call)
{
    // Only rapidjsonutil::Error is turned into text. An exception of another type leaves this
    // helper, and gtest reports it as a failure of the running test.
    try {
        call();
    } catch (const rapidjsonutil::Error& e) {
        // EXPECT_EQ is required here rather than ASSERT_EQ: the ASSERT macros return without a
        // value, which does not compile in a function that returns a string.
        EXPECT_EQ(e.code(), rapidjsonutil::makeErrorCode(17)) << e.what();
        return e.what();
    }
    return "no error";
}

// Builds an address whose last bytes are the given tail and whose leading bytes are the fill
// value. With 16 bytes and the six-byte tail ff ff 192 168 1 1, writing starts at index 10. An
// empty tail gives an address made of the fill alone. The tail must not be longer than the
// address, or the unsigned subtraction for the start index wraps around.
IpRange::AddrArray bytes(std::initializer_list<int> tail, std::uint8_t fill = 0)
{
    IpRange::AddrArray address;
    // The fill has to come before the loop, which writes just the tail positions and leaves the
    // leading bytes as they are.
    address.fill(fill);
    std::size_t i = address.size() - tail.size();
    for (const int b : tail) {
        address[i++] = static_cast<std::uint8_t>(b);
    }
    return address;
}

// The pattern is lowered once, when the matcher is constructed, so later comparisons of matchers
// work on the stored form. A test that expects a matcher with ignoreCase set can therefore pass
// either spelling of the pattern to the constructor.
TEST(UemRulesTest, MatcherLowersOnlyAsciiCapitalsAndOnlyWhenCaseIsIgnored)
{
    const StringMatcher defaults;
    EXPECT_EQ(defaults.pattern, "");
    EXPECT_EQ(defaults.matchOperator, MatchOperator::Starts);
    EXPECT_FALSE(defaults.ignoreCase);
    EXPECT_EQ(defaults.target, MatchTarget::Url);

    struct Case {
        std::string pattern;
        bool ignoreCase;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"X-Request-ID", true, "x-request-id"},
        {"X-Request-ID", false, "X-Request-ID"},
        // Bytes above 127 (here UTF-8 of "ÄÖ") and the neighbours of A and Z stay.
        {"\xc3\x84Z@[\xc3\x96", true, "\xc3\x84z@[\xc3\x96"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        // Contains and Domain differ from the defaults checked above, Starts and Url, so a
        // constructor that dropped either argument would fail here.
        const StringMatcher matcher(c.pattern, MatchOperator::Contains, c.ignoreCase,
                                    MatchTarget::Domain);
        EXPECT_EQ(matcher.pattern, c.stored) << c.pattern;
        EXPECT_EQ(matcher.ignoreCase, c.ignoreCase);
        EXPECT_EQ(matcher.matchOperator, MatchOperator::Contains);
        EXPECT_EQ(matcher.target, MatchTarget::Domain);
    }
}

TEST(UemRulesTest, OperatorAndTargetTextsAreComparedExactly)
{
    // The first four operators are accepted with a capital or a small first letter, while
    // withinDomain and IsPresent have a single accepted spelling. Text that matches no spelling,
    // the empty text included, yields None and raises no error.
    const std::vector<std::pair<const char*, MatchOperator>> operators = {
        {"Starts", MatchOperator::Starts},
        {"starts", MatchOperator::Starts},
        {"Ends", MatchOperator::Ends},
        {"ends", MatchOperator::Ends},
        {"Contains", MatchOperator::Contains},
        {"contains", MatchOperator::Contains},
        {"Equals", MatchOperator::Equals},
        {"equals", MatchOperator::Equals},
        {"EQUALS", MatchOperator::None},
        {"withinDomain", MatchOperator::WithinDomain},
        {"WithinDomain", MatchOperator::None},
        {"IsPresent", MatchOperator::IsPresent},
        {"isPresent", MatchOperator::None},
        {"IsMissing", MatchOperator::IsMissing},
        {"", MatchOperator::None},
    };
    for (const auto& [text, expected] : operators) {
        // The text is pasted between the quotes without escaping, so a table entry containing a
        // quote or a backslash would produce different or broken JSON.
        const auto document = parsed(std::string("{\"m\":\"") + text + "\"}");
        EXPECT_EQ(readMatchOperator(Extractor(document).get("m")), expected) << text;
        EXPECT_EQ(readMatchOperatorMember(document, "m"), expected) << text;
    }
    // The strict reader wants a text; the lenient one gives None for anything else.
    const auto numbers = parsed(R"({"m":4,"t":1})");
    EXPECT_NE(errorOf([&] { readMatchOperator(Extractor(numbers).get("m")); }), "no error");
    EXPECT_EQ(readMatchOperatorMember(numbers, "m"), MatchOperator::None);
    EXPECT_EQ(readMatchOperatorMember(numbers, "missing"), MatchOperator::None);
    // The lenient reader also accepts a value that is not an object at all: with an array as the
    // root there is no member to look up, and the answer is again None.
    EXPECT_EQ(readMatchOperatorMember(parsed(R"(["Starts"])"), "m"), MatchOperator::None);
    // The target reader is strict about the type like the strict operator reader: a number throws,
    // whereas an unknown text merely gives Unset.
    EXPECT_NE(errorOf([&] { readMatchTarget(Extractor(numbers).get("t")); }), "no error");

    // Unset is distinct from the matcher's default target Url. A caller can thus tell an
    // unrecognised text such as "URL" from a real "url" and choose its own fallback.
    const std::vector<std::pair<const char*, MatchTarget>> targets = {
        {"url", MatchTarget::Url},
        {"domain", MatchTarget::Domain},
        {"URL", MatchTarget::Unset},
        {"host", MatchTarget::Unset},
    };
    for (const auto& [text, expected] : targets) {
        const auto document = parsed(std::string("{\"t\":\"") + text + "\"}");
        EXPECT_EQ(readMatchTarget(Extractor(document).get("t")), expected) << text;
    }
}

// The JSON flag states the opposite of the stored one: matchCaseSensitive false becomes ignoreCase
// true. "AbC" is then stored as "abc", while with true it keeps its capitals.
TEST(UemRulesTest, MatcherFromThreeKeysNeedsOperatorAndCaseFlag)
{
    struct Case {
        const char* json;
        StringMatcher expected;
        const char* error;
    };
    // A null pattern reads as the empty pattern and an unknown operator text as None, both without
    // an error. Leaving out the operator key or the case key does throw, and the message names the
    // absent key.
    const std::vector<Case> cases = {
        {R"({"pattern":"AbC","match":"Equals","matchCaseSensitive":false})",
         StringMatcher("abc", MatchOperator::Equals, true), nullptr},
        {R"({"pattern":"AbC","match":"ends","matchCaseSensitive":true})",
         StringMatcher("AbC", MatchOperator::Ends, false), nullptr},
        {R"({"pattern":null,"match":"bogus","matchCaseSensitive":true})",
         StringMatcher("", MatchOperator::None, false), nullptr},
        {R"({"pattern":"x","matchCaseSensitive":true})", {},
         "rapidjsonutil::Extractor: cannot find \"match\". Path: /"},
        {R"({"pattern":"x","match":"Starts"})", {},
         "rapidjsonutil::Extractor: cannot find \"matchCaseSensitive\". Path: /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto document = parsed(c.json);
        StringMatcher matcher;
        // The assignment happens only if the reader returns. After an error the matcher still has
        // its default value, so it is compared only in the success branch.
        const std::string error = errorOf([&] {
            matcher =
                readStringMatcher(Extractor(document), "pattern", "match", "matchCaseSensitive");
        });
        // A null error pointer marks a case that must succeed. The test for null must come first,
        // because comparing a std::string with a null char pointer is undefined.
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_EQ(error, "no error");
            EXPECT_EQ(matcher, c.expected);
        }
    }
    // A pattern of another type is a type error, not an empty pattern.
    const auto numberPattern = parsed(R"({"pattern":1,"match":"Starts","matchCaseSensitive":true})");
    EXPECT_NE(errorOf([&] {
                  readStringMatcher(Extractor(numberPattern), "pattern", "match",
                                    "matchCaseSensitive");
              }),
              "no error");
}

// A range stores its address plus one second address, and kind says whether that second one is a
// mask or the upper end. Exactly one of the two JSON keys may carry a value; both or neither is an
// error whose text reports which were found.
TEST(UemRulesTest, IpRangeHasEitherMaskOrUpperAddressAndSixteenByteAddresses)
{
    const std::string zero = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string mapped = "AAAAAAAAAAAAAP//wKgBAQ=="; // ::ffff:192.168.1.1
    // The first case expects this text as twelve 0xff bytes followed by four zero bytes, which
    // covers the 96 bits in front of the IPv4 part of a mapped address.
    const std::string mask = "////////////////AAAAAA==";
    // Wrong length, misplaced padding and foreign characters all end in this same message. The
    // reader puts the offending text in quotes before it, so each case adds its own beginning.
    const std::string decodeFailure = "couldn't be base64 decoded: attempt to decode a value not in "
                                      "base64 char set";
    struct Case {
        std::string json;
        std::string error; // empty: read
        std::uint8_t kind = 0;
        IpRange::AddrArray address{};
        IpRange::AddrArray second{};
    };
    // Two kinds of bad address are kept apart. "AQIDBA==" is valid base64 but gives 8 / 4 * 3 - 2
    // = 4 bytes, so the message reports the size; undecodable text gets the decode message
    // instead. In the case with an inner '=', the group "wKg=" still yields three bytes, 192, 168
    // and 0, and "AQ==" adds the final 1, which keeps the total at 16.
    const std::vector<Case> cases = {
        {R"({"address":")" + mapped + R"(","subnetmask":")" + mask + R"("})", "",
         IpRange::SUBNET_MASK, bytes({0xff, 0xff, 192, 168, 1, 1}), bytes({0, 0, 0, 0}, 0xff)},
        {R"({"address":")" + zero + R"(","addressTo":")" + mapped + R"("})", "",
         IpRange::ADDRESS_RANGE, bytes({}), bytes({0xff, 0xff, 192, 168, 1, 1})},
        // Null counts as missing.
        {R"({"address":")" + zero + R"(","subnetmask":null,"addressTo":")" + zero + R"("})", "",
         IpRange::ADDRESS_RANGE, bytes({}), bytes({})},
        // A '=' inside the text counts as zero bits.
        {R"({"address":"AAAAAAAAAAAAAP//wKg=AQ==","addressTo":")" + zero + R"("})", "",
         IpRange::ADDRESS_RANGE, bytes({0xff, 0xff, 192, 168, 0, 1}), bytes({})},
        {R"({"address":")" + zero + R"("})",
         "extract: IpRange should have either subnetmask or addressTo, not both! got subnetmask? "
         "false and addressTo? false"},
        {R"({"address":")" + zero + R"(","subnetmask":")" + mask + R"(","addressTo":")" + zero +
             R"("})",
         "extract: IpRange should have either subnetmask or addressTo, not both! got subnetmask? "
         "true and addressTo? true"},
        {R"({"subnetmask":")" + mask + R"("})",
         "rapidjsonutil::Extractor: cannot find \"address\". Path: /"},
        {R"({"address":"AQIDBA==","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"AQIDBA==\" didn't produce 16 bytes but 4"},
        {R"({"address":"","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"\" didn't produce 16 bytes but 0"},
        // 23 characters: not a multiple of 4.
        {R"({"address":"AAAAAAAAAAAAAAAAAAAAAAA","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"AAAAAAAAAAAAAAAAAAAAAAA\" " + decodeFailure},
        {R"({"address":"AAAAAAAAAAAAAAAAAAAA====","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"AAAAAAAAAAAAAAAAAAAA====\" " + decodeFailure},
        {R"({"address":"A===","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"A===\" " + decodeFailure},
        {R"({"address":"AAAAAAAAAAAA*AAAAAAAAA==","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"AAAAAAAAAAAA*AAAAAAAAA==\" " + decodeFailure},
        {R"({"address":"AAAAAAAAAAAA\u00e9AAAAAAAA==","subnetmask":")" + mask + R"("})",
         "extract: IpRange::AddrArray \"AAAAAAAAAAAA\xc3\xa9" "AAAAAAAA==\" " + decodeFailure},
        // The mask is checked like the address.
        {R"({"address":")" + zero + R"(","subnetmask":"AQIDBA=="})",
         "extract: IpRange::AddrArray \"AQIDBA==\" didn't produce 16 bytes but 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto document = parsed(c.json);
        IpRange range;
        const std::string error = errorOf([&] { range = readIpRange(Extractor(document)); });
        // Error cases end here, since the reader threw before assigning the range and there is no
        // result to compare. Their kind and address columns just hold the defaults.
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // A fatal check, because after an unexpected error the range would still be default-built
        // and the three comparisons below would only add misleading failures.
        ASSERT_EQ(error, "no error");
        EXPECT_EQ(range.kind, c.kind);
        EXPECT_EQ(range.address, c.address);
        EXPECT_EQ(range.second, c.second);
    }
    // An address that is no text fails with the Extractor's type error.
    const auto number = parsed(R"({"address":1,"subnetmask":")" + mask + R"("})");
    // Only the path part of the message is compared, which leaves the wording of the type error
    // open. The "no error" text lacks that part too, so a reader that accepted the number would
    // also fail this check.
    EXPECT_NE(errorOf([&] { readIpRange(Extractor(number)); }).find("Path: /address"),
              std::string::npos);
}

// The behaviour names of a rule are combined into one bit mask, and the order in the JSON does not
// matter. The names are compared exactly: "DisableAllRUM" with a capital D is unknown and throws.
TEST(UemRulesTest, RequestHeaderRuleCollectsBehaviourBitsAndNamesTheBadElement)
{
    const auto document = parsed(R"({"rules":[
        {"requestHeaderName":"X-Debug","pattern":"On","match":"Equals","matchCaseSensitive":false,
         "behavior":["disableAllRUM","enableDebugLog"]},
        {"requestHeaderName":"X-All","match":"IsPresent","matchCaseSensitive":true,
         "behavior":["ignoreRestrictions","enableHealthCheck","disableAllRUM","enableDebugLog"]},
        {"requestHeaderName":"X-Bad","pattern":"p","match":"Starts","matchCaseSensitive":true,
         "behavior":["enableHealthCheck","DisableAllRUM"]}]})");
    const Extractor rules = Extractor(document).get("rules");
    const auto& array = document["rules"];

    RequestHeaderRule debug;
    // The reader receives a single array element, derived from the extractor of the whole list.
    // That keeps the position in the document: the error expected for the third element starts its
    // path with /rules/2.
    readRequestHeaderRule(rules.withValue(array[0]), debug);
    EXPECT_EQ(debug.requestHeaderName, "X-Debug");
    EXPECT_EQ(debug.matcher, StringMatcher("on", MatchOperator::Equals, true));
    // 9 is 8 + 1, the bits of disableAllRUM and enableDebugLog together. With all four names the
    // mask is 15, so the other two names supply the bits 2 and 4.
    EXPECT_EQ(debug.behavior, 9U);

    RequestHeaderRule all;
    readRequestHeaderRule(rules.withValue(array[1]), all);
    EXPECT_EQ(all.behavior, 15U);
    // This element has no pattern key at all, and the reader takes that as an empty pattern. An
    // operator such as IsPresent can therefore be written without one.
    EXPECT_EQ(all.matcher, StringMatcher("", MatchOperator::IsPresent, false));

    // The bits before the unknown text stay in the partly filled rule.
    RequestHeaderRule bad;
    EXPECT_EQ(errorOf([&] { readRequestHeaderRule(rules.withValue(array[2]), bad); }),
              "extract: RequestHeaderRule::Behavior unknown behavior \"DisableAllRUM\". Path: "
              "/rules/2/behavior/1");
    // The header name is already set when the behaviour list fails, as the reader fills the
    // caller's rule in place. A caller that catches the error must not treat the rule as complete.
    EXPECT_EQ(bad.requestHeaderName, "X-Bad");
    EXPECT_EQ(bad.behavior, static_cast<std::uint32_t>(RequestHeaderRule::ENABLE_HEALTH_CHECK));

    // Neither entry has a pattern, yet the messages name other keys: the header name and the
    // behaviour list are required, and an absent pattern is not an error.
    const std::vector<std::pair<const char*, const char*>> failures = {
        {R"({"match":"Starts","matchCaseSensitive":true,"behavior":[]})",
         "rapidjsonutil::Extractor: cannot find \"requestHeaderName\". Path: /"},
        {R"({"requestHeaderName":"h","match":"Starts","matchCaseSensitive":true})",
         "rapidjsonutil::Extractor: cannot find \"behavior\". Path: /"},
    };
    for (const auto& [json, text] : failures) {
        const auto failing = parsed(json);
        RequestHeaderRule rule;
        EXPECT_EQ(errorOf([&] { readRequestHeaderRule(Extractor(failing), rule); }), text);
    }
}

// Without a target, withinDomain selects Domain and Starts selects Url. A recognised target
// overrides this in both directions, as svc-c and svc-d show, and the unknown "host" of svc-b ends
// up as Url, the choice that belongs to its operator Starts.
TEST(UemRulesTest, DetectionRuleTargetFollowsTheOperatorUnlessGiven)
{
    const auto document = parsed(R"({"detectionRules":[
        {"targetServicePattern":"svc-a","filterConfig":{"domain":"Example.COM","domainMatch":"withinDomain"}},
        {"targetServicePattern":"svc-b","filterConfig":{"domain":"/Path","domainMatch":"Starts",
            "caseSensitive":true,"target":"host"}},
        {"targetServicePattern":"svc-c","filterConfig":{"domain":"d","domainMatch":"Starts",
            "caseSensitive":null,"target":"domain"}},
        {"targetServicePattern":"svc-d","filterConfig":{"domain":"d","domainMatch":"withinDomain",
            "target":"url"}}]})");
    std::vector<DetectionRule> rules(1); // appended behind what is there
    readDetectionRules(Extractor(document), rules);
    // One rule was there before and four are read, so element n of the JSON list is found at index
    // n + 1. The check is fatal because the lines below index up to 4.
    ASSERT_EQ(rules.size(), 5U);
    EXPECT_EQ(rules[0], DetectionRule());
    EXPECT_EQ(rules[1].targetServicePattern, "svc-a");
    // No caseSensitive: compared without case, so the pattern is stored lowered.
    EXPECT_EQ(rules[1].filter,
              StringMatcher("example.com", MatchOperator::WithinDomain, true, MatchTarget::Domain));
    EXPECT_EQ(rules[2].filter, StringMatcher("/Path", MatchOperator::Starts, false, MatchTarget::Url));
    EXPECT_EQ(rules[3].filter.target, MatchTarget::Domain);
    // A null caseSensitive is treated like an absent one, so the comparison ignores case.
    EXPECT_TRUE(rules[3].filter.ignoreCase);
    EXPECT_EQ(rules[4].filter.target, MatchTarget::Url);

    // Without detection rules nothing is added; a bad rule ends the list where it stands.
    std::vector<DetectionRule> none;
    // The temporary document lives until the end of this full expression, which is long enough for
    // the reader to finish with it.
    readDetectionRules(Extractor(parsed(R"({"detectionRules":null})")), none);
    EXPECT_TRUE(none.empty());
    const auto broken = parsed(R"({"detectionRules":[
        {"targetServicePattern":"ok","filterConfig":{"domain":"d","domainMatch":"Starts"}},
        {"targetServicePattern":"no filter"},
        {"targetServicePattern":"never read","filterConfig":{"domain":"d","domainMatch":"Starts"}}]})");
    std::vector<DetectionRule> partial;
    // Rules are appended one at a time, so the first is already in the vector when the second one
    // throws. The path index counts from zero and points at that second element, and the third is
    // not reached.
    EXPECT_EQ(errorOf([&] { readDetectionRules(Extractor(broken), partial); }),
              "rapidjsonutil::Extractor: cannot find \"filterConfig\". Path: /detectionRules/1");
    ASSERT_EQ(partial.size(), 1U);
    EXPECT_EQ(partial[0].targetServicePattern, "ok");
    const auto noOperator = parsed(R"({"detectionRules":[
        {"targetServicePattern":"t","filterConfig":{"domain":"d"}}]})");
    // The vector still holds the rule from the call before; only the error text matters here. The
    // path goes one level deeper this time, since the missing key belongs inside filterConfig.
    EXPECT_EQ(errorOf([&] { readDetectionRules(Extractor(noOperator), partial); }),
              "rapidjsonutil::Extractor: cannot find \"domainMatch\". Path: /detectionRules/0/"
              "filterConfig");
}

// Presence of the value matcher decides whether a rule is kept, and its contents are optional: an
// empty object is enough. The name pattern and name operator are required once a value matcher is
// present.
TEST(UemRulesTest, BrowserMatcherRulesNeedAValueMatcherAndAKnownVersionComparator)
{
    const auto document = parsed(R"({"rules":[
        {"requestHeaderNamePattern":"User-Agent","requestHeaderNameMatcher":"Equals"},
        {"requestHeaderNamePattern":"User-Agent","requestHeaderNameMatcher":"Equals",
         "requestHeaderValueMatcher":{}},
        {"requestHeaderNamePattern":"User-Agent","requestHeaderNameMatcher":"Contains",
         "requestHeaderValueMatcher":{"matcherApplies":false,"pattern":"Firefox/","valueMatcher":"Contains",
           "caseSensitive":false,"versionMatcher":"GreaterEquals","versionPrefix":"Firefox/","version":115}},
        {"requestHeaderNamePattern":"Sec-CH-UA","requestHeaderNameMatcher":"Starts",
         "requestHeaderValueMatcher":{"pattern":"Edge","versionMatcher":"LessEquals","version":null}}]})");
    BrowserMatcher rules;
    readBrowserMatcherRules(Extractor(document), rules);
    // Dropping the first of four elements shifts the rest, so rules[0] is the second JSON element.
    // The drop is silent, with neither an error nor a placeholder.
    ASSERT_EQ(rules.size(), 3U); // the first one has no value matcher and is dropped

    BrowserMatcherRule defaults;
    // The two matchers of a rule differ in their case handling. The header name is matched without
    // case, so its pattern is stored lowered, while the value matcher is case-sensitive unless
    // caseSensitive says otherwise.
    defaults.nameMatcher = StringMatcher("user-agent", MatchOperator::Equals, true);
    defaults.valueMatcher = StringMatcher("", MatchOperator::None, false);
    EXPECT_EQ(rules[0], defaults);
    EXPECT_TRUE(rules[0].active);
    EXPECT_TRUE(rules[0].matcherApplies);
    // The default values are spelled out because the comparison above is made against a
    // default-built rule and would follow any change to those defaults.
    EXPECT_EQ(rules[0].version, -1);
    EXPECT_EQ(rules[0].versionComparator, BrowserMatcherVersion::NONE);

    EXPECT_EQ(rules[1].nameMatcher, StringMatcher("user-agent", MatchOperator::Contains, true));
    EXPECT_EQ(rules[1].valueMatcher, StringMatcher("firefox/", MatchOperator::Contains, true));
    EXPECT_FALSE(rules[1].matcherApplies);
    EXPECT_EQ(rules[1].versionComparator, BrowserMatcherVersion::GREATER_EQUALS);
    // The version prefix keeps its capitals even though this rule ignores case and its value
    // pattern was lowered to "firefox/".
    EXPECT_EQ(rules[1].versionPrefix, "Firefox/");
    EXPECT_EQ(rules[1].version, 115);

    EXPECT_EQ(rules[2].nameMatcher.pattern, "sec-ch-ua");
    EXPECT_EQ(rules[2].valueMatcher, StringMatcher("Edge", MatchOperator::None, false));
    EXPECT_EQ(rules[2].versionComparator, BrowserMatcherVersion::LESS_EQUALS);
    // A null version gives -1, the same as an absent one, so -1 stands for a rule without a
    // version number.
    EXPECT_EQ(rules[2].version, -1);

    const auto equals = parsed(R"({"rules":[{"requestHeaderNamePattern":"a","requestHeaderNameMatcher":"Equals",
        "requestHeaderValueMatcher":{"versionMatcher":"Equals"}}]})");
    BrowserMatcher equalRules;
    readBrowserMatcherRules(Extractor(equals), equalRules);
    ASSERT_EQ(equalRules.size(), 1U);
    EXPECT_EQ(equalRules[0].versionComparator, BrowserMatcherVersion::EQUALS);

    // An unknown version comparator throws, unlike an unknown match operator, which becomes None.
    // Its message carries no path, while those for missing keys end with the position of the rule.
    const std::vector<std::pair<const char*, const char*>> failures = {
        {R"({"rules":[{"requestHeaderNamePattern":"a","requestHeaderNameMatcher":"Equals",
            "requestHeaderValueMatcher":{"versionMatcher":"Greater"}}]})",
         "extract: could not extract BrowserMatcherVersion::VersionComparator from \"Greater\""},
        {R"({"rules":[{"requestHeaderNameMatcher":"Equals","requestHeaderValueMatcher":{}}]})",
         "rapidjsonutil::Extractor: cannot find \"requestHeaderNamePattern\". Path: /rules/0"},
        {R"({"rules":[{"requestHeaderNamePattern":"a","requestHeaderValueMatcher":{}}]})",
         "rapidjsonutil::Extractor: cannot find \"requestHeaderNameMatcher\". Path: /rules/0"},
    };
    for (const auto& [json, text] : failures) {
        const auto failing = parsed(json);
        BrowserMatcher none;
        EXPECT_EQ(errorOf([&] { readBrowserMatcherRules(Extractor(failing), none); }), text);
        // A rule that fails is not added in part: the list stays empty after each of these errors.
        EXPECT_TRUE(none.empty());
    }
    // A null value matcher is not a missing one: looking inside it fails.
    const auto nullValue = parsed(R"({"rules":[{"requestHeaderNamePattern":"a",
        "requestHeaderNameMatcher":"Equals","requestHeaderValueMatcher":null}]})");
    BrowserMatcher none;
    // An absent value matcher drops the rule quietly, but a null one counts as present and is then
    // searched for its keys, which raises an error. Only the stable part of that message is
    // compared.
    EXPECT_NE(errorOf([&] { readBrowserMatcherRules(Extractor(nullValue), none); })
                  .find("can only index"),
              std::string::npos);
}

// The list of injection rules is the root array itself, not a member of an object. Every key of a
// rule is optional, and an empty object gives a rule with an empty pattern, the operator None and
// the behaviour DoNotInject.
TEST(UemRulesTest, InjectionRulesTakeTheirBehaviourFromTheTable)
{
    const auto empty = parsed(R"([{}])");
    std::vector<InjectionRule> rules;
    readInjectionRules(Extractor(empty), rules);
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0].uriMatcher, StringMatcher("", MatchOperator::None, false));
    EXPECT_EQ(rules[0].behavior, InjectionRuleBehavior::DoNotInject);
    EXPECT_EQ(rules[0].htmlPattern, "");

    const auto full = parsed(R"([{"uriPattern":"/Shop","matcher":"Starts","behavior":"BeforeSpecificHtml",
        "htmlPattern":"</head>"}])");
    readInjectionRules(Extractor(full), rules);
    ASSERT_EQ(rules.size(), 2U); // appended
    // The URI matcher is case-sensitive here without any case key in the JSON, so "/Shop" keeps
    // its capital.
    EXPECT_EQ(rules[1].uriMatcher, StringMatcher("/Shop", MatchOperator::Starts, false));
    EXPECT_EQ(rules[1].behavior, InjectionRuleBehavior::BeforeSpecificHtml);
    EXPECT_EQ(rules[1].htmlPattern, "</head>");

    // Text that is not recognised, such as "automatic" with a small first letter, falls back to
    // DoNotInject without an error. A misspelt behaviour thus switches injection off for the rule
    // instead of on.
    const std::vector<std::pair<const char*, InjectionRuleBehavior>> behaviours = {
        {"DoNotInjectionOnThis", InjectionRuleBehavior::DoNotInject},
        {"DoNotInject", InjectionRuleBehavior::DoNotInject},
        {"automatic", InjectionRuleBehavior::DoNotInject},
        {"Automatic", InjectionRuleBehavior::Automatic},
        {"BeforeSpecificHtml", InjectionRuleBehavior::BeforeSpecificHtml},
        {"AfterSpecificHtml", InjectionRuleBehavior::AfterSpecificHtml},
        {"DoNotInjectionOnThisAndSubsequent", InjectionRuleBehavior::DoNotInjectOnThisAndSubsequent},
    };
    for (const auto& [text, expected] : behaviours) {
        const auto document = parsed(std::string(R"([{"behavior":")") + text + "\"}]");
        std::vector<InjectionRule> one;
        readInjectionRules(Extractor(document), one);
        ASSERT_EQ(one.size(), 1U);
        EXPECT_EQ(one[0].behavior, expected) << text;
    }
    // Wrong types fail; the rules read before stay.
    const auto wrong = parsed(R"([{"uriPattern":"/a"},{"behavior":2}])");
    std::vector<InjectionRule> partial;
    // The behaviour must be a text: the fallback covers unknown texts, not other types, so the
    // number 2 throws. The path starts with the element index because the root is the array.
    EXPECT_NE(errorOf([&] { readInjectionRules(Extractor(wrong), partial); }).find("Path: /1/behavior"),
              std::string::npos);
    EXPECT_EQ(partial.size(), 1U);
    // An object as the root is an error, not an empty list of rules.
    EXPECT_NE(errorOf([&] { readInjectionRules(Extractor(parsed(R"({"a":1})")), partial); }),
              "no error");
}

} // namespace uemrulestest
