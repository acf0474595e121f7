/*
 * Writes the values one subscription gets from one metric as reports into a bulk message. The
 * writeSubscription overloads map the metric type to a writer; writeSubscriptionWith sends the
 * remainder and the usable entries through it and counts what was left out. A report is filled
 * from its last field to its first: value or statistics, then the remainder flag or the
 * dimensions, then the subscription ID. The dimension buffer and the running counts are members,
 * so calls on one helper must not overlap.
 */
#include <agent/metrics2/detail/CustomMetricsBulkEncoderHelper.h>

#include <basics/string/EncodedString.h>
#include <protostream/detail/PackedFields.h>
#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>

#include <cstring>
#include <string>

namespace agent::metrics2::detail {

namespace {

using namespace protostream::protocols::messages::metrics;

// Statistics are written back to front, so on the wire they read min, max, sum, count. What
// follows from the count is left out: max for one value, sum for up to two. The minimum is a
// required field of the statistics message, so it is written also for an empty series (as 0):
// a decoder of the declared schema rejects a message without it.
void writeStats(IntStatsEncoder&& stats, const SummaryStatistics<std::int64_t>& s)
{
    stats.writeCount(s.count);
    // The reader can rebuild what is missing: 3 and 8 go out as count 2, max 8 and min 3, and the
    // sum is 3 + 8 = 11. With 3, 8 and 4 the sum of 15 has to be sent.
    if (s.count >= 3) {
        stats.writeSum(s.sum);
    }
    if (s.count >= 2) {
        stats.writeMax(s.max);
    }
    stats.writeMin(s.count == 0 ? 0 : s.min);
}

void writeStats(FpStatsEncoder&& stats, const SummaryStatistics<double>& s)
{
    stats.writeCount(s.count);
    if (s.count >= 3) {
        stats.writeSum(s.sum);
    }
    if (s.count >= 2) {
        stats.writeMax(s.max);
    }
    stats.writeMin(s.count == 0 ? 0.0 : s.min);
}

} // namespace

// Reads the record at offset and moves offset on to the next, so calls must go in order from 0.
// The text is copied, so target does not depend on records afterwards.
void CustomMetricsBulkEncoderHelper::readDimensionRecord(std::string_view records,
                                                         std::size_t& offset,
                                                         util::HashableString& target)
{
    protostream::detail::PackedField field;
    protostream::detail::readNextField(records, offset, field);
    target = util::HashableString(
        basics::string::EncodedString(std::string(field.text), field.ccsid));
}

// Finishes a report, so it must come after the value has been written. A series without dimensions
// gets only the subscription ID: even a remainder carries no flag then and counts as a plain
// report.
template <class Report>
void CustomMetricsBulkEncoderHelper::writeReportKey(Report& report, const Series& series)
{
    ++m_reportCount;
    if (series.dimensionCount > 0) {
        if (series.remainder) {
            ++m_remainderReportCount;
            report.writeRemainder(true);
        } else {
            // The buffer only grows. After a series with four dimensions, one with two uses slots
            // 0 and 1 while the rest hold old values, so the loops run to dimensionCount, not to
            // the buffer's size.
            if (m_dimensions.size() < series.dimensionCount) {
                m_dimensions.resize(series.dimensionCount);
            }
            std::size_t offset = 0;
            for (std::size_t i = 0; i < series.dimensionCount; ++i) {
                readDimensionRecord(series.dimensionRecords, offset, m_dimensions[i]);
            }
            // The records are read forwards but the dimensions go out last first, hence the
            // buffer. For three dimensions i takes 2, 1, 0; the test sees the value before the
            // decrement, so the body never runs with a wrapped index.
            for (std::size_t i = series.dimensionCount; i-- > 0;) {
                const util::HashableString& dimension = m_dimensions[i];
                // CCSID 0 selects the default dimension, so the position is still filled and the
                // other dimensions do not shift.
                report.writeDimension(dimension.ccsid() == 0 ? m_defaultDimension : dimension);
            }
        }
    }
    report.writeSubscriptionId(series.subscriptionId);
}

// The nested statistics encoder is a temporary that ends with its statement, before the key fields
// of the report are written.
template <class Report, class Statistics>
void CustomMetricsBulkEncoderHelper::writeStatsReport(Report&& report, const Series& series,
                                                      const Statistics& statistics)
{
    writeStats(report.startStats(), statistics);
    writeReportKey(report, series);
}

// A counter sends only the sum; count, minimum and maximum are not reported.
void CustomMetricsBulkEncoderHelper::writeIntCounter(
    BulkEncoder& bulk, const Series& series, const SummaryStatistics<std::int64_t>& statistics)
{
    auto report = bulk.startIntCounter();
    report.writeCounter(statistics.sum);
    writeReportKey(report, series);
}

void CustomMetricsBulkEncoderHelper::writeFpCounter(BulkEncoder& bulk, const Series& series,
                                                    const SummaryStatistics<double>& statistics)
{
    auto report = bulk.startFpCounter();
    report.writeCounter(statistics.sum);
    writeReportKey(report, series);
}

// Gauges and summary statistics carry the same fields; only the message started on the bulk tells
// them apart.
void CustomMetricsBulkEncoderHelper::writeIntGauge(
    BulkEncoder& bulk, const Series& series, const SummaryStatistics<std::int64_t>& statistics)
{
    writeStatsReport(bulk.startIntGauge(), series, statistics);
}

void CustomMetricsBulkEncoderHelper::writeFpGauge(BulkEncoder& bulk, const Series& series,
                                                  const SummaryStatistics<double>& statistics)
{
    writeStatsReport(bulk.startFpGauge(), series, statistics);
}

void CustomMetricsBulkEncoderHelper::writeIntSummaryStat(
    BulkEncoder& bulk, const Series& series, const SummaryStatistics<std::int64_t>& statistics)
{
    writeStatsReport(bulk.startIntSummaryStat(), series, statistics);
}

void CustomMetricsBulkEncoderHelper::writeFpSummaryStat(BulkEncoder& bulk, const Series& series,
                                                        const SummaryStatistics<double>& statistics)
{
    writeStatsReport(bulk.startFpSummaryStat(), series, statistics);
}

// write must end in writeReportKey, whose counters supply the written counts. For a metric with
// dimensions, a valid remainder, one good entry, one empty and one invalid give reportsWritten 2,
// remaindersWritten 1, emptyEntries 1 and invalidEntries 1.
template <class T, class Write>
CustomMetricsBulkEncoderHelper::WriteSubscriptionResult
CustomMetricsBulkEncoderHelper::writeSubscriptionWith(std::uint32_t dimensionCount,
                                                      SubscriptionId subscriptionId,
                                                      TimeBucketEntryPtrSpan<T> entries,
                                                      const SummaryStatistics<T>& remainder,
                                                      Write write)
{
    WriteSubscriptionResult result;
    // The counters run on from call to call; 40 before and 43 after means 3 reports from this one.
    const std::uint64_t reportsBefore = m_reportCount;
    const std::uint64_t remaindersBefore = m_remainderReportCount;
    if (remainder.count > 0) {
        if (remainder.valid) {
            write(Series{subscriptionId, dimensionCount, {}, true}, remainder);
        } else {
            result.invalidRemainder = 1;
        }
    }
    for (const TimeBucketEntry<T>* entry : entries) {
        const SummaryStatistics<T>& statistics = entry->second;
        // Empty is tested first, so an entry with count 0 is counted as empty even when its valid
        // flag is off.
        if (statistics.count == 0) {
            ++result.emptyEntries;
        } else if (!statistics.valid) {
            ++result.invalidEntries;
        } else {
            write(Series{subscriptionId, dimensionCount, entry->first, false}, statistics);
        }
    }
    result.reportsWritten = static_cast<std::size_t>(m_reportCount - reportsBefore);
    result.remaindersWritten = static_cast<std::size_t>(m_remainderReportCount - remaindersBefore);
    return result;
}

CustomMetricsBulkEncoderHelper::WriteSubscriptionResult CustomMetricsBulkEncoderHelper::writeSubscription(
    BulkEncoder& bulk, MetricType metricType, std::uint32_t dimensionCount,
    SubscriptionId subscriptionId, TimeBucketEntryPtrSpan<std::int64_t> entries,
    const SummaryStatistics<std::int64_t>& remainder)
{
    using Writer = void (CustomMetricsBulkEncoderHelper::*)(BulkEncoder&, const Series&,
                                                            const SummaryStatistics<std::int64_t>&);
    // The writer is chosen once for all entries, so a wrong type throws before any report is
    // written or counted.
    Writer writer = nullptr;
    switch (metricType) {
    case MetricType::INTEGER_COUNTER:
        writer = &CustomMetricsBulkEncoderHelper::writeIntCounter;
        break;
    case MetricType::INTEGER_GAUGE:
        writer = &CustomMetricsBulkEncoderHelper::writeIntGauge;
        break;
    case MetricType::INTEGER_SUMMARY_STATISTICS:
        writer = &CustomMetricsBulkEncoderHelper::writeIntSummaryStat;
        break;
    default:
        UTIL_THROW(util::AssertionErrorException("invalid integer metric type"));
    }
    return writeSubscriptionWith<std::int64_t>(
        dimensionCount, subscriptionId, entries, remainder,
        [&](const Series& series, const SummaryStatistics<std::int64_t>& statistics) {
            (this->*writer)(bulk, series, statistics);
        });
}

CustomMetricsBulkEncoderHelper::WriteSubscriptionResult CustomMetricsBulkEncoderHelper::writeSubscription(
    BulkEncoder& bulk, MetricType metricType, std::uint32_t dimensionCount,
    SubscriptionId subscriptionId, TimeBucketEntryPtrSpan<double> entries,
    const SummaryStatistics<double>& remainder)
{
    using Writer = void (CustomMetricsBulkEncoderHelper::*)(BulkEncoder&, const Series&,
                                                            const SummaryStatistics<double>&);
    // Accepts only the floating point types; an integer type paired with double entries throws,
    // again before any output.
    Writer writer = nullptr;
    switch (metricType) {
    case MetricType::FLOATING_POINT_COUNTER:
        writer = &CustomMetricsBulkEncoderHelper::writeFpCounter;
        break;
    case MetricType::FLOATING_POINT_GAUGE:
        writer = &CustomMetricsBulkEncoderHelper::writeFpGauge;
        break;
    case MetricType::FLOATING_POINT_SUMMARY_STATISTICS:
        writer = &CustomMetricsBulkEncoderHelper::writeFpSummaryStat;
        break;
    default:
        UTIL_THROW(util::AssertionErrorException("invalid float metric type"));
    }
    return writeSubscriptionWith<double>(
        dimensionCount, subscriptionId, entries, remainder,
        [&](const Series& series, const SummaryStatistics<double>& statistics) {
            (this->*writer)(bulk, series, statistics);
        });
}

} // namespace agent::metrics2::detail
