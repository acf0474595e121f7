#pragma once

// Books the host's load, CPU, memory, disk and network-interface figures under the host into
// timeseries, one sampling call at a time, from the supplier's host ring. A withdrawn
// Metrics_System_Basic capability stops the booking for the rest of the process.

#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/module/OsMeasurementConsumerModule.h>
#include <osmetrics/DetectNextMeasurement.h>

#include <osapi/IClock.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <optional>

namespace agent::module {

class HostMetricsModule final : public OsMeasurementConsumerModule {
public:
    using Measurement = osmetrics::MeasurementOf<osmetrics::HostMetrics>;

    explicit HostMetricsModule(SupplierPointer supplier);
    ~HostMetricsModule() override;

    using OsMeasurementConsumerModule::init;

    /// The dispatcher's sampling call: books the measurement chosen for t and returns its time.
    std::optional<osapi::IClock::time_point> measure(metrics::IMetricsDispatcher& dispatcher,
                                                     osapi::IClock::time_point t);
    /// Books every part of the record that holds a value; a failure is logged and dropped.
    void book(metrics::IMetricsDispatcher& dispatcher, const Measurement& measurement);

protected:
    void init() override;

private:
    std::uint64_t m_entityId = 0;
    metrics::ManagedMetricsDispatcher m_dispatcher{"HostMetricsDispatcher"};
    std::optional<Measurement> m_lastBooked;
    util::RuntimeBooleanProperty m_sendWhenInContainer;
};

} // namespace agent::module
