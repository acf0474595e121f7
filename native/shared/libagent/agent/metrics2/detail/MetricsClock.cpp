#include <agent/metrics2/detail/MetricsClock.h>

#include <util/IClockProvider.h>
#include <util/Preconditions.h>

namespace agent::metrics2::detail {

namespace {
constexpr std::int64_t DEFAULT_DURATION_MS = 60000;
constexpr std::int64_t NANOS_PER_MILLI = 1000000;
} // namespace

MetricsClock::MetricsClock(const util::IClockProvider* clusterTimeProvider,
                           std::int64_t timeBucketDuration)
    : m_clock(clusterTimeProvider), m_durationMs(timeBucketDuration)
{
    UTIL_REQUIRE_ARGUMENT(clusterTimeProvider != nullptr);
    UTIL_REQUIRE_ARGUMENT(timeBucketDuration > 0);
}

bool MetricsClock::isAvailable() const
{
    return m_clock->isSynchronized();
}

std::int64_t MetricsClock::currentBucketIndex() const
{
    const std::int64_t nanos = m_clock->now().time_since_epoch().count();
    if (m_durationMs == DEFAULT_DURATION_MS) {
        return nanos / (DEFAULT_DURATION_MS * NANOS_PER_MILLI);
    }
    return nanos / NANOS_PER_MILLI / m_durationMs;
}

std::int64_t MetricsClock::bucketStartMillis(std::int64_t bucketIndex) const
{
    return bucketIndex * m_durationMs;
}

} // namespace agent::metrics2::detail
