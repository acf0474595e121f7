/*
 * Steers the number of captured paths toward a threshold by moving the sampling exponents of a
 * TopXMap's entries one step at a time. The base class holds the entries sorted by count, the rest
 * entry and a running estimate of captured paths. The two derived classes decide in counts() what
 * enters the estimate, and in the selectors they pass to correctInPasses() which entries may move.
 * Both adapt() methods keep one order: estimate, decrease when above the threshold, limit the
 * resource entry, increase when below. The new exponents land directly in the map's shared
 * entries.
 */
#include <correlation/sampling/TopXAdaption.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/sampling/TopXMap.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <algorithm>

namespace correlation::sampling {

namespace {

// A pass moves a selected entry by at most one exponent, so the pass counts also bound how far one
// call can shift it in the passes.
constexpr int TOPX_DECREASE_PASSES = 5;
constexpr int SORTED_PASSES = 3;
constexpr int INCREASE_PASSES = 3;
constexpr int TOPX_RESOURCE_STEPS = 11;
constexpr int SORTED_RESOURCE_STEPS = 4;
// The resource entry is not raised once it captures fewer paths than this.
constexpr std::uint64_t RESOURCE_MIN_CAPTURED = 10;

std::vector<EntrySharedPtr> sortedEntries(const TopXMap& map)
{
    std::vector<EntrySharedPtr> sorted;
    sorted.reserve(map.entries.size());
    for (const auto& [hash, entry] : map.entries) {
        // Copies the pointer, not the entry: an exponent set through the vector is set for the map
        // too. Entries added to the map later are not seen.
        sorted.push_back(entry);
    }
    // The map is ordered by hash, so equal counts stay in hash order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->count() > b->count(); });
    return sorted;
}

bool isRuleKey(const SamplingKey& key) noexcept
{
    return key.ruleKind == SamplingKey::URL_RULE || key.ruleKind == SamplingKey::RPC_RULE;
}

} // namespace

// `map.restPtr` must not be null, since estimate() and the passes dereference it without a check.
TopXAdaptionBase::TopXAdaptionBase(const TopXMap& map, std::uint64_t threshold, std::string prefix,
                                   util::Log* log)
    : m_sorted(sortedEntries(map)), m_rest(map.restPtr), m_threshold(threshold),
      m_prefix(std::move(prefix)), m_log(log)
{
}

std::uint64_t TopXAdaptionBase::share(const Entry& entry, std::uint64_t base) noexcept
{
    if (base == 0) {
        return 0;
    }
    // 128 bits keep count * 100 from overflowing. The shift then halves the percentage once per
    // exponent: a count of 900 on a base of 1000 is 90, and with exponent 3 the share is 90 >> 3 =
    // 11.
    const unsigned __int128 percent = static_cast<unsigned __int128>(entry.count()) * 100 / base;
    return static_cast<std::uint64_t>(percent >> entry.exponent());
}

std::uint64_t TopXAdaptionBase::contribution(const Entry& entry, bool rest) const
{
    return counts(entry, rest) ? entry.captured() : 0;
}

std::uint64_t TopXAdaptionBase::estimate() const
{
    std::uint64_t sum = 0;
    for (const EntrySharedPtr& entry : m_sorted) {
        sum += contribution(*entry, false);
    }
    return sum + contribution(*m_rest, true);
}

// INCREASE means more captured paths and so a lower exponent; DECREASE is the reverse. At exponent
// 0 or MAX_EXPONENT the call changes nothing, and callers may rely on that.
std::uint64_t TopXAdaptionBase::step(const EntrySharedPtr& entry, AdjustMode mode)
{
    const bool rest = entry == m_rest;
    const std::uint64_t before = contribution(*entry, rest);
    const std::uint32_t exponent = entry->exponent();
    if (mode == INCREASE && exponent != 0) {
        entry->setExponent(exponent - 1);
    } else if (mode == DECREASE && exponent < SamplingCountdown::MAX_EXPONENT) {
        entry->setExponent(exponent + 1);
    }
    // Swaps only this entry's part instead of summing all again: an estimate of 500 with a part
    // falling from 80 to 40 becomes 460. An entry that does not count adds 0 both times, so its
    // exponent can move while the estimate stays.
    m_estimate = m_estimate - before + contribution(*entry, rest);
    return m_estimate;
}

TopXAdaptionBase::CorrectResult TopXAdaptionBase::correct(AdjustMode mode, EntrySharedPtr& entry)
{
    UTIL_ASSERT_TEXT(entry != nullptr, "e!=nullptr");
    const std::uint64_t estimate = step(entry, mode);
    // The division rounds down, which gives DECREASE a little slack: with a threshold of 1000, an
    // estimate of 1009 is 100 % and reached, 1010 is 101 % and not. INCREASE needs the full 1000,
    // as 999 gives 99 %. A threshold of 0 ends a decrease at its first step and never ends an
    // increase.
    const std::uint64_t percent =
        m_threshold == 0
            ? 0
            : static_cast<std::uint64_t>(static_cast<unsigned __int128>(estimate) * 100 /
                                         m_threshold);
    const char* format = nullptr;
    bool reached = false;
    if (mode == INCREASE) {
        reached = m_threshold != 0 && percent >= 100;
        format = "{} increaseToThreshold: Entry '{}' INCREASED to {} % exp. {}";
    } else {
        reached = percent <= 100;
        format = "{} decreaseToThreshold: Entry '{}' DECREASED to {} % exp. {}";
    }
    // Only the step that reaches the target is logged, not those leading to it.
    if (reached && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, fmt::runtime(format), m_prefix,
                                entry->describe(), share(*entry, estimate), entry->exponent());
    }
    return {estimate, reached};
}

void TopXAdaptionBase::logResourceStep(std::uint64_t percent, const Entry& resource) const
{
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                "{} Resource entry DECREASED to {}% => new exp({})", m_prefix,
                                percent, resource.exponent());
    }
}

template <typename Select>
bool TopXAdaptionBase::correctInPasses(int passes, AdjustMode mode, bool untilUnchanged,
                                       Select select)
{
    for (int pass = 0; pass < passes; ++pass) {
        const std::uint64_t before = m_estimate;
        // The vector is sorted by falling count, so going backwards touches the rarest entries
        // first and the frequent ones only if that was not enough.
        for (auto it = m_sorted.rbegin(); it != m_sorted.rend(); ++it) {
            if (select(*it, pass) && correct(mode, *it).reached) {
                return true;
            }
        }
        // The rest entry takes one step at the end of each unfinished pass, whatever `select`
        // says.
        if (correct(mode, m_rest).reached) {
            return true;
        }
        // A pass without effect on the estimate ends the loop early when the caller asks for it.
        if (untilUnchanged && m_estimate == before) {
            break;
        }
    }
    // False tells the caller that the target was missed, upon which it turns to the resource
    // entry.
    return false;
}

void TopXAdaptionBase::correctRepeatedly(EntrySharedPtr& entry, AdjustMode mode)
{
    if (entry == nullptr) {
        return;
    }
    // The exponent on entry bounds the number of steps: 3 allows at most three, which for INCREASE
    // is just enough to get down to 0. An entry at exponent 0 is left alone.
    for (std::uint32_t n = entry->exponent(); n != 0; --n) {
        if (correct(mode, entry).reached) {
            return;
        }
    }
}

// TopXAdaption

TopXAdaption::TopXAdaption(const TopXMap& map, std::uint64_t resourceHash, std::uint64_t threshold,
                           std::string prefix)
    : TopXAdaptionBase(map, threshold, std::move(prefix), map.settings.log),
      m_settings(map.settings)
{
    if (auto it = map.entries.find(resourceHash); it != map.entries.end()) {
        m_resource = it->second;
    }
    startEstimate();
}

bool TopXAdaption::counts(const Entry& entry, bool) const
{
    // Fixed entries drop out of the estimate only while fixed URL sampling is enabled; the
    // selectors below exempt them from moves under the same switch.
    return !entry.isIgnored() && !(m_settings.enableFixedUrlBasedSampling && entry.isFixed());
}

TopXAdaption::CorrectResult TopXAdaption::correctExponent(AdjustMode mode, EntrySharedPtr& entry)
{
    return correct(mode, entry);
}

std::uint64_t TopXAdaption::adapt(std::uint64_t threshold)
{
    m_threshold = threshold;
    startEstimate();
    std::uint64_t estimate = m_estimate;
    // A threshold of 0 skips both the decrease and, as no unsigned estimate is below 0, the
    // increase; the resource limit still applies.
    if (threshold != 0 && estimate > threshold) {
        estimate = decreaseToThreshold();
    }
    estimate = resourceLimit(estimate);
    if (estimate < threshold) {
        estimate = increaseToThreshold();
    }
    return estimate;
}

std::uint64_t TopXAdaption::decreaseToThreshold()
{
    // The selector keeps the resource entry out of the passes, so it gives way only when all
    // others together could not reach the threshold.
    const bool done = correctInPasses(
        TOPX_DECREASE_PASSES, DECREASE, false, [this](const EntrySharedPtr& entry, int pass) {
            const SamplingKey& key = entry->key();
            // Keys that a rule already lowers are spared in the first pass.
            return !(pass == 0 && key.factor < 0) && entry != m_resource && !entry->isIgnored() &&
                   !(m_settings.enableFixedUrlBasedSampling && key.isFixed());
        });
    if (!done) {
        correctRepeatedly(m_resource, DECREASE);
    }
    return m_estimate;
}

std::uint64_t TopXAdaption::increaseToThreshold()
{
    // Entries that a rule fixes or reduces stay as they are while the matching switch is on, so
    // that filling up to the threshold does not undo the rule.
    const bool done = correctInPasses(
        INCREASE_PASSES, INCREASE, false, [this](const EntrySharedPtr& entry, int) {
            const SamplingKey& key = entry->key();
            return entry != m_resource &&
                   !(m_settings.enableFixedUrlBasedSampling && key.isFixed()) &&
                   !(m_settings.enableFixedReductionRuleBasedSampling && key.isReduction()) &&
                   !entry->isIgnored();
        });
    if (!done) {
        correctRepeatedly(m_resource, INCREASE);
    }
    return m_estimate;
}

std::uint64_t TopXAdaption::resourceLimit(std::uint64_t estimate)
{
    if (m_resource == nullptr) {
        return estimate;
    }
    // A negative limit is raised to 0 before the cast; as an unsigned number it would be huge and
    // the loop would never run.
    const auto limit = static_cast<std::uint64_t>(std::max(m_settings.resourceRequestLimitPercent, 0));
    std::uint64_t percent = share(*m_resource, estimate);
    for (int i = 0; i < TOPX_RESOURCE_STEPS && percent > limit; ++i) {
        if (m_resource->captured() < RESOURCE_MIN_CAPTURED) {
            break;
        }
        estimate = step(m_resource, DECREASE);
        percent = share(*m_resource, m_threshold);
        logResourceStep(percent, *m_resource);
    }
    return estimate;
}

// TopXsortedVector

TopXsortedVector::TopXsortedVector(const TopXMap& map, std::uint64_t resourceHash,
                                   std::uint64_t threshold, std::string prefix, util::Log* log)
    : TopXAdaptionBase(map, threshold, std::move(prefix), log), m_resourceHash(resourceHash)
{
    startEstimate();
}

bool TopXsortedVector::counts(const Entry& entry, bool rest) const
{
    // The rest entry counts here even when it is ignored, unlike in TopXAdaption.
    return rest || !entry.isIgnored();
}

TopXsortedVector::CorrectResult
TopXsortedVector::correctExponent(Correlation&, AdjustMode mode, EntrySharedPtr& entry)
{
    return correct(mode, entry);
}

bool TopXsortedVector::hasRuleEntries(Correlation& correlation) const
{
    const SamplingUrlMatcher* url = correlation.getUrlMatcher();
    const SamplingRpcMatcher* rpc = correlation.getRpcMatcher();
    // An entry's rule kind matters only while the matcher of that kind still holds rules, so
    // entries left from a cleared rule set do not permit a decrease.
    const bool urlRules = url != nullptr && url->hasRules();
    const bool rpcRules = rpc != nullptr && rpc->hasRules();
    return std::any_of(m_sorted.begin(), m_sorted.end(), [&](const EntrySharedPtr& entry) {
        const std::uint8_t kind = entry->key().ruleKind;
        return (urlRules && kind == SamplingKey::URL_RULE) ||
               (rpcRules && kind == SamplingKey::RPC_RULE);
    });
}

std::uint64_t TopXsortedVector::adapt(Correlation& correlation, std::uint64_t threshold)
{
    m_threshold = threshold;
    startEstimate();
    std::uint64_t estimate = m_estimate;
    // Without rule entries the first exponents are not raised any further.
    if (threshold != 0 && estimate > threshold && hasRuleEntries(correlation)) {
        estimate = decreaseToThreshold(correlation);
    }
    estimate = resourceLimit(estimate, SamplingSettings::read(correlation).resourceRequestLimitPercent);
    if (estimate < threshold) {
        estimate = increaseToThreshold(correlation);
    }
    return estimate;
}

std::uint64_t TopXsortedVector::decreaseToThreshold(Correlation&)
{
    // The resource entry is only noted in the passes and corrected after them.
    EntrySharedPtr resource;
    const bool done = correctInPasses(
        SORTED_PASSES, DECREASE, true, [&](const EntrySharedPtr& entry, int) {
            if (entry->key().hash == m_resourceHash) {
                resource = entry;
                return false;
            }
            // Entries at exponent 0 are lowered only if a rule made their key; others must have
            // been reduced already.
            return entry->exponent() != 0 || isRuleKey(entry->key());
        });
    if (!done) {
        // An unfinished run has completed at least one full pass, so `resource` is set if the
        // entry exists at all; otherwise it is null and the call returns at once.
        correctRepeatedly(resource, DECREASE);
    }
    return m_estimate;
}

std::uint64_t TopXsortedVector::increaseToThreshold(Correlation&)
{
    EntrySharedPtr resource;
    const bool done = correctInPasses(
        SORTED_PASSES, INCREASE, true, [&](const EntrySharedPtr& entry, int) {
            if (entry->key().hash == m_resourceHash) {
                resource = entry;
                return false;
            }
            // Exponent 0 is already full capture, so such entries have nothing to gain.
            return entry->exponent() != 0 && !entry->isIgnored();
        });
    if (!done) {
        correctRepeatedly(resource, INCREASE);
    }
    return m_estimate;
}

std::uint64_t TopXsortedVector::resourceLimit(std::uint64_t estimate, std::int32_t limitPercent)
{
    EntrySharedPtr resource;
    bool othersRaised = false;
    for (const EntrySharedPtr& entry : m_sorted) {
        if (entry->key().hash == m_resourceHash) {
            resource = entry;
        } else if (entry->exponent() != 0) {
            othersRaised = true;
        }
    }
    // The resource entry is limited only if some other sorted entry is already reduced; the rest
    // entry is not considered for this.
    if (resource == nullptr || !othersRaised) {
        return estimate;
    }
    const auto limit = static_cast<std::uint64_t>(std::max(limitPercent, 0));
    std::uint64_t percent = share(*resource, estimate);
    for (int i = 0; i < SORTED_RESOURCE_STEPS && percent > limit; ++i) {
        // Checked before each step, so the last step may still take the entry below the minimum.
        if (resource->captured() < RESOURCE_MIN_CAPTURED) {
            break;
        }
        estimate = step(resource, DECREASE);
        percent = share(*resource, estimate);
        logResourceStep(percent, *resource);
    }
    return estimate;
}

} // namespace correlation::sampling
