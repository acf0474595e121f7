#pragma once

#include <util/LogThrottle.h>
#include <util/SpinLock.h>

#include <atomic>
#include <cstddef>

namespace util {
class Log;
}

namespace agent::metrics2::detail {

class IMetricsClock;

/// What all time series of one subscription manager share: the clock, the retired-bucket
/// limit, and the count of buckets dropped to keep memory bounded.
class TimeBucketStore {
public:
    TimeBucketStore(util::Log* log, const IMetricsClock& clock, std::size_t maxRetiredBucketCount);

    const IMetricsClock& getClock() const noexcept { return m_clock; }
    std::size_t getMaxRetiredBucketCount() const noexcept { return m_maxRetired; }

    void timeSeriesCreated() noexcept { m_timeSeriesCount.fetch_add(1); }
    void timeSeriesDestroyed() noexcept { m_timeSeriesCount.fetch_sub(1); }
    std::size_t getTimeSeriesCount() const noexcept { return m_timeSeriesCount.load(); }

    /// Counts dropped buckets; logs at most once an hour.
    void bucketsDropped(std::size_t count);
    std::size_t getDroppedBucketCount() const noexcept { return m_dropped.load(); }

private:
    util::Log* m_log;
    const IMetricsClock& m_clock;
    std::size_t m_maxRetired;
    std::atomic<std::size_t> m_timeSeriesCount{0};
    util::SpinLock m_lock;
    util::LogThrottle m_throttle;
    std::atomic<std::size_t> m_dropped{0};
};

} // namespace agent::metrics2::detail
