/*
 * Samples the supplier's core-process measurements and turns them into per-process series plus one
 * process count. addPayloads ignores its arguments and hands over to addProcessMetrics, whose
 * callback fills the families with one timestamp per sample; the compose methods later write out
 * what has been gathered. The table of rows, the constructor, the callback and the metadata output
 * are tied together by row number. The lifecycle methods must each cover the same five members.
 */
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>

#include <agent/IAgentModule.h>
#include <osmetrics/CoreProcessMetrics.h>
#include <vornv2/VornV2Options.h>

#include <osapi/Info.h>

#include <unistd.h>

#include <algorithm>
#include <array>

namespace agent::vornv2::providers {

namespace {

// Rows are addressed by number in the constructor and again in composeMetadata, so a reordered or
// inserted row must be followed in both places. Otherwise a series would be sent under another
// metric's key, type or unit.
constexpr std::array<MetricRow, 5> PROCESS_METRICS = {{
    {"zq.process.cpu.usage", ::vornv2::Type::gauge, "%"},
    {"zq.process.memory.page_faults", ::vornv2::Type::gaugeCalculateRate, ""},
    {"zq.process.memory.usage", ::vornv2::Type::gauge, "%"},
    {"zq.process.memory.working_set_size", ::vornv2::Type::gauge, "bytes"},
    {"zq.process.count", ::vornv2::Type::gauge, ""},
}};

// The single dimension name here matches the single std::int64_t in PidFamily::Key; a further key
// part would need a further name in this list.
CoreProcessMetricsProvider::PidFamily pidFamily(util::Log* log,
                                                const std::shared_ptr<::vornv2::VornV2Options>& options,
                                                const MetricRow& row)
{
    return CoreProcessMetricsProvider::PidFamily(log, options, row.type, row.key, {"process.pid"});
}

} // namespace

// Members are initialised in the order the class declares them, so m_options has to stay declared
// ahead of the families and the count metric that receive it. Total physical memory is read once
// here and serves as the divisor for the provider's whole life.
CoreProcessMetricsProvider::CoreProcessMetricsProvider(gsl::not_null<IAgentModule*> agent)
    : ProcessMetricsProvider(agent), m_measurement(*agent),
      m_totalPhysicalMemory(totalPhysicalMemoryOf(*agent)), m_options(makeOptions()),
      m_cpuUsage(pidFamily(log(), m_options, PROCESS_METRICS[0])),
      m_pageFaults(pidFamily(log(), m_options, PROCESS_METRICS[1])),
      m_memoryUsage(pidFamily(log(), m_options, PROCESS_METRICS[2])),
      m_workingSetSize(pidFamily(log(), m_options, PROCESS_METRICS[3])),
      m_processCount(buildMetric(log(), m_options, PROCESS_METRICS[4]))
{
}

util::Result CoreProcessMetricsProvider::addPayloads(const Interval& /*interval*/,
                                                     const osapi::Info& /*info*/)
{
    return addProcessMetrics();
}

util::Result CoreProcessMetricsProvider::addProcessMetrics()
{
    constexpr std::string_view function =
        "agent::vornv2::providers::CoreProcessMetricsProvider::addProcessMetrics";
    // The callback captures locals by reference, so it is valid only while this call runs. Its
    // time point t stamps each value of the sample, which keeps the series of one process aligned.
    return m_measurement.sample(
        function, "process", "", debugLogFor(DEBUG_MEASUREMENT),
        &osmetrics::IMeasurementSupplier::getCoreProcessMeasurements,
        [&](const osmetrics::CoreProcessMetrics& metrics,
            ::vornv2::Metric::TimePoint t) -> util::Result {
            // In any other collecting mode nothing is added, not even the process count. The
            // result is the same default one as after a full write, so a caller cannot tell the
            // two apart from it.
            if (m_measurement.supplier().getCollectingMode() != osmetrics::CollectingMode::All) {
                return {};
            }
            debugLine(debugLogFor(DEBUG_PROCESS), "{}: Writing metrics", function);
            const auto write = [&](std::int64_t pid, float cpu, std::uint64_t pageFaults,
                                   osapi::Bytes workingSet) {
                const PidFamily::Key key{pid};
                m_cpuUsage.add(key, t, static_cast<double>(cpu));
                m_pageFaults.add(key, t, static_cast<double>(pageFaults));
                const auto bytes = static_cast<double>(workingSet.get());
                // An unreadable total (0 or less) drops only the percentage and avoids a division
                // by zero; the working set in bytes is still written. With 512 MiB used of 8 GiB
                // the value is 536870912 * 100 / 8589934592 = 6.25.
                if (m_totalPhysicalMemory > 0) {
                    m_memoryUsage.add(key, t,
                                      bytes * 100.0 / static_cast<double>(m_totalPhysicalMemory));
                }
                m_workingSetSize.add(key, t, bytes);
            };
            // Without a per-process breakdown the aggregated figures stand in as one series under
            // the current process id. With a breakdown they are not written as a series, which
            // would count the same usage twice.
            if (metrics.perProcess.empty()) {
                const auto& own = metrics.aggregated;
                // Asked at every sampling: a forked worker reports under its own id.
                write(static_cast<std::int64_t>(::getpid()), own.cpuUsagePercentage, own.pageFaults,
                      own.workingSetSize);
            } else {
                for (const auto& process : metrics.perProcess) {
                    write(process.pid, process.cpuUsagePercentage, process.pageFaults,
                          process.workingSetSize);
                }
            }
            // The worker count leaves out the monitored process itself, hence the one added: 4
            // workers give 5, and no workers give 1.
            const std::uint32_t count = metrics.aggregated.processCountWorker + 1U;
            m_processCount.addPayload(static_cast<double>(count), t);
            return {};
        });
}

void CoreProcessMetricsProvider::clearPayloads()
{
    m_cpuUsage.clearPayloads();
    m_pageFaults.clearPayloads();
    m_memoryUsage.clearPayloads();
    m_workingSetSize.clearPayloads();
    m_processCount.clearPayloads();
}

void CoreProcessMetricsProvider::reset()
{
    m_cpuUsage.reset();
    m_pageFaults.reset();
    m_memoryUsage.reset();
    m_workingSetSize.reset();
    m_processCount.reset();
}

void CoreProcessMetricsProvider::composeMetrics(LineOutput out) const
{
    m_cpuUsage.composeMetrics(out);
    m_pageFaults.composeMetrics(out);
    m_memoryUsage.composeMetrics(out);
    m_workingSetSize.composeMetrics(out);
    fmt::format_to(out, "{}", m_processCount);
}

// Each row passed here must be the one its family was built from, since key and type come from the
// constructor's choice of row.
void CoreProcessMetricsProvider::composeMetadata(LineOutput out) const
{
    appendMetadata(out, m_cpuUsage.metadata(), PROCESS_METRICS[0]);
    appendMetadata(out, m_pageFaults.metadata(), PROCESS_METRICS[1]);
    appendMetadata(out, m_memoryUsage.metadata(), PROCESS_METRICS[2]);
    appendMetadata(out, m_workingSetSize.metadata(), PROCESS_METRICS[3]);
    appendMetadata(out, ::vornv2::Metadata(m_processCount), PROCESS_METRICS[4]);
}

} // namespace agent::vornv2::providers
