#include <agent/metrics2/detail/CustomMetricsReportSerializer.h>

#include <agent/metrics2/detail/MetricsClock.h>

#include <basics/string/EncodedString.h>
#include <protostream/OutputBuffer.h>
#include <protostream/Protostream.h>
#include <protostream/detail/PackedFields.h>
#include <protostream/metrics/CustomMetricsReport.proto.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace agent::metrics2::detail {

namespace {

using protostream::protocols::messages::metrics::CustomMetricsBulkEncoder;
using protostream::protocols::messages::metrics::CustomMetricsReportEncoder;

constexpr std::int32_t CUSTOM_METRICS_REPORT = 191;
constexpr std::int32_t PROCESS_GROUP_INSTANCE = 2;
constexpr std::size_t REPORT_BUFFER_SIZE = 1024;

} // namespace

struct CustomMetricsReportSerializer::Impl::BucketReport {
    explicit BucketReport(std::int64_t startMillis)
        : timestamp(startMillis), buffer(REPORT_BUFFER_SIZE), report(buffer),
          bulk(report.startCustomMetricsBulk())
    {
    }

    std::int64_t timestamp;
    protostream::OutputBuffer buffer;
    CustomMetricsReportEncoder report;
    CustomMetricsBulkEncoder bulk;
};

CustomMetricsReportSerializer::Impl::Impl(util::Log* log, util::RuntimeBooleanProperty debugReports,
                                          const IMetricsClock& clock,
                                          const CustomMetricsEntityAssociation& association)
    : m_log(log), m_debugReports(std::move(debugReports)), m_clock(clock),
      m_association(association)
{
    // A dimension the key does not hold is sent as an empty text marked unavailable.
    m_helper.setDefaultDimension(
        util::HashableString(basics::string::EncodedString(std::string(), 0), 0, false, true));
}

CustomMetricsReportSerializer::Impl::~Impl() = default;

void CustomMetricsReportSerializer::Impl::reset()
{
    m_reports.clear();
    m_stats = {};
}

CustomMetricsReportSerializer::Impl::BucketReport&
CustomMetricsReportSerializer::Impl::reportFor(std::int64_t bucketIndex)
{
    auto& slot = m_reports[bucketIndex];
    if (!slot) {
        slot = std::make_unique<BucketReport>(m_clock.bucketStartMillis(bucketIndex));
    }
    return *slot;
}

void CustomMetricsReportSerializer::Impl::addIntegerBuckets(
    MetricType metricType, std::uint32_t dimensionCount, TimeBucketList<std::int64_t>& buckets,
    std::span<const SubscriptionSettings> subscriptions)
{
    addBuckets(metricType, dimensionCount, buckets, subscriptions);
}

void CustomMetricsReportSerializer::Impl::addFloatingPointBuckets(
    MetricType metricType, std::uint32_t dimensionCount, TimeBucketList<double>& buckets,
    std::span<const SubscriptionSettings> subscriptions)
{
    addBuckets(metricType, dimensionCount, buckets, subscriptions);
}

template <class T>
void CustomMetricsReportSerializer::Impl::addBuckets(
    MetricType metricType, std::uint32_t dimensionCount, TimeBucketList<T>& buckets,
    std::span<const SubscriptionSettings> subscriptions)
{
    for (auto& bucket : buckets) {
        if (!bucket) {
            continue;
        }
        BucketReport& report = reportFor(bucket->getBucketIndex());
        for (const SubscriptionSettings& subscription : subscriptions) {
            addSubscription(report, metricType, dimensionCount, *bucket, subscription);
        }
        bucket.reset();
    }
    buckets.clear();
}

template <class V, class K>
void CustomMetricsReportSerializer::Impl::runTopX(TypedTopXProcessor<V, K>& processor,
                                                  const SubscriptionSettings& subscription,
                                                  std::vector<const TimeBucketEntry<V>*>& entries,
                                                  std::vector<const TimeBucketEntry<V>*>& selected,
                                                  SummaryStatistics<V>& remainder)
{
    const TopXCounters counters = processor.process(entries, subscription.topX, selected, remainder);
    m_stats.emptyEntriesDropped += counters.emptyEntries;
    m_stats.invalidEntriesDropped += counters.invalidEntries;
    m_stats.invalidSortKeysDropped += counters.invalidSortKeys;
}

template <class T>
void CustomMetricsReportSerializer::Impl::addSubscription(BucketReport& report,
                                                          MetricType metricType,
                                                          std::uint32_t dimensionCount,
                                                          const TimeBucket<T>& bucket,
                                                          const SubscriptionSettings& subscription)
{
    constexpr bool integer = std::is_same_v<T, std::int64_t>;
    auto& entries = [this]() -> auto& {
        if constexpr (integer) {
            return m_intEntries;
        } else {
            return m_doubleEntries;
        }
    }();
    auto& selected = [this]() -> auto& {
        if constexpr (integer) {
            return m_intSelected;
        } else {
            return m_doubleSelected;
        }
    }();
    bucket.getEntries(entries);
    SummaryStatistics<T> remainder;
    if (dimensionCount > 0) {
        // Integer values rank by a double key only for averages; floating-point ones by an
        // integer key only for counts.
        const TopXCriterion criterion = subscription.topX.criterion;
        if constexpr (integer) {
            if (criterion == TopXCriterion::AVG) {
                runTopX(m_intByDouble, subscription, entries, selected, remainder);
            } else {
                runTopX(m_intByInt, subscription, entries, selected, remainder);
            }
        } else {
            if (criterion == TopXCriterion::COUNT) {
                runTopX(m_doubleByInt, subscription, entries, selected, remainder);
            } else {
                runTopX(m_doubleByDouble, subscription, entries, selected, remainder);
            }
        }
        remainder.merge(bucket.overflow());
    } else {
        remainder = bucket.overflow();
        for (const auto* entry : entries) {
            remainder.merge(entry->second);
        }
        selected.clear();
    }
    if (m_debugReports.get()) {
        dump(metricType, subscription, selected, remainder, dimensionCount);
    }
    const auto result = m_helper.writeSubscription(report.bulk, metricType, dimensionCount,
                                                   subscription.subscriptionId, selected, remainder);
    m_stats.reportsWritten += result.reportsWritten;
    m_stats.remaindersWritten += result.remaindersWritten;
    m_stats.emptyEntriesDropped += result.emptyEntries;
    m_stats.invalidEntriesDropped += result.invalidEntries;
    m_stats.invalidRemaindersDropped += result.invalidRemainder;
}

template <class T>
void CustomMetricsReportSerializer::Impl::dump(MetricType metricType,
                                               const SubscriptionSettings& subscription,
                                               const std::vector<const TimeBucketEntry<T>*>& selected,
                                               const SummaryStatistics<T>& remainder,
                                               std::uint32_t dimensionCount)
{
    if (!util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    const auto id = static_cast<std::int64_t>(subscription.subscriptionId);
    util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, "SUB-{}: {}, {} entries, R={}", id,
                            toString(metricType), selected.size(), remainder.toString());
    for (const auto* entry : selected) {
        std::string line = fmt::format("SUB-{}{}", id, entry->second.toString());
        std::size_t position = 0;
        for (std::uint32_t i = 0; i < dimensionCount; ++i) {
            protostream::detail::PackedField field;
            protostream::detail::readNextField(entry->first, position, field);
            line += '@';
            line += field.text;
        }
        util::Log::logMessage(m_log, util::Log::LEVEL_DEBUG, line.c_str());
    }
}

std::vector<communication::SerializedUniqueMessage>
CustomMetricsReportSerializer::Impl::serialize(communication::MessageAllocator& allocator)
{
    auto reports = std::move(m_reports);
    m_reports.clear();
    std::vector<communication::SerializedUniqueMessage> messages;
    messages.reserve(reports.size());
    for (auto& [index, report] : reports) {
        {
            auto entity = report->bulk.startEntity();
            entity.writeEntityType(m_association.entityType);
            entity.writeEntityId(m_association.entityId);
            if (m_association.entityType == PROCESS_GROUP_INSTANCE) {
                entity.writePid(m_association.pid);
            }
        }
        report->bulk.close();
        report->report.writeTimestamp(static_cast<std::uint64_t>(report->timestamp));
        report->report.close();
        messages.push_back(
            protostream::makeSerializedUniqueMessage(report->buffer, allocator, CUSTOM_METRICS_REPORT));
    }
    return messages;
}

} // namespace agent::metrics2::detail
