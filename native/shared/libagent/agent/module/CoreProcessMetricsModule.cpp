#include <agent/module/CoreProcessMetricsModule.h>

#include <agent/AgentSettings.h>
#include <agent/IAgentModule.h>
#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace agent::module {

namespace {
constexpr const char* CORE_INIT = "agent::module::CoreProcessMetricsModule::init";
constexpr const char* CORE_MEASURE = "agent::module::CoreProcessMetricsModule::measure";
} // namespace

CoreProcessMetricsModule::CoreProcessMetricsModule(SupplierPointer supplier)
    : OsMeasurementConsumerModule(std::move(supplier))
{
}

CoreProcessMetricsModule::~CoreProcessMetricsModule() = default;

void CoreProcessMetricsModule::init()
{
    if (!checkCapabilityAtInit(AgentCapability::Metrics_System_Detailed, CORE_INIT,
                               "AgentCapability::Metrics_System_Detailed")) {
        return;
    }
    const osmetrics::CollectingMode mode = supplier().getCollectingMode();
    if (mode == osmetrics::CollectingMode::Disabled) {
        logInfo("{}: No metrics are sent due to {:l}!", CORE_INIT, mode);
        return;
    }
    m_entityId = agent()->getProcessGroupInstanceId();
    logInfo("{}: Start sending metrics based on {:l} for monitored entity ID PGI-{:X}", CORE_INIT,
            mode, m_entityId);
    startTimeseries(m_dispatcher,
                    [this](metrics::IMetricsDispatcher& dispatcher, osapi::IClock::time_point t) {
                        return measure(dispatcher, t);
                    });
}

std::optional<osapi::IClock::time_point>
CoreProcessMetricsModule::measure(metrics::IMetricsDispatcher& dispatcher,
                                  osapi::IClock::time_point t)
{
    if (!checkCapabilityAtMeasure(AgentCapability::Metrics_System_Detailed, CORE_MEASURE,
                                  "Metrics_System_Detailed")) {
        return std::nullopt;
    }
    std::optional<Measurement> next =
        osmetrics::detectNextMeasurement<osmetrics::CoreProcessMetrics>(
            debugLogger().getLog(), getName(),
            std::chrono::milliseconds(dispatcher.getSamplingInterval()), t,
            [this] { return supplier().getCoreProcessMeasurements(); }, m_lastBooked);
    if (!next) {
        return std::nullopt;
    }
    book(dispatcher, *next);
    const osapi::IClock::time_point booked = next->timePoint;
    m_lastBooked = std::move(next);
    return booked;
}

void CoreProcessMetricsModule::book(metrics::IMetricsDispatcher& dispatcher,
                                    const Measurement& measurement)
{
    using Id = TimeseriesId;
    using Aggregation = metrics::AggregationType;
    const auto t = measurement.timePoint;
    const osmetrics::CoreProcessMetrics::Aggregated& m = measurement.metrics.aggregated;
    const double cpuTimeMicros = static_cast<double>(m.cpuTimeTotalDelta.count()) / 1000.0;
    try {
        switch (supplier().getCollectingMode()) {
        case osmetrics::CollectingMode::Minimal:
            // Only where workers measure their own core metrics for the companion.
            if (agent()->getAgentSettings().sendWorkerCoreProcessMetrics) {
                bookValue(dispatcher,
                          seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL,
                                   m_entityId, Aggregation::SUM),
                          t, cpuTimeMicros);
            }
            break;
        case osmetrics::CollectingMode::All: {
            bookValue(dispatcher,
                      seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_USAGE, m_entityId,
                               Aggregation::AVERAGE),
                      t, m.cpuUsagePercentage);
            bookValue(dispatcher,
                      seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL, m_entityId,
                               Aggregation::SUM),
                      t, cpuTimeMicros);
            bookRate(dispatcher,
                     seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_PAGE_FAULTS_COUNTER,
                              m_entityId, Aggregation::AVERAGE),
                     t, static_cast<double>(m.pageFaults));
            const auto workingSet = static_cast<double>(m.workingSetSize.get());
            if (totalPhysicalMemory() > 0) {
                bookValue(dispatcher,
                          seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_MEMORY_USAGE, m_entityId,
                                   Aggregation::AVERAGE),
                          t, workingSet * 100.0 / static_cast<double>(totalPhysicalMemory()));
            }
            bookValue(dispatcher,
                      seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_WORKING_SET_SIZE, m_entityId,
                               Aggregation::AVERAGE),
                      t, workingSet);
            bookValue(dispatcher,
                      seriesOf(Id::PROCESS_GROUP_INSTANCE_PERFORMANCE_PROCESS_COUNT, m_entityId,
                               Aggregation::AVERAGE),
                      t, static_cast<std::uint32_t>(m.processCountWorker + 1));
            break;
        }
        default:
            break;
        }
        osmetrics::debugLine(debugLogger(), "{}: Booking metrics with timestamp {} successful!",
                             getName(), t.time_since_epoch());
    } catch (const std::exception& e) {
        logInfo("{}: Booking metrics with timestamp {} failed: {}. Discarding measurement!",
                getName(), t.time_since_epoch(), e.what());
    }
}

} // namespace agent::module
