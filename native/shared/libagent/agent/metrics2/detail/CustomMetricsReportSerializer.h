#pragma once

// Builds the CustomMetricsReport messages of one report cycle: one message per bucket index,
// each holding, for every subscription of every metric with a bucket of that index, the
// Top-X entries and the remainder. Counts what it wrote and what it dropped.

#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/metrics2/detail/CodeModuleMetricSubscriptionManager.h>
#include <agent/metrics2/detail/CustomMetricsBulkEncoderHelper.h>
#include <agent/metrics2/detail/TypedTopXProcessor.h>

#include <util/RuntimeProperty.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace agent::communication {
class MessageAllocator;
}

namespace util {
class Log;
}

namespace agent::metrics2::detail {

class IMetricsClock;

/// Which monitored entity the reports speak for.
struct CustomMetricsEntityAssociation {
    std::int32_t entityType = 0;
    std::uint64_t entityId = 0;
    std::uint32_t pid = 0;
};

struct CustomMetricsReportSerializer {
    struct Stats {
        std::size_t reportsWritten = 0;
        std::size_t remaindersWritten = 0;
        std::size_t emptyEntriesDropped = 0;
        std::size_t invalidEntriesDropped = 0;
        std::size_t invalidSortKeysDropped = 0;
        std::size_t invalidRemaindersDropped = 0;
    };

    class Impl;
};

class CustomMetricsReportSerializer::Impl final : public ISubscriptionDataSink {
public:
    Impl(util::Log* log, util::RuntimeBooleanProperty debugReports, const IMetricsClock& clock,
         const CustomMetricsEntityAssociation& association);
    ~Impl() override;

    void addIntegerBuckets(MetricType metricType, std::uint32_t dimensionCount,
                           TimeBucketList<std::int64_t>& buckets,
                           std::span<const SubscriptionSettings> subscriptions) override;
    void addFloatingPointBuckets(MetricType metricType, std::uint32_t dimensionCount,
                                 TimeBucketList<double>& buckets,
                                 std::span<const SubscriptionSettings> subscriptions) override;

    void reset();
    /// One message per bucket index, ascending; the reports are gone afterwards (also when the
    /// allocator refuses, which throws OutOfMessageBuffersException).
    std::vector<communication::SerializedUniqueMessage>
    serialize(communication::MessageAllocator& allocator);
    CustomMetricsReportSerializer::Stats getStats() const noexcept { return m_stats; }

private:
    struct BucketReport;

    template <class T>
    void addBuckets(MetricType metricType, std::uint32_t dimensionCount,
                    TimeBucketList<T>& buckets, std::span<const SubscriptionSettings> subscriptions);
    template <class T>
    void addSubscription(BucketReport& report, MetricType metricType, std::uint32_t dimensionCount,
                         const TimeBucket<T>& bucket, const SubscriptionSettings& subscription);
    template <class V, class K>
    void runTopX(TypedTopXProcessor<V, K>& processor, const SubscriptionSettings& subscription,
                 std::vector<const TimeBucketEntry<V>*>& entries,
                 std::vector<const TimeBucketEntry<V>*>& selected, SummaryStatistics<V>& remainder);
    template <class T>
    void dump(MetricType metricType, const SubscriptionSettings& subscription,
              const std::vector<const TimeBucketEntry<T>*>& selected,
              const SummaryStatistics<T>& remainder, std::uint32_t dimensionCount);
    BucketReport& reportFor(std::int64_t bucketIndex);

    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugReports;
    const IMetricsClock& m_clock;
    CustomMetricsEntityAssociation m_association;
    TypedTopXProcessor<std::int64_t, std::int64_t> m_intByInt;
    TypedTopXProcessor<std::int64_t, double> m_intByDouble;
    TypedTopXProcessor<double, std::int64_t> m_doubleByInt;
    TypedTopXProcessor<double, double> m_doubleByDouble;
    std::vector<const TimeBucketEntry<std::int64_t>*> m_intEntries;
    std::vector<const TimeBucketEntry<std::int64_t>*> m_intSelected;
    std::vector<const TimeBucketEntry<double>*> m_doubleEntries;
    std::vector<const TimeBucketEntry<double>*> m_doubleSelected;
    CustomMetricsBulkEncoderHelper m_helper;
    std::map<std::int64_t, std::unique_ptr<BucketReport>> m_reports;
    CustomMetricsReportSerializer::Stats m_stats;
};

} // namespace agent::metrics2::detail
