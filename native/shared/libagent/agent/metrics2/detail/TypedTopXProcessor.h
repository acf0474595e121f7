#pragma once

// Top-X for one bucket and one subscription: the entries ranked by the subscription's
// criterion and direction, the first `limit` kept in order, the rest folded into a remainder.
// Only the kept entries are sorted (selection first); the working list is reused.

#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/detail/TimeBucket.h>

#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace agent::metrics2::detail {

struct TopXCounters {
    std::size_t emptyEntries = 0;
    std::size_t invalidEntries = 0;
    std::size_t invalidSortKeys = 0;
};

/// V is the value type of the metric (std::int64_t or double), K the sort key's.
template <class V, class K>
class TypedTopXProcessor {
public:
    using Entry = TimeBucketEntry<V>;

    TypedTopXProcessor() { m_pairs.reserve(INITIAL_CAPACITY); }

    TopXCounters process(TimeBucketEntryPtrSpan<V> entries, const TopXSettings& settings,
                         std::vector<const Entry*>& selected, SummaryStatistics<V>& remainder)
    {
        m_counters = {};
        m_pairs.clear();
        for (const Entry* entry : entries) {
            if (entry->second.count == 0) {
                ++m_counters.emptyEntries;
            } else if (!entry->second.valid) {
                ++m_counters.invalidEntries;
            } else {
                m_pairs.emplace_back(K{}, entry);
            }
        }
        fetchSortKey(settings.criterion);
        if constexpr (std::is_floating_point_v<K>) {
            const auto end = std::remove_if(m_pairs.begin(), m_pairs.end(),
                                            [](const Pair& p) { return !std::isfinite(p.first); });
            m_counters.invalidSortKeys += static_cast<std::size_t>(m_pairs.end() - end);
            m_pairs.erase(end, m_pairs.end());
        }
        const std::size_t kept = topAndSort(settings.limit, settings.direction);
        selected.clear();
        for (std::size_t i = 0; i < kept; ++i) {
            selected.push_back(m_pairs[i].second);
        }
        remainder = SummaryStatistics<V>{};
        for (std::size_t i = kept; i < m_pairs.size(); ++i) {
            remainder.merge(m_pairs[i].second->second);
        }
        return m_counters;
    }

private:
    static constexpr std::size_t INITIAL_CAPACITY = 1024;
    using Pair = std::pair<K, const Entry*>;

    void fetchSortKey(TopXCriterion criterion)
    {
        for (Pair& pair : m_pairs) {
            const SummaryStatistics<V>& s = pair.second->second;
            switch (criterion) {
            case TopXCriterion::MIN:
                pair.first = static_cast<K>(s.min);
                break;
            case TopXCriterion::MAX:
                pair.first = static_cast<K>(s.max);
                break;
            case TopXCriterion::AVG:
                pair.first = static_cast<K>(
                    s.count == 0 ? 0.0 : static_cast<double>(s.sum) / static_cast<double>(s.count));
                break;
            case TopXCriterion::COUNT:
                pair.first = static_cast<K>(s.count);
                break;
            case TopXCriterion::SUM:
                pair.first = static_cast<K>(s.sum);
                break;
            default:
                UTIL_THROW(util::AssertionErrorException("invalid top X criterion " +
                                                         toString(criterion)));
            }
        }
    }

    std::size_t topAndSort(std::uint32_t limit, TopXDirection direction)
    {
        if (direction == TopXDirection::UPPER) {
            return select(limit, [](const Pair& a, const Pair& b) { return a.first > b.first; });
        }
        if (direction == TopXDirection::LOWER) {
            return select(limit, [](const Pair& a, const Pair& b) { return a.first < b.first; });
        }
        UTIL_THROW(util::AssertionErrorException("invalid top X direction " + toString(direction)));
    }

    template <class Less>
    std::size_t select(std::uint32_t limit, Less less)
    {
        const std::size_t count = m_pairs.size();
        if (limit < count) {
            const auto middle = m_pairs.begin() + static_cast<std::ptrdiff_t>(limit);
            std::nth_element(m_pairs.begin(), middle, m_pairs.end(), less);
            std::sort(m_pairs.begin(), middle, less);
            return limit;
        }
        std::sort(m_pairs.begin(), m_pairs.end(), less);
        return count;
    }

    std::vector<Pair> m_pairs;
    TopXCounters m_counters;
};

} // namespace agent::metrics2::detail
