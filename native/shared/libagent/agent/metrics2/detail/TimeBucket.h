#pragma once

// One code-module metric's values in one time bucket: a statistics record per combination of
// dimension values (the key is the packed list of the values, one item per dimension), and
// an overflow record for values held without their dimensions.

#include <agent/metrics2/detail/SummaryStatistics.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent::metrics2::detail {

/// Dimension values (or names) as one packed list of texts: see protostream/detail/PackedFields.h.
using packedStringList = std::string;

template <class T>
class TimeBucket {
public:
    using Map = std::unordered_map<packedStringList, SummaryStatistics<T>>;
    using Entry = typename Map::value_type;

    explicit TimeBucket(std::int64_t bucketIndex) noexcept : m_bucketIndex(bucketIndex) {}

    std::int64_t getBucketIndex() const noexcept { return m_bucketIndex; }
    Map& entries() noexcept { return m_entries; }
    const Map& entries() const noexcept { return m_entries; }
    SummaryStatistics<T>& overflow() noexcept { return m_overflow; }
    const SummaryStatistics<T>& overflow() const noexcept { return m_overflow; }

    /// Clears out, then appends every entry with a count, in map order.
    void getEntries(std::vector<const Entry*>& out) const
    {
        out.clear();
        for (const Entry& entry : m_entries) {
            if (entry.second.count != 0) {
                out.push_back(&entry);
            }
        }
    }

private:
    Map m_entries;
    SummaryStatistics<T> m_overflow;
    std::int64_t m_bucketIndex;
};

template <class T>
using TimeBucketEntry = typename TimeBucket<T>::Entry;
template <class T>
using TimeBucketEntryPtrSpan = std::span<const TimeBucketEntry<T>* const>;
/// Buckets handed from a series to its collector, by ownership.
template <class T>
using TimeBucketList = std::vector<std::unique_ptr<TimeBucket<T>>>;

} // namespace agent::metrics2::detail
