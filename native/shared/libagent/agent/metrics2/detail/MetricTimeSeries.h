#pragma once

#include <agent/metrics2/detail/TimeBucket.h>
#include <agent/metrics2/detail/TimeBucketStore.h>

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>

namespace agent::metrics2::detail {

/// The buckets of one attached metric: the current one (filled by a recorder) and the retired
/// ones waiting to be collected, oldest first, at most the store's limit. Guarded by the
/// metric's lock.
template <class T>
class MetricTimeSeries {
public:
    using Bucket = TimeBucket<T>;
    using RetiredList = boost::container::small_vector<std::unique_ptr<Bucket>, 4>;

    explicit MetricTimeSeries(std::shared_ptr<TimeBucketStore> store) : m_store(std::move(store))
    {
        m_store->timeSeriesCreated();
    }
    ~MetricTimeSeries() { m_store->timeSeriesDestroyed(); }
    MetricTimeSeries(const MetricTimeSeries&) = delete;
    MetricTimeSeries& operator=(const MetricTimeSeries&) = delete;

    const TimeBucketStore& getStore() const noexcept { return *m_store; }
    std::size_t getMaxEntries() const noexcept { return m_maxEntries; }
    void setMaxEntries(std::size_t count) noexcept { m_maxEntries = count; }
    std::int64_t getCollectedUpTo() const noexcept { return m_collectedUpTo; }
    /// The bucket a recorder fills; may be empty.
    std::unique_ptr<Bucket>& currentBucket() noexcept { return m_current; }
    const RetiredList& retired() const noexcept { return m_retired; }

    /// Appends the current bucket (if any) as the newest retired one, first dropping the
    /// oldest so that at most the store's limit remain.
    void retireCurrent()
    {
        if (m_current) {
            const std::size_t limit = m_store->getMaxRetiredBucketCount();
            trimRetired(limit > 0 ? limit - 1 : 0);
            m_retired.push_back(std::move(m_current));
        }
    }

    /// Moves every complete bucket (index below bucketIndex) into out, oldest first.
    void collectBefore(std::int64_t bucketIndex, TimeBucketList<T>& out)
    {
        if (m_collectedUpTo < bucketIndex) {
            retireCurrent();
            m_collectedUpTo = bucketIndex;
        }
        auto keep = m_retired.begin();
        for (auto& bucket : m_retired) {
            if (bucket->getBucketIndex() < bucketIndex) {
                out.push_back(std::move(bucket));
            } else {
                *keep++ = std::move(bucket);
            }
        }
        m_retired.erase(keep, m_retired.end());
        releaseSpareCapacity();
    }

private:
    void trimRetired(std::size_t count)
    {
        if (m_retired.size() <= count) {
            return;
        }
        const std::size_t dropped = m_retired.size() - count;
        try {
            m_store->bucketsDropped(dropped);
        } catch (...) {
            // Only the report of the drop failed; the drop itself goes ahead.
        }
        m_retired.erase(m_retired.begin(),
                        m_retired.begin() + static_cast<std::ptrdiff_t>(dropped));
    }

    void releaseSpareCapacity()
    {
        if (m_retired.capacity() - m_retired.size() <= 3) {
            return;
        }
        RetiredList smaller;
        if (m_retired.size() > smaller.capacity()) {
            smaller.reserve(m_retired.size());
        }
        for (auto& bucket : m_retired) {
            smaller.push_back(std::move(bucket));
        }
        m_retired.swap(smaller);
    }

    std::shared_ptr<TimeBucketStore> m_store;
    std::int64_t m_collectedUpTo = 0;
    std::unique_ptr<Bucket> m_current;
    std::size_t m_maxEntries = 0;
    RetiredList m_retired;
};

} // namespace agent::metrics2::detail
