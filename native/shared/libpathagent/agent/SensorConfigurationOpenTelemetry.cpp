// The OpenTelemetry span rules of a sensor entry.

#include <agent/SensorConfiguration.h>

#include <rapidjsonutil/Extractor.h>
#include <util/Log.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace agent {

namespace {

template <typename Enum>
struct EnumText {
    std::string_view text;
    Enum value;
};

template <typename Enum, std::size_t N>
std::optional<Enum> enumFromText(const std::array<EnumText<Enum>, N>& table, std::string_view text)
{
    for (const auto& entry : table) {
        if (entry.text == text) {
            return entry.value;
        }
    }
    return std::nullopt;
}

constexpr std::array<EnumText<SpanMatcherType>, 4> SPAN_MATCHER_TYPES{{
    {"CONTAINS", SpanMatcherType::CONTAINS},
    {"STARTS_WITH", SpanMatcherType::STARTS_WITH},
    {"ENDS_WITH", SpanMatcherType::ENDS_WITH},
    {"EQUALS", SpanMatcherType::EQUALS},
}};
constexpr std::array<EnumText<SpanMatcherSource>, 5> SPAN_MATCHER_SOURCES{{
    {"SPAN_NAME", SpanMatcherSource::SPAN_NAME},
    {"SPAN_KIND", SpanMatcherSource::SPAN_KIND},
    {"INSTRUMENTATION_LIBRARY_NAME", SpanMatcherSource::INSTRUMENTATION_LIBRARY_NAME},
    {"INSTRUMENTATION_LIBRARY_VERSION", SpanMatcherSource::INSTRUMENTATION_LIBRARY_VERSION},
    {"ATTRIBUTE", SpanMatcherSource::ATTRIBUTE},
}};
constexpr std::array<EnumText<SpanMatcherNegation>, 2> SPAN_MATCHER_NEGATIONS{{
    {"NEGATED", SpanMatcherNegation::NEGATED},
    {"NOT_NEGATED", SpanMatcherNegation::NOT_NEGATED},
}};
constexpr std::array<EnumText<SpanMatcherCaseSensitivity>, 2> SPAN_MATCHER_CASES{{
    {"CASE_SENSITIVE", SpanMatcherCaseSensitivity::CASE_SENSITIVE},
    {"CASE_INSENSITIVE", SpanMatcherCaseSensitivity::CASE_INSENSITIVE},
}};
constexpr std::array<EnumText<EntrypointAction>, 2> ENTRYPOINT_ACTIONS{{
    {"ENTRYPOINT", EntrypointAction::ENTRYPOINT},
    {"NO_ENTRYPOINT", EntrypointAction::NO_ENTRYPOINT},
}};
constexpr std::array<EnumText<CaptureAction>, 2> CAPTURE_ACTIONS{{
    {"CAPTURE", CaptureAction::CAPTURE},
    {"IGNORE", CaptureAction::IGNORE},
}};
constexpr std::array<EnumText<OutTaggingAction>, 2> OUT_TAGGING_ACTIONS{{
    {"TAG", OutTaggingAction::TAG},
    {"NO_TAG", OutTaggingAction::NO_TAG},
}};

/// The member's text translated by the table; nothing when it is missing, not a string or
/// outside the table.
template <typename Enum, std::size_t N>
std::optional<Enum> readSpanEnum(const rapidjson::Value& object, const char* name,
                                 const std::array<EnumText<Enum>, N>& table)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return enumFromText(
        table, std::string_view(member->value.GetString(), member->value.GetStringLength()));
}

void warn(util::Log* log, const char* format, const char* argument)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING, format, argument);
    }
}

template <typename Action, std::size_t N>
void parseRuleList(std::vector<SpanRule<Action>>& rules, const rapidjson::Value& properties,
                   const char* listName, const std::array<EnumText<Action>, N>& actions,
                   util::Log* log)
{
    const auto list = properties.FindMember(listName);
    if (list == properties.MemberEnd() || !list->value.IsArray()) {
        warn(log, "Failed to parse %s", listName);
        return;
    }
    for (const rapidjson::Value& element : list->value.GetArray()) {
        if (!element.IsObject()) {
            warn(log, "%s", "Failed to parse Rule which is not of Object type");
            continue;
        }
        std::string actionText;
        if (!rapidjsonutil::tryGetString(element, "action", actionText)) {
            warn(log, "%s", "Failed to parse Rule action field");
            continue;
        }
        const std::optional<Action> action = enumFromText(actions, actionText);
        if (!action) {
            warn(log, "Rule action field value is invalid: %s", actionText.c_str());
            continue;
        }
        SpanRule<Action> rule;
        rule.action = *action;
        if (!SensorConfiguration::parseSpanMatchers(rule.matchers, element)) {
            warn(log, "Failed to parse Span Matchers for %s", listName);
            continue;
        }
        rules.push_back(std::move(rule));
    }
}

} // namespace

bool SensorConfiguration::parseSpanMatchers(std::vector<SpanMatcher>& matchers,
                                            const rapidjson::Value& rule)
{
    const auto list = rule.FindMember("matchers");
    if (list == rule.MemberEnd() || !list->value.IsArray()) {
        return false;
    }
    for (const rapidjson::Value& element : list->value.GetArray()) {
        if (!element.IsObject()) {
            return false;
        }
        SpanMatcher matcher;
        const auto type = readSpanEnum(element, "type", SPAN_MATCHER_TYPES);
        const auto source =
            type ? readSpanEnum(element, "source", SPAN_MATCHER_SOURCES) : std::nullopt;
        if (!type || !source) {
            return false;
        }
        if (*source == SpanMatcherSource::ATTRIBUTE &&
            !rapidjsonutil::tryGetString(element, "sourceKey", matcher.sourceKey)) {
            return false;
        }
        if (!rapidjsonutil::tryGetString(element, "value", matcher.value)) {
            return false;
        }
        const auto negate = readSpanEnum(element, "negate", SPAN_MATCHER_NEGATIONS);
        const auto caseSensitive =
            negate ? readSpanEnum(element, "caseSensitive", SPAN_MATCHER_CASES) : std::nullopt;
        if (!negate || !caseSensitive) {
            return false;
        }
        matcher.type = *type;
        matcher.source = *source;
        matcher.negate = *negate;
        matcher.caseSensitive = *caseSensitive;
        matchers.push_back(std::move(matcher));
    }
    return true;
}

void SensorConfiguration::parseOpenTelemetryRules(OpenTelemetryRuleSet& ruleSet,
                                                  const rapidjson::Value& entry, util::Log* log)
{
    if (!entry.IsObject()) {
        return;
    }
    const auto properties = entry.FindMember("sensorProperties");
    if (properties == entry.MemberEnd() || !properties->value.IsArray() ||
        properties->value.Empty() || !properties->value[0].IsObject()) {
        return;
    }
    const rapidjson::Value& first = properties->value[0];

    OpenTelemetryRuleSet parsed;
    parsed.enabled = rapidjsonutil::getBool(entry, false, "enabled");
    parsed.capture = rapidjsonutil::getBool(entry, false, "capture");
    parsed.entrypoint = rapidjsonutil::getBool(entry, false, "entrypoint");
    parseRuleList(parsed.entrypointRules, first, "entrypointRules", ENTRYPOINT_ACTIONS, log);
    parseRuleList(parsed.captureRules, first, "captureRules", CAPTURE_ACTIONS, log);
    parseRuleList(parsed.outTaggingRules, first, "outTaggingRules", OUT_TAGGING_ACTIONS, log);
    std::swap(ruleSet, parsed);
}

} // namespace agent
