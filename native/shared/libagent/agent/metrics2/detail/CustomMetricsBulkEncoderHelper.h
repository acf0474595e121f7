#pragma once

// Writes the reports of custom-metric time series into an open CustomMetricsBulk: one report
// per series, or one remainder report standing for the series not written one by one. The
// choice of series (per subscription) is the metric pipeline's; this class writes one report
// at a time and keeps the state that reports share.

#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/detail/SummaryStatistics.h>
#include <agent/metrics2/detail/TimeBucket.h>

#include <protostream/metrics/CustomMetricsReport.proto.h>

#include <util/HashableString.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace agent::metrics2::detail {

class CustomMetricsBulkEncoderHelper {
public:
    using BulkEncoder = protostream::protocols::messages::metrics::CustomMetricsBulkEncoder;

    /// One report's series: its subscription, the number of dimension values, the stored
    /// dimension records (each a CCSID (16 bits), a length (64 bits) and the text, in the
    /// machine's byte order) and whether it is the remainder report.
    struct Series {
        std::uint64_t subscriptionId = 0;
        std::size_t dimensionCount = 0;
        std::string_view dimensionRecords;
        bool remainder = false;
    };

    void writeIntCounter(BulkEncoder& bulk, const Series& series,
                         const SummaryStatistics<std::int64_t>& statistics);
    void writeFpCounter(BulkEncoder& bulk, const Series& series,
                        const SummaryStatistics<double>& statistics);
    void writeIntGauge(BulkEncoder& bulk, const Series& series,
                       const SummaryStatistics<std::int64_t>& statistics);
    void writeFpGauge(BulkEncoder& bulk, const Series& series,
                      const SummaryStatistics<double>& statistics);
    void writeIntSummaryStat(BulkEncoder& bulk, const Series& series,
                             const SummaryStatistics<std::int64_t>& statistics);
    void writeFpSummaryStat(BulkEncoder& bulk, const Series& series,
                            const SummaryStatistics<double>& statistics);

    struct WriteSubscriptionResult {
        std::size_t reportsWritten = 0;
        std::size_t remaindersWritten = 0;
        /// 1 when the remainder had values but invalid statistics and was left out.
        std::size_t invalidRemainder = 0;
        std::size_t emptyEntries = 0;
        std::size_t invalidEntries = 0;
    };

    /// One subscription's elements of the metric type: the remainder (when it holds values
    /// and is valid) and then each selected entry that has values and is valid. Written back
    /// to front, so on the wire the entries come last selected first, then the remainder.
    /// util::AssertionErrorException "invalid integer metric type" (or "invalid float metric
    /// type") for a type of the other kind.
    WriteSubscriptionResult writeSubscription(BulkEncoder& bulk, MetricType metricType,
                                              std::uint32_t dimensionCount,
                                              SubscriptionId subscriptionId,
                                              TimeBucketEntryPtrSpan<std::int64_t> entries,
                                              const SummaryStatistics<std::int64_t>& remainder);
    WriteSubscriptionResult writeSubscription(BulkEncoder& bulk, MetricType metricType,
                                              std::uint32_t dimensionCount,
                                              SubscriptionId subscriptionId,
                                              TimeBucketEntryPtrSpan<double> entries,
                                              const SummaryStatistics<double>& remainder);

    /// Written in place of a dimension that has no CCSID (missing or cut-off records).
    void setDefaultDimension(util::HashableString value) { m_defaultDimension = std::move(value); }
    const util::HashableString& getDefaultDimension() const noexcept { return m_defaultDimension; }

    std::uint64_t getReportCount() const noexcept { return m_reportCount; }
    std::uint64_t getRemainderReportCount() const noexcept { return m_remainderReportCount; }

    /// Reads the record at offset: its text and CCSID, the offset moved behind it. When no
    /// whole record remains: an empty text with CCSID 0, the offset unchanged.
    static void readDimensionRecord(std::string_view records, std::size_t& offset,
                                    util::HashableString& target);

private:
    template <class T, class Write>
    WriteSubscriptionResult writeSubscriptionWith(std::uint32_t dimensionCount,
                                                  SubscriptionId subscriptionId,
                                                  TimeBucketEntryPtrSpan<T> entries,
                                                  const SummaryStatistics<T>& remainder,
                                                  Write write);
    template <class Report>
    void writeReportKey(Report& report, const Series& series);
    /// Statistics, then the key, into a freshly started report, which is closed afterwards.
    template <class Report, class Statistics>
    void writeStatsReport(Report&& report, const Series& series, const Statistics& statistics);

    std::vector<util::HashableString> m_dimensions;
    util::HashableString m_defaultDimension;
    std::uint64_t m_reportCount = 0;
    std::uint64_t m_remainderReportCount = 0;
};

} // namespace agent::metrics2::detail
