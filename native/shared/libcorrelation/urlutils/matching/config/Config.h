#pragma once

// URL matching rules as data: the rules text, its parser, each rule's identity hash and its
// log text.

#include <correlation/sampling/RuleFormatter.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace urlutils::matching::config {

/// There is no "ignore": an empty path needle skips the path test.
enum class Comparison : std::uint8_t {
    equals = 0,
    contains = 1,
    startsWith = 2,
    endsWith = 3,
};

/// A condition on the decoded request path; the needle is kept percent-encoded as written.
struct PathCondition {
    std::string needle;
    Comparison comparison = Comparison::equals;
    bool inverse = false;
};

struct Rule {
    std::string description;
    /// Bit n for HttpMethod n; 0 (no method named) means all methods once compiled.
    std::uint64_t methods = 0;
    PathCondition path;
    /// Required query parameters by name (byte order), as written; no value means a parameter
    /// without "=".
    std::map<std::string, std::optional<std::string>> params;
    std::int32_t factor = 0;
    std::int32_t behavior = 0;
};

/// The rules in the order of the text; the first matching one wins.
struct Config {
    std::vector<Rule> rules;
};

/// The rules of a text ({"urlmatch":{"rules":[...]}}), or the text of the first fault: one bad
/// rule voids the whole text.
tl::expected<Config, std::string> parseConfig(std::string_view text);

/// The rule's identity: everything but factor and behaviour.
std::uint64_t ruleHash(const Rule& rule) noexcept;

/// "0x<hash>: " (when asked) "\"<description>\" method is (get|pos) AND path equals \"/x\"
/// AND params has (\"a\"=\"1\") => Factor(f) Behavior(b)".
std::string formatRule(const Rule& rule, bool withHash);

} // namespace urlutils::matching::config

/// "{}" writes the rule with its hash, "{:n}" without; any other single letter is "{}".
template <>
struct fmt::formatter<urlutils::matching::config::Rule>
    : correlation::sampling::RuleFormatter<urlutils::matching::config::Rule> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return parseSpec(ctx, "ParseNothing: invalid format, not empty");
    }
};
