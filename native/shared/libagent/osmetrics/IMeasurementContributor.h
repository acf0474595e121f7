#pragma once

#include <osmetrics/ProcessMeasurementEnvelope.h>

namespace osmetrics {

/// Takes the core-process measurements that worker processes send to the companion.
class IMeasurementContributor {
public:
    virtual ~IMeasurementContributor() = default;

    /// Callable from any thread.
    virtual void contribute(const WorkerMeasurementEnvelope& envelope) = 0;
};

} // namespace osmetrics
