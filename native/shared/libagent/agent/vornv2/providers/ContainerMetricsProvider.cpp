#include <agent/vornv2/providers/ContainerMetricsProvider.h>

#include <agent/IAgentModule.h>
#include <osmetrics/ContainerMetrics.h>
#include <vornv2/VornV2Options.h>

#include <utility>

namespace agent::vornv2::providers {

namespace {

enum ContainerRow : std::size_t {
    LOGICAL_CORES,
    SHARES,
    THROTTLED_TIME,
    THROTTLING_RATIO,
    SYSTEM_TIME,
    USER_TIME,
    CACHE_BYTES,
    LIMIT_BYTES,
    PHYSICAL_TOTAL_BYTES,
    RESIDENT_SET_BYTES,
};

constexpr std::array<MetricRow, ContainerMetricsProvider::METRIC_COUNT> CONTAINER_METRICS = {{
    {"zq.containers.cpu.logical_cores", ::vornv2::Type::gauge, ""},
    {"zq.containers.cpu.shares", ::vornv2::Type::gauge, ""},
    {"zq.containers.cpu.throttled_time", ::vornv2::Type::countAbsolute, "ns"},
    {"zq.containers.cpu.throttling_ratio", ::vornv2::Type::gauge, ""},
    {"zq.containers.cpu.system_time", ::vornv2::Type::countAbsolute, "ns"},
    {"zq.containers.cpu.user_time", ::vornv2::Type::countAbsolute, "ns"},
    {"zq.containers.memory.cache_bytes", ::vornv2::Type::gauge, "B"},
    {"zq.containers.memory.limit_bytes", ::vornv2::Type::gauge, "B"},
    {"zq.containers.memory.physical_total_bytes", ::vornv2::Type::gauge, "B"},
    {"zq.containers.memory.resident_set_bytes", ::vornv2::Type::gauge, "B"},
}};

constexpr std::string_view CLASS_NAME = "agent::vornv2::providers::ContainerMetricsProvider";

template <std::size_t... I>
std::array<::vornv2::Metric, sizeof...(I)>
buildContainerMetrics(util::Log* log, const std::shared_ptr<::vornv2::VornV2Options>& options,
                      std::index_sequence<I...> /*unused*/)
{
    return {buildMetric(log, options, CONTAINER_METRICS[I])...};
}

/// The group runs when its field was read; else its drop line and nothing.
template <typename T, typename Write>
void writeGroup(util::Log* log, std::string_view field, const osmetrics::Expected<T>& value,
                Write&& write)
{
    if (!value) {
        debugLine(log, "{}: Metric dropped - error reading '{}': {}", CLASS_NAME, field,
                  value.error());
        return;
    }
    write(*value);
}

} // namespace

ContainerMetricsProvider::ContainerMetricsProvider(gsl::not_null<IAgentModule*> agent)
    : MetricsProvider(agent), m_measurement(*agent), m_options(makeOptions()),
      m_metrics(buildContainerMetrics(log(), m_options, std::make_index_sequence<METRIC_COUNT>{}))
{
}

util::Result ContainerMetricsProvider::addPayloads(const Interval& /*interval*/,
                                                   const osapi::Info& /*info*/)
{
    if (agent().getContainerState() == nullptr) {
        return util::Result(fmt::format(
            "{}: Not running in a container - no standalone container metrics are available!",
            CLASS_NAME));
    }
    const osmetrics::CollectingMode mode = m_measurement.supplier().getCollectingMode();
    if (mode != osmetrics::CollectingMode::All) {
        return util::Result(fmt::format("{}: Os metrics collecting mode is set to '{:l}' - no "
                                        "standalone container metrics will be sent!",
                                        CLASS_NAME, mode));
    }
    return addContainerMetrics();
}

util::Result ContainerMetricsProvider::addContainerMetrics()
{
    constexpr std::string_view function =
        "agent::vornv2::providers::ContainerMetricsProvider::addContainerMetrics";
    return m_measurement.sample(
        function, "container", "", debugLogFor(DEBUG_MEASUREMENT),
        &osmetrics::IMeasurementSupplier::getContainerMeasurements,
        [&](const osmetrics::ContainerMetrics& container,
            ::vornv2::Metric::TimePoint t) -> util::Result {
            const auto add = [&](ContainerRow row, double value) { m_metrics[row].addPayload(value, t); };
            util::Log* cpuLog = debugLogFor(DEBUG_CONTAINER);
            util::Log* memoryLog = debugLogFor(DEBUG_MEMORY);

            writeGroup(cpuLog, "cpuStats", container.cpuStats,
                       [&](const osapi::info::ContainerCpuStats& stats) {
                           debugLine(cpuLog, "{}: Writing CPU stats metrics", function);
                           add(USER_TIME, static_cast<double>(stats.times.user.count()));
                           add(SYSTEM_TIME, static_cast<double>(stats.times.system.count()));
                           add(THROTTLED_TIME, static_cast<double>(stats.times.throttled.count()));
                       });
            writeGroup(cpuLog, "cpuLimits", container.cpuLimits,
                       [&](const osapi::info::ContainerCpuLimits& limits) {
                           if (limits.period.count() == 0) {
                               debugLine(cpuLog, "{}: Metric dropped - '{}' metric is no set!",
                                         CLASS_NAME, "cpuLimits.period");
                               return;
                           }
                           const double ratio = limits.effectiveCpuCount();
                           debugLine(cpuLog,
                                     "{}: Writing CPU throttling ratio: {:0.2f} (based on CPU "
                                     "limits data: {})",
                                     function, ratio, limits);
                           add(THROTTLING_RATIO, ratio);
                       });
            writeGroup(cpuLog, "cpuShares", container.cpuShares,
                       [&](const osapi::info::ContainerCpuShares& shares) {
                           debugLine(cpuLog, "{}: Writing CPU shares metrics", function);
                           add(SHARES, static_cast<double>(shares.weight));
                       });
            writeGroup(memoryLog, "memoryStats", container.memoryStats,
                       [&](const osapi::info::ContainerMemoryStats& stats) {
                           debugLine(memoryLog, "{}: Writing memory stats metrics", function);
                           add(CACHE_BYTES, static_cast<double>(stats.cache.get()));
                           add(RESIDENT_SET_BYTES, static_cast<double>(stats.rss.get()));
                       });
            writeGroup(memoryLog, "memoryLimits", container.memoryLimits,
                       [&](const osapi::info::ContainerMemoryLimits& limits) {
                           debugLine(memoryLog, "{}: Writing memory limits metrics", function);
                           add(LIMIT_BYTES, static_cast<double>(limits.max.get()));
                       });
            writeGroup(cpuLog, "logicalCoreCount", container.logicalCoreCount,
                       [&](std::uint32_t cores) {
                           debugLine(cpuLog, "{}: Writing logical core count metric", function);
                           add(LOGICAL_CORES, static_cast<double>(cores));
                       });
            writeGroup(cpuLog, "totalPhysicalSystemMemory", container.totalPhysicalSystemMemory,
                       [&](osapi::Bytes total) {
                           debugLine(cpuLog, "{}: Writing total physical system memory metric",
                                     function);
                           add(PHYSICAL_TOTAL_BYTES, static_cast<double>(total.get()));
                       });
            return {};
        });
}

::vornv2::Resource ContainerMetricsProvider::resources() const
{
    return sourceResource("agent::vornv2::providers::ContainerMetricsProvider::resources",
                          "CONTAINER", "zq.varnholdex.container");
}

void ContainerMetricsProvider::clearPayloads()
{
    for (auto& metric : m_metrics) {
        metric.clearPayloads();
    }
}

void ContainerMetricsProvider::reset()
{
    for (auto& metric : m_metrics) {
        metric.reset();
    }
}

void ContainerMetricsProvider::composeMetrics(LineOutput out) const
{
    for (const auto& metric : m_metrics) {
        out = fmt::format_to(out, "{}", metric);
    }
}

void ContainerMetricsProvider::composeMetadata(LineOutput out) const
{
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        appendMetadata(out, ::vornv2::Metadata(m_metrics[i]), CONTAINER_METRICS[i]);
    }
}

} // namespace agent::vornv2::providers
