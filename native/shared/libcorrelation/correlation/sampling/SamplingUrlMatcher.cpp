#include <correlation/sampling/SamplingUrlMatcher.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingRuleJson.h>
#include <correlation/sampling/SamplingSection.h>

#include <basics/hash/MurmurHash.h>
#include <basics/hash/Wyhash.h>
#include <basics/string/Hex.h>
#include <rapidjsonutil/Parse.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace correlation::sampling {

namespace {

constexpr std::uint64_t ALL_METHODS = 511;

enum ComparisonSamplingUrlMatcher : std::uint8_t {
    URL_EQUALS = 0,
    URL_CONTAINS = 1,
    URL_STARTS_WITH = 2,
    URL_ENDS_WITH = 3
};
constexpr const char* COMPARISON_NAMES_SAMPLING_URL_MATCHER[] = {"equals", "contains", "startsWith",
                                                                 "endsWith"};

constexpr const char* METHOD_NAMES[] = {"get",     "post",    "put",   "delete", "head",
                                        "connect", "options", "trace", "patch"};
constexpr const char* METHOD_SHORT_NAMES[] = {"get", "pos", "put", "del", "hea",
                                              "con", "opt", "tra", "pat"};
constexpr const char* REQUEST_METHODS[] = {"GET",     "POST",    "PUT",   "DELETE", "HEAD",
                                           "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Percent-decoding; "+" becomes a blank only in query parameters. Invalid escapes give
// nothing.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = basics::string::hexDigitValue(text[i + 1]);
            const int low = basics::string::hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::uint64_t mum(std::uint64_t a, std::uint64_t b) noexcept
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The published wyhash64 mix of two 64-bit values.
std::uint64_t wyhash64(std::uint64_t a, std::uint64_t b) noexcept
{
    constexpr std::uint64_t P0 = 0x2d358dccaa6c78a5ull;
    constexpr std::uint64_t P1 = 0x8bb84b93962eacc9ull;
    a ^= P0;
    b ^= P1;
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    a = static_cast<std::uint64_t>(r);
    b = static_cast<std::uint64_t>(r >> 64);
    return mum(a ^ P0, b ^ P1);
}

std::uint64_t parameterHash(std::string_view name, const std::optional<std::string_view>& value)
{
    const std::uint64_t nameHash = basics::hash::wyhash(name.data(), name.size(), 0);
    if (!value) {
        return nameHash;
    }
    return wyhash64(nameHash, basics::hash::wyhash(value->data(), value->size(), 0));
}

std::vector<std::string_view> pathSegments(std::string_view path)
{
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

} // namespace

struct SamplingUrlMatcher::Rule {
    std::string description;
    std::uint64_t methods = 0;
    std::string needle;
    std::uint8_t comparison = URL_EQUALS;
    bool inverse = false;
    std::map<std::string, std::optional<std::string>> params;
    std::int32_t factor = 0;
    std::int32_t behavior = 0;

    // Compiled.
    std::string decodedPath;
    // Non-empty for segment patterns; "**" (one segment, any text) is stored empty.
    std::vector<std::string> segments;
    std::vector<std::uint64_t> paramHashes;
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
        feed(&methods, sizeof methods);
        feedText(needle);
        const std::uint8_t extra[2] = {comparison, static_cast<std::uint8_t>(inverse)};
        feed(extra, sizeof extra);
        for (const auto& [name, value] : params) {
            feedText(name);
            const std::uint8_t present = value ? 1 : 0;
            feed(&present, 1);
            if (value) {
                feedText(*value);
            }
        }
        const std::uint64_t count = params.size();
        feed(&count, sizeof count);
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
        out += "method is (";
        bool first = true;
        for (std::size_t bit = 0; bit < std::size(METHOD_SHORT_NAMES); ++bit) {
            if ((methods >> bit) & 1u) {
                out += first ? "" : "|";
                out += METHOD_SHORT_NAMES[bit];
                first = false;
            }
        }
        out += fmt::format(") AND path {}{} \"{}\"", inverse ? "!" : "",
                           COMPARISON_NAMES_SAMPLING_URL_MATCHER[comparison],
                           rulejson::escaped(needle));
        if (!params.empty()) {
            out += " AND params has (";
            bool firstParam = true;
            for (const auto& [name, value] : params) {
                out += firstParam ? "" : ", ";
                out += fmt::format("\"{}\"", rulejson::escaped(name));
                if (value) {
                    out += fmt::format("=\"{}\"", rulejson::escaped(*value));
                }
                firstParam = false;
            }
            out += ")";
        }
        out += fmt::format(" => Factor({}) Behavior({})", factor, behavior);
        return out;
    }

    // Throws for invalid percent-encoding.
    void compile()
    {
        if (methods == 0) {
            methods = ALL_METHODS;
        }
        auto decoded = percentDecoded(needle, false);
        if (!decoded) {
            throw std::runtime_error(fmt::format("invalid percent-encoding in \"{}\"", needle));
        }
        decodedPath = std::move(*decoded);
        bool pattern = false;
        for (std::string_view piece : pathSegments(decodedPath)) {
            pattern |= piece == "**";
            segments.emplace_back(piece == "**" ? std::string_view() : piece);
        }
        if (!pattern) {
            segments.clear();
        }
        for (const auto& [name, value] : params) {
            auto decodedName = percentDecoded(name, true);
            std::optional<std::string> decodedValue;
            if (value) {
                decodedValue = percentDecoded(*value, true);
            }
            if (!decodedName || (value && !decodedValue)) {
                throw std::runtime_error(fmt::format("invalid percent-encoding in \"{}\"", name));
            }
            paramHashes.push_back(parameterHash(
                *decodedName,
                decodedValue ? std::optional<std::string_view>(*decodedValue) : std::nullopt));
        }
        hash = computeHash();
    }

    bool pathMatches(std::string_view path) const
    {
        if (decodedPath.empty()) {
            return true;
        }
        bool result = false;
        if (!segments.empty()) {
            const std::vector<std::string_view> pieces = pathSegments(path);
            result = pieces.size() == segments.size();
            for (std::size_t i = 0; result && i < pieces.size(); ++i) {
                result = segments[i].empty() || segments[i] == pieces[i];
            }
        } else {
            switch (comparison) {
            case URL_EQUALS:
                result = path == decodedPath;
                break;
            case URL_CONTAINS:
                result = path.find(decodedPath) != std::string_view::npos;
                break;
            case URL_STARTS_WITH:
                result = path.starts_with(decodedPath);
                break;
            case URL_ENDS_WITH:
                result = path.ends_with(decodedPath);
                break;
            default:
                result = false;
            }
        }
        return result != inverse;
    }
};

struct SamplingUrlMatcher::Config {
    std::vector<Rule> rules;
    std::unordered_map<std::uint64_t, std::size_t> index;
};

namespace {

using RuleSamplingUrlMatcher = SamplingUrlMatcher::Rule;

std::vector<RuleSamplingUrlMatcher> parseRulesSamplingUrlMatcher(std::string_view text)
{
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, text);
    std::vector<RuleSamplingUrlMatcher> result;
    for (const rapidjson::Value& object : rulejson::rules(document, "urlmatch").GetArray()) {
        RuleSamplingUrlMatcher rule;
        rule.description = rulejson::description(object);
        const rapidjson::Value& methods = rulejson::member(object, "methods");
        if (!methods.IsArray()) {
            throw std::runtime_error("urlutils::matching::config: \"methods\" is no array");
        }
        for (const rapidjson::Value& method : methods.GetArray()) {
            const std::string_view name =
                method.IsString() ? std::string_view(method.GetString(), method.GetStringLength())
                                  : std::string_view();
            const auto found = std::find(std::begin(METHOD_NAMES), std::end(METHOD_NAMES), name);
            if (found == std::end(METHOD_NAMES)) {
                throw std::runtime_error("urlutils::matching::config::extract empty optional");
            }
            rule.methods |= std::uint64_t{1} << (found - std::begin(METHOD_NAMES));
        }
        const rapidjson::Value& path = rulejson::member(object, "path");
        rule.needle = rulejson::stringMember(path, "needle");
        rule.comparison = rulejson::comparison(path, COMPARISON_NAMES_SAMPLING_URL_MATCHER,
                                               std::size(COMPARISON_NAMES_SAMPLING_URL_MATCHER));
        rule.inverse = rulejson::booleanMember(path, "inverse");
        const rapidjson::Value& params = rulejson::member(object, "params");
        if (!params.IsObject()) {
            throw std::runtime_error("urlutils::matching::config: \"params\" is no object");
        }
        for (const auto& param : params.GetObject()) {
            std::string name(param.name.GetString(), param.name.GetStringLength());
            if (param.value.IsNull()) {
                rule.params[name] = std::nullopt;
            } else if (param.value.IsString()) {
                rule.params[name] =
                    std::string(param.value.GetString(), param.value.GetStringLength());
            } else {
                throw std::runtime_error("urlutils::matching::config: a parameter is no string");
            }
        }
        rule.factor = rulejson::int32Member(object, "factor", false);
        rule.behavior = rulejson::int32Member(object, "behavior", true);
        result.push_back(std::move(rule));
    }
    return result;
}

// The path and query of an origin-form target or of a URI; empty when it does not parse.
struct UrlParts {
    std::string_view path;
    std::string_view query;
    bool hasQuery = false;
};

std::optional<UrlParts> splitUrl(std::string_view url)
{
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        url = url.substr(0, hash);
    }
    if (!url.empty() && url.front() != '/') {
        // A URI: scheme "://" authority, then the path.
        const auto scheme = url.find(':');
        if (scheme == std::string_view::npos || scheme == 0) {
            return std::nullopt;
        }
        url.remove_prefix(scheme + 1);
        if (url.starts_with("//")) {
            url.remove_prefix(2);
            const auto end = url.find_first_of("/?");
            url = end == std::string_view::npos ? std::string_view() : url.substr(end);
        }
    }
    UrlParts parts;
    const auto question = url.find('?');
    parts.path = url.substr(0, question);
    if (question != std::string_view::npos) {
        parts.query = url.substr(question + 1);
        parts.hasQuery = true;
    }
    return parts;
}

std::unordered_set<std::uint64_t> queryParameterHashes(std::string_view query)
{
    std::unordered_set<std::uint64_t> hashes;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            const auto name = percentDecoded(item.substr(0, eq), true);
            if (name) {
                std::optional<std::string> value;
                if (eq != std::string_view::npos) {
                    value = percentDecoded(item.substr(eq + 1), true);
                }
                hashes.insert(parameterHash(*name, value ? std::optional<std::string_view>(*value)
                                                         : std::nullopt));
            }
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return hashes;
}

} // namespace

SamplingUrlMatcher::SamplingUrlMatcher() = default;
SamplingUrlMatcher::~SamplingUrlMatcher() = default;

std::string SamplingUrlMatcher::extractUrlSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "urlBasedSamplingConfiguration", "urlmatch");
}

bool SamplingUrlMatcher::hasRules() const noexcept
{
    return m_rules.isHeld();
}

bool SamplingUrlMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    using Built = std::pair<std::shared_ptr<const Config>, bool>;
    return m_rules.update(
        log, text, "UrlBasedSampling (Json): No Rules", [&log](std::string_view t) {
            auto config = std::make_shared<Config>();
            config->rules = parseRulesSamplingUrlMatcher(t);
            bool effective = false;
            try {
                for (std::size_t i = 0; i < config->rules.size(); ++i) {
                    RuleSamplingUrlMatcher& rule = config->rules[i];
                    rule.compile();
                    config->index[rule.hash] = i;
                    effective |= rule.factor == SamplingKey::IGNORE_FACTOR || rule.factor > 0 ||
                                 rule.behavior == 1;
                }
            } catch (const std::exception& e) {
                // One rule that cannot be decoded disables matching.
                if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                            "Rule parsing error, disabling matching: {}", e.what());
                }
                return Built{nullptr, false};
            }
            if (config->rules.empty()) {
                return Built{nullptr, false};
            }
            return Built{std::move(config), effective};
        });
}

bool SamplingUrlMatcher::applyConfiguration(Correlation& correlation)
{
    return updateFromJson(correlation.log(), correlation.config().current().urlBasedSamplingRules);
}

void SamplingUrlMatcher::clear()
{
    m_rules.clear();
}

void SamplingUrlMatcher::logRules(util::Log& log, bool fixedAgentSampling) const
{
    if (const std::shared_ptr<const Config> config = m_rules.current()) {
        for (const RuleSamplingUrlMatcher& rule : config->rules) {
            logSamplingRule(log, "UrlBasedSampling", rule.factor, rule.behavior, fixedAgentSampling,
                            rule.text(true));
        }
    }
}

SamplingKey SamplingUrlMatcher::match(AnalyzerType /*type*/, std::string_view url,
                                      const char* requestMethod) const
{
    const std::shared_ptr<const Config> config = m_rules.current();
    if (!config || requestMethod == nullptr) {
        return {};
    }
    const std::string_view method(requestMethod);
    const auto found = std::find(std::begin(REQUEST_METHODS), std::end(REQUEST_METHODS), method);
    if (found == std::end(REQUEST_METHODS)) {
        return {};
    }
    const std::uint64_t methodBit = std::uint64_t{1} << (found - std::begin(REQUEST_METHODS));
    std::optional<UrlParts> parts;
    std::optional<std::string> path;
    std::optional<std::unordered_set<std::uint64_t>> parameters;
    for (const RuleSamplingUrlMatcher& rule : config->rules) {
        if ((rule.methods & methodBit) == 0) {
            continue;
        }
        if (!parts) {
            parts = splitUrl(url);
            if (!parts) {
                return {};
            }
            path = percentDecoded(parts->path, false);
            if (!path) {
                return {};
            }
        }
        if (!rule.pathMatches(*path)) {
            continue;
        }
        if (!parameters) {
            parameters = queryParameterHashes(parts->hasQuery ? parts->query : std::string_view());
        }
        if (std::all_of(rule.paramHashes.begin(), rule.paramHashes.end(),
                        [&](std::uint64_t h) { return parameters->count(h) != 0; })) {
            return SamplingKey::forRule(rule.hash, rule.factor, SamplingKey::URL_RULE,
                                        rule.behavior);
        }
    }
    return {};
}

std::string SamplingUrlMatcher::describeRule(const SamplingKey& key) const
{
    const std::shared_ptr<const Config> config = m_rules.current();
    if (!config) {
        return {};
    }
    const auto it = config->index.find(key.hash);
    return it == config->index.end() ? std::string() : config->rules[it->second].text(false);
}

} // namespace correlation::sampling
