/*
 * Turns the text of the RPC sampling rules into Rule values and gives each rule its text
 * conditions, its identity hash and its log line. parseConfig leaves the walk over the text to the
 * shared rulejson helpers and hands them a callback that builds one rule from its JSON object. One
 * table of comparison names serves both reading and printing, so the two spellings cannot drift
 * apart. Nothing here keeps state between calls.
 */
#include <rpcsampling/config/Config.h>

#include <rpcsampling/RpcWireProtocol.h>

#include <correlation/sampling/SamplingRuleJson.h>

#include <basics/hash/Wyhash.h>
#include <rapidjsonutil/RapidJson.h>

#include <iterator>

namespace rpcsampling::config {

namespace {

namespace rulejson = correlation::sampling::rulejson;

// A name's position is its enumerator's value: rpcComparison casts the lookup result straight to
// Comparison, and shortName indexes by the value. "startsWith" at 2 is Comparison::startsWith, so
// a new enumerator needs the same place in both lists.
constexpr const char* RPC_COMPARISON_NAMES[] = {"equals", "contains", "startsWith", "endsWith",
                                                "ignore"};
constexpr const char* RPC_UNKNOWN_NAME = "rpcsampling::config: empty optional";

Comparison rpcComparison(const rapidjson::Value& object)
{
    return static_cast<Comparison>(rulejson::comparison(
        object, RPC_COMPARISON_NAMES, std::size(RPC_COMPARISON_NAMES), RPC_UNKNOWN_NAME));
}

Condition rpcCondition(const rapidjson::Value& rule, const char* name)
{
    const rapidjson::Value& object = rulejson::member(rule, name);
    Condition c;
    c.comparison = rpcComparison(object);
    c.needle = rulejson::stringMember(object, "needle");
    c.inverse = rulejson::booleanMember(object, "inverse");
    return c;
}

// Differs from rpcCondition in the needle, which is a 64-bit integer here and not a text.
ProtocolCondition rpcProtocolCondition(const rapidjson::Value& rule)
{
    const rapidjson::Value& object = rulejson::member(rule, "wireProtocolType");
    ProtocolCondition c;
    c.comparison = rpcComparison(object);
    c.needle = rulejson::int64Member(object, "needle");
    c.inverse = rulejson::booleanMember(object, "inverse");
    return c;
}

const char* rpcComparisonName(Comparison comparison) noexcept
{
    const char* name = util::EnumNames<Comparison>::shortName(comparison);
    // shortName gives null for a value outside the table, and appending a null pointer to a
    // std::string is undefined, hence the substitute text.
    return name != nullptr ? name : "invalid Comparison enum";
}

void appendCondition(std::string& out, const Condition& c)
{
    out += c.inverse ? "!" : "";
    out += rpcComparisonName(c.comparison);
    // An ignored condition never looks at its needle, so only the word is printed: !contains "abc"
    // in one case, plain ignore in the other.
    if (c.comparison != Comparison::ignore) {
        out += " \"";
        out += rulejson::escaped(c.needle);
        out += '"';
    }
}

} // namespace

// An empty needle is contained in, starts and ends every text, so those three comparisons then
// hold for any text, and never when inverted.
bool Condition::holds(std::string_view text) const noexcept
{
    bool result = false;
    switch (comparison) {
    case Comparison::equals:
        result = text == needle;
        break;
    case Comparison::contains:
        result = text.find(needle) != std::string_view::npos;
        break;
    case Comparison::startsWith:
        result = text.starts_with(needle);
        break;
    case Comparison::endsWith:
        result = text.ends_with(needle);
        break;
    // This return and the default one skip the inversion at the end. Otherwise an inverted ignore
    // would never hold, and an inverted unknown comparison would hold for every text.
    case Comparison::ignore:
        return true;
    default:
        return false;
    }
    return result != inverse;
}

tl::expected<Config, std::string> parseConfig(std::string_view text)
{
    auto rules =
        rulejson::parseRules<Rule>(text, "rpcsampling", [](const rapidjson::Value& object) {
            Rule rule;
            rule.description = rulejson::description(object);
            rule.remoteOperationName = rpcCondition(object, "remoteOperationName");
            rule.remoteServiceName = rpcCondition(object, "remoteServiceName");
            rule.endpointName = rpcCondition(object, "endpointName");
            rule.wireProtocolType = rpcProtocolCondition(object);
            rule.factor = rulejson::int32Member(object, "factor", false);
            rule.behavior = rulejson::int32Member(object, "behavior", true);
            return rule;
        });
    if (!rules) {
        return tl::make_unexpected(std::move(rules.error()));
    }
    return Config{std::move(*rules)};
}

// The fields and their sequence make up the identity: a hash finds its rule in the Matcher only if
// both were computed the same way. A negative protocol needle is fed as its two's complement, so
// -1 becomes 64 set bits.
std::uint64_t ruleHash(const Rule& rule) noexcept
{
    rulejson::RuleHasher hasher;
    hasher.text(rule.description);
    for (const Condition* c :
         {&rule.remoteOperationName, &rule.remoteServiceName, &rule.endpointName}) {
        hasher.text(c->needle);
        hasher.byte(static_cast<std::uint8_t>(c->comparison));
        hasher.byte(c->inverse ? 1 : 0);
    }
    hasher.number(static_cast<std::uint64_t>(rule.wireProtocolType.needle));
    hasher.byte(static_cast<std::uint8_t>(rule.wireProtocolType.comparison));
    hasher.byte(rule.wireProtocolType.inverse ? 1 : 0);
    hasher.int32(rule.factor);
    return hasher.state();
}

std::string formatRule(const Rule& rule, bool withHash)
{
    std::string out;
    if (withHash) {
        // Padded to 16 digits, so a hash of 0x1f prints as 0x000000000000001f.
        fmt::format_to(std::back_inserter(out), "0x{:016x}: ", ruleHash(rule));
    }
    if (!rule.description.empty()) {
        out += '"';
        out += rulejson::escaped(rule.description);
        out += "\" ";
    }
    out += "(remoteOp ";
    appendCondition(out, rule.remoteOperationName);
    out += ") && (remoteService ";
    appendCondition(out, rule.remoteServiceName);
    out += ") && (endpoint ";
    appendCondition(out, rule.endpointName);
    // The protocol appears as its number, not its name: needle 6 with equals gives
    // (wireProtocolType equals "6"). Unlike the text conditions, the needle is printed for ignore
    // too.
    fmt::format_to(std::back_inserter(out),
                   ") && (wireProtocolType {}{} \"{}\") => Factor({}) Behavior({})",
                   rule.wireProtocolType.inverse ? "!" : "",
                   rpcComparisonName(rule.wireProtocolType.comparison),
                   rule.wireProtocolType.needle, rule.factor, rule.behavior);
    return out;
}

} // namespace rpcsampling::config

const char* util::EnumNames<rpcsampling::config::Comparison>::shortName(
    rpcsampling::config::Comparison value) noexcept
{
    // The enum's underlying type is unsigned, so the upper bound is the only one to test.
    const auto index = static_cast<std::size_t>(value);
    return index < std::size(rpcsampling::config::RPC_COMPARISON_NAMES)
               ? rpcsampling::config::RPC_COMPARISON_NAMES[index]
               : nullptr;
}

// The names stand in the order of the enumerators, 0 to 11. The underlying type is signed, so both
// ends are tested: -1 and 12 give null.
const char* util::EnumNames<rpcsampling::RpcWireProtocol>::shortName(
    rpcsampling::RpcWireProtocol value) noexcept
{
    static constexpr const char* NAMES[] = {"UNDEFINED",
                                            "ADK",
                                            "DOTNET_REMOTING",
                                            "DOTNET_REMOTING_TCP",
                                            "DOTNET_REMOTING_HTTP",
                                            "DOTNET_REMOTING_XMLRPC",
                                            "GRPC",
                                            "GRPC_BIDI",
                                            "GPRC_UNARY",
                                            "GRPC_SERVERSTREAM",
                                            "GRPC_CLIENSTREAM",
                                            "AWS_SDK"};
    const auto index = static_cast<std::int32_t>(value);
    return index >= 0 && index < static_cast<std::int32_t>(std::size(NAMES)) ? NAMES[index]
                                                                             : nullptr;
}
