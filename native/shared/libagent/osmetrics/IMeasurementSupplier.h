#pragma once

#include <osmetrics/CollectingMode.h>
#include <osmetrics/ContainerMetrics.h>
#include <osmetrics/CoreProcessMetrics.h>
#include <osmetrics/HostMetrics.h>
#include <osmetrics/MeasurementContainer.h>

#include <osapi/IClock.h>

#include <memory>

namespace osmetrics {

/// The rings of the last three measurements of each kind, stamped with the agent's time
/// provider.
using CoreProcessMeasurements =
    MeasurementContainer<osapi::IClock::time_point, CoreProcessMetrics, 3>;
using HostMeasurements = MeasurementContainer<osapi::IClock::time_point, HostMetrics, 3>;
using ContainerMeasurements = MeasurementContainer<osapi::IClock::time_point, ContainerMetrics, 3>;

/// Where the metric modules fetch the OS measurements: a shared read-only copy of a ring that
/// never changes once handed out; empty while nothing was measured.
class IMeasurementSupplier {
public:
    virtual ~IMeasurementSupplier() = default;

    virtual CollectingMode getCollectingMode() const = 0;
    virtual std::shared_ptr<const HostMeasurements> getHostMeasurements() = 0;
    virtual std::shared_ptr<const CoreProcessMeasurements> getCoreProcessMeasurements() = 0;
    virtual std::shared_ptr<const ContainerMeasurements> getContainerMeasurements() = 0;
};

} // namespace osmetrics
