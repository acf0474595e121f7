#include <osmetrics/WorkerCoreProcessMetricsCollector.h>

#include <osmetrics/ProcessReadings.h>

#include <osapi/Info.h>

#include <utility>

namespace osmetrics {

namespace {
constexpr const char* WORKER_COLLECTOR = "osmetrics::WorkerCoreProcessMetricsCollector";
} // namespace

WorkerCoreProcessMetricsCollector::WorkerCoreProcessMetricsCollector(
    DebugLogger logger, std::shared_ptr<osapi::Info> info)
    : m_logger(std::move(logger)), m_info(std::move(info))
{
}

WorkerCoreProcessMetrics WorkerCoreProcessMetricsCollector::snapshot()
{
    std::lock_guard lock(m_mutex);
    WorkerCoreProcessMetrics metrics;
    metrics.workingSetSize = detail::readWorkingSet(*m_info, m_logger, WORKER_COLLECTOR);
    metrics.pageFaults = detail::readMajorPageFaults(*m_info, m_logger, WORKER_COLLECTOR);
    osapi::info::CpuTimes times;
    if (const util::Result read = m_info->processCpuTimes(times); read.isError()) {
        debugLine(m_logger, "{}: Failed to get process CPU times: {}", WORKER_COLLECTOR, read);
    } else {
        metrics.cpuTimeTotal = std::chrono::nanoseconds(times.user + times.system);
    }
    debugLine(m_logger, "{}: {}", WORKER_COLLECTOR, metrics);
    return metrics;
}

} // namespace osmetrics
