#include <correlation/sampling/SamplingRpcMatcher.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingRuleJson.h>
#include <correlation/sampling/SamplingSection.h>

#include <basics/hash/MurmurHash.h>
#include <basics/hash/Wyhash.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>

namespace correlation::sampling {

namespace {

enum Comparison : std::uint8_t {
    EQUALS = 0,
    CONTAINS = 1,
    STARTS_WITH = 2,
    ENDS_WITH = 3,
    IGNORE = 4
};
constexpr const char* COMPARISON_NAMES[] = {"equals", "contains", "startsWith", "endsWith",
                                            "ignore"};

constexpr const char* WIRE_PROTOCOL_NAMES[] = {"UNDEFINED",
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

constexpr std::int64_t GRPC = 6;
constexpr std::int64_t DOTNET_REMOTING = 2;

const char* wireProtocolName(std::int64_t value) noexcept
{
    return value >= 0 && value < static_cast<std::int64_t>(std::size(WIRE_PROTOCOL_NAMES))
               ? WIRE_PROTOCOL_NAMES[value]
               : "invalid RpcWireProtocol enum";
}

} // namespace

struct SamplingRpcMatcher::Rule {
    struct Condition {
        std::string needle;
        std::uint8_t comparison = EQUALS;
        bool inverse = false;

        bool holds(std::string_view text) const noexcept
        {
            bool result = false;
            switch (comparison) {
            case EQUALS:
                result = text == needle;
                break;
            case CONTAINS:
                result = text.find(needle) != std::string_view::npos;
                break;
            case STARTS_WITH:
                result = text.starts_with(needle);
                break;
            case ENDS_WITH:
                result = text.ends_with(needle);
                break;
            case IGNORE:
                return true;
            default:
                return false;
            }
            return result != inverse;
        }

        std::string text() const
        {
            std::string out = fmt::format("{}{}", inverse ? "!" : "", COMPARISON_NAMES[comparison]);
            if (comparison != IGNORE) {
                out += fmt::format(" \"{}\"", rulejson::escaped(needle));
            }
            return out;
        }
    };

    std::string description;
    Condition remoteOperationName;
    Condition remoteServiceName;
    Condition endpointName;
    std::int64_t protocolNeedle = 0;
    std::uint8_t protocolComparison = EQUALS;
    bool protocolInverse = false;
    std::int32_t factor = 0;
    std::int32_t behavior = 0;
    std::uint64_t hash = 0;

    std::uint64_t computeHash() const noexcept
    {
        std::uint64_t state = 0;
        const auto feed = [&state](const void* data, std::size_t size) {
            basics::hash::wyhashUpdate(state, data, size);
        };
        const auto feedText = [&feed](const std::string& text) {
            feed(text.data(), text.size());
            const std::uint64_t length = text.size();
            feed(&length, sizeof length);
        };
        feedText(description);
        for (const Condition* c : {&remoteOperationName, &remoteServiceName, &endpointName}) {
            feedText(c->needle);
            const std::uint8_t extra[2] = {c->comparison, static_cast<std::uint8_t>(c->inverse)};
            feed(extra, sizeof extra);
        }
        feed(&protocolNeedle, sizeof protocolNeedle);
        const std::uint8_t extra[2] = {protocolComparison,
                                       static_cast<std::uint8_t>(protocolInverse)};
        feed(extra, sizeof extra);
        feed(&factor, sizeof factor);
        return state;
    }

    std::string text(bool withHash) const
    {
        std::string out;
        if (withHash) {
            out += fmt::format("0x{:016x}: ", hash);
        }
        if (!description.empty()) {
            out += fmt::format("\"{}\" ", rulejson::escaped(description));
        }
        out += fmt::format("(remoteOp {}) && (remoteService {}) && (endpoint {}) && "
                           "(wireProtocolType {}{} \"{}\") => Factor({}) Behavior({})",
                           remoteOperationName.text(), remoteServiceName.text(),
                           endpointName.text(), protocolInverse ? "!" : "",
                           COMPARISON_NAMES[protocolComparison], protocolNeedle, factor, behavior);
        return out;
    }
};

struct SamplingRpcMatcher::Config {
    std::vector<Rule> rules;
    // Rule hash to position; a later rule of the same hash wins.
    std::unordered_map<std::uint64_t, std::size_t> index;
    bool hasGrpcRule = false;
    bool hasGrpcCallKindRule = false;
    bool hasDotnetRemotingRule = false;
    bool hasDotnetRemotingChannelRule = false;
    bool hasEffectiveRules = false;

    const Rule* find(std::int64_t protocol, std::string_view operation, std::string_view service,
                     std::string_view endpoint) const noexcept
    {
        for (const Rule& rule : rules) {
            if ((rule.protocolNeedle == protocol) != rule.protocolInverse &&
                rule.remoteOperationName.holds(operation) &&
                rule.remoteServiceName.holds(service) && rule.endpointName.holds(endpoint)) {
                return &rule;
            }
        }
        return nullptr;
    }
};

namespace {

using Rule = SamplingRpcMatcher::Rule;

Rule::Condition condition(const rapidjson::Value& rule, const char* name)
{
    const rapidjson::Value& object = rulejson::member(rule, name);
    Rule::Condition c;
    c.comparison = rulejson::comparison(object, COMPARISON_NAMES, std::size(COMPARISON_NAMES));
    c.needle = rulejson::stringMember(object, "needle");
    c.inverse = rulejson::booleanMember(object, "inverse");
    return c;
}

// The rules of a rules text; throws on any fault (one bad rule invalidates the text).
std::vector<Rule> parseRules(std::string_view text)
{
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, text);
    std::vector<Rule> result;
    for (const rapidjson::Value& object : rulejson::rules(document, "rpcsampling").GetArray()) {
        Rule rule;
        rule.description = rulejson::description(object);
        rule.remoteOperationName = condition(object, "remoteOperationName");
        rule.remoteServiceName = condition(object, "remoteServiceName");
        rule.endpointName = condition(object, "endpointName");
        const rapidjson::Value& protocol = rulejson::member(object, "wireProtocolType");
        rule.protocolComparison =
            rulejson::comparison(protocol, COMPARISON_NAMES, std::size(COMPARISON_NAMES));
        const rapidjson::Value& needle = rulejson::member(protocol, "needle");
        if (!needle.IsInt64()) {
            throw std::runtime_error("rpcsampling::config: protocol needle is no integer");
        }
        rule.protocolNeedle = needle.GetInt64();
        rule.protocolInverse = rulejson::booleanMember(protocol, "inverse");
        rule.factor = rulejson::int32Member(object, "factor", false);
        rule.behavior = rulejson::int32Member(object, "behavior", true);
        rule.hash = rule.computeHash();
        result.push_back(std::move(rule));
    }
    return result;
}

} // namespace

SamplingRpcMatcher::SamplingRpcMatcher() = default;
SamplingRpcMatcher::~SamplingRpcMatcher() = default;

std::string SamplingRpcMatcher::extractRpcSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "rpcBasedSamplingConfiguration", "rpcsampling");
}

bool SamplingRpcMatcher::hasRules() const noexcept
{
    return m_rules.isHeld();
}

bool SamplingRpcMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    return m_rules.update(log, text, "RpcBasedSampling (Json): No Rules", [](std::string_view t) {
        auto config = std::make_shared<Config>();
        config->rules = parseRules(t);
        if (config->rules.empty()) {
            return std::pair<std::shared_ptr<const Config>, bool>{nullptr, false};
        }
        for (std::size_t i = 0; i < config->rules.size(); ++i) {
            const Rule& rule = config->rules[i];
            config->index[rule.hash] = i;
            config->hasEffectiveRules |=
                rule.factor == SamplingKey::IGNORE_FACTOR || rule.factor > 0 || rule.behavior == 1;
            const auto needle = static_cast<std::int32_t>(rule.protocolNeedle);
            config->hasGrpcRule |= needle == GRPC;
            config->hasGrpcCallKindRule |= needle >= 7 && needle <= 10;
            config->hasDotnetRemotingRule |= needle == DOTNET_REMOTING;
            config->hasDotnetRemotingChannelRule |= needle >= 3 && needle <= 5;
        }
        const bool effective = config->hasEffectiveRules;
        return std::pair<std::shared_ptr<const Config>, bool>{std::move(config), effective};
    });
}

bool SamplingRpcMatcher::applyConfiguration(Correlation& correlation)
{
    return updateFromJson(correlation.log(), correlation.config().current().rpcBasedSamplingRules);
}

void SamplingRpcMatcher::clear()
{
    m_rules.clear();
}

void SamplingRpcMatcher::logRules(util::Log& log, bool fixedAgentSampling) const
{
    if (const std::shared_ptr<const Config> config = m_rules.current()) {
        for (const Rule& rule : config->rules) {
            logSamplingRule(log, "RpcBasedSampling", rule.factor, rule.behavior, fixedAgentSampling,
                            rule.text(true));
        }
    }
}

SamplingKey SamplingRpcMatcher::match(std::string_view remoteOperation,
                                      std::string_view remoteService, std::string_view endpoint,
                                      std::int32_t wireProtocol) const
{
    const std::shared_ptr<const Config> config = m_rules.current();
    const Rule* found = nullptr;
    if (config != nullptr) {
        const std::int64_t p = wireProtocol;
        bool generic = false;
        bool member = false;
        std::int64_t genericProtocol = 0;
        if (p >= 6 && p <= 10) {
            generic = config->hasGrpcRule;
            member = config->hasGrpcCallKindRule;
            genericProtocol = GRPC;
        } else if (p >= 2 && p <= 5) {
            generic = config->hasDotnetRemotingRule;
            member = config->hasDotnetRemotingChannelRule;
            genericProtocol = DOTNET_REMOTING;
        }
        if (generic || member) {
            if (member) {
                found = config->find(p, remoteOperation, remoteService, endpoint);
            }
            if (found == nullptr && generic) {
                found = config->find(genericProtocol, remoteOperation, remoteService, endpoint);
            }
        } else {
            found = config->find(p, remoteOperation, remoteService, endpoint);
        }
    }
    return found != nullptr ? SamplingKey::forRule(found->hash, found->factor,
                                                   SamplingKey::RPC_RULE, found->behavior)
                            : SamplingKey{};
}

std::string SamplingRpcMatcher::describeRule(const SamplingKey& key) const
{
    const std::shared_ptr<const Config> config = m_rules.current();
    if (!config) {
        return {};
    }
    const auto it = config->index.find(key.hash);
    if (it == config->index.end()) {
        return {};
    }
    const Rule& rule = config->rules[it->second];
    return fmt::format("{}, PROTO='{}={}'", rule.text(false), wireProtocolName(rule.protocolNeedle),
                       rule.protocolNeedle);
}

} // namespace correlation::sampling
