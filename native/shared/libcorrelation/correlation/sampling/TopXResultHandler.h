#pragma once

#include <correlation/sampling/Entry.h>

#include <boost/unordered_map.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace correlation::sampling {

class SharedGenerator;
struct TopXMap;

/// The installed result set: for every root path the entry that decides it, by key hash, and
/// the rest entry for every other hash. Read by every tracing thread; replaced after each
/// period on the sender thread. Every operation takes the handler's spin lock; entries are
/// made before it is taken and the ones replaced are released after it.
class TopXResultHandler {
public:
    explicit TopXResultHandler(SharedGenerator* generator = nullptr);

    NotifyResult getNotifyResult(std::uint64_t hash) const;
    /// Copies of the entries (map order) and the rest entry.
    std::pair<std::vector<EntrySharedPtr>, EntrySharedPtr> getEntries() const;
    /// A warm-up rest entry of this exponent and reason, unless the current one has both.
    void setRestExponent(std::uint32_t exponent, std::uint64_t captureReason);
    /// Installs a period's selection.
    void setTopX(const TopXMap& map);
    /// No entries, a fresh rest entry with exponent 0.
    void reset();
    /// An entry of the fixed rule's own exponent; false (nothing added) for a negative factor.
    bool addFixed(const SamplingKey& key);
    /// An entry of the reduction rule's exponent, unless the hash has one.
    void addReduction(const SamplingKey& key);
    /// During warm-up under fixed agent sampling: fixed rule keys get their entry, every other
    /// path follows the rest entry at the fixed agent exponent.
    void warmupFixed(std::int32_t fixedAgentExponent, const SamplingKey& key);

    std::uint32_t maxExponent() const noexcept;
    /// In a forked child: the handler's lock and its rest entry's are dropped.
    void resetLocksAfterFork() noexcept;
    std::uint32_t restExponent() const noexcept;

private:
    using Map = boost::unordered_map<std::uint64_t, EntrySharedPtr>;

    void setRestExponentImpl(std::uint32_t exponent, std::uint64_t captureReason);
    /// Inserts a rule entry unless the hash has one; true when the hash has one afterwards.
    void addRuleEntry(const SamplingKey& key, bool fixed);

    SharedGenerator* const m_generator;
    mutable std::int32_t m_lock = 0;
    Map m_entries;
    EntrySharedPtr m_topXresultRest;
    std::uint32_t m_maxExponent = 0;
    std::uint32_t m_restExponent = 0;
};

} // namespace correlation::sampling
