/*
 * Picks the first configured rule that an HTTP method and URL satisfy. The constructor decodes
 * each rule's texts into a compiled form kept at the same index as the rule, so the two vectors
 * must stay in step. Matching then walks the rules in order, testing method, path and parameters;
 * it parses the URL and hashes its query only once a rule gets that far, and later rules reuse the
 * result. Parameters are compared as 64-bit hashes, so rule and request texts must be decoded and
 * hashed identically. The rule hash in a result can be turned back into its rule through the
 * index.
 */
#include <urlutils/matching/UrlMatcher.h>

#include <basics/hash/Wyhash.h>
#include <util/Log.h>

#include <boost/unordered/unordered_flat_set.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace urlutils::matching {

namespace {

// One bit for each entry of the name table: 2^9 - 1 = 511. Adding a method means widening this
// mask too.
constexpr std::uint64_t ALL_HTTP_METHODS = 511;
// A name's position is its bit number in a rule's method mask, so the order is part of the mask's
// meaning: "DELETE" at index 3 is bit 8.
constexpr std::array<std::string_view, 9> REQUEST_METHOD_NAMES = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
// What one match keeps on its stack: the decoded path, a decoding buffer and the parameter
// set of an ordinary request fit; longer ones spill to the heap.
constexpr std::size_t MATCH_ARENA_BYTES = 2048;

using ParamSet = boost::unordered_flat_set<std::uint64_t, boost::hash<std::uint64_t>,
                                           std::equal_to<std::uint64_t>,
                                           std::pmr::polymorphic_allocator<std::uint64_t>>;

// The comparison is exact and case-sensitive, so "get" gives -1, as do null and unlisted names.
int requestMethodIndex(const char* method) noexcept
{
    if (method == nullptr) {
        return -1;
    }
    const std::string_view name(method);
    for (std::size_t i = 0; i < REQUEST_METHOD_NAMES.size(); ++i) {
        if (REQUEST_METHOD_NAMES[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Folds the full 128-bit product to 64 bits by XORing its halves, so the high bits also affect the
// result.
std::uint64_t wymum(std::uint64_t a, std::uint64_t b) noexcept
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
    return wymum(static_cast<std::uint64_t>(r) ^ P0, static_cast<std::uint64_t>(r >> 64) ^ P1);
}

// The seed 0 is shared by rules and requests; changing it on one side would stop parameters from
// matching.
std::uint64_t nameHash(std::string_view decodedName) noexcept
{
    return basics::hash::wyhash(decodedName.data(), decodedName.size(), 0);
}

// Mixes the value's hash into an already computed name hash. An empty value is still mixed in, so
// "a=" and "a" are different parameters.
std::uint64_t withValueHash(std::uint64_t name, std::string_view decodedValue) noexcept
{
    return wyhash64(name, basics::hash::wyhash(decodedValue.data(), decodedValue.size(), 0));
}

// Rule texts must be valid percent-encoding: every "%" followed by two hexadecimal digits.
std::string decodedRuleText(const std::string& text, bool plusIsSpace)
{
    const auto valid = boost::urls::make_pct_string_view(text);
    if (!valid) {
        throw std::runtime_error(
            fmt::format("invalid percent-encoding in \"{}\": {}", text, valid.error().message()));
    }
    return valid->decode(boost::urls::encoding_opts(plusIsSpace));
}

// Replaces the contents of out, which must not hold the text being decoded. Clearing a string
// keeps its capacity, so one reserved buffer can serve many calls.
template <typename Text>
void decodeInto(boost::urls::pct_string_view encoded, bool plusIsSpace, Text& out)
{
    out.clear();
    for (const char c :
         boost::urls::decode_view(encoded, boost::urls::encoding_opts(plusIsSpace))) {
        out.push_back(c);
    }
}

// The returned view points into text and owns nothing, so the caller's characters must outlive it.
// A syntax error or an unlisted form gives nullopt.
std::optional<boost::urls::url_view> parseUrl(UrlForm form, std::string_view text) noexcept
{
    boost::system::result<boost::urls::url_view> parsed;
    switch (form) {
    case UrlForm::AbsoluteUri:
        parsed = boost::urls::parse_absolute_uri(text);
        break;
    case UrlForm::OriginForm:
        parsed = boost::urls::parse_origin_form(text);
        break;
    case UrlForm::RelativeRef:
        parsed = boost::urls::parse_relative_ref(text);
        break;
    case UrlForm::Uri:
        parsed = boost::urls::parse_uri(text);
        break;
    case UrlForm::UriReference:
        parsed = boost::urls::parse_uri_reference(text);
        break;
    default:
        return std::nullopt;
    }
    if (!parsed) {
        return std::nullopt;
    }
    return *parsed;
}

// Pieces between slashes (empty ones dropped) against the pattern, "**" (empty) taking any.
bool segmentsMatch(std::string_view path, const std::vector<std::string>& segments) noexcept
{
    std::size_t count = 0;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) {
            if (count >= segments.size() ||
                (!segments[count].empty() && segments[count] != piece)) {
                return false;
            }
            ++count;
        }
        // Needed to end the loop: npos + 1 wraps to 0, so the last piece would never be removed.
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    // Rejects a path that ran out before the pattern did.
    return count == segments.size();
}

bool pathHolds(config::Comparison comparison, std::string_view path,
               std::string_view needle) noexcept
{
    switch (comparison) {
    case config::Comparison::equals:
        return path == needle;
    case config::Comparison::contains:
        return path.find(needle) != std::string_view::npos;
    case config::Comparison::startsWith:
        return path.starts_with(needle);
    case config::Comparison::endsWith:
        return path.ends_with(needle);
    default:
        return false;
    }
}

CompiledRule compileRule(const config::Rule& rule)
{
    CompiledRule compiled;
    // A plus sign stays literal in paths but means a space in parameters, as on the request side.
    compiled.decodedPath = decodedRuleText(rule.path.needle, false);
    bool pattern = false;
    std::string_view rest = compiled.decodedPath;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) {
            // Only a whole piece counts as a wildcard; "a**" is ordinary text.
            pattern |= piece == "**";
            // Empty text can mark the wildcard because empty pieces are never stored.
            compiled.segments.emplace_back(piece == "**" ? std::string_view() : piece);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // Empty segments tell the matcher to use the rule's plain comparison; with a wildcard present,
    // that comparison is not consulted.
    if (!pattern) {
        compiled.segments.clear();
    }
    for (const auto& [name, value] : rule.params) {
        const std::uint64_t hash = nameHash(decodedRuleText(name, true));
        // A parameter given without a value is hashed by name alone, so it is met by "?debug" but
        // not by "?debug=1".
        compiled.paramHashes.push_back(value ? withValueHash(hash, decodedRuleText(*value, true))
                                             : hash);
    }
    compiled.ruleHash = config::ruleHash(rule);
    return compiled;
}

} // namespace

// A null profiler is replaced by the matcher's own no-op one, so matching calls the hooks without
// checks. A supplied profiler is kept by pointer and must outlive the matcher.
UrlMatcher::UrlMatcher(util::Log* log, std::vector<config::Rule> rules, Profiler* profiler)
    : m_log(log), m_rules(std::move(rules)),
      m_profiler(profiler != nullptr ? profiler : &m_noProfiler)
{
    try {
        m_compiled.reserve(m_rules.size());
        for (std::size_t i = 0; i < m_rules.size(); ++i) {
            config::Rule& rule = m_rules[i];
            // An empty mask means every method. It is filled in before compiling, so the rule hash
            // is computed from the completed rule.
            if (rule.methods == 0) {
                rule.methods = ALL_HTTP_METHODS;
            }
            m_compiled.push_back(compileRule(rule));
            // If two rules share a hash, the index keeps the later one.
            m_index.insert_or_assign(m_compiled.back().ruleHash, i);
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, "{}Rule{:3}: {}",
                                        "urlMatcher: ", i, rule);
            }
        }
    } catch (const std::exception& e) {
        // One rule that cannot be decoded disables them all.
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Rule parsing error, disabling matching: {}", e.what());
        }
        // All three are emptied together, since some rules may already have been compiled.
        // Matching then finds nothing.
        m_rules.clear();
        m_compiled.clear();
        m_index.clear();
    }
}

MatchResult UrlMatcher::match(UrlForm form, const char* method, std::size_t urlLength,
                              const char* url) const
{
    Profiler& profiler = *m_profiler;
    profiler.onMatchStart(*this, form, method);
    const int methodIndex = requestMethodIndex(method);
    if (methodIndex < 0) {
        return {};
    }
    const std::uint64_t methodBit = std::uint64_t{1} << methodIndex;

    // Declared before the path and the set, so that it is destroyed after them. The resource frees
    // nothing until it goes away, hence the reservations below: each regrowth would leave its old
    // block occupying the arena.
    alignas(std::max_align_t) std::byte arena[MATCH_ARENA_BYTES];
    std::pmr::monotonic_buffer_resource resource(arena, sizeof arena);
    std::optional<boost::urls::url_view> parsed;
    std::pmr::string path(&resource);
    bool paramsReady = false;
    ParamSet params{ParamSet::allocator_type(&resource)};

    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        const config::Rule& rule = m_rules[i];
        const CompiledRule& compiled = m_compiled[i];
        profiler.onRuleStart();
        if ((rule.methods & methodBit) == 0) {
            continue;
        }
        profiler.onMethodMatched();
        // Parsing waits for a rule that accepts the method. A failure ends the whole match,
        // because every rule would see the same URL.
        if (!parsed) {
            parsed = parseUrl(form, std::string_view(url != nullptr ? url : "", urlLength));
            if (!parsed) {
                profiler.onNoMatch();
                return {};
            }
            path.reserve(parsed->encoded_path().decoded_size());
            decodeInto(parsed->encoded_path(), false, path);
        }
        profiler.onUrlReady();
        // A rule without path text skips the path test altogether, its inverse flag included.
        if (!compiled.decodedPath.empty()) {
            const bool result = compiled.segments.empty()
                                    ? pathHolds(rule.path.comparison, path, compiled.decodedPath)
                                    : segmentsMatch(path, compiled.segments);
            profiler.onPathTested();
            // An ordinary rule needs true and an inverse one needs false, so equality with the
            // flag means rejection.
            if (result == rule.path.inverse) {
                continue;
            }
        }
        profiler.onPathPassed();
        if (!paramsReady) {
            // Set even when there is no query, leaving an empty set that later rules reuse.
            paramsReady = true;
            if (parsed->has_query() && !parsed->encoded_query().empty()) {
                const auto query = parsed->encoded_params();
                params.reserve(query.size());
                // Decoded texts are never longer than the encoded query.
                std::pmr::string scratch(&resource);
                scratch.reserve(parsed->encoded_query().size());
                for (const auto param : query) {
                    decodeInto(param.key, true, scratch);
                    std::uint64_t hash = nameHash(scratch);
                    // The name's hash is taken before this point because the value overwrites the
                    // same buffer.
                    if (param.has_value) {
                        decodeInto(param.value, true, scratch);
                        hash = withValueHash(hash, scratch);
                    }
                    params.insert(hash);
                }
            }
        }
        profiler.onParamsReady();
        bool all = true;
        // Every listed parameter must be present, in any order; extra request parameters are
        // ignored, and a rule listing none passes.
        for (const std::uint64_t hash : compiled.paramHashes) {
            if (!params.contains(hash)) {
                all = false;
                break;
            }
        }
        // Returning at once makes rule order the precedence.
        if (all) {
            profiler.onRuleMatched(i);
            return {compiled.ruleHash, rule.factor, rule.behavior, true};
        }
    }
    profiler.onNoMatch();
    return {};
}

// The pointer refers to the matcher's own storage and must not outlive it; an unknown hash gives
// null.
const config::Rule* UrlMatcher::findRule(std::uint64_t ruleHash) const noexcept
{
    const auto it = m_index.find(ruleHash);
    return it == m_index.end() ? nullptr : &m_rules[it->second];
}

} // namespace urlutils::matching
