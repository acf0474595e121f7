#pragma once

#include <correlation/sampling/SamplingKey.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace correlation::sampling {

/// The root paths of the current period per key hash; keys without a rule beyond the key
/// limit share the Rest record. Every operation takes the statistics' spin lock; a new key's
/// record is made before the lock is taken, so the lock is held only for a lookup and a link.
class RootPathStatistics {
public:
    struct Record {
        SamplingKey key;
        std::uint64_t count = 0;
        AnalyzerType analyzerType = AnalyzerType::None;
        std::optional<std::string> name;
        std::uint32_t sampled = 0;
        std::uint32_t ignored = 0;
    };

    RootPathStatistics();

    void add(const SamplingKey& key, AnalyzerType type, const char* name, std::uint32_t maxKeys);
    /// A decided root path: ignored or captured, on the hash's record or the Rest record.
    void countSent(std::uint64_t hash, bool ignored);
    /// (total, records with the Rest record last, whether anything was counted); empties.
    std::tuple<std::uint64_t, std::vector<Record>, bool> takeAndReset();
    void clear();
    /// In a forked child: a lock held by one of the parent's other threads is dropped.
    void resetLockAfterFork() noexcept { m_lock = 0; }

private:
    using Map = std::unordered_map<std::uint64_t, Record>;
    static Record makeRest();
    static Map makeMap();
    /// Whether a key without a record may have one of its own (under the lock).
    bool fits(const SamplingKey& key, std::uint32_t maxKeys) const noexcept;

    mutable std::int32_t m_lock = 0;
    Map m_records;
    Record m_rest = makeRest();
};

} // namespace correlation::sampling
