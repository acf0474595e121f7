#pragma once

#include <agent/metrics/MetricsModule.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <util/consumption/ConsumptionVisitor.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace agent {
class Agent;
} // namespace agent

namespace util::consumption {
class IVisitable;
} // namespace util::consumption

namespace agent::module {

/// Books what the agent itself consumes as timeseries: at every sampling call of its
/// dispatcher it snapshots every consumer of the agent's consumption handler (the process, each
/// agent thread and each measured scope) and books the differences to the previous snapshot
/// into three series per consumer: CPU time and real time in seconds, and the call count. A
/// zero difference books nothing. Booking happens only while
/// "optionSendSelfMonitoringConsumptionMetricsToServerNative" is on; two further options write
/// the consumption table and the allocator's statistics to the agent log.
class SelfMonitoringConsumptionMetricsModule final : public metrics::MetricsModule<Agent> {
public:
    struct Handles {
        metrics::TimeSeriesObjectHandle cpu;
        metrics::TimeSeriesObjectHandle count;
        metrics::TimeSeriesObjectHandle real;
    };
    using Snapshot = util::consumption::ConsumptionVisitor::Map;
    /// Where the consumers are read; the agent's consumption handler unless given.
    using ConsumptionSource =
        std::function<std::shared_ptr<util::consumption::IVisitable>(IAgentModule&)>;

    static constexpr const char* SEND_PROPERTY =
        "optionSendSelfMonitoringConsumptionMetricsToServerNative";

    SelfMonitoringConsumptionMetricsModule(std::uint16_t samplingCallsPerPeriod,
                                           std::uint16_t samplingIntervalMultiplier,
                                           ConsumptionSource source = {});
    ~SelfMonitoringConsumptionMetricsModule() override;

    std::string getName() const override { return "SelfMonitoringConsumptionMetricsModule"; }

    std::unique_ptr<metrics::IMetricsDispatcher> createMetricsDispatcher() override;
    util::RuntimePropertyDefinition<bool> getDebugLogProperty() const override;
    /// Takes the consumption source and sets the sampling from the construction values.
    bool configure(metrics::MetricsDispatcherOptions& options) override;
    bool shouldStartSampling() override { return true; }
    void measure(osapi::IClock::time_point now, osapi::IClock::duration elapsed) override;

    /// The consumer's three series, created on first sight.
    Handles getOrCreateHandles(const util::consumption::Info& info);
    metrics::TimeSeriesObjectHandle createHandle(std::int64_t timeseriesId,
                                                 const util::consumption::Info& info);

    std::uint16_t getSamplingCallsPerPeriod() const noexcept { return m_samplingCallsPerPeriod; }
    std::uint16_t getSamplingIntervalMultiplier() const noexcept
    {
        return m_samplingIntervalMultiplier;
    }

private:
    util::Log* debugLog() const;
    void writeToLog(util::consumption::IVisitable* consumption, bool table, bool memory);

    const std::uint16_t m_samplingCallsPerPeriod;
    const std::uint16_t m_samplingIntervalMultiplier;
    const ConsumptionSource m_source;
    std::shared_ptr<util::consumption::IVisitable> m_consumption;
    Snapshot m_current;
    Snapshot m_previous;
    Snapshot m_differences;
    std::unordered_map<util::consumption::Info, Handles> m_handles;
    std::atomic<bool> m_noConsumptionLogged{false};
};

} // namespace agent::module
