#pragma once

#include <correlation/sampling/Entry.h>
#include <correlation/sampling/RootPathStatistics.h>
#include <correlation/sampling/SamplingSettings.h>

#include <cstdint>
#include <map>
#include <vector>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

class SharedGenerator;

/// One period's selection: the keys that get an entry of their own (at most 25 of URL rules,
/// 25 of RPC rules and `topXsize` per analyzer type) and the rest entry that all other paths
/// share, with the first exponents of all of them.
struct TopXMap {
    /// Estimated root paths of the period by kind of entry.
    struct Counts {
        std::uint64_t enforcedIgnored = 0;
        std::uint64_t fixed = 0;
        std::uint64_t adaptive = 0;
    };

    std::map<std::uint64_t, EntrySharedPtr> entries;
    EntrySharedPtr restPtr;
    std::uint64_t restBuckets = 0;
    SamplingSettings settings;

    /// The first exponents: each entry's count against its fair share of the threshold.
    void assignInitialExponents(std::uint64_t total, std::uint32_t bucketSizePercent,
                                std::uint32_t topXsize, std::uint64_t threshold);
    /// Under fixed agent sampling, instead of the first exponents and the adaption.
    void applyFixedExponent();
    Counts resultCounts() const;
    /// The first exponent of one entry at a load (total in percent of the threshold), an
    /// average per bucket and a number of buckets.
    void assignExponent(Entry& entry, std::uint64_t load, std::uint64_t average,
                        std::uint64_t buckets) const;
    /// The exponent of the band search alone: V in percent of the fair share, starting at
    /// factor + 1 for 200..400 % and one more for each doubling; 0 below 200 %, at most 15.
    static std::uint32_t bandExponent(std::uint64_t share, std::int32_t factor) noexcept;
};

/// The Top-X selection of the period's records, sorted by count (largest first).
TopXMap buildTopXMap(Correlation& correlation,
                     const std::vector<RootPathStatistics::Record>& sortedRecords,
                     std::uint32_t topXsize, const SamplingSettings& settings,
                     SharedGenerator* generator = nullptr);

/// The rest entry of a fresh result: no key, exponent 0, captured for the adaptive reason.
EntrySharedPtr makeRestEntry(SharedGenerator* generator, std::uint32_t exponent = 0,
                             std::uint64_t captureReason = 1, const char* name = "Rest");

} // namespace correlation::sampling
