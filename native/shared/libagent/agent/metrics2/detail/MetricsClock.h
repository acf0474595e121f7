#pragma once

#include <cstdint>

namespace util {
class IClockProvider;
}

namespace agent::metrics2::detail {

/// Which time bucket the cluster clock is in, and where a bucket starts.
class IMetricsClock {
public:
    virtual ~IMetricsClock() = default;
    /// Whether cluster time is known yet; the other two need it.
    virtual bool isAvailable() const = 0;
    virtual std::int64_t currentBucketIndex() const = 0;
    /// The bucket's start in milliseconds of cluster time.
    virtual std::int64_t bucketStartMillis(std::int64_t bucketIndex) const = 0;
};

class MetricsClock final : public IMetricsClock {
public:
    /// util::IllegalArgumentException "clusterTimeProvider != nullptr" or
    /// "timeBucketDuration > 0".
    MetricsClock(const util::IClockProvider* clusterTimeProvider, std::int64_t timeBucketDuration);

    bool isAvailable() const override;
    std::int64_t currentBucketIndex() const override;
    std::int64_t bucketStartMillis(std::int64_t bucketIndex) const override;
    std::int64_t getBucketDurationMillis() const noexcept { return m_durationMs; }

private:
    const util::IClockProvider* m_clock;
    std::int64_t m_durationMs;
};

} // namespace agent::metrics2::detail
