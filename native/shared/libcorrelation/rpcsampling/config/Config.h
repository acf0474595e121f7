#pragma once

// The server's RPC-based sampling rules as data: the rules text, its parser, each rule's
// identity hash and its log text.

#include <util/EnumFormatter.h>

#include <correlation/sampling/RuleFormatter.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rpcsampling::config {

enum class Comparison : std::uint8_t {
    equals = 0,
    contains = 1,
    startsWith = 2,
    endsWith = 3,
    ignore = 4,
};

/// A condition on one text of a call.
struct Condition {
    std::string needle;
    Comparison comparison = Comparison::equals;
    bool inverse = false;

    /// Case-sensitive; `ignore` holds whatever `inverse` says, an unknown comparison never.
    bool holds(std::string_view text) const noexcept;
};

/// The condition on the wire protocol: matching tests equality only, the comparison is kept
/// for the hash and the text.
struct ProtocolCondition {
    std::int64_t needle = 0;
    Comparison comparison = Comparison::equals;
    bool inverse = false;
};

struct Rule {
    std::string description;
    Condition remoteOperationName;
    Condition remoteServiceName;
    Condition endpointName;
    ProtocolCondition wireProtocolType;
    std::int32_t factor = 0;
    std::int32_t behavior = 0;
};

/// The rules in the order of the text; the first matching one wins.
struct Config {
    std::vector<Rule> rules;
};

/// The rules of a text ({"rpcsampling":{"rules":[...]}}), or the text of the first fault: one
/// bad rule voids the whole text.
tl::expected<Config, std::string> parseConfig(std::string_view text);

/// The rule's identity: everything but the behaviour, so two rules that differ only in it
/// share one hash.
std::uint64_t ruleHash(const Rule& rule) noexcept;

/// "0x<hash>: " (when asked) "\"<description>\" (remoteOp ...) && ... => Factor(f) Behavior(b)".
std::string formatRule(const Rule& rule, bool withHash);

} // namespace rpcsampling::config

template <>
struct util::EnumNames<rpcsampling::config::Comparison> {
    static constexpr std::string_view NAME = "Comparison";
    static const char* shortName(rpcsampling::config::Comparison value) noexcept;
};

template <>
struct fmt::formatter<rpcsampling::config::Comparison>
    : util::EnumFormatter<rpcsampling::config::Comparison> {
};

/// "{}" writes the rule with its hash, "{:n}" without; any other single letter is "{}".
template <>
struct fmt::formatter<rpcsampling::config::Rule>
    : correlation::sampling::RuleFormatter<rpcsampling::config::Rule> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return parseSpec(ctx, "rpcsampling::config::Rule: invalid format, not empty");
    }
};
