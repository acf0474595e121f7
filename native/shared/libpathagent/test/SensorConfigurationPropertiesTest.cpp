#include <agent/SensorConfiguration.h>

#include "SensorConfigurationTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent::IntRange;
using agent::MainframeSensorProperties;
using agent::QueueSensorSettings;
using agent::SensorConfiguration;
using agent::StringMatcher;
using agent::TransactionSensorSettings;
using agent::WebRequestSensorProperties;

void expectMatcher(const StringMatcher& matcher, const std::string& pattern, int kind,
                   bool ignoreCase)
{
    EXPECT_EQ(matcher.pattern, pattern);
    EXPECT_EQ(static_cast<int>(matcher.matchOperator), kind);
    EXPECT_EQ(matcher.ignoreCase, ignoreCase);
    EXPECT_EQ(matcher.target, agent::configuration::MatchTarget::Url);
}

void expectDefaultMatcher(const StringMatcher& matcher)
{
    expectMatcher(matcher, "", 1, false);
}

WebRequestSensorProperties parseWebRequest(const std::string& json)
{
    const auto document = sensortest::parseFixture(json);
    WebRequestSensorProperties properties;
    properties.requestHeadersToCapture = {"stale"};
    SensorConfiguration::parseWebRequestProperties(properties, document);
    return properties;
}

TEST(SensorConfigurationPropertiesTest, WebRequestEntryWithoutPropertiesKeepsDefaults)
{
    const auto properties = parseWebRequest(R"({"capture":false,"entrypoint":"yes"})");
    EXPECT_FALSE(properties.capture);
    EXPECT_TRUE(properties.entrypoint);
    EXPECT_TRUE(properties.requestHeadersToCapture.empty());
    EXPECT_FALSE(properties.captureAllRequestHeaders);
    EXPECT_EQ(properties.requestParameterCcsid, 1209);
    EXPECT_TRUE(properties.uriRules.empty());
    EXPECT_TRUE(properties.smartDebugLoggingRules.empty());
}

TEST(SensorConfigurationPropertiesTest, WebRequestPropertiesFromTheFirstObject)
{
    const auto properties = parseWebRequest(R"({"sensorProperties":[{
        "requestHeadersToCapture":["a",1,"b"], "responseHeadersToCapture":"x",
        "requestParametersToCapture":["p"], "captureAllRequestHeaders":true,
        "captureAllResponseHeaders":1, "captureAllRequestParameters":true,
        "requestParameterCcsid":37.9, "uriRulesWhiteList":true, "filterRootPathOnly":true,
        "uriRules":[
            {"uriPattern":"/A","uriPatternMatch":"Begins"},
            {"uriPattern":"/A","uriPatternMatch":"Begins","queryStringPattern":"q=1",
             "queryStringPatternMatch":"Contains"},
            {"uriPattern":"/Shop","uriPatternMatch":"starts"},
            "rule", {}
        ]}, {"captureAllRequestHeaders":false}]})");
    EXPECT_TRUE(properties.capture);
    EXPECT_EQ(properties.requestHeadersToCapture, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(properties.responseHeadersToCapture.empty());
    EXPECT_EQ(properties.requestParametersToCapture, std::vector<std::string>{"p"});
    EXPECT_TRUE(properties.captureAllRequestHeaders);
    EXPECT_FALSE(properties.captureAllResponseHeaders);
    EXPECT_TRUE(properties.captureAllRequestParameters);
    EXPECT_EQ(properties.requestParameterCcsid, 37);
    EXPECT_TRUE(properties.uriRulesWhiteList);
    EXPECT_TRUE(properties.filterRootPathOnly);
    ASSERT_EQ(properties.uriRules.size(), 2U);
    expectDefaultMatcher(properties.uriRules[0].uriPattern);
    expectMatcher(properties.uriRules[0].queryStringPattern, "q=1", 3, false);
    expectMatcher(properties.uriRules[1].uriPattern, "/Shop", 1, false);
    expectDefaultMatcher(properties.uriRules[1].queryStringPattern);
}

TEST(SensorConfigurationPropertiesTest, SmartDebugLoggingRules)
{
    const auto properties = parseWebRequest(R"({"sensorProperties":[{"smartDebugLoggingRules":[
        {"id":"r1","debugFlags":["f1",2,"f2"],"limit":3,
         "uri":{"pattern":"/Api","matcher":"Contains"},
         "triggers":{"requestMethod":"POST","requestSize":{"min":10},
                     "requestHeaders":{"h":"v","n":1},"responseCode":500,
                     "responseTimeUs":{"min":1,"max":2},"responseSize":7,
                     "proxyTarget":{"pattern":"ABC","matcher":"equals","caseSensitive":false},
                     "isInjected":true,"isSubrequest":"true","isRootPath":false}},
        {"id":"r2","debugFlags":["g"]},
        {"id":"noflags","debugFlags":[]}, {"id":"numbers","debugFlags":[1]},
        {"debugFlags":["x"]}, 17]}]})");
    ASSERT_EQ(properties.smartDebugLoggingRules.size(), 2U);
    const auto& rule = properties.smartDebugLoggingRules[0];
    EXPECT_EQ(rule.id, "r1");
    EXPECT_EQ(rule.debugFlags, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(rule.limit, 3);
    expectMatcher(rule.uri, "/Api", 3, false);
    EXPECT_EQ(rule.triggers.requestMethod, "POST");
    EXPECT_EQ(rule.triggers.requestSize, (IntRange{10, -1}));
    EXPECT_EQ(rule.triggers.requestHeaders,
              (std::map<std::string, std::string>{{"h", "v"}, {"n", ""}}));
    EXPECT_EQ(rule.triggers.responseCode, 500);
    EXPECT_EQ(rule.triggers.responseTimeUs, (IntRange{1, 2}));
    EXPECT_EQ(rule.triggers.responseSize, (IntRange{-1, -1}));
    expectMatcher(rule.triggers.proxyTarget, "abc", 4, true);
    EXPECT_EQ(rule.triggers.isInjected, true);
    EXPECT_EQ(rule.triggers.isSubrequest, std::nullopt);
    EXPECT_EQ(rule.triggers.isSpecialRequest, std::nullopt);
    EXPECT_EQ(rule.triggers.isRootPath, false);

    const auto& plain = properties.smartDebugLoggingRules[1];
    EXPECT_EQ(plain.limit, 0);
    expectDefaultMatcher(plain.uri);
    EXPECT_EQ(plain.triggers.responseCode, -1);
    EXPECT_EQ(plain.triggers.requestSize, (IntRange{-1, -1}));
    expectDefaultMatcher(plain.triggers.proxyTarget);
}

TEST(SensorConfigurationPropertiesTest, StringMatcherKinds)
{
    const struct {
        const char* json;
        int kind;
    } cases[] = {
        {R"({"m":{"matcher":"Starts"}})", 1},
        {R"({"m":{"matcher":"ends"}})", 2},
        {R"({"m":{"matcher":"contains"}})", 3},
        {R"({"m":{"matcher":"Equals"}})", 4},
        {R"({"m":{"matcher":"withinDomain"}})", 5},
        {R"({"m":{"matcher":"IsPresent"}})", 6},
        {R"({"m":{"matcher":"IsMissing"}})", 7},
        {R"({"m":{"matcher":"EQUALS"}})", 0},
        {R"({"m":{"matcher":4}})", 0},
        {R"({"m":{}})", 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        const auto document = sensortest::parseFixture(test.json);
        expectMatcher(SensorConfiguration::readStringMatcher(document, "m"), "", test.kind, false);
    }
    const auto notObject = sensortest::parseFixture(R"({"m":"Starts"})");
    expectDefaultMatcher(SensorConfiguration::readStringMatcher(notObject, "m"));
    EXPECT_EQ(SensorConfiguration::readIntRange(notObject, "m"), (IntRange{-1, -1}));
}

struct MainframeCase {
    const char* key;
    const char* json;
    MainframeSensorProperties expected;
};

std::vector<MainframeCase> mainframeCases()
{
    std::vector<MainframeCase> cases;
    const MainframeSensorProperties defaults;
    MainframeSensorProperties expected;

    expected = defaults;
    expected.cicsMq = QueueSensorSettings{true, false, {"Q1"}, {"Q2", "Q3"}};
    cases.push_back({"wextor.cics.mq",
                     R"({"entrypoint":false,"sensorProperties":[{"includedQueueIds":["Q1"],)"
                     R"("excludedQueueIds":["Q2",4,"Q3"]}]})",
                     expected});
    // Without a properties object the flags stay false: the defaults of the sub-record.
    cases.push_back({"wextor.cics.mq", R"({"capture":true,"entrypoint":true})", defaults});

    expected = defaults;
    expected.imsMprMq = QueueSensorSettings{true, true, {"M"}, {}};
    cases.push_back(
        {"wextor.ims.mpr.mq", R"({"sensorProperties":[{"includedQueueIds":["M"]}]})", expected});

    expected = defaults;
    expected.imsTransactions = TransactionSensorSettings{false, true, {"T1"}};
    expected.imsMqTransactions = QueueSensorSettings{false, true, {"I"}, {"E"}};
    cases.push_back({"wextor.ims.tx",
                     R"({"capture":false,"sensorProperties":[{"includedTransactionIds":["T1"],)"
                     R"("includedImsMqTrnIds":["I"],"excludedImsMqTrnIds":["E"]}]})",
                     expected});

    for (const char* key : {"wextor.cics.tx", "wextor.cics.ttx", "wextor.ims.ttx"}) {
        expected = defaults;
        const TransactionSensorSettings settings{true, true, {"X"}};
        (std::string_view(key) == "wextor.cics.tx"    ? expected.cicsTransactions
         : std::string_view(key) == "wextor.cics.ttx" ? expected.cicsTtx
                                                      : expected.imsTtx) = settings;
        cases.push_back(
            {key, R"({"sensorProperties":[{"includedTransactionIds":["X"]}]})", expected});
    }

    expected = defaults;
    expected.nodeLimit = 42;
    cases.push_back({"wextor.nodelimit", R"({"sensorProperties":[{"nodeLimit":42}]})", expected});
    cases.push_back({"wextor.nodelimit", R"({"sensorProperties":[{}]})", defaults});

    expected = defaults;
    expected.sysplexCapture = false;
    cases.push_back({"wextor.zos.sysplex", R"({"capture":false})", expected});
    cases.push_back({"wextor.zos.sysplex", R"({"capture":"no"})", defaults});

    expected = defaults;
    expected.allCtgProtocols = true;
    cases.push_back({"wextor.cics.allctgprotocols", R"({"capture":true})", expected});
    expected = defaults;
    expected.db2Metrics = true;
    cases.push_back({"wextor.db2.metrics", R"({"capture":true,"sensorProperties":[]})", expected});
    cases.push_back({"wextor.db2.metrics", R"({})", defaults});
    return cases;
}

TEST(SensorConfigurationPropertiesTest, MainframePropertiesPerKey)
{
    for (const MainframeCase& test : mainframeCases()) {
        SCOPED_TRACE(std::string(test.key) + " " + test.json);
        const auto document = sensortest::parseFixture(test.json);
        MainframeSensorProperties properties;
        properties.cicsMq.capture = true;
        properties.nodeLimit = 1;
        SensorConfiguration::parseMainframeProperties(properties, document, test.key);
        EXPECT_EQ(properties, test.expected);
    }
}

} // namespace
