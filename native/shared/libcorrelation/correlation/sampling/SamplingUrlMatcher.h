#pragma once

#include <correlation/sampling/SamplingKey.h>
#include <correlation/sampling/SamplingRuleSet.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
    struct Rule;
    struct Config;

    SamplingUrlMatcher();
    ~SamplingUrlMatcher();
    SamplingUrlMatcher(const SamplingUrlMatcher&) = delete;
    SamplingUrlMatcher& operator=(const SamplingUrlMatcher&) = delete;

    /// The "urlBasedSamplingConfiguration" object of an agent configuration as compact JSON when
    /// it has a member "urlmatch"; otherwise (or on any error) empty.
    static std::string extractUrlSamplingSection(std::string_view configuration);

    /// Takes a rules text; false when it is the one applied last. A text that does not parse
    /// empties the matcher (with a warning).
    bool updateFromJson(util::Log& log, std::string_view text);
    /// updateFromJson with the Correlation's current URL sampling text.
    bool applyConfiguration(Correlation& correlation);
    void clear();
    void logRules(util::Log& log, bool fixedAgentSampling) const;

    /// The key of a web request: the first matching rule's, or the zero key.
    SamplingKey match(AnalyzerType type, std::string_view url, const char* requestMethod) const;
    /// The text of the rule behind a key; empty when it is gone.
    std::string describeRule(const SamplingKey& key) const;

    /// Whether a configuration is held.
    bool hasRules() const noexcept;
    /// Whether a rule ignores, reduces or fixes its requests.
    bool hasEffectiveRules() const noexcept { return m_rules.hasEffectiveRules(); }

private:
    SamplingRuleSet<Config> m_rules;
};

} // namespace correlation::sampling
