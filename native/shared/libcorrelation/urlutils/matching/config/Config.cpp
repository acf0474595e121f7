#include <urlutils/matching/config/Config.h>

#include <correlation/sampling/SamplingRuleJson.h>

#include <rapidjsonutil/RapidJson.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace urlutils::matching::config {

namespace {

namespace rulejson = correlation::sampling::rulejson;

constexpr const char* URL_COMPARISON_NAMES[] = {"equals", "contains", "startsWith", "endsWith"};
constexpr const char* URL_UNKNOWN_NAME = "urlutils::matching::config::extract empty optional";
// By HttpMethod: the names in rules texts and the short names of rule texts.
constexpr const char* RULE_METHOD_NAMES[] = {"get",     "post",    "put",   "delete", "head",
                                             "connect", "options", "trace", "patch"};
constexpr const char* RULE_METHOD_SHORT_NAMES[] = {"get", "pos", "put", "del", "hea",
                                                   "con", "opt", "tra", "pat"};

const char* urlComparisonName(Comparison comparison) noexcept
{
    const auto index = static_cast<std::size_t>(comparison);
    return index < std::size(URL_COMPARISON_NAMES) ? URL_COMPARISON_NAMES[index]
                                                   : "invalid Comparison enum";
}

std::uint64_t urlMethods(const rapidjson::Value& rule)
{
    const rapidjson::Value& methods = rulejson::member(rule, "methods");
    if (!methods.IsArray()) {
        throw std::runtime_error("urlutils::matching::config: \"methods\" is no array");
    }
    std::uint64_t bits = 0;
    for (const rapidjson::Value& method : methods.GetArray()) {
        if (!method.IsString()) {
            throw std::runtime_error("urlutils::matching::config: a method is no string");
        }
        const std::string_view name(method.GetString(), method.GetStringLength());
        const auto found =
            std::find(std::begin(RULE_METHOD_NAMES), std::end(RULE_METHOD_NAMES), name);
        if (found == std::end(RULE_METHOD_NAMES)) {
            rulejson::throwUnknownName(URL_UNKNOWN_NAME);
        }
        bits |= std::uint64_t{1} << (found - std::begin(RULE_METHOD_NAMES));
    }
    return bits;
}

PathCondition urlPath(const rapidjson::Value& rule)
{
    const rapidjson::Value& object = rulejson::member(rule, "path");
    PathCondition path;
    path.needle = rulejson::stringMember(object, "needle");
    path.comparison = static_cast<Comparison>(rulejson::comparison(
        object, URL_COMPARISON_NAMES, std::size(URL_COMPARISON_NAMES), URL_UNKNOWN_NAME));
    path.inverse = rulejson::booleanMember(object, "inverse");
    return path;
}

std::map<std::string, std::optional<std::string>> urlParams(const rapidjson::Value& rule)
{
    const rapidjson::Value& object = rulejson::member(rule, "params");
    if (!object.IsObject()) {
        throw std::runtime_error("urlutils::matching::config: \"params\" is no object");
    }
    std::map<std::string, std::optional<std::string>> params;
    for (const auto& param : object.GetObject()) {
        std::string name(param.name.GetString(), param.name.GetStringLength());
        // A name given twice: the later member wins.
        if (param.value.IsNull()) {
            params.insert_or_assign(std::move(name), std::nullopt);
        } else if (param.value.IsString()) {
            params.insert_or_assign(std::move(name), std::string(param.value.GetString(),
                                                                 param.value.GetStringLength()));
        } else {
            throw std::runtime_error("urlutils::matching::config: a parameter is no string");
        }
    }
    return params;
}

void appendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    out += rulejson::escaped(text);
    out += '"';
}

} // namespace

tl::expected<Config, std::string> parseConfig(std::string_view text)
{
    auto rules = rulejson::parseRules<Rule>(text, "urlmatch", [](const rapidjson::Value& object) {
        Rule rule;
        rule.description = rulejson::description(object);
        rule.methods = urlMethods(object);
        rule.path = urlPath(object);
        rule.params = urlParams(object);
        rule.factor = rulejson::int32Member(object, "factor", false);
        rule.behavior = rulejson::int32Member(object, "behavior", true);
        return rule;
    });
    if (!rules) {
        return tl::make_unexpected(std::move(rules.error()));
    }
    return Config{std::move(*rules)};
}

std::uint64_t ruleHash(const Rule& rule) noexcept
{
    rulejson::RuleHasher hasher;
    hasher.text(rule.description);
    hasher.number(rule.methods);
    hasher.text(rule.path.needle);
    hasher.byte(static_cast<std::uint8_t>(rule.path.comparison));
    hasher.byte(rule.path.inverse ? 1 : 0);
    for (const auto& [name, value] : rule.params) {
        hasher.text(name);
        hasher.byte(value ? 1 : 0);
        if (value) {
            hasher.text(*value);
        }
    }
    hasher.number(rule.params.size());
    return hasher.state();
}

std::string formatRule(const Rule& rule, bool withHash)
{
    std::string out;
    if (withHash) {
        fmt::format_to(std::back_inserter(out), "0x{:016x}: ", ruleHash(rule));
    }
    if (!rule.description.empty()) {
        appendQuoted(out, rule.description);
        out += ' ';
    }
    out += "method is (";
    const char* separator = "";
    for (std::size_t bit = 0; bit < std::size(RULE_METHOD_SHORT_NAMES); ++bit) {
        if ((rule.methods >> bit) & 1u) {
            out += separator;
            out += RULE_METHOD_SHORT_NAMES[bit];
            separator = "|";
        }
    }
    out += ") AND path ";
    out += rule.path.inverse ? "!" : "";
    out += urlComparisonName(rule.path.comparison);
    out += ' ';
    appendQuoted(out, rule.path.needle);
    if (!rule.params.empty()) {
        out += " AND params has (";
        separator = "";
        for (const auto& [name, value] : rule.params) {
            out += separator;
            appendQuoted(out, name);
            if (value) {
                out += '=';
                appendQuoted(out, *value);
            }
            separator = ", ";
        }
        out += ')';
    }
    fmt::format_to(std::back_inserter(out), " => Factor({}) Behavior({})", rule.factor,
                   rule.behavior);
    return out;
}

} // namespace urlutils::matching::config
