#include <correlation/sampling/SamplingRpcMatcher.h>

#include <correlation/Correlation.h>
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

constexpr std::uint64_t TEXT_HASH_SEED = 0xe17a1465;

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

// Quotes, backslashes and control bytes escaped; other bytes outside 32..126 as octal.
std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (b < 32 || b > 126) {
                fmt::format_to(std::back_inserter(out), "\\{:03o}", b);
            } else {
                out += c;
            }
        }
    }
    return out;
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
                out += fmt::format(" \"{}\"", escaped(needle));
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
            out += fmt::format("\"{}\" ", escaped(description));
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

const rapidjson::Value& member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject()) {
        throw std::runtime_error(fmt::format("rpcsampling::config: not an object at \"{}\"", name));
    }
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        throw std::runtime_error(fmt::format("rpcsampling::config: cannot find \"{}\"", name));
    }
    return it->value;
}

std::uint8_t comparison(const rapidjson::Value& object)
{
    const rapidjson::Value& value = member(object, "comparison");
    if (!value.IsString()) {
        throw std::runtime_error("rpcsampling::config: comparison is not a string");
    }
    std::string_view name(value.GetString(), value.GetStringLength());
    if (name.starts_with("Comparison::")) {
        name.remove_prefix(12);
    }
    for (std::uint8_t i = 0; i < std::size(COMPARISON_NAMES); ++i) {
        if (name == COMPARISON_NAMES[i]) {
            return i;
        }
    }
    throw std::runtime_error("rpcsampling::config: empty optional");
}

bool inverse(const rapidjson::Value& object)
{
    const rapidjson::Value& value = member(object, "inverse");
    if (!value.IsBool()) {
        throw std::runtime_error("rpcsampling::config: inverse is not a boolean");
    }
    return value.GetBool();
}

Rule::Condition condition(const rapidjson::Value& rule, const char* name)
{
    const rapidjson::Value& object = member(rule, name);
    Rule::Condition c;
    c.comparison = comparison(object);
    const rapidjson::Value& needle = member(object, "needle");
    if (!needle.IsString()) {
        throw std::runtime_error("rpcsampling::config: needle is not a string");
    }
    c.needle.assign(needle.GetString(), needle.GetStringLength());
    c.inverse = inverse(object);
    return c;
}

std::int32_t int32Member(const rapidjson::Value& rule, const char* name, bool optional)
{
    const auto it = rule.FindMember(name);
    if (it == rule.MemberEnd() || it->value.IsNull()) {
        if (optional) {
            return 0;
        }
        throw std::runtime_error(fmt::format("rpcsampling::config: cannot find \"{}\"", name));
    }
    if (!it->value.IsInt()) {
        throw std::runtime_error(
            fmt::format("rpcsampling::config: \"{}\" is no 32-bit integer", name));
    }
    return it->value.GetInt();
}

// The rules of a rules text; throws on any fault (one bad rule invalidates the text).
std::vector<Rule> parseRules(std::string_view text)
{
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, text);
    const rapidjson::Value& rules = member(member(document, "rpcsampling"), "rules");
    if (!rules.IsArray()) {
        throw std::runtime_error("rpcsampling::config: rules is not an array");
    }
    std::vector<Rule> result;
    for (const rapidjson::Value& object : rules.GetArray()) {
        if (!object.IsObject()) {
            throw std::runtime_error("rpcsampling::config: a rule is not an object");
        }
        Rule rule;
        if (const auto d = object.FindMember("description");
            d != object.MemberEnd() && !d->value.IsNull()) {
            if (!d->value.IsString()) {
                throw std::runtime_error("rpcsampling::config: description is not a string");
            }
            rule.description.assign(d->value.GetString(), d->value.GetStringLength());
        }
        rule.remoteOperationName = condition(object, "remoteOperationName");
        rule.remoteServiceName = condition(object, "remoteServiceName");
        rule.endpointName = condition(object, "endpointName");
        const rapidjson::Value& protocol = member(object, "wireProtocolType");
        rule.protocolComparison = comparison(protocol);
        const rapidjson::Value& needle = member(protocol, "needle");
        if (!needle.IsInt64()) {
            throw std::runtime_error("rpcsampling::config: protocol needle is no integer");
        }
        rule.protocolNeedle = needle.GetInt64();
        rule.protocolInverse = inverse(protocol);
        rule.factor = int32Member(object, "factor", false);
        rule.behavior = int32Member(object, "behavior", true);
        rule.hash = rule.computeHash();
        result.push_back(std::move(rule));
    }
    return result;
}

SamplingKey ruleKey(const Rule& rule) noexcept
{
    SamplingKey key;
    key.hash = rule.hash;
    key.ruleHash = rule.hash;
    key.factor = rule.factor;
    key.ruleKind = SamplingKey::RPC_RULE;
    key.behavior = static_cast<std::uint8_t>(rule.behavior);
    return key;
}

} // namespace

SamplingRpcMatcher::SamplingRpcMatcher() = default;
SamplingRpcMatcher::~SamplingRpcMatcher() = default;

std::string SamplingRpcMatcher::extractRpcSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "rpcBasedSamplingConfiguration", "rpcsampling");
}

std::shared_ptr<const SamplingRpcMatcher::Config> SamplingRpcMatcher::current() const
{
    util::AtomicReadWriteLock::lockReadWord(m_lock);
    std::shared_ptr<const Config> config = m_config;
    util::AtomicReadWriteLock::unlockReadWord(m_lock);
    return config;
}

bool SamplingRpcMatcher::hasRules() const noexcept
{
    util::AtomicReadWriteLock::lockReadWord(m_lock);
    const bool held = m_config != nullptr;
    util::AtomicReadWriteLock::unlockReadWord(m_lock);
    return held;
}

bool SamplingRpcMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    const std::uint64_t textHash =
        basics::hash::murmurHash64A(text.data(), text.size(), TEXT_HASH_SEED);
    if (textHash == m_configHash) {
        return false;
    }
    std::shared_ptr<Config> config;
    try {
        std::vector<Rule> rules = parseRules(text);
        if (!rules.empty()) {
            config = std::make_shared<Config>();
            config->rules = std::move(rules);
        }
    } catch (const std::exception&) {
        // A text that does not parse counts as one without rules.
    }
    if (!config) {
        clear();
        if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                    "RpcBasedSampling (Json): No Rules");
        }
        m_configHash = textHash;
        return true;
    }
    for (std::size_t i = 0; i < config->rules.size(); ++i) {
        const Rule& rule = config->rules[i];
        config->index[rule.hash] = i;
        if (rule.factor == SamplingKey::IGNORE_FACTOR || rule.factor > 0 || rule.behavior == 1) {
            config->hasEffectiveRules = true;
        }
        const auto needle = static_cast<std::int32_t>(rule.protocolNeedle);
        config->hasGrpcRule |= needle == GRPC;
        config->hasGrpcCallKindRule |= needle >= 7 && needle <= 10;
        config->hasDotnetRemotingRule |= needle == DOTNET_REMOTING;
        config->hasDotnetRemotingChannelRule |= needle >= 3 && needle <= 5;
    }
    const bool effective = config->hasEffectiveRules;
    std::shared_ptr<const Config> old;
    util::AtomicReadWriteLock::lockWord(m_lock);
    old = std::exchange(m_config, std::move(config));
    m_hasEffectiveRules.store(effective, std::memory_order_relaxed);
    m_configHash = textHash;
    util::AtomicReadWriteLock::unlockWord(m_lock);
    return true;
}

bool SamplingRpcMatcher::applyConfiguration(Correlation& correlation)
{
    return updateFromJson(correlation.log(), correlation.config().current().rpcBasedSamplingRules);
}

void SamplingRpcMatcher::clear()
{
    std::shared_ptr<const Config> old;
    util::AtomicReadWriteLock::lockWord(m_lock);
    old = std::move(m_config);
    m_config.reset();
    m_hasEffectiveRules.store(false, std::memory_order_relaxed);
    m_configHash = 0;
    util::AtomicReadWriteLock::unlockWord(m_lock);
}

void SamplingRpcMatcher::logRules(util::Log& log, bool fixedAgentSampling) const
{
    const std::shared_ptr<const Config> config = current();
    if (!config) {
        return;
    }
    for (const Rule& rule : config->rules) {
        const char* message = nullptr;
        if (fixedAgentSampling && rule.factor >= 0 && rule.behavior != 1) {
            message = "Rule isn't fixed configured even FixedAgentSampling is enabled, rule factor "
                      "will be ignored";
        } else if (fixedAgentSampling && rule.factor < 0 &&
                   rule.factor != SamplingKey::IGNORE_FACTOR) {
            message = "Rule has a negative factor configured even FixedAgentSampling is enabled, "
                      "rule factor will be ignored";
        } else if (rule.behavior == 1 && rule.factor < 0) {
            message = "Fixed Rule has negative factor, rule factor will be ignored";
        }
        if (message != nullptr) {
            if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_WARNING, "RpcBasedSampling {}: {}",
                                        message, rule.text(true));
            }
        } else if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO, "RpcBasedSampling Rule: {}",
                                    rule.text(true));
        }
    }
}

SamplingKey SamplingRpcMatcher::match(std::string_view remoteOperation,
                                      std::string_view remoteService, std::string_view endpoint,
                                      std::int32_t wireProtocol) const
{
    util::AtomicReadWriteLock::lockReadWord(m_lock);
    const Config* config = m_config.get();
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
    const SamplingKey key = found != nullptr ? ruleKey(*found) : SamplingKey{};
    util::AtomicReadWriteLock::unlockReadWord(m_lock);
    return key;
}

std::string SamplingRpcMatcher::describeRule(const SamplingKey& key) const
{
    const std::shared_ptr<const Config> config = current();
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
