#include <agent/metrics2/detail/TimeBucketStore.h>

#include <util/Log.h>

#include <chrono>
#include <mutex>

namespace agent::metrics2::detail {

TimeBucketStore::TimeBucketStore(util::Log* log, const IMetricsClock& clock,
                                 std::size_t maxRetiredBucketCount)
    : m_log(log), m_clock(clock), m_maxRetired(maxRetiredBucketCount),
      m_throttle(std::chrono::nanoseconds(std::chrono::hours(1)).count())
{
}

void TimeBucketStore::bucketsDropped(std::size_t count)
{
    {
        std::lock_guard lock(m_lock);
        if (m_throttle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_INFO,
                "{} code module metric time buckets dropped to limit memory consumption {}", count,
                m_throttle.occurrenceNote());
        }
    }
    m_dropped.fetch_add(count);
}

} // namespace agent::metrics2::detail
