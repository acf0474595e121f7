#pragma once

// The common base of the modules that turn the OS measurement supplier's rings into reports
// (core process, host, container): the checks every one makes before it starts (an agent, a
// collecting mode that is not Disabled), the host's physical memory total, and the debug logger
// whose switch each module installs. The modules never measure themselves.

#include <agent/AgentCapability.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/module/Module.h>
#include <osmetrics/IMeasurementSupplier.h>
#include <osmetrics/Logging.h>

#include <gsl/gsl.h>
#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace agent::metrics {
class ManagedMetricsDispatcher;
} // namespace agent::metrics

namespace agent::module {

class OsMeasurementConsumerModule : public Module {
public:
    using SupplierPointer = gsl::not_null<std::shared_ptr<osmetrics::IMeasurementSupplier>>;

    /// gsl::fail_fast for a null supplier.
    explicit OsMeasurementConsumerModule(SupplierPointer supplier);
    ~OsMeasurementConsumerModule() override;

    /// std::invalid_argument for a null agent. Stays idle in CollectingMode::Disabled;
    /// otherwise reads the host's physical memory total and runs the module's own init().
    void init(IAgentModule* agent) override;
    /// Runs the module's shutdown hook.
    void shutdown(IAgentModule* agent) override;
    /// Runs the module's hook for a requested shutdown.
    void onShutdownRequested(IAgentModule* agent) override;

protected:
    /// The module's own start, after the checks of init(IAgentModule*).
    virtual void init() = 0;
    virtual void onShutdown() {}
    virtual void onShutdownRequested() {}

    IAgentModule* agent() const noexcept { return m_agent; }
    osmetrics::IMeasurementSupplier& supplier() const noexcept { return *m_supplier; }
    const osmetrics::DebugLogger& debugLogger() const noexcept { return m_debugLogger; }
    void setDebugLogger(osmetrics::DebugLogger logger) { m_debugLogger = std::move(logger); }
    /// 0 before init, and when the reading failed.
    std::int64_t totalPhysicalMemory() const noexcept { return m_totalPhysicalMemory; }

    /// Whether the agent allows the capability now (read anew at every call).
    bool isCapabilityAllowed(AgentCapability capability) const;
    /// In init: whether the capability is allowed; otherwise the module stays off for good
    /// ("{function}: No metrics are sent. Capability {text} is not set!").
    bool checkCapabilityAtInit(AgentCapability capability, const char* function, const char* text);
    /// At every measurement: false once the capability was found missing, from then on for the
    /// rest of the process even when it is granted again (logged once, "... was disabled!").
    bool checkCapabilityAtMeasure(AgentCapability capability, const char* function,
                                  const char* text);
    /// A line at level info on the agent log.
    template <typename... Args>
    void logInfo(fmt::format_string<Args...> format, Args&&... args) const
    {
        util::Log* log = m_agent != nullptr ? agentLog() : nullptr;
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO, format,
                                    std::forward<Args>(args)...);
        }
    }
    /// Installs the module's debug switch (also the dispatcher's) and starts the timeseries
    /// dispatcher with the agent's options and the sampling multiplier of the runtime
    /// configuration; what the dispatcher throws passes through.
    void startTimeseries(metrics::ManagedMetricsDispatcher& dispatcher,
                         metrics::IMetricsDispatcher::MeasureFnPtr measure);
    /// Books one value as value, minimum and maximum of a sample (series with one reporting
    /// period).
    static void bookValue(metrics::IMetricsDispatcher& dispatcher,
                          const metrics::TimeSeriesObject::Options& series,
                          osapi::IClock::time_point time, double value);
    /// Books the rate per second between the series' last reading and this one.
    static void bookRate(metrics::IMetricsDispatcher& dispatcher,
                         const metrics::TimeSeriesObject::Options& series,
                         osapi::IClock::time_point time, double reading);
    /// The options of a series of the module with one reporting period.
    static metrics::TimeSeriesObject::Options
    seriesOf(std::int64_t timeseriesId, std::uint64_t entityId, std::int32_t aggregationType);

private:
    util::Log* agentLog() const;

    IAgentModule* m_agent = nullptr;
    osmetrics::DebugLogger m_debugLogger;
    SupplierPointer m_supplier;
    std::int64_t m_totalPhysicalMemory = 0;
    /// Latched once the module's capability was found missing.
    bool m_capabilityDisabled = false;
};

} // namespace agent::module
