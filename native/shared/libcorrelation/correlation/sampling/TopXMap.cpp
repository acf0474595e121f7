#include <correlation/sampling/TopXMap.h>

#include <correlation/Correlation.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <algorithm>
#include <array>

namespace correlation::sampling {

namespace {

constexpr std::size_t MAX_RULE_ENTRIES = 25;
constexpr std::size_t ANALYZER_TYPES = 12;

// a * b / c without overflow, saturated at the largest value.
std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept
{
    const unsigned __int128 value = static_cast<unsigned __int128>(a) * b / c;
    return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

} // namespace

EntrySharedPtr makeRestEntry(SharedGenerator* generator, std::uint32_t exponent,
                             std::uint64_t captureReason, const char* name)
{
    auto entry = std::make_shared<Entry>(SamplingKey{}, 0, AnalyzerType::None, captureReason,
                                         std::string(name), generator);
    entry->setExponent(exponent);
    return entry;
}

TopXMap buildTopXMap(Correlation& correlation,
                     const std::vector<RootPathStatistics::Record>& sortedRecords,
                     std::uint32_t topXsize, const SamplingSettings& settings,
                     SharedGenerator* generator)
{
    TopXMap map;
    map.settings = settings;
    std::array<std::uint32_t, ANALYZER_TYPES> perType{};
    std::size_t urlRules = 0;
    std::size_t rpcRules = 0;
    std::uint64_t rest = 0;
    for (const RootPathStatistics::Record& record : sortedRecords) {
        const auto type = static_cast<std::size_t>(record.analyzerType);
        if (record.key.ruleKind == SamplingKey::URL_RULE && urlRules < MAX_RULE_ENTRIES) {
            ++urlRules;
        } else if (record.key.ruleKind == SamplingKey::RPC_RULE && rpcRules < MAX_RULE_ENTRIES) {
            ++rpcRules;
        } else if (type < ANALYZER_TYPES && perType[type] < topXsize) {
            ++perType[type];
        } else {
            rest += record.count;
            continue;
        }
        auto entry = std::make_shared<Entry>(record.key, record.count, record.analyzerType,
                                             TraceCaptureReason::ATM, record.name, generator);
        entry->setExponent(0);
        map.entries.insert_or_assign(record.key.hash, std::move(entry));
    }
    CorrelationState::Counters& counters = correlation.state().getData()->counters;
    if (urlRules != 0) {
        counters.increment(CorrelationState::URL_SAMPLING_COMPUTATIONS);
    }
    if (rpcRules != 0) {
        counters.increment(CorrelationState::RPC_SAMPLING_COMPUTATIONS);
    }
    map.restPtr = std::make_shared<Entry>(SamplingKey{}, rest, AnalyzerType::None,
                                          TraceCaptureReason::ATM, std::string("Rest"), generator);
    map.restPtr->setExponent(0);
    return map;
}

std::uint32_t TopXMap::bandExponent(std::uint64_t share, std::int32_t factor) noexcept
{
    constexpr std::uint64_t LOW = 200;
    constexpr std::uint64_t HIGH = 400;
    if (share < LOW) {
        return 0;
    }
    const std::int64_t first = static_cast<std::int64_t>(factor) + 1;
    for (int k = 0;; ++k) {
        const std::int64_t exponent = first + k;
        if (exponent > static_cast<std::int64_t>(SamplingCountdown::MAX_EXPONENT)) {
            return SamplingCountdown::MAX_EXPONENT;
        }
        // From k = 56 on the band's upper end passes every 64-bit share.
        if (k >= 56 || share <= (HIGH << k)) {
            return exponent < 0 ? 0u : static_cast<std::uint32_t>(exponent);
        }
    }
}

void TopXMap::assignExponent(Entry& entry, std::uint64_t load, std::uint64_t average,
                             std::uint64_t buckets) const
{
    const SamplingKey& key = entry.key();
    if (buckets == 0 || average == 0) {
        entry.setExponent(0);
        return;
    }
    if (key.isIgnored()) {
        entry.setState(SamplingCountdown::MAX_EXPONENT, TraceCaptureReason::ATM, true, entry.isFixed());
        return;
    }
    if (settings.enableFixedUrlBasedSampling && key.isFixed()) {
        entry.setState(static_cast<std::uint32_t>(std::max(key.factor, 0)),
                       TraceCaptureReason::FIXED, entry.isIgnored(), true);
        return;
    }
    std::uint32_t exponent = 0;
    if (settings.enableFixedReductionRuleBasedSampling && key.isReduction()) {
        exponent = static_cast<std::uint32_t>(key.factor);
    } else {
        // The entry's count in percent of its fair share, divided left to right.
        const std::uint64_t share = mulDiv(load, entry.count(), average) / buckets;
        exponent = bandExponent(share, key.factor);
    }
    entry.setState(exponent, TraceCaptureReason::ATM, entry.isIgnored(), entry.isFixed());
}

void TopXMap::assignInitialExponents(std::uint64_t total, std::uint32_t bucketSizePercent,
                                     std::uint32_t topXsize, std::uint64_t threshold)
{
    const std::uint64_t restCount = restPtr->count();
    const std::uint64_t restShare = total == 0 ? 0 : mulDiv(restCount, 100, total);
    restBuckets = (bucketSizePercent <= 1 || restShare < bucketSizePercent)
                      ? 1
                      : restShare / bucketSizePercent;
    std::uint64_t average = 0;
    if (restCount != 0 && topXsize + restBuckets != 0) {
        average = total / (topXsize + restBuckets);
    } else if (!entries.empty()) {
        average = total / entries.size();
    }
    const std::uint64_t load = threshold == 0 ? 0 : mulDiv(total, 100, threshold);
    for (const auto& [hash, entry] : entries) {
        assignExponent(*entry, load, average, 1);
    }
    assignExponent(*restPtr, load, average, restBuckets);
}

void TopXMap::applyFixedExponent()
{
    const auto exponent = static_cast<std::uint32_t>(settings.fixedAgentExponent);
    for (const auto& [hash, entry] : entries) {
        const SamplingKey& key = entry->key();
        if (key.isIgnored()) {
            entry->setState(SamplingCountdown::MAX_EXPONENT, TraceCaptureReason::FIXED, true, entry->isFixed());
        } else {
            const bool ruleFixed = settings.enableFixedUrlBasedSampling && key.isFixed();
            entry->setState(ruleFixed ? static_cast<std::uint32_t>(key.factor) : exponent,
                            TraceCaptureReason::FIXED, entry->isIgnored(), true);
        }
    }
    restPtr->setState(exponent, TraceCaptureReason::FIXED, restPtr->isIgnored(), true);
    restBuckets = 1;
}

TopXMap::Counts TopXMap::resultCounts() const
{
    Counts counts;
    const auto add = [&](const Entry& entry) {
        if (settings.enableFixedUrlBasedSampling && entry.isFixed()) {
            counts.fixed += entry.captured();
        } else {
            counts.adaptive += entry.captured();
        }
    };
    for (const auto& [hash, entry] : entries) {
        if (entry->isIgnored()) {
            counts.enforcedIgnored += entry->count();
        } else {
            add(*entry);
        }
    }
    add(*restPtr);
    return counts;
}

} // namespace correlation::sampling
