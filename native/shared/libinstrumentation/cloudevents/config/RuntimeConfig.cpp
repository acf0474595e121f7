// One business-event sensor entry: lenient where a newer server may send more (unknown members,
// faulty rules and limits are dropped), strict where the shape is broken (the entry is rejected).

#include <cloudevents/config/RuntimeConfig.h>

#include <cloudevents/ErrorCategory.h>
#include <cloudevents/LogComponentVerbose.h>

#include <rapidjsonutil/Extractor.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

namespace cloudevents::config {

namespace {

using JsonValue = rapidjson::Value;

constexpr std::string_view LIMIT_PREFIX = "limitname::";

util::Result ignoredRule(std::string message)
{
    return util::Result(static_cast<int>(ErrorCode::RuleIgnored), ErrorCategory::instance(),
                        std::move(message));
}

bool isCode(const util::Result& result, ErrorCode code)
{
    return result.isError() && result.code() == static_cast<int>(code) &&
           &result.category() == &ErrorCategory::instance();
}

std::string_view textOf(const JsonValue& value)
{
    return {value.GetString(), value.GetStringLength()};
}

/// Reads a data-source object; prefix names its place in the rule for the error texts.
util::Result parseDataSource(const JsonValue& json, std::string_view prefix, DataSourceRef& out)
{
    static constexpr std::array<std::string_view, 5> withPath{"request.headers",
                                                              "request.parameters", "request.body",
                                                              "response.headers", "response.body"};
    static constexpr std::array<std::string_view, 4> withoutPath{
        "request.url", "request.path", "request.method", "response.statusCode"};

    if (!json.IsObject()) {
        return util::Result(fmt::format("{} not a JSON object", prefix));
    }
    const auto dataSource = json.FindMember("dataSource");
    if (dataSource == json.MemberEnd() || !dataSource->value.IsString()) {
        return util::Result(fmt::format("{}/dataSource error", prefix));
    }
    const auto path = json.FindMember("path");
    if (path != json.MemberEnd() && !path->value.IsString()) {
        return util::Result(fmt::format("{}/path error", prefix));
    }
    out.dataSource = textOf(dataSource->value);
    if (path != json.MemberEnd()) {
        out.path = std::string(textOf(path->value));
    }
    for (const std::string_view name : withPath) {
        if (name == out.dataSource) {
            return out.path ? util::Result()
                            : ignoredRule(fmt::format("{} requires 'path'", out.dataSource));
        }
    }
    for (const std::string_view name : withoutPath) {
        if (name == out.dataSource) {
            return {};
        }
    }
    return ignoredRule(fmt::format("'dataSource' invalid enum string '{}'", out.dataSource));
}

util::Result parseValue(const JsonValue& json, std::string_view prefix, Value& out)
{
    if (json.IsObject()) {
        DataSourceRef source;
        util::Result result = parseDataSource(json, prefix, source);
        out = std::move(source);
        return result;
    }
    if (json.IsString()) {
        out = std::string(textOf(json));
    } else if (json.IsInt64()) {
        out = json.GetInt64();
    } else if (json.IsDouble()) {
        out = json.GetDouble();
    } else if (json.IsBool()) {
        out = json.GetBool();
    } else {
        // null, arrays and integers beyond the int64 range
        return util::Result(fmt::format("{} error", prefix));
    }
    return {};
}

util::Result parseMatcher(const JsonValue& json, Matcher& matcher)
{
    static constexpr std::array<std::pair<std::string_view, MatcherType>, 4> types{{
        {"CONTAINS", MatcherType::CONTAINS},
        {"STARTS_WITH", MatcherType::STARTS_WITH},
        {"ENDS_WITH", MatcherType::ENDS_WITH},
        {"EQUALS", MatcherType::EQUALS},
    }};
    if (!json.IsObject()) {
        return ignoredRule("Cannot extract JSON Matcher from non-object JSON'");
    }
    bool hasType = false;
    bool hasSource = false;
    bool hasValue = false;
    for (const auto& member : json.GetObject()) {
        const std::string_view name = textOf(member.name);
        const JsonValue& value = member.value;
        if (name == "type") {
            if (!value.IsString()) {
                return util::Result("matchers/type error");
            }
            const auto found = std::find_if(types.begin(), types.end(), [&](const auto& type) {
                return type.first == textOf(value);
            });
            if (found == types.end()) {
                return ignoredRule(fmt::format("unknown matcher '{}'", textOf(value)));
            }
            matcher.type = found->second;
            hasType = true;
        } else if (name == "source") {
            util::Result result = parseDataSource(value, "matchers", matcher.source);
            if (result.isError()) {
                return result;
            }
            hasSource = true;
        } else if (name == "value") {
            if (!value.IsString()) {
                return util::Result("matchers/value error");
            }
            matcher.value = std::string(textOf(value));
            hasValue = true;
        } else if (name == "negate" || name == "caseSensitive") {
            const bool negate = name == "negate";
            if (!value.IsBool()) {
                return util::Result(negate ? "matchers/negate error"
                                           : "matchers/caseSensitive error");
            }
            const std::uint32_t bit = negate ? Matcher::NEGATE : Matcher::CASE_SENSITIVE;
            matcher.flags = value.GetBool() ? (matcher.flags | bit) : (matcher.flags & ~bit);
        } else {
            return ignoredRule(fmt::format("unknown matcher property '{}'", name));
        }
    }
    if (!hasType) {
        return ignoredRule("missing matcher property 'type'");
    }
    if (!hasSource) {
        return ignoredRule("missing matcher property 'source'");
    }
    if (!hasValue) {
        return ignoredRule("missing matcher property 'value'");
    }
    return {};
}

util::Result parseEvent(const JsonValue& json, Rule& rule)
{
    if (!json.IsObject()) {
        return util::Result("parseJsonRule: event error");
    }
    for (const auto& member : json.GetObject()) {
        const std::string name(textOf(member.name));
        if (name != "data") {
            Value value;
            util::Result result = parseValue(member.value, "event", value);
            if (result.isError()) {
                return result;
            }
            rule.attributes.emplace(name, std::move(value)); // the first of a name stays
            continue;
        }
        if (!member.value.IsObject()) {
            return ignoredRule("'data' is not an object");
        }
        for (const auto& field : member.value.GetObject()) {
            if (field.name.GetStringLength() == 0) {
                return util::Result("event/data name error");
            }
            Value value;
            util::Result result = parseValue(field.value, "event/data", value);
            if (result.isError()) {
                return result;
            }
            rule.data.insert_or_assign(std::string(textOf(field.name)), std::move(value));
        }
    }
    return {};
}

util::Result readOptionalString(const JsonValue& value, const char* error,
                                std::optional<std::string>& out)
{
    if (!value.IsString()) {
        return util::Result(error);
    }
    out = std::string(textOf(value));
    return {};
}

util::Result parseJsonRule(const JsonValue& json, Rule& rule)
{
    if (!json.IsObject()) {
        return util::Result("parseJsonRule: rule not an an object");
    }
    bool hasId = false;
    bool hasEvent = false;
    for (const auto& member : json.GetObject()) {
        const std::string_view name = textOf(member.name);
        const JsonValue& value = member.value;
        util::Result result;
        if (name == "id") {
            if (!value.IsString()) {
                return util::Result("parseJsonRule: id error");
            }
            rule.id = textOf(value);
            hasId = true;
        } else if (name == "matchers") {
            if (!value.IsArray()) {
                return util::Result("parseJsonRule: matchers not an array");
            }
            for (const JsonValue& element : value.GetArray()) {
                Matcher matcher;
                result = parseMatcher(element, matcher);
                if (result.isError()) {
                    return result;
                }
                rule.matchers.push_back(std::move(matcher));
            }
        } else if (name == "event") {
            result = parseEvent(value, rule);
            hasEvent = true;
        } else if (name == "key") {
            result = readOptionalString(value, "parseJsonRule: key error", rule.key);
        } else if (name == "scope") {
            result = readOptionalString(value, "parseJsonRule: scope error", rule.scope);
        } else if (name == "schemaId") {
            result = readOptionalString(value, "parseJsonRule: schemaId error", rule.schemaId);
        } else if (name == "revision") {
            if (!value.IsInt64()) {
                return util::Result("parseJsonRule: revision error");
            }
            rule.revision = value.GetInt64();
        } else {
            return ignoredRule(fmt::format("unknown rule member '{}'", name));
        }
        if (result.isError()) {
            return result;
        }
    }
    if (!hasId) {
        return ignoredRule("parseJsonRule: missing rule member 'id'");
    }
    if (!hasEvent) {
        return ignoredRule(
            fmt::format("parseJsonRule: missing rule member 'event' for rule '{}'", rule.id));
    }
    return {};
}

util::Result parseLimits(const LogComponentVerbose& log, const JsonValue& json,
                         RuntimeConfig& config)
{
    if (!json.IsObject()) {
        return util::Result("cannot parse limit from non-object JSON type");
    }
    util::Result ignored;
    for (const auto& member : json.GetObject()) {
        const std::string_view written = textOf(member.name);
        std::string_view name = written;
        if (name.starts_with(LIMIT_PREFIX)) {
            name.remove_prefix(LIMIT_PREFIX.size());
        }
        std::int64_t* target = name == "contentLength"        ? &config.contentLength
                               : name == "maxEventsPerPeriod" ? &config.maxEventsPerPeriod
                               : name == "maxBytesPerPeriod"  ? &config.maxBytesPerPeriod
                               : name == "periodLengthMillis" ? &config.periodLengthMillis
                                                              : nullptr;
        if (target == nullptr) {
            ignored =
                util::Result(static_cast<int>(ErrorCode::LimitIgnored), ErrorCategory::instance(),
                             fmt::format("unknown limit member '{}'", written));
            continue;
        }
        if (!member.value.IsInt64()) {
            return util::Result(fmt::format("'{}' {}", written, "is not an integer"));
        }
        const std::int64_t value = member.value.GetInt64();
        if (value <= 0) {
            ignored = util::Result(static_cast<int>(ErrorCode::LimitIgnored),
                                   ErrorCategory::instance(), "less than the minimum 1");
            continue;
        }
        *target = value;
    }
    if (config.contentLength < 1) {
        log.log(util::Log::LEVEL_INFO,
                "cloudevents::parseRuntimeConfig: Defaulting contentLength from {} to {}",
                config.contentLength, DEFAULT_CONTENT_LENGTH);
        config.contentLength = DEFAULT_CONTENT_LENGTH;
    }
    if (config.maxBytesPerPeriod == 0 && config.maxEventsPerPeriod == 0) {
        log.log(util::Log::LEVEL_INFO,
                "cloudevents::parseRuntimeConfig: Defaulting maxBytesPerPeriod to {}, "
                "maxEventsPerPeriod to {}",
                DEFAULT_MAX_BYTES_PER_PERIOD, 0);
        config.maxBytesPerPeriod = DEFAULT_MAX_BYTES_PER_PERIOD;
    }
    if (config.periodLengthMillis == 0) {
        log.log(util::Log::LEVEL_INFO,
                "cloudevents::parseRuntimeConfig: Defaulting periodLength from {} to {}",
                config.periodLengthMillis, DEFAULT_PERIOD_LENGTH_MILLIS);
        config.periodLengthMillis = DEFAULT_PERIOD_LENGTH_MILLIS;
    }
    if (ignored.isError()) {
        log.log(util::Log::LEVEL_INFO, "Ignoring limit reason: {}", ignored);
    }
    return {};
}

ContentTypeRule::Type contentTypeRuleType(const rapidjsonutil::Extractor& value)
{
    const std::string_view text = value.getStringView();
    if (text == "CONTAINS") {
        return ContentTypeRule::Type::CONTAINS;
    }
    if (text == "STARTS_WITH") {
        return ContentTypeRule::Type::STARTS_WITH;
    }
    if (text == "ENDS_WITH") {
        return ContentTypeRule::Type::ENDS_WITH;
    }
    if (text == "EQUALS") {
        return ContentTypeRule::Type::EQUALS;
    }
    throw std::runtime_error(fmt::format(
        "extract ContentTypeRule::Type: unrecognized type '{}'. Path: {}", text, value.path()));
}

ParserType parserType(const rapidjsonutil::Extractor& value)
{
    const std::string_view text = value.getStringView();
    if (text == "JSON") {
        return ParserType::JSON;
    }
    if (text == "XML") {
        return ParserType::XML;
    }
    if (text == "Text") {
        return ParserType::Text;
    }
    if (text == "Raw") {
        return ParserType::Raw;
    }
    if (text == "URL encoded") {
        return ParserType::UrlEncoded;
    }
    throw std::runtime_error(
        fmt::format("extract ParserType: Unsupported type '{}'. Path: {}", text, value.path()));
}

/// Reads the JSON list into the configuration; a faulty element ends the list, keeping what was
/// read of it.
void parseJsonContentTypeRules(const LogComponentVerbose& log, const rapidjsonutil::Extractor& list,
                               RuntimeConfig& config)
{
    try {
        for (const JsonValue& element : list.getArray()) {
            const rapidjsonutil::Extractor rule = list.withValue(element);
            ContentTypeRule& added = config.contentTypeRules.emplace_back();
            added.id = rule.get("id").getString();
            added.type = contentTypeRuleType(rule.get("type"));
            added.value = rule.get("value").getString();
            added.handler = parserType(rule.get("handler"));
        }
    } catch (const std::exception& e) {
        log.log(util::Log::LEVEL_INFO, "Rule parsing from JSON error: {}", e.what());
    }
}

util::Result parseProperties(const LogComponentVerbose& log, const rapidjsonutil::Extractor& entry,
                             RuntimeConfig& config)
{
    const JsonValue& json = *entry.value();
    if (!json.IsObject()) {
        return util::Result("JSON not an object");
    }
    config.enabled = rapidjsonutil::getBool(json, false, "enabled");
    const auto sensorKey = json.FindMember("sensorKey");
    if (sensorKey == json.MemberEnd() || !sensorKey->value.IsString()) {
        return util::Result("'sensorKey' parse error");
    }
    config.sensorKey = textOf(sensorKey->value);
    config.capture = rapidjsonutil::getBool(json, false, "capture");

    const auto list = json.FindMember("sensorProperties");
    if (list == json.MemberEnd() || !list->value.IsArray()) {
        return util::Result("'sensorProperties' parse error");
    }
    if (list->value.Empty()) {
        return util::Result(static_cast<int>(ErrorCode::EmptyConfiguration),
                            ErrorCategory::instance(), "'sensorProperties' empty array");
    }
    if (list->value.Size() > 1) {
        return util::Result(fmt::format(
            "'sensorProperties' wrong array size (expected 1 but was {})", list->value.Size()));
    }
    const JsonValue& properties = list->value[0];
    if (!properties.IsObject()) {
        return util::Result("'sensorProperties' not an object parse error");
    }

    bool hasLimits = false;
    for (const auto& member : properties.GetObject()) {
        const std::string_view name = textOf(member.name);
        if (name == "limits") {
            hasLimits = true;
            util::Result result = parseLimits(log, member.value, config);
            if (result.isError()) {
                return result;
            }
        } else if (name == "rules") {
            if (!member.value.IsArray()) {
                return util::Result("'rules' parse error");
            }
            for (const JsonValue& element : member.value.GetArray()) {
                Rule rule;
                util::Result result = parseJsonRule(element, rule);
                if (isCode(result, ErrorCode::RuleIgnored)) {
                    log.log(util::Log::LEVEL_INFO, "Ignoring rule '{}' reason: {}", rule.id,
                            result);
                } else if (result.isError()) {
                    return result;
                } else {
                    config.rules.push_back(std::move(rule));
                }
            }
        } else if (name == "contentTypeRules") {
            parseJsonContentTypeRules(log, entry.withValue(member.value), config);
        } else {
            log.log(util::Log::LEVEL_INFO, "Ignoring unknown property '{}'", name);
        }
    }
    if (!hasLimits) {
        config.contentLength = DEFAULT_CONTENT_LENGTH;
        config.maxEventsPerPeriod = 0;
        config.maxBytesPerPeriod = DEFAULT_MAX_BYTES_PER_PERIOD;
        config.periodLengthMillis = DEFAULT_PERIOD_LENGTH_MILLIS;
    }
    return {};
}

} // namespace

std::pair<std::shared_ptr<RuntimeConfig>, util::Result>
parseRuntimeConfig(const LogComponentVerbose& log, const rapidjsonutil::Extractor& entry,
                   std::string_view defaultContentTypeRules)
{
    auto config = std::make_shared<RuntimeConfig>();
    config->processedJson = entry.toJsonString();
    log.log(util::Log::LEVEL_DEBUG, "[{}]: procession config json: {}",
            "cloudevents::config::parseRuntimeConfig", *config->processedJson);

    util::Result result = parseProperties(log, entry, *config);
    if (result.isError()) {
        auto rejected = std::make_shared<RuntimeConfig>();
        rejected->sensorKey = std::move(config->sensorKey);
        rejected->processedJson = std::move(config->processedJson);
        return {std::move(rejected), std::move(result)};
    }
    if (config->contentTypeRules.empty()) {
        auto defaults = parseContentTypeRules(defaultContentTypeRules);
        if (defaults) {
            config->contentTypeRules = std::move(*defaults);
        } else {
            log.log(util::Log::LEVEL_INFO, "Rule parsing error: {}", defaults.error());
        }
    }
    return {std::move(config), util::Result()};
}

} // namespace cloudevents::config
