#pragma once

#include <agent/metrics2/detail/MetricTimeSeries.h>

#include <util/SpinLock.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace agent::metrics2 {

/// A live code-module metric (over std::int64_t or double). It carries a time series only
/// while it is attached, that is while a subscription wants it and cluster time is known.
template <class T>
class Metric {
public:
    using TimeSeries = detail::MetricTimeSeries<T>;

    explicit Metric(std::uint32_t dimensionCount) noexcept : m_dimensionCount(dimensionCount) {}
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    std::uint32_t getDimensionCount() const noexcept { return m_dimensionCount; }

    /// Creates the time series on the store when there is none, then sets its limit.
    void attach(const std::shared_ptr<detail::TimeBucketStore>& store, std::size_t maxEntries)
    {
        std::lock_guard lock(m_lock);
        if (!m_series) {
            m_series = std::make_unique<TimeSeries>(store);
        }
        m_series->setMaxEntries(maxEntries);
    }

    void setMaxEntries(std::size_t count)
    {
        std::lock_guard lock(m_lock);
        if (m_series) {
            m_series->setMaxEntries(count);
        }
    }

    /// Drops the time series with all its buckets.
    void detach()
    {
        std::unique_ptr<TimeSeries> gone;
        std::lock_guard lock(m_lock);
        gone = std::move(m_series);
    }

    bool isAttached()
    {
        std::lock_guard lock(m_lock);
        return m_series != nullptr;
    }

    /// Empties out (destroying what it held), then moves the complete buckets below
    /// bucketIndex into it.
    void collect(std::int64_t bucketIndex, detail::TimeBucketList<T>& out)
    {
        out.clear();
        std::lock_guard lock(m_lock);
        if (m_series) {
            m_series->collectBefore(bucketIndex, out);
        }
    }

    /// Runs fn with the time series (null when detached) under the metric's lock: the way in
    /// for a recorder of values.
    template <class Function>
    decltype(auto) withTimeSeries(Function&& fn)
    {
        std::lock_guard lock(m_lock);
        return fn(m_series.get());
    }

private:
    const std::uint32_t m_dimensionCount;
    util::SpinLock m_lock;
    std::unique_ptr<TimeSeries> m_series;
};

} // namespace agent::metrics2
