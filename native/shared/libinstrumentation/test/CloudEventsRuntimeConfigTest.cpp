#include <cloudevents/ErrorCategory.h>
#include <cloudevents/LogComponentVerbose.h>
#include <cloudevents/config/RuntimeConfig.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cloudevents::LogComponentVerbose;
using cloudevents::config::ContentTypeRule;
using cloudevents::config::DataSourceRef;
using cloudevents::config::Matcher;
using cloudevents::config::MatcherType;
using cloudevents::config::ParserType;
using cloudevents::config::Rule;
using cloudevents::config::RuntimeConfig;
using cloudevents::config::Value;
using logtest::RecordingLog;
using util::Log;

constexpr const char* kEvent = R"("event":{"type":"t"})";

// A verbose log component over a recording log; the verbose bit can be switched.
struct VerboseLog {
    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    LogComponentVerbose component{&log, runtime};

    explicit VerboseLog(bool verbose = true) { setBits(verbose ? 32 : 0); }
    void setBits(int bits)
    {
        runtime.setInteger("eventHubVerboseOutputBitfield", bits,
                           util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }
    std::vector<std::string> infoLines() const
    {
        std::vector<std::string> texts;
        for (const auto& line : log.lines()) {
            if (line.level == Log::LEVEL_INFO) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }
};

struct Parsed {
    std::shared_ptr<RuntimeConfig> config;
    util::Result result;
};

Parsed parse(const VerboseLog& log, const std::string& json,
             std::string_view defaults = cloudevents::config::DEFAULT_CONTENT_TYPE_RULES)
{
    rapidjson::Document document;
    EXPECT_TRUE(rapidjsonutil::parse(document, json).has_value()) << json;
    auto [config, result] = cloudevents::config::parseRuntimeConfig(
        log.component, rapidjsonutil::Extractor(document), defaults);
    EXPECT_NE(config, nullptr);
    return {config, result};
}

std::string entry(const std::string& properties)
{
    return R"({"sensorKey":"bizevents.http.incoming","enabled":true,"capture":true,)"
           R"("sensorProperties":[)" +
           properties + "]}";
}

std::string rules(const std::string& list)
{
    return entry(R"({"rules":[)" + list + "]}");
}

TEST(CloudEventsRuntimeConfigTest, ErrorCategoryTexts)
{
    const auto& category = cloudevents::ErrorCategory::instance();
    EXPECT_STREQ(category.name(), "cloudevents");
    EXPECT_EQ(category.message(0), "no error");
    EXPECT_EQ(category.message(12), "parser encountered an empty configuration");
    EXPECT_EQ(category.message(17), "unsupported value type");
    EXPECT_EQ(category.message(18), "unknown");
    EXPECT_EQ(category.message(-1), "unknown");
}

TEST(CloudEventsRuntimeConfigTest, CompleteEntry)
{
    VerboseLog log;
    const auto parsed = parse(
        log, entry(R"({"limits":{"contentLength":100,"limitname::periodLengthMillis":250,)"
                   R"("maxBytesPerPeriod":5},"rules":[{"id":"r1","matchers":[{"type":"EQUALS",)"
                   R"("source":{"dataSource":"request.headers","path":"x"},"value":"v",)"
                   R"("negate":true,"caseSensitive":true}],"event":{"type":"t","n":1,"d":1.5,)"
                   R"("b":false,"u":{"dataSource":"request.url"},"type":"second","data":{"k":)"
                   R"("a","k":"b"}},"key":"k","scope":"s","schemaId":"x","revision":3}],)"
                   R"("future":1})"));
    ASSERT_TRUE(parsed.result.isSuccess()) << parsed.result;
    const RuntimeConfig& config = *parsed.config;
    EXPECT_EQ(config.sensorKey, "bizevents.http.incoming");
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.capture);
    EXPECT_EQ(config.contentLength, 100);
    EXPECT_EQ(config.periodLengthMillis, 250);
    EXPECT_EQ(config.maxBytesPerPeriod, 5);
    EXPECT_EQ(config.maxEventsPerPeriod, 0);
    ASSERT_TRUE(config.processedJson.has_value());
    EXPECT_NE(config.processedJson->find("\"limitname::periodLengthMillis\":250"),
              std::string::npos);

    Rule expected;
    expected.id = "r1";
    expected.matchers = {Matcher{DataSourceRef{"request.headers", "x"}, Value{std::string("v")},
                                 Matcher::NEGATE | Matcher::CASE_SENSITIVE, MatcherType::EQUALS}};
    expected.attributes = {{"type", std::string("t")},
                           {"n", std::int64_t{1}},
                           {"d", 1.5},
                           {"b", false},
                           {"u", DataSourceRef{"request.url", std::nullopt}}};
    expected.data = {{"k", std::string("b")}};
    expected.key = "k";
    expected.scope = "s";
    expected.schemaId = "x";
    expected.revision = 3;
    ASSERT_EQ(config.rules.size(), 1U);
    EXPECT_EQ(config.rules[0], expected);
    // No JSON list: the default text's five rules.
    EXPECT_EQ(config.contentTypeRules.size(), 5U);
    EXPECT_EQ(log.infoLines(), std::vector<std::string>{"Ignoring unknown property 'future'"});
}

struct RejectCase {
    const char* name;
    std::string json;
    std::string error;
    std::string sensorKey;
};

TEST(CloudEventsRuntimeConfigTest, BrokenShapesRejectTheEntry)
{
    const std::string key = "bizevents.http.incoming";
    const RejectCase cases[] = {
        {"not an object", "[1]", "JSON not an object", ""},
        {"no key", R"({"enabled":true,"sensorProperties":[{}]})", "'sensorKey' parse error", ""},
        {"no properties", R"({"sensorKey":"bizevents.http.incoming"})",
         "'sensorProperties' parse error", key},
        {"empty properties", entry(""),
         "'sensorProperties' empty array: parser encountered an empty configuration "
         "(cloudevents:12)",
         key},
        {"two properties", entry("{},{}"),
         "'sensorProperties' wrong array size (expected 1 but was 2)", key},
        {"properties not an object", entry("1"), "'sensorProperties' not an object parse error",
         key},
        {"limits not an object", entry(R"({"limits":[]})"),
         "cannot parse limit from non-object JSON type", key},
        {"limit not an integer", entry(R"({"limits":{"contentLength":"5"}})"),
         "'contentLength' is not an integer", key},
        {"limit is a double", entry(R"({"limits":{"limitname::maxEventsPerPeriod":1.5}})"),
         "'limitname::maxEventsPerPeriod' is not an integer", key},
        {"rules not an array", entry(R"({"rules":{}})"), "'rules' parse error", key},
        {"rule not an object", rules("1"), "parseJsonRule: rule not an an object", key},
        {"revision a string", rules(R"({"id":"r","revision":"1",)" + std::string(kEvent) + "}"),
         "parseJsonRule: revision error", key},
        {"id a number", rules(R"({"id":1})"), "parseJsonRule: id error", key},
        {"matchers an object", rules(R"({"id":"r","matchers":{}})"),
         "parseJsonRule: matchers not an array", key},
        {"event a string", rules(R"({"id":"r","event":"e"})"), "parseJsonRule: event error", key},
        {"null attribute", rules(R"({"id":"r","event":{"a":null}})"), "event error", key},
        {"huge data value", rules(R"({"id":"r","event":{"data":{"a":18446744073709551615}}})"),
         "event/data error", key},
        {"empty data name", rules(R"({"id":"r","event":{"data":{"":1}}})"), "event/data name error",
         key},
        {"source not an object", rules(R"({"id":"r","event":{"data":{"a":{"path":"p"}}}})"),
         "event/data/dataSource error", key},
        {"matcher value a number", rules(R"({"id":"r","matchers":[{"type":"EQUALS","value":1}]})"),
         "matchers/value error", key},
        {"matcher negate a string", rules(R"({"id":"r","matchers":[{"negate":"true"}]})"),
         "matchers/negate error", key},
        {"matcher source a string", rules(R"({"id":"r","matchers":[{"source":"s"}]})"),
         "matchers not a JSON object", key},
        {"key a number", rules(R"({"id":"r","key":1})"), "parseJsonRule: key error", key},
    };
    for (const RejectCase& test : cases) {
        SCOPED_TRACE(test.name);
        VerboseLog log;
        const auto parsed = parse(log, test.json);
        ASSERT_TRUE(parsed.result.isError());
        EXPECT_EQ(fmt::format("{}", parsed.result), test.error);
        const RuntimeConfig& config = *parsed.config;
        EXPECT_EQ(config.sensorKey, test.sensorKey);
        EXPECT_FALSE(config.enabled);
        EXPECT_FALSE(config.capture);
        EXPECT_TRUE(config.rules.empty());
        EXPECT_TRUE(config.contentTypeRules.empty());
        EXPECT_EQ(config.contentLength, 0);
        ASSERT_TRUE(config.processedJson.has_value());
    }
}

TEST(CloudEventsRuntimeConfigTest, IgnoredRulesAreDroppedWithAnInfoLine)
{
    const std::string good = R"({"id":"good",)" + std::string(kEvent) + "}";
    const struct {
        std::string rule;
        std::string line;
    } cases[] = {
        {R"({"id":"a","matchers":[{"type":"EQUALS","source":{"dataSource":"request.headers"},)"
         R"("value":"v"}],)" +
             std::string(kEvent) + "}",
         "Ignoring rule 'a' reason: request.headers requires 'path': rule ignored "
         "(cloudevents:13)"},
        {R"({"id":"b","matchers":[{"type":"LIKE"}]})",
         "Ignoring rule 'b' reason: unknown matcher 'LIKE': rule ignored (cloudevents:13)"},
        {R"({"id":"c","matchers":[{"type":"EQUALS","value":"v"}]})",
         "Ignoring rule 'c' reason: missing matcher property 'source': rule ignored "
         "(cloudevents:13)"},
        {R"({"id":"d","matchers":[7]})",
         "Ignoring rule 'd' reason: Cannot extract JSON Matcher from non-object JSON': rule "
         "ignored (cloudevents:13)"},
        {R"({"id":"e","matchers":[{"weight":1}]})",
         "Ignoring rule 'e' reason: unknown matcher property 'weight': rule ignored "
         "(cloudevents:13)"},
        {R"({"event":{}})", "Ignoring rule '' reason: parseJsonRule: missing rule member 'id': "
                            "rule ignored (cloudevents:13)"},
        {R"({"id":"f"})", "Ignoring rule 'f' reason: parseJsonRule: missing rule member 'event' "
                          "for rule 'f': rule ignored (cloudevents:13)"},
        {R"({"id":"g","event":{"data":[]}})",
         "Ignoring rule 'g' reason: 'data' is not an object: rule ignored (cloudevents:13)"},
        {R"({"id":"h","extra":1})",
         "Ignoring rule 'h' reason: unknown rule member 'extra': rule ignored (cloudevents:13)"},
        {R"({"id":"i","event":{"a":{"dataSource":"request.cookie"}}})",
         "Ignoring rule 'i' reason: 'dataSource' invalid enum string 'request.cookie': rule "
         "ignored (cloudevents:13)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        VerboseLog log;
        const auto parsed = parse(log, rules(good + "," + test.rule + "," + good));
        ASSERT_TRUE(parsed.result.isSuccess()) << parsed.result;
        ASSERT_EQ(parsed.config->rules.size(), 2U);
        EXPECT_EQ(parsed.config->rules[1].id, "good");
        EXPECT_EQ(log.infoLines(), std::vector<std::string>{test.line});
    }
}

TEST(CloudEventsRuntimeConfigTest, LimitsAndTheirDefaults)
{
    {
        VerboseLog log;
        const auto parsed = parse(log, entry(R"({"limits":{"maxEventsPerPeriod":100}})"));
        ASSERT_TRUE(parsed.result.isSuccess());
        EXPECT_EQ(parsed.config->maxEventsPerPeriod, 100);
        EXPECT_EQ(parsed.config->maxBytesPerPeriod, 0);
        EXPECT_EQ(parsed.config->contentLength, 65536);
        EXPECT_EQ(parsed.config->periodLengthMillis, 1000);
        EXPECT_EQ(log.infoLines(),
                  (std::vector<std::string>{
                      "cloudevents::parseRuntimeConfig: Defaulting contentLength from 0 to 65536",
                      "cloudevents::parseRuntimeConfig: Defaulting periodLength from 0 to 1000"}));
    }
    {
        VerboseLog log;
        const auto parsed =
            parse(log, entry(R"({"limits":{"contentLength":0,"unknown":3,"periodLengthMillis":-2,)"
                             R"("limitname::speed":1,"maxBytesPerPeriod":9}})"));
        ASSERT_TRUE(parsed.result.isSuccess());
        EXPECT_EQ(parsed.config->contentLength, 65536);
        EXPECT_EQ(parsed.config->maxBytesPerPeriod, 9);
        EXPECT_EQ(log.infoLines(),
                  (std::vector<std::string>{
                      "cloudevents::parseRuntimeConfig: Defaulting contentLength from 0 to 65536",
                      "cloudevents::parseRuntimeConfig: Defaulting periodLength from 0 to 1000",
                      "Ignoring limit reason: unknown limit member 'limitname::speed': limit "
                      "ignored (cloudevents:14)"}));
    }
    {
        VerboseLog log;
        const auto parsed = parse(log, entry(R"({"limits":{}})"));
        EXPECT_EQ(parsed.config->maxBytesPerPeriod, 1048576);
        EXPECT_EQ(log.infoLines().size(), 3U);
    }
    {
        VerboseLog log;
        const auto parsed = parse(log, entry("{}"));
        EXPECT_EQ(parsed.config->contentLength, 65536);
        EXPECT_EQ(parsed.config->maxBytesPerPeriod, 1048576);
        EXPECT_EQ(parsed.config->periodLengthMillis, 1000);
        EXPECT_TRUE(log.infoLines().empty());
    }
}

TEST(CloudEventsRuntimeConfigTest, JsonContentTypeRules)
{
    VerboseLog log;
    const auto parsed =
        parse(log, entry(R"({"contentTypeRules":[{"id":"a","type":"ENDS_WITH","value":"/json",)"
                         R"("handler":"JSON"},{"id":"b","type":"EQUALS","value":"x/y"},)"
                         R"({"id":"c","type":"EQUALS","value":"x","handler":"XML"}]})"));
    ASSERT_TRUE(parsed.result.isSuccess());
    EXPECT_EQ(parsed.config->contentTypeRules,
              (std::vector<ContentTypeRule>{
                  {"a", "/json", ContentTypeRule::Type::ENDS_WITH, ParserType::JSON},
                  {"b", "x/y", ContentTypeRule::Type::EQUALS, ParserType{}}}));
    const auto lines = log.infoLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("Rule parsing from JSON error: ")) << lines[0];

    VerboseLog badType;
    const auto unknown =
        parse(badType, entry(R"({"contentTypeRules":[{"id":"a","type":"LIKE","value":"v"}]})"));
    EXPECT_EQ(unknown.config->contentTypeRules.size(), 1U);
    EXPECT_EQ(badType.infoLines(),
              std::vector<std::string>{"Rule parsing from JSON error: extract "
                                       "ContentTypeRule::Type: unrecognized type 'LIKE'. Path: "
                                       "/sensorProperties/0/contentTypeRules/0/type"});

    VerboseLog notArray;
    const auto object = parse(notArray, entry(R"({"contentTypeRules":{}})"), "*/json:json");
    ASSERT_TRUE(object.result.isSuccess());
    EXPECT_EQ(object.config->contentTypeRules.size(), 1U); // the defaults fill the empty list
    EXPECT_EQ(notArray.infoLines().size(), 1U);

    VerboseLog badDefaults;
    const auto none = parse(badDefaults, entry("{}"), "*/json");
    EXPECT_TRUE(none.config->contentTypeRules.empty());
    EXPECT_EQ(badDefaults.infoLines(),
              std::vector<std::string>{
                  "Rule parsing error: Rule '*/json' does not have a \":\" separator"});
}

TEST(CloudEventsRuntimeConfigTest, MessagesOnlyWithTheVerboseBit)
{
    const std::string json = entry(R"({"future":1,"rules":[{"id":"x"}]})");
    for (const int bits : {0, 31, 64, 95}) {
        SCOPED_TRACE(bits);
        VerboseLog log;
        log.setBits(bits);
        const auto parsed = parse(log, json);
        EXPECT_TRUE(parsed.result.isSuccess());
        EXPECT_TRUE(log.log.lines().empty());
    }
    VerboseLog verbose;
    verbose.setBits(32 | 64);
    parse(verbose, json);
    EXPECT_EQ(verbose.infoLines().size(), 2U);
    EXPECT_EQ(verbose.log.containing("procession config json").size(), 1U);

    // Above the info threshold only the debug line (the highest level) passes.
    VerboseLog warningsOnly;
    warningsOnly.log.setLevel(Log::LEVEL_WARNING);
    parse(warningsOnly, json);
    ASSERT_EQ(warningsOnly.log.lines().size(), 1U);
    EXPECT_EQ(warningsOnly.log.lines()[0].level, Log::LEVEL_DEBUG);
}

TEST(CloudEventsRuntimeConfigTest, ContentTypeRuleText)
{
    using Type = ContentTypeRule::Type;
    const auto defaults =
        cloudevents::config::parseContentTypeRules(cloudevents::config::DEFAULT_CONTENT_TYPE_RULES);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(
        *defaults,
        (std::vector<ContentTypeRule>{
            {"Rule #0: */json:json", "/json", Type::ENDS_WITH, ParserType::JSON},
            {"Rule #1: */xml:xml", "/xml", Type::ENDS_WITH, ParserType::XML},
            {"Rule #2: application/x-www-form-urlencoded:urlencoded",
             "application/x-www-form-urlencoded", Type::EQUALS, ParserType::UrlEncoded},
            {"Rule #3: text/plain:text", "text/plain", Type::EQUALS, ParserType::Text},
            {"Rule #4: */octet-stream:raw", "/octet-stream", Type::ENDS_WITH, ParserType::Raw}}));

    const auto prefix = cloudevents::config::parseContentTypeRules("\ttext/*:text,,\n");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, (std::vector<ContentTypeRule>{{"Rule #0: text/*:text", "text/",
                                                      Type::STARTS_WITH, ParserType::Text}}));

    const auto any = cloudevents::config::parseContentTypeRules("a/b:raw *:json */xml:xml");
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(*any, (std::vector<ContentTypeRule>{
                        {"Rule #0: a/b:raw", "a/b", Type::EQUALS, ParserType::Raw},
                        {"Rule #1: *:json", "", Type::ANY, ParserType::JSON}}));

    EXPECT_TRUE(cloudevents::config::parseContentTypeRules("").value().empty());
    const struct {
        const char* text;
        const char* error;
    } errors[] = {
        {"*/json", "Rule '*/json' does not have a \":\" separator"},
        {"a/b:raw */json:JSON",
         "Rule '*/json:JSON' does not have the correct parsertype (json, xml, raw, text, "
         "urlencoded)"},
        {":json", "Rule ':json' must not have an empty content type"},
    };
    for (const auto& test : errors) {
        SCOPED_TRACE(test.text);
        const auto parsed = cloudevents::config::parseContentTypeRules(test.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), test.error);
    }
}

} // namespace
