#include <correlation/sampling/SamplingUrlMatcher.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingSection.h>

#include <basics/hash/MurmurHash.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Log.h>

#include <vector>

namespace correlation::sampling {

namespace {

constexpr std::uint64_t TEXT_HASH_SEED = 0xe17a1465;

} // namespace

struct SamplingUrlMatcher::Rule {
    std::int32_t factor = 0;
    std::int32_t behavior = 0;
};

struct SamplingUrlMatcher::Config {
    std::vector<Rule> rules;
};

SamplingUrlMatcher::SamplingUrlMatcher() = default;
SamplingUrlMatcher::~SamplingUrlMatcher() = default;

std::string SamplingUrlMatcher::extractUrlSamplingSection(std::string_view configuration)
{
    return extractSamplingSection(configuration, "urlBasedSamplingConfiguration", "urlmatch");
}

std::shared_ptr<const SamplingUrlMatcher::Config> SamplingUrlMatcher::current() const
{
    util::AtomicReadWriteLock::lockReadWord(m_lock);
    std::shared_ptr<const Config> config = m_config;
    util::AtomicReadWriteLock::unlockReadWord(m_lock);
    return config;
}

bool SamplingUrlMatcher::hasRules() const noexcept
{
    util::AtomicReadWriteLock::lockReadWord(m_lock);
    const bool held = m_config != nullptr;
    util::AtomicReadWriteLock::unlockReadWord(m_lock);
    return held;
}

bool SamplingUrlMatcher::updateFromJson(util::Log& log, std::string_view text)
{
    const std::uint64_t textHash =
        basics::hash::murmurHash64A(text.data(), text.size(), TEXT_HASH_SEED);
    if (textHash == m_configHash) {
        return false;
    }
    clear();
    if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&log, util::Log::LEVEL_INFO, "UrlBasedSampling (Json): No Rules");
    }
    m_configHash = textHash;
    return true;
}

bool SamplingUrlMatcher::applyConfiguration(Correlation& correlation)
{
    return updateFromJson(correlation.log(), correlation.config().current().urlBasedSamplingRules);
}

void SamplingUrlMatcher::clear()
{
    std::shared_ptr<const Config> old;
    util::AtomicReadWriteLock::lockWord(m_lock);
    old = std::move(m_config);
    m_config.reset();
    m_hasEffectiveRules.store(false, std::memory_order_relaxed);
    m_configHash = 0;
    util::AtomicReadWriteLock::unlockWord(m_lock);
}

void SamplingUrlMatcher::logRules(util::Log& /*log*/, bool /*fixedAgentSampling*/) const {}

SamplingKey SamplingUrlMatcher::match(AnalyzerType /*type*/, std::string_view /*url*/,
                                      const char* /*requestMethod*/) const
{
    return {};
}

std::string SamplingUrlMatcher::describeRule(const SamplingKey& /*key*/) const
{
    return {};
}

} // namespace correlation::sampling
