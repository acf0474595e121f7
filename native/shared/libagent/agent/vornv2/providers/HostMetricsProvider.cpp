/*
 * Reads the newest host measurements and spreads them over a fixed array of metrics for load, CPU,
 * memory, swap, page faults and uptime. addPayloads only forwards to addHostMetrics, which checks
 * each group of figures separately, so a failed group is logged and dropped while the others are
 * still written. The enum of row numbers links the metric table, the metric array and the writing
 * code. Metrics and metadata are later composed in table order.
 */
#include <agent/vornv2/providers/HostMetricsProvider.h>

#include <agent/IAgentModule.h>
#include <osmetrics/HostMetrics.h>
#include <vornv2/GaugePayload.h>
#include <vornv2/VornV2Options.h>

#include <osapi/Info.h>

#include <utility>

namespace agent::vornv2::providers {

namespace {

// Shared by the three load rows, which differ only in their period.
constexpr std::string_view LOAD_DESCRIPTION =
    "System load averages is the average number of processes that are either in a runnable or "
    "uninterruptable state. A process in a runnable state is either using the CPU or waiting to "
    "use the CPU.  A process in uninterruptable state is waiting for some I/O access, eg waiting "
    "for disk.";

// An unscoped enum with std::size_t beneath it, so a row converts to an array index without a
// cast. The enumerators must follow HOST_METRICS line by line, from LOAD_1M = 0 to UPTIME = 18; an
// entry added to one needs its partner at the same place in the other.
enum HostRow : std::size_t {
    LOAD_1M,
    LOAD_5M,
    LOAD_15M,
    CPU_USER,
    CPU_SYSTEM,
    CPU_IDLE,
    CPU_IOWAIT,
    CPU_STEAL,
    CPU_OTHER,
    CPU_USAGE,
    MEMORY_USED,
    MEMORY_AVAILABLE,
    MEMORY_RECLAIMABLE,
    MEMORY_AVAILABLE_PERCENT,
    MEMORY_USAGE,
    SWAP_USED,
    SWAP_AVAILABLE,
    PAGE_FAULTS,
    UPTIME,
};

// Rows with only three values have no display name or description of their own. The order is bound
// to HostRow, and the compiler does not check that the two agree.
constexpr std::array<MetricRow, HostMetricsProvider::METRIC_COUNT> HOST_METRICS = {{
    {"zq.host.cpu.load", ::vornv2::Type::gauge, "", "System load average over 1min",
     LOAD_DESCRIPTION},
    {"zq.host.cpu.load5m", ::vornv2::Type::gauge, "", "System load average over 5min",
     LOAD_DESCRIPTION},
    {"zq.host.cpu.load15m", ::vornv2::Type::gauge, "", "System load average over 15min",
     LOAD_DESCRIPTION},
    {"zq.host.cpu.user", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.system", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.idle", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.iowait", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.steal", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.other", ::vornv2::Type::gauge, "%"},
    {"zq.host.cpu.usage", ::vornv2::Type::gauge, "%"},
    {"zq.host.memory.used", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.memory.avail.bytes", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.memory.recl", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.memory.avail.percent", ::vornv2::Type::gauge, "%"},
    {"zq.host.memory.usage", ::vornv2::Type::gauge, "%"},
    {"zq.host.memory.swap.used", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.memory.swap.avail", ::vornv2::Type::gauge, "bytes"},
    {"zq.host.memory.avail.pfps", ::vornv2::Type::gaugeCalculateRate, "bytes"},
    {"zq.host.uptime", ::vornv2::Type::gauge, "seconds"},
}};

// Builds metric i from row i through the index pack, which is what lets a HostRow value select the
// right metric later.
template <std::size_t... I>
std::array<::vornv2::Metric, sizeof...(I)>
buildHostMetrics(util::Log* log, const std::shared_ptr<::vornv2::VornV2Options>& options,
                 std::index_sequence<I...> /*unused*/)
{
    return {buildMetric(log, options, HOST_METRICS[I])...};
}

constexpr std::string_view ADD_HOST_METRICS =
    "agent::vornv2::providers::HostMetricsProvider::addHostMetrics";

// For a figure whose reading failed and that carries an error text, in contrast to
// droppedAsInvalid, where a reading exists but is not usable.
void droppedOnError(util::Log* log, std::string_view field, const std::string& error)
{
    debugLine(log, "{}: Metric dropped - error reading '{}': {}", ADD_HOST_METRICS, field, error);
}

void droppedAsInvalid(util::Log* log, std::string_view field)
{
    debugLine(log, "{}: Metric dropped - '{}' metric is invalid!", ADD_HOST_METRICS, field);
}

} // namespace

// m_options has to be declared before m_metrics, as the metrics are built with it. The total
// physical memory is read a single time here and later divides the available memory of each
// sample.
HostMetricsProvider::HostMetricsProvider(gsl::not_null<IAgentModule*> agent)
    : MetricsProvider(agent), m_measurement(*agent),
      m_totalPhysicalMemory(totalPhysicalMemoryOf(*agent)), m_options(makeOptions()),
      m_metrics(buildHostMetrics(log(), m_options,
                                 std::make_index_sequence<HostMetricsProvider::METRIC_COUNT>{}))
{
}

util::Result HostMetricsProvider::addPayloads(const Interval& /*interval*/,
                                              const osapi::Info& /*info*/)
{
    return addHostMetrics();
}

util::Result HostMetricsProvider::addHostMetrics()
{
    return m_measurement.sample(
        ADD_HOST_METRICS, "host", "", debugLogFor(DEBUG_MEASUREMENT),
        &osmetrics::IMeasurementSupplier::getHostMeasurements,
        [&](const osmetrics::HostMetrics& host, ::vornv2::Metric::TimePoint t) -> util::Result {
            // Binds the sample's time point, so all values of one measurement carry the same
            // timestamp. The row is not range-checked; the HostRow parameter keeps callers to the
            // named rows.
            const auto add = [&](HostRow row, double value) { m_metrics[row].addPayload(value, t); };

            util::Log* loadLog = debugLogFor(DEBUG_HOST_LOAD);
            // Each group has its own check and its own debug flag and none returns early, so
            // missing load figures do not keep the CPU or memory values from being written.
            if (!host.systemLoad) {
                droppedOnError(loadLog, "systemLoad", host.systemLoad.error());
            } else {
                debugLine(loadLog, "{}: Writing system load metrics", ADD_HOST_METRICS);
                add(LOAD_1M, host.systemLoad->loadTime1min);
                add(LOAD_5M, host.systemLoad->loadTime5min);
                add(LOAD_15M, host.systemLoad->loadTime15min);
            }

            util::Log* cpuLog = debugLogFor(DEBUG_HOST_CPU);
            // Two stages: the reading may have failed with an error, or it may have succeeded with
            // percentages that are not valid. In both cases all seven CPU metrics are left out
            // together.
            if (!host.cpuUsage) {
                droppedOnError(cpuLog, "cpuUsage", host.cpuUsage.error());
            } else if (const auto& cpu = host.cpuUsage->percentage; !cpu.isValid()) {
                droppedAsInvalid(cpuLog, "cpuUsage.percentage");
            } else {
                debugLine(cpuLog, "{}: Writing CPU metrics", ADD_HOST_METRICS);
                add(CPU_USER, cpu.user);
                add(CPU_SYSTEM, cpu.system);
                add(CPU_IDLE, cpu.idle);
                add(CPU_IOWAIT, cpu.wait);
                add(CPU_STEAL, cpu.steal);
                // Interrupt and guest time have no rows of their own and are reported as one sum:
                // 1.5 and 0.5 give 2.
                const float other = cpu.irq + cpu.guest;
                m_metrics[CPU_OTHER].addPayload(::vornv2::GaugePayload(other), t);
                // Usage is whatever is not idle, so waiting for I/O and stolen time count as used.
                // With idle at 85 the usage is 15, even if 5 of that is I/O wait.
                m_metrics[CPU_USAGE].addPayload(::vornv2::GaugePayload(100.0 - cpu.idle), t);
            }

            util::Log* memoryLog = debugLogFor(DEBUG_MEMORY);
            if (!host.memory) {
                droppedOnError(memoryLog, "memory", host.memory.error());
            } else {
                const osmetrics::HostMemory& memory = *host.memory;
                // Physical memory, swap and page faults are checked one by one inside the memory
                // group, so a host without swap figures still reports the other two.
                if (!memory.physical) {
                    droppedAsInvalid(memoryLog, "memory.physical");
                } else {
                    debugLine(memoryLog, "{}: Writing physical memory metrics", ADD_HOST_METRICS);
                    const auto total = static_cast<double>(memory.physical->total().get());
                    const auto available = static_cast<double>(memory.physical->available().get());
                    add(MEMORY_USED, total - available);
                    add(MEMORY_AVAILABLE, available);
                    add(MEMORY_RECLAIMABLE,
                        static_cast<double>(memory.physical->reclaimable().get()));
                    // The percentages divide by the total read at construction, not by the total
                    // of this sample, and are left out if it could not be read. With 4 GiB
                    // available of 16 GiB, 25 is available and 75 used. The byte values above do
                    // not depend on this check.
                    if (m_totalPhysicalMemory > 0) {
                        const double availablePercent =
                            available * 100 / static_cast<double>(m_totalPhysicalMemory);
                        add(MEMORY_AVAILABLE_PERCENT, availablePercent);
                        add(MEMORY_USAGE, 100 - availablePercent);
                    }
                }
                if (!memory.swap) {
                    droppedAsInvalid(memoryLog, "memory.swap");
                } else {
                    debugLine(memoryLog, "{}: Writing swap memory metrics", ADD_HOST_METRICS);
                    const auto available = static_cast<double>(memory.swap->available().get());
                    // Used swap is derived as total minus available: 2 GiB in total with 1.5 GiB
                    // available gives 0.5 GiB.
                    add(SWAP_USED, static_cast<double>(memory.swap->total().get()) - available);
                    add(SWAP_AVAILABLE, available);
                }
                if (!memory.pageFaults.isValid()) {
                    droppedAsInvalid(memoryLog, "memory.pageFaults");
                } else {
                    debugLine(memoryLog, "{}: Writing page fault metrics", ADD_HOST_METRICS);
                    // The count goes in as read; the row's type is gaugeCalculateRate, so no
                    // difference to the previous sample is formed here.
                    add(PAGE_FAULTS, static_cast<double>(memory.pageFaults.count));
                }
            }

            // Uptime has no debug flag of its own and shares the one passed to sample.
            util::Log* uptimeLog = debugLogFor(DEBUG_MEASUREMENT);
            if (!host.uptime) {
                droppedOnError(uptimeLog, "uptime", host.uptime.error());
            } else if (!host.uptime->isValid()) {
                droppedAsInvalid(uptimeLog, "uptime");
            } else {
                debugLine(uptimeLog, "{}: Writing uptime metrics", ADD_HOST_METRICS);
                add(UPTIME, static_cast<double>(host.uptime->seconds.count()));
            }
            return {};
        });
}

::vornv2::Resource HostMetricsProvider::resources() const
{
    return sourceResource("agent::vornv2::providers::HostMetricsProvider::resources", "HOST",
                          "zq.varnholdex.host");
}

void HostMetricsProvider::clearPayloads()
{
    for (auto& metric : m_metrics) {
        metric.clearPayloads();
    }
}

void HostMetricsProvider::reset()
{
    for (auto& metric : m_metrics) {
        metric.reset();
    }
}

void HostMetricsProvider::composeMetrics(LineOutput out) const
{
    for (const auto& metric : m_metrics) {
        // The returned iterator is kept, so that each metric continues where the previous one
        // ended.
        out = fmt::format_to(out, "{}", metric);
    }
}

void HostMetricsProvider::composeMetadata(LineOutput out) const
{
    // Metric i was built from row i, so the same index finds the matching description and unit.
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
        appendMetadata(out, ::vornv2::Metadata(m_metrics[i]), HOST_METRICS[i]);
    }
}

} // namespace agent::vornv2::providers
