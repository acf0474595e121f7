#include <agent/metrics2/detail/CustomMetricsBulkEncoderHelper.h>

#include <basics/string/EncodedString.h>

#include <cstring>
#include <string>

namespace agent::metrics2::detail {

namespace {

using namespace protostream::protocols::messages::metrics;

constexpr std::size_t RECORD_HEADER_SIZE = sizeof(std::uint16_t) + sizeof(std::uint64_t);

// Statistics are written back to front, so on the wire they read min, max, sum, count. What
// follows from the count is left out: max for one value, sum for up to two. The minimum is a
// required field of the statistics message, so it is written also for an empty series (as 0):
// a decoder of the declared schema rejects a message without it.
void writeStats(IntStatsEncoder&& stats, const SummaryStatistics<std::int64_t>& s)
{
    stats.writeCount(s.count);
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

void CustomMetricsBulkEncoderHelper::readDimensionRecord(std::string_view records,
                                                         std::size_t& offset,
                                                         util::HashableString& target)
{
    std::uint16_t ccsid = 0;
    std::uint64_t length = 0;
    const std::size_t available = offset <= records.size() ? records.size() - offset : 0;
    if (available >= RECORD_HEADER_SIZE) {
        std::memcpy(&ccsid, records.data() + offset, sizeof ccsid);
        std::memcpy(&length, records.data() + offset + sizeof ccsid, sizeof length);
    }
    if (available < RECORD_HEADER_SIZE || length > available - RECORD_HEADER_SIZE) {
        target = util::HashableString(basics::string::EncodedString(std::string(), 0));
        return;
    }
    const char* text = records.data() + offset + RECORD_HEADER_SIZE;
    target = util::HashableString(
        basics::string::EncodedString(std::string(text, static_cast<std::size_t>(length)), ccsid));
    offset += RECORD_HEADER_SIZE + static_cast<std::size_t>(length);
}

template <class Report>
void CustomMetricsBulkEncoderHelper::writeReportKey(Report& report, const Series& series)
{
    ++m_reportCount;
    if (series.dimensionCount > 0) {
        if (series.remainder) {
            ++m_remainderReportCount;
            report.writeRemainder(true);
        } else {
            if (m_dimensions.size() < series.dimensionCount) {
                m_dimensions.resize(series.dimensionCount);
            }
            std::size_t offset = 0;
            for (std::size_t i = 0; i < series.dimensionCount; ++i) {
                readDimensionRecord(series.dimensionRecords, offset, m_dimensions[i]);
            }
            for (std::size_t i = series.dimensionCount; i-- > 0;) {
                const util::HashableString& dimension = m_dimensions[i];
                report.writeDimension(dimension.ccsid() == 0 ? m_defaultDimension : dimension);
            }
        }
    }
    report.writeSubscriptionId(series.subscriptionId);
}

template <class Report, class Statistics>
void CustomMetricsBulkEncoderHelper::writeStatsReport(Report&& report, const Series& series,
                                                      const Statistics& statistics)
{
    writeStats(report.startStats(), statistics);
    writeReportKey(report, series);
}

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

} // namespace agent::metrics2::detail
