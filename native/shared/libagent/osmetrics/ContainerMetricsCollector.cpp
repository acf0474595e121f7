/*
 * Takes one reading of a container's CPU and memory control groups, plus the host's core count and
 * physical memory, and returns it as a single record. Each source is read independently, so one
 * that fails leaves its error text in its own field while the others keep their values. Snapshots
 * run one at a time under the mutex. Pressure figures go to the debug log alone and are not part
 * of the returned record.
 */
#include <osmetrics/ContainerMetricsCollector.h>

#include <util/IllegalArgumentException.h>
#include <util/ThrowWithLocation.h>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace osmetrics {

namespace {

constexpr const char* CONTAINER_SNAPSHOT = "osmetrics::ContainerMetricsCollector::snapshot";

// Moves the value out of the reading, or flattens the error to its text, so the record carries no
// util::Result.
template <typename T>
Expected<T> toExpected(tl::expected<T, util::Result>&& read)
{
    if (read.has_value()) {
        return std::move(*read);
    }
    return tl::unexpected(read.error().toString());
}

/// A pressure reading for the debug line: its value or its error.
template <typename T>
std::string pressureText(const tl::expected<T, util::Result>& read)
{
    return read.has_value() ? fmt::format("{}", *read)
                            : fmt::format("\"Error: '{}'\"", read.error().toString());
}

} // namespace

ContainerMetricsCollector::ContainerMetricsCollector(DebugLogger logger,
                                                     std::shared_ptr<osapi::Info> info,
                                                     const osapi::Info::ContainerState* state)
    : m_logger(std::move(logger)), m_info(std::move(info)), m_state(state)
{
    // The members are tested, not the parameters, because info has already been moved from here.
    if (m_state == nullptr || m_info == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("state != nullptr && info != nullptr"));
    }
}

ContainerMetrics ContainerMetricsCollector::snapshot()
{
    std::lock_guard lock(m_mutex);
    osapi::info::CoreCount cores;
    const util::Result coresRead = m_info->systemCoreCount(cores);
    const osapi::Bytes physicalTotal = m_info->immutableSystemMemoryPhysicalTotal();

    const std::string root;
    ContainerMetrics metrics;
    metrics.cpuStats = toExpected(m_info->containerCpuStats(m_state, root));
    metrics.cpuLimits = toExpected(m_info->containerCpuLimits(m_state, root));
    metrics.cpuShares = toExpected(m_info->containerCpuShares(m_state, root));
    metrics.memoryStats = toExpected(m_info->containerMemoryStats(m_state, root));
    metrics.memoryLimits = toExpected(m_info->containerMemoryLimits(m_state, root));
    if (coresRead.isError()) {
        metrics.logicalCoreCount = tl::unexpected(coresRead.toString());
    } else {
        metrics.logicalCoreCount = cores.logical;
    }
    // A total of 0 stands for a failed read and becomes an error, so a consumer never takes it for
    // a real memory size.
    if (physicalTotal.get() > 0) {
        metrics.totalPhysicalSystemMemory = physicalTotal;
    } else {
        metrics.totalPhysicalSystemMemory =
            tl::unexpected(std::string("Total physical system memory not available!"));
    }
    debugLine(m_logger, "{}: {}", CONTAINER_SNAPSHOT, metrics);

    // The guard spares the four pressure reads when nobody would see them.
    if (isDebugOn(m_logger)) {
        debugLine(m_logger,
                  "{}: Container pressure info: {{\"cpuPressure\": {}, \"memoryPressure\": {}, "
                  "\"ioPressure\": {}, \"irqPressure\": {}}}",
                  CONTAINER_SNAPSHOT, pressureText(m_info->containerCpuPressure(m_state, root)),
                  pressureText(m_info->containerMemoryPressure(m_state, root)),
                  pressureText(m_info->containerIoPressure(m_state, root)),
                  pressureText(m_info->containerIrqPressure(m_state, root)));
    }
    return metrics;
}

} // namespace osmetrics
