/*
 * Turns a JSON text of URL rules into a matcher and gives web requests the sampling key of the
 * rule they hit. Configuration calls parse a text into a State and install it in the rule set;
 * match(), logRules() and describeRule() each take one shared pointer to the current State and
 * work on that alone. A swap during such a call therefore neither frees nor changes what it reads.
 * With no State held, requests get a default key.
 */
#include <correlation/sampling/SamplingUrlMatcher.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingSection.h>
#include <correlation/subpath/HashCombine.h>

#include <urlutils/matching/UrlMatcher.h>
#include <urlutils/matching/config/Config.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace correlation::sampling {

// `cfg` must stay declared before `matcher`: members are initialised in declaration order, and the
// matcher is built from cfg->rules.
struct SamplingUrlMatcher::State {
    std::shared_ptr<const urlutils::matching::config::Config> cfg;
    urlutils::matching::UrlMatcher matcher;

    // Without a log: the matcher's per-rule lines would pass at every level.
    explicit State(std::shared_ptr<const urlutils::matching::config::Config> config)
        : cfg(std::move(config)), matcher(nullptr, cfg->rules)
    {
    }
};

SamplingUrlMatcher::SamplingUrlMatcher() = default;
SamplingUrlMatcher::~SamplingUrlMatcher() = default;

std::string SamplingUrlMatcher::extractUrlSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "urlBasedSamplingConfiguration", "urlmatch");
}

// True also for held rules that change nothing; hasEffectiveRules() is the narrower question.
bool SamplingUrlMatcher::hasRules() const noexcept
{
    return m_rules.isHeld();
}

bool SamplingUrlMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    using Built = std::pair<std::shared_ptr<const State>, bool>;
    return m_rules.update(log, text, "UrlBasedSampling (Json): No Rules", [](std::string_view t) {
        auto parsed = urlutils::matching::config::parseConfig(t);
        if (!parsed || parsed->rules.empty()) {
            // The parse error's text is not logged: the line about no rules says it.
            return Built{nullptr, false};
        }
        // One rule is enough to set the flag. A factor of 2 does; a factor of 0 without the fixed
        // behaviour does not.
        bool effective = false;
        for (const urlutils::matching::config::Rule& rule : parsed->rules) {
            effective |= rule.factor == SamplingKey::IGNORE_FACTOR || rule.factor > 0 ||
                         rule.behavior == SamplingKey::FIXED_BEHAVIOR;
        }
        // Rules that cannot be percent-decoded are held, but leave a matcher that matches
        // nothing.
        auto state = std::make_shared<const State>(
            std::make_shared<const urlutils::matching::config::Config>(std::move(*parsed)));
        return Built{std::move(state), effective};
    });
}

bool SamplingUrlMatcher::applyConfiguration(Correlation& correlation)
{
    // Calling this again with an unchanged text costs a hash and a comparison, not a parse.
    return updateFromJson(correlation.log(), correlation.config().current().urlBasedSamplingRules);
}

void SamplingUrlMatcher::clear()
{
    m_rules.clear();
}

void SamplingUrlMatcher::logRules(util::Log& log, bool fixedAgentSampling) const
{
    // The rules as configured: an empty method set shows as such.
    if (const std::shared_ptr<const State> state = m_rules.current()) {
        for (const urlutils::matching::config::Rule& rule : state->cfg->rules) {
            logSamplingRule(log, "UrlBasedSampling", rule.factor, rule.behavior, fixedAgentSampling,
                            urlutils::matching::config::formatRule(rule, true));
        }
    }
}

SamplingKey SamplingUrlMatcher::match(AnalyzerType type, std::string_view url,
                                      const char* requestMethod) const
{
    const std::shared_ptr<const State> state = m_rules.current();
    if (state == nullptr) {
        return {};
    }
    UTIL_ASSERT_TEXT(state->cfg != nullptr, "cfg!=nullptr && matcher!=nullptr");
    const urlutils::matching::UrlForm form = type == AnalyzerType::WebRequest
                                                 ? urlutils::matching::UrlForm::OriginForm
                                                 : urlutils::matching::UrlForm::Uri;
    // The URL goes in with its length, so the view need not end in a null byte.
    const urlutils::matching::MatchResult result =
        state->matcher.match(form, requestMethod, url.size(), url.data());
    if (!result.matched) {
        return {};
    }
    // One rule counts apart for each kind of service.
    SamplingKey key = SamplingKey::forRule(result.ruleHash, result.factor, SamplingKey::URL_RULE,
                                           result.behavior);
    // Only `hash` takes in the type, so two analyzer types that hit one rule get separate hashes,
    // while describeRule() looks the rule up by `ruleHash`.
    key.hash =
        hash::combine(result.ruleHash, static_cast<std::uint64_t>(static_cast<std::int64_t>(type)));
    return key;
}

std::string SamplingUrlMatcher::describeRule(const SamplingKey& key) const
{
    // `rule` comes from this State's matcher, so the pointer is held until the text is formatted.
    // A key made under an earlier rule set may find no rule here.
    const std::shared_ptr<const State> state = m_rules.current();
    if (!state) {
        return {};
    }
    const urlutils::matching::config::Rule* rule = state->matcher.findRule(key.ruleHash);
    return rule == nullptr ? std::string() : fmt::format("{:n}", *rule);
}

} // namespace correlation::sampling
