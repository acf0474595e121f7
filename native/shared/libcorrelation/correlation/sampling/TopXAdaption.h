#pragma once

#include <correlation/sampling/Entry.h>
#include <correlation/sampling/SamplingSettings.h>

#include <cstdint>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

struct TopXMap;

/// What the two adaptions share: the period's entries sorted by count (largest first), the
/// rest entry, the threshold and the running estimate of the paths the current exponents
/// capture. The estimate is kept up to date entry by entry as exponents move, so a correction
/// costs one entry, not a pass over the list.
class TopXAdaptionBase {
public:
    /// The direction of one correction: DECREASE raises an exponent (fewer paths captured),
    /// INCREASE lowers one.
    enum AdjustMode : int { DECREASE = 0, INCREASE = 1 };

    struct CorrectResult {
        std::uint64_t estimate = 0;
        bool reached = false;
    };

    /// The estimate of the current exponents, summed anew.
    std::uint64_t estimate() const;
    const std::vector<EntrySharedPtr>& sorted() const noexcept { return m_sorted; }
    /// floor(floor(count * 100 / base) / 2^exponent); 0 for base 0.
    static std::uint64_t share(const Entry& entry, std::uint64_t base) noexcept;

protected:
    TopXAdaptionBase(const TopXMap& map, std::uint64_t threshold, std::string prefix,
                     util::Log* log);
    virtual ~TopXAdaptionBase() = default;

    /// Whether a listed entry (or the rest entry) counts in the estimate.
    virtual bool counts(const Entry& entry, bool rest) const = 0;
    std::uint64_t contribution(const Entry& entry, bool rest) const;
    /// One step of an entry's exponent in the mode; returns the new estimate.
    std::uint64_t step(const EntrySharedPtr& entry, AdjustMode mode);
    CorrectResult correct(AdjustMode mode, EntrySharedPtr& entry);
    void logResourceStep(std::uint64_t percent, const Entry& resource) const;
    /// Up to `passes` passes over the list, smallest counts first, correcting each entry that
    /// `select(entry, pass)` accepts, then the rest entry; with `untilUnchanged` a pass that
    /// leaves the estimate as it was ends them. True as soon as a correction succeeds.
    template <typename Select>
    bool correctInPasses(int passes, AdjustMode mode, bool untilUnchanged, Select select);
    /// Corrects an entry (none: nothing) as many times as its exponent is now, stopping on
    /// success.
    void correctRepeatedly(EntrySharedPtr& entry, AdjustMode mode);
    void startEstimate() { m_estimate = estimate(); }

    std::vector<EntrySharedPtr> m_sorted;
    EntrySharedPtr m_rest;
    std::uint64_t m_threshold;
    std::string m_prefix;
    util::Log* m_log;
    std::uint64_t m_estimate = 0;
};

/// The adaption used while reduction rules keep their own exponents: lowers the smallest keys
/// first until the estimate meets the threshold, and keeps the static-resource entry below its
/// share of the threshold.
class TopXAdaption : public TopXAdaptionBase {
public:
    using TopXAdaptionBase::AdjustMode;
    using TopXAdaptionBase::CorrectResult;

    /// `resourceHash` names the resource entry among the map's entries (none when absent).
    TopXAdaption(const TopXMap& map, std::uint64_t resourceHash, std::uint64_t threshold,
                 std::string prefix);

    /// Moves the exponents towards the threshold; returns the final estimate.
    std::uint64_t adapt(std::uint64_t threshold);
    CorrectResult correctExponent(AdjustMode mode, EntrySharedPtr& entry);

private:
    bool counts(const Entry& entry, bool rest) const override;
    std::uint64_t decreaseToThreshold();
    std::uint64_t increaseToThreshold();
    std::uint64_t resourceLimit(std::uint64_t estimate);

    EntrySharedPtr m_resource;
    SamplingSettings m_settings;
};

/// The adaption used otherwise: raises exponents only for rule keys' sake, lowers them until
/// the threshold is met, and keeps the static-resource entry below its share.
class TopXsortedVector : public TopXAdaptionBase {
public:
    using TopXAdaptionBase::AdjustMode;
    using TopXAdaptionBase::CorrectResult;

    /// `log` null: no log lines.
    TopXsortedVector(const TopXMap& map, std::uint64_t resourceHash, std::uint64_t threshold,
                     std::string prefix, util::Log* log);

    std::uint64_t adapt(Correlation& correlation, std::uint64_t threshold);
    CorrectResult correctExponent(Correlation& correlation, AdjustMode mode,
                                  EntrySharedPtr& entry);

private:
    bool counts(const Entry& entry, bool rest) const override;
    std::uint64_t decreaseToThreshold(Correlation& correlation);
    std::uint64_t increaseToThreshold(Correlation& correlation);
    std::uint64_t resourceLimit(std::uint64_t estimate, std::int32_t limitPercent);
    /// Whether an effective URL or RPC rule set has an entry of its kind in the list.
    bool hasRuleEntries(Correlation& correlation) const;

    std::uint64_t m_resourceHash;
};

} // namespace correlation::sampling
