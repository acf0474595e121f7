#pragma once

#include <urlutils/Profiler.h>
#include <urlutils/matching/config/Config.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace urlutils::matching {

/// The request methods; a rule keeps them as a bit set (bit n for method n, 511 all).
enum class HttpMethod : std::uint8_t {
    GET = 0,
    POST = 1,
    PUT = 2,
    DELETE = 3,
    HEAD = 4,
    CONNECT = 5,
    OPTIONS = 6,
    TRACE = 7,
    PATCH = 8,
};

/// How a URL text is read (the grammars of RFC 3986 and HTTP); other values never parse.
enum class UrlForm : std::uint8_t {
    AbsoluteUri = 0,
    /// An absolute path and an optional query: the target of a request line.
    OriginForm = 1,
    RelativeRef = 2,
    /// A scheme with optional query and fragment: a complete URL.
    Uri = 3,
    UriReference = 4,
};

struct MatchResult {
    std::uint64_t ruleHash = 0;
    std::int32_t factor = 0;
    std::int32_t behavior = 0;
    bool matched = false;
};

/// What a rule needs at match time, computed once.
struct CompiledRule {
    /// The path needle percent-decoded ("+" kept).
    std::string decodedPath;
    /// Non-empty only for segment patterns; "**" (exactly one segment) is stored empty.
    std::vector<std::string> segments;
    /// Per required parameter: wyhash of the decoded name, mixed with the value's when given.
    std::vector<std::uint64_t> paramHashes;
    std::uint64_t ruleHash = 0;
};

/// The compiled URL rules. Immutable once built, so any number of threads may match at once;
/// a match parses the URL and the query at most once each, lazily, on its own stack, and
/// allocates nothing for ordinary URLs.
class UrlMatcher {
public:
    /// Compiles at once. A rule with invalid percent-encoding disables the whole matcher (a
    /// warning when a log is given). Without a profiler the embedded no-op one is used.
    UrlMatcher(util::Log* log, std::vector<config::Rule> rules, Profiler* profiler = nullptr);
    UrlMatcher(const UrlMatcher&) = delete;
    UrlMatcher& operator=(const UrlMatcher&) = delete;

    /// The first rule that takes the method (an upper-case name, exactly) and whose path and
    /// parameter conditions hold for the URL read in the given form; nothing when none does.
    MatchResult match(UrlForm form, const char* method, std::size_t urlLength,
                      const char* url) const;

    /// The rule of an identity hash (the later of equal ones), or null.
    const config::Rule* findRule(std::uint64_t ruleHash) const noexcept;

    /// The rules as compiled (an empty method set made all methods).
    const std::vector<config::Rule>& rules() const noexcept { return m_rules; }

private:
    util::Log* m_log;
    std::vector<config::Rule> m_rules;
    std::vector<CompiledRule> m_compiled;
    Profiler m_noProfiler;
    Profiler* m_profiler;
    boost::unordered_flat_map<std::uint64_t, std::size_t> m_index;
};

} // namespace urlutils::matching
