#pragma once

#include <correlation/sampling/SamplingKey.h>
#include <correlation/sampling/SamplingRuleSet.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// The server's URL-based sampling rules: each rule selects web requests by URL and request
/// method and gives them a factor (-10000 ignores, > 0 reduces) and a behaviour (1 fixes).
/// New rules are swapped in while other threads match.
class SamplingUrlMatcher {
public:
    /// The rules of one text with their compiled matcher, swapped as one.
    struct State;

    SamplingUrlMatcher();
    virtual ~SamplingUrlMatcher();
    SamplingUrlMatcher(const SamplingUrlMatcher&) = delete;
    SamplingUrlMatcher& operator=(const SamplingUrlMatcher&) = delete;

    /// The "urlBasedSamplingConfiguration" object of an agent configuration as compact JSON when
    /// it has a member "urlmatch"; otherwise (or on any error) empty.
    static std::string extractUrlSamplingSection(std::string_view configuration);

    /// Takes a rules text; false when it is the one applied last. A text that does not parse
    /// or has no rules empties the matcher ("UrlBasedSampling (Json): No Rules" at info); one
    /// whose rules cannot be percent-decoded is held but matches nothing.
    bool updateFromJson(util::Log& log, std::string_view text);
    /// updateFromJson with the Correlation's current URL sampling text.
    bool applyConfiguration(Correlation& correlation);
    void clear();
    void logRules(util::Log& log, bool fixedAgentSampling) const;

    /// The key of a web request: the first matching rule's, its hash mixed with the analyzer
    /// type, or the zero key. An incoming request's URL is its target (origin form), any
    /// other type's a complete URL.
    SamplingKey match(AnalyzerType type, std::string_view url, const char* requestMethod) const;
    /// The text (without hash) of the rule behind a key's rule hash; empty when it is gone.
    std::string describeRule(const SamplingKey& key) const;

    /// Whether a configuration is held.
    bool hasRules() const noexcept;
    /// Whether a rule ignores, reduces or fixes its requests.
    bool hasEffectiveRules() const noexcept { return m_rules.hasEffectiveRules(); }
    /// The hash of the rules text applied last; 0 after clear.
    std::uint64_t configHash() const noexcept { return m_rules.configHash(); }

private:
    SamplingRuleSet<State> m_rules;
};

} // namespace correlation::sampling
