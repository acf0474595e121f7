#pragma once

#include <osmetrics/Aggregator.h>
#include <osmetrics/CoreProcessMetrics.h>
#include <osmetrics/Logging.h>
#include <osmetrics/WorkerCoreProcessMetrics.h>

#include <osapi/IClock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace osapi {
class Info;
} // namespace osapi

namespace osmetrics {

/// Measures the reporting process (the companion in a forking server) and folds in its
/// workers' envelopes through its aggregator. CPU percentages are shares of all logical cores
/// over the process's elapsed time between two snapshots, in whole seconds: two snapshots
/// within one second give 0; the first compares against zero baselines.
class CoreProcessMetricsCollector {
public:
    using WorkerAggregator = Aggregator<WorkerCoreProcessMetrics, std::chrono::nanoseconds>;

    /// `steadyClock` (null: the process's steady clock) gives the aggregation times; it must
    /// outlive the collector.
    CoreProcessMetricsCollector(DebugLogger logger, std::shared_ptr<osapi::Info> info,
                                std::chrono::nanoseconds agingPeriod,
                                const osapi::IClock* steadyClock = nullptr);

    CoreProcessMetrics snapshot();

    /// Where worker envelopes go (`contribute` from any thread).
    WorkerAggregator& getAggregator() noexcept { return m_aggregator; }

private:
    DebugLogger m_logger;
    std::shared_ptr<osapi::Info> m_info;
    const osapi::IClock* m_steadyClock;
    std::mutex m_mutex;
    std::chrono::nanoseconds m_previousTotalCpuTime{0};
    std::chrono::nanoseconds m_previousProcessAge{0};
    std::chrono::nanoseconds m_previousOwnCpuTime{0};
    std::unordered_map<std::int32_t, std::chrono::nanoseconds> m_previousWorkerCpuTime;
    WorkerAggregator m_aggregator;
};

} // namespace osmetrics
