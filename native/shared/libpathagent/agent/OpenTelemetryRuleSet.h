#pragma once

// The span rules of the OpenTelemetry sensors (Go, PHP): which spans become entry points, which
// are captured and which outgoing calls are tagged. The agent only keeps them; the sensors decide.

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

enum class SpanMatcherType : std::uint32_t {
    CONTAINS = 1,
    STARTS_WITH = 2,
    ENDS_WITH = 3,
    EQUALS = 4
};

enum class SpanMatcherSource : std::uint32_t {
    SPAN_NAME = 1,
    SPAN_KIND = 2,
    INSTRUMENTATION_LIBRARY_NAME = 3,
    INSTRUMENTATION_LIBRARY_VERSION = 4,
    ATTRIBUTE = 5,
};

enum class SpanMatcherNegation : std::uint32_t { NEGATED = 1, NOT_NEGATED = 2 };

enum class SpanMatcherCaseSensitivity : std::uint32_t { CASE_SENSITIVE = 1, CASE_INSENSITIVE = 2 };

enum class EntrypointAction : std::uint32_t { ENTRYPOINT = 1, NO_ENTRYPOINT = 2 };

enum class CaptureAction : std::uint32_t { CAPTURE = 1, IGNORE = 2 };

enum class OutTaggingAction : std::uint32_t { TAG = 1, NO_TAG = 2 };

struct SpanMatcher {
    SpanMatcherType type{};
    SpanMatcherSource source{};
    std::string value;
    /// The attribute's name; empty unless the source is ATTRIBUTE.
    std::string sourceKey;
    SpanMatcherNegation negate{};
    SpanMatcherCaseSensitivity caseSensitive{};

    bool operator==(const SpanMatcher&) const = default;
};

template <typename Action>
struct SpanRule {
    std::vector<SpanMatcher> matchers;
    Action action{};

    bool operator==(const SpanRule&) const = default;
};

struct OpenTelemetryRuleSet {
    bool enabled = false;
    bool capture = false;
    bool entrypoint = false;
    std::vector<SpanRule<CaptureAction>> captureRules;
    std::vector<SpanRule<EntrypointAction>> entrypointRules;
    std::vector<SpanRule<OutTaggingAction>> outTaggingRules;

    bool operator==(const OpenTelemetryRuleSet&) const = default;
};

} // namespace agent
