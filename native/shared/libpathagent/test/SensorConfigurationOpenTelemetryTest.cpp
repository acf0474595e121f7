#include <agent/SensorConfiguration.h>

#include "SensorConfigurationTestSupport.h"

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent::CaptureAction;
using agent::EntrypointAction;
using agent::OpenTelemetryRuleSet;
using agent::OutTaggingAction;
using agent::SensorConfiguration;
using agent::SpanMatcher;
using agent::SpanMatcherCaseSensitivity;
using agent::SpanMatcherNegation;
using agent::SpanMatcherSource;
using agent::SpanMatcherType;
using logtest::RecordingLog;
using util::Log;

constexpr const char* kNameMatcher =
    R"({"type":"STARTS_WITH","source":"SPAN_NAME","value":"GET","negate":"NOT_NEGATED",)"
    R"("caseSensitive":"CASE_SENSITIVE"})";
constexpr const char* kAttributeMatcher =
    R"({"type":"EQUALS","source":"ATTRIBUTE","sourceKey":"http.route","value":"/a",)"
    R"("negate":"NEGATED","caseSensitive":"CASE_INSENSITIVE","extra":1})";

SpanMatcher nameMatcher()
{
    return {SpanMatcherType::STARTS_WITH,
            SpanMatcherSource::SPAN_NAME,
            "GET",
            "",
            SpanMatcherNegation::NOT_NEGATED,
            SpanMatcherCaseSensitivity::CASE_SENSITIVE};
}

SpanMatcher attributeMatcher()
{
    return {SpanMatcherType::EQUALS,
            SpanMatcherSource::ATTRIBUTE,
            "/a",
            "http.route",
            SpanMatcherNegation::NEGATED,
            SpanMatcherCaseSensitivity::CASE_INSENSITIVE};
}

std::string entry(const std::string& properties)
{
    return R"({"sensorKey":"Go.OpenTelemetry","enabled":true,"capture":true,"sensorProperties":[)" +
           properties + "]}";
}

std::vector<std::string> warnings(const RecordingLog& log)
{
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, Log::LEVEL_WARNING) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

struct RuleCase {
    const char* name;
    std::string json;
    OpenTelemetryRuleSet expected;
    std::vector<std::string> warnings;
};

OpenTelemetryRuleSet flags(bool enabled, bool capture, bool entrypoint)
{
    OpenTelemetryRuleSet set;
    set.enabled = enabled;
    set.capture = capture;
    set.entrypoint = entrypoint;
    return set;
}

std::vector<RuleCase> ruleCases()
{
    std::vector<RuleCase> cases;
    {
        RuleCase full{"all three lists", "", flags(true, true, false), {}};
        full.json =
            entry(std::string(R"({"entrypointRules":[{"action":"ENTRYPOINT","matchers":[)") +
                  kNameMatcher + "," + kAttributeMatcher +
                  R"(]}],"captureRules":[{"action":"IGNORE","matchers":[]}],)"
                  R"("outTaggingRules":[{"action":"NO_TAG","matchers":[)" +
                  kAttributeMatcher + "]}]}");
        full.expected.entrypointRules = {
            {{nameMatcher(), attributeMatcher()}, EntrypointAction::ENTRYPOINT}};
        full.expected.captureRules = {{{}, CaptureAction::IGNORE}};
        full.expected.outTaggingRules = {{{attributeMatcher()}, OutTaggingAction::NO_TAG}};
        cases.push_back(full);
    }
    {
        RuleCase missing{"missing and malformed lists",
                         entry(R"({"captureRules":{}})"),
                         flags(true, true, false),
                         {"Failed to parse entrypointRules", "Failed to parse captureRules",
                          "Failed to parse outTaggingRules"}};
        cases.push_back(missing);
    }
    {
        // Each faulty rule is dropped on its own; the good one between them stays.
        RuleCase faulty{"faulty rules", "", flags(true, true, false), {}};
        faulty.json = entry(
            std::string(
                R"({"entrypointRules":[7,{"matchers":[]},{"action":"CAPTURE","matchers":[]},)") +
            R"({"action":"NO_ENTRYPOINT","matchers":[]},)" +
            R"({"action":"ENTRYPOINT","matchers":[{"type":"EQUALS","source":"ATTRIBUTE","value":"x",)" +
            R"("negate":"NEGATED","caseSensitive":"CASE_SENSITIVE"}]},)" +
            R"({"action":"ENTRYPOINT","matchers":[{"type":"EQUALS","source":"SPAN_KIND","value":"x",)" +
            R"("negate":true,"caseSensitive":"CASE_SENSITIVE"}]},)" +
            R"({"action":"ENTRYPOINT"}],"captureRules":[],"outTaggingRules":[]})");
        faulty.expected.entrypointRules = {{{}, EntrypointAction::NO_ENTRYPOINT}};
        faulty.warnings = {"Failed to parse Rule which is not of Object type",
                           "Failed to parse Rule action field",
                           "Rule action field value is invalid: CAPTURE",
                           "Failed to parse Span Matchers for entrypointRules",
                           "Failed to parse Span Matchers for entrypointRules",
                           "Failed to parse Span Matchers for entrypointRules"};
        cases.push_back(faulty);
    }
    {
        RuleCase badEnums{"matcher texts outside the tables", "", flags(true, true, false), {}};
        badEnums.json = entry(
            R"({"entrypointRules":[],"outTaggingRules":[],"captureRules":[)"
            R"({"action":"CAPTURE","matchers":[{"type":"equals","source":"SPAN_NAME","value":"a","negate":"NEGATED","caseSensitive":"CASE_SENSITIVE"}]},)"
            R"({"action":"CAPTURE","matchers":[{"type":"EQUALS","source":"SPAN","value":"a","negate":"NEGATED","caseSensitive":"CASE_SENSITIVE"}]},)"
            R"({"action":"CAPTURE","matchers":[{"type":"EQUALS","source":"SPAN_NAME","value":1,"negate":"NEGATED","caseSensitive":"CASE_SENSITIVE"}]},)"
            R"({"action":"CAPTURE","matchers":[{"type":"EQUALS","source":"SPAN_NAME","value":"a","negate":"NEGATED","caseSensitive":"YES"}]},)"
            R"({"action":"CAPTURE","matchers":[{"type":"EQUALS","source":"SPAN_NAME","value":"a","negate":"NEGATED"}]},)"
            R"({"action":"CAPTURE","matchers":[5]}]})");
        badEnums.warnings.assign(6, "Failed to parse Span Matchers for captureRules");
        cases.push_back(badEnums);
    }
    return cases;
}

TEST(SensorConfigurationOpenTelemetryTest, ParsesRuleListsAndWarnsAboutFaultyRules)
{
    for (const RuleCase& test : ruleCases()) {
        SCOPED_TRACE(test.name);
        const auto document = sensortest::parseFixture(test.json);
        OpenTelemetryRuleSet ruleSet;
        ruleSet.outTaggingRules.push_back({{}, OutTaggingAction::TAG});
        RecordingLog log;
        SensorConfiguration::parseOpenTelemetryRules(ruleSet, document, &log);
        EXPECT_EQ(ruleSet, test.expected);
        EXPECT_EQ(warnings(log), test.warnings);
    }
}

TEST(SensorConfigurationOpenTelemetryTest, EntryWithoutPropertiesObjectLeavesTheRuleSet)
{
    OpenTelemetryRuleSet earlier = flags(false, true, true);
    earlier.captureRules.push_back({{nameMatcher()}, CaptureAction::CAPTURE});
    for (const char* json : {R"({"enabled":true})", R"({"enabled":true,"sensorProperties":[]})",
                             R"({"enabled":true,"sensorProperties":[1,{}]})",
                             R"({"enabled":true,"sensorProperties":{}})", "[1]"}) {
        SCOPED_TRACE(json);
        const auto document = sensortest::parseFixture(json);
        OpenTelemetryRuleSet ruleSet = earlier;
        RecordingLog log;
        SensorConfiguration::parseOpenTelemetryRules(ruleSet, document, &log);
        EXPECT_EQ(ruleSet, earlier);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(SensorConfigurationOpenTelemetryTest, WarningsFollowTheLogAndItsLevel)
{
    const auto document = sensortest::parseFixture(entry("{}"));
    OpenTelemetryRuleSet ruleSet;
    SensorConfiguration::parseOpenTelemetryRules(ruleSet, document, nullptr);
    EXPECT_EQ(ruleSet, flags(true, true, false));

    RecordingLog severeOnly(Log::LEVEL_SEVERE);
    SensorConfiguration::parseOpenTelemetryRules(ruleSet, document, &severeOnly);
    EXPECT_TRUE(severeOnly.lines().empty());
}

TEST(SensorConfigurationOpenTelemetryTest, FailingMatcherKeepsTheMatchersBeforeIt)
{
    const auto document = sensortest::parseFixture(std::string(R"({"matchers":[)") + kNameMatcher +
                                                   R"(,{"type":"EQUALS"}]})");
    std::vector<SpanMatcher> matchers;
    EXPECT_FALSE(SensorConfiguration::parseSpanMatchers(matchers, document));
    EXPECT_EQ(matchers, std::vector<SpanMatcher>{nameMatcher()});

    const auto notArray = sensortest::parseFixture(R"({"matchers":{}})");
    EXPECT_FALSE(SensorConfiguration::parseSpanMatchers(matchers, notArray));
}

} // namespace
