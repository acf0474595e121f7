#pragma once

// Books the monitored process's figures (with those of its workers) under its process group
// instance into timeseries, one sampling call at a time, from the supplier's core-process ring.
// A withdrawn Metrics_System_Detailed capability stops the booking for the rest of the process.

#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/module/OsMeasurementConsumerModule.h>
#include <osmetrics/DetectNextMeasurement.h>

#include <osapi/IClock.h>

#include <cstdint>
#include <optional>

namespace agent::module {

class CoreProcessMetricsModule final : public OsMeasurementConsumerModule {
public:
    using Measurement = osmetrics::MeasurementOf<osmetrics::CoreProcessMetrics>;

    explicit CoreProcessMetricsModule(SupplierPointer supplier);
    ~CoreProcessMetricsModule() override;

    using OsMeasurementConsumerModule::init;

    /// The dispatcher's sampling call: books the measurement chosen for t and returns its time.
    std::optional<osapi::IClock::time_point> measure(metrics::IMetricsDispatcher& dispatcher,
                                                     osapi::IClock::time_point t);
    /// Books one measurement as the collecting mode allows; a failure is logged and dropped.
    void book(metrics::IMetricsDispatcher& dispatcher, const Measurement& measurement);

protected:
    void init() override;

private:
    std::uint64_t m_entityId = 0;
    metrics::ManagedMetricsDispatcher m_dispatcher{"CoreProcessMetricsDispatcher"};
    std::optional<Measurement> m_lastBooked;
};

} // namespace agent::module
