/*
 * Measures the monitored process together with the workers that report to the aggregator. A
 * snapshot first closes the aggregator's current period, then reads the process's own memory, page
 * faults and CPU times, and merges the two. CPU usage comes from differences between cumulative
 * readings, so each snapshot depends on the baselines stored by earlier ones. The mutex covers the
 * whole sequence, since both those baselines and the aggregator's active workers are read and
 * changed along the way.
 */
#include <osmetrics/CoreProcessMetricsCollector.h>

#include <osmetrics/ProcessReadings.h>

#include <osapi/Info.h>
#include <osapi/clocks/StdChronoSteadyClock.h>

#include <unistd.h>

#include <optional>
#include <utility>

namespace osmetrics {

namespace {

constexpr const char* CORE_COLLECTOR = "osmetrics::CoreProcessMetricsCollector";

double seconds(std::chrono::nanoseconds value)
{
    return static_cast<double>(value.count()) / 1e9;
}

/// CPU time used between two cumulative readings as a percentage of the real-time span; 0 when
/// the counter did not grow (a fall starts a new baseline) or the span is empty.
float cpuPercentage(std::chrono::nanoseconds previous, std::chrono::nanoseconds current,
                    std::chrono::nanoseconds span)
{
    const double before = seconds(previous);
    const double now = seconds(current);
    const double length = seconds(span);
    // Written with negations so that equal readings, a fallen counter and a zero or negative span
    // all end here, before the division.
    if (!(before < now) || !(length > 0)) {
        return 0;
    }
    // With readings of 10 s and 12 s and a span of 8 s (2 s on 4 cores), this gives 2 * 100 / 8 =
    // 25.
    return static_cast<float>((now - before) * 100 / length);
}

const osapi::IClock& processSteadyClock()
{
    // Never destroyed: the metric thread of an agent that was never shut down (a halted one)
    // still reads it while the process runs its static destructors at exit.
    static const osapi::clocks::StdChronoSteadyClock* const clock =
        new osapi::clocks::StdChronoSteadyClock();
    return *clock;
}

} // namespace

CoreProcessMetricsCollector::CoreProcessMetricsCollector(DebugLogger logger,
                                                         std::shared_ptr<osapi::Info> info,
                                                         std::chrono::nanoseconds agingPeriod,
                                                         const osapi::IClock* steadyClock)
    : m_logger(std::move(logger)), m_info(std::move(info)),
      m_steadyClock(steadyClock != nullptr ? steadyClock : &processSteadyClock()),
      m_aggregator(m_logger, agingPeriod)
{
}

CoreProcessMetrics CoreProcessMetricsCollector::snapshot()
{
    std::lock_guard lock(m_mutex);
    CoreProcessMetrics metrics;

    // Called once per snapshot, because each call takes away the contributions gathered since the
    // last one. It also fixes the set of active workers listed further down.
    const std::optional<WorkerAggregator::Result> workers =
        m_aggregator.aggregate(m_steadyClock->now().time_since_epoch());
    if (isDebugOn(m_logger)) {
        debugLine(m_logger, "{}: Aggregated worker metrics: {}", CORE_COLLECTOR,
                  workers ? fmt::format("{}", *workers) : std::string("null"));
    }

    const osapi::Bytes ownWorkingSet = detail::readWorkingSet(*m_info, m_logger, CORE_COLLECTOR);
    debugLine(m_logger, "{}: Process resident set size: {}", CORE_COLLECTOR, ownWorkingSet);
    const std::uint64_t ownPageFaults =
        detail::readMajorPageFaults(*m_info, m_logger, CORE_COLLECTOR);
    debugLine(m_logger, "{}: Process page-faults: {}", CORE_COLLECTOR, ownPageFaults);
    metrics.aggregated.workingSetSize = ownWorkingSet;
    metrics.aggregated.pageFaults = ownPageFaults;

    std::chrono::nanoseconds workersCpu{0};
    // Faults and CPU time come from the total, which keeps workers that left, so these sums do not
    // drop when a worker exits. Memory comes from the active workers, as a departed one holds
    // none. If a worker with 5 faults has left and one with 3 is active, 8 faults are added but
    // the worker count is 1.
    if (workers) {
        metrics.aggregated.pageFaults += workers->metricTotal().pageFaults;
        metrics.aggregated.workingSetSize += workers->metricActive().workingSetSize;
        metrics.aggregated.processCountWorker = static_cast<std::uint32_t>(workers->active());
        workersCpu = workers->metricTotal().cpuTimeTotal;
    }

    osapi::info::CpuTimes times;
    const util::Result cpuRead = m_info->processCpuTimes(times);
    const bool cpuTimesRead = !cpuRead.isError();
    std::chrono::nanoseconds ownCpu{0};
    std::optional<std::chrono::nanoseconds> span; // set when the usage is computed
    // After a failed read the own and total baselines and the process age stay as they were, so
    // the next successful read covers the whole gap.
    if (!cpuTimesRead) {
        debugLine(m_logger, "{}: Failed to get process CPU times: {}", CORE_COLLECTOR, cpuRead);
    } else {
        ownCpu = std::chrono::nanoseconds(times.user + times.system);
        debugLine(m_logger, "{}: Process total CPU time: {}", CORE_COLLECTOR, ownCpu);
        const std::chrono::nanoseconds totalCpu = ownCpu + workersCpu;
        // A total that fell (e.g. the process's own counter was reset) starts a new baseline
        // rather than reporting a negative growth.
        const std::chrono::nanoseconds delta = totalCpu - m_previousTotalCpuTime;
        metrics.aggregated.cpuTimeTotalDelta =
            delta > std::chrono::nanoseconds::zero() ? delta : std::chrono::nanoseconds::zero();
        debugLine(m_logger, "{}: Raw cpuTimeTotalDelta: {} = {} - {}", CORE_COLLECTOR, delta,
                  totalCpu, m_previousTotalCpuTime);

        osapi::info::CoreCount cores;
        if (const util::Result coresRead = m_info->systemCoreCount(cores); coresRead.isError()) {
            debugLine(m_logger, "{}: Failed to retrieve core count - CPU usage metric dropped: {}",
                      CORE_COLLECTOR, coresRead);
        } else {
            const std::chrono::nanoseconds elapsed(times.elapsed);
            // The span is the CPU time all cores could have delivered since the last successful
            // read. 10 s on 4 cores make 40 s, so 4 s of CPU time count as 10 percent.
            span = (elapsed - m_previousProcessAge) * static_cast<std::int64_t>(cores.logical);
            debugLine(m_logger, "{}: Raw currentProcessRealTimeDelta: {} = ({} - {}) * {}",
                      CORE_COLLECTOR, seconds(*span), elapsed, m_previousProcessAge, cores.logical);
            metrics.aggregated.cpuUsagePercentage =
                cpuPercentage(m_previousTotalCpuTime, totalCpu, *span);
        }
        // Stored only after the delta and the percentage have used the old values, and even when
        // the core count is missing. Both move together, so CPU time and real time cover the same
        // interval.
        m_previousTotalCpuTime = totalCpu;
        m_previousProcessAge = std::chrono::nanoseconds(times.elapsed);
    }

    if (workers) {
        metrics.perProcess.push_back(
            {static_cast<std::int32_t>(::getpid()),
             span ? cpuPercentage(m_previousOwnCpuTime, ownCpu, *span) : 0.0F, ownWorkingSet,
             ownPageFaults});
        // A reference to the aggregator's own map, which the next aggregation changes; it must not
        // be kept beyond the lock.
        const auto& active = m_aggregator.activeContributors();
        for (const auto& [id, state] : active) {
            const auto pid = static_cast<std::int32_t>(id);
            const WorkerCoreProcessMetrics& worker = state.contribution.metric;
            float percentage = 0;
            if (span) {
                // Without a baseline, all the CPU time a worker has used so far falls into this
                // span: 8 s against a span of 40 s shows as 20 percent.
                std::chrono::nanoseconds previous{0};
                if (const auto known = m_previousWorkerCpuTime.find(pid);
                    known != m_previousWorkerCpuTime.end()) {
                    previous = known->second;
                } else {
                    debugLine(m_logger, "{}: First snapshot for worker PID {}, using zero baseline",
                              CORE_COLLECTOR, pid);
                }
                percentage = cpuPercentage(previous, worker.cpuTimeTotal, *span);
            }
            metrics.perProcess.push_back(
                {pid, percentage, worker.workingSetSize, worker.pageFaults});
            // An active worker that sent nothing new still carries its last contribution, so it
            // equals this baseline next time and its usage shows as 0.
            m_previousWorkerCpuTime[pid] = worker.cpuTimeTotal;
        }
        // Drops the baselines of workers no longer active, which keeps the map from growing; a PID
        // that returns later starts from zero again.
        std::erase_if(m_previousWorkerCpuTime, [&active](const auto& entry) {
            return !active.contains(static_cast<unsigned int>(entry.first));
        });
    }

    // Done outside the worker branch so that the own baseline also advances while there are no
    // workers, and after the own entry above has used the old value.
    if (cpuTimesRead) {
        m_previousOwnCpuTime = ownCpu;
    }
    debugLine(m_logger, "{}: {}", CORE_COLLECTOR, metrics);
    return metrics;
}

} // namespace osmetrics
