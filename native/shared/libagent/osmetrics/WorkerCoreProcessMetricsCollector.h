#pragma once

#include <osmetrics/Logging.h>
#include <osmetrics/WorkerCoreProcessMetrics.h>

#include <memory>
#include <mutex>

namespace osapi {
class Info;
} // namespace osapi

namespace osmetrics {

/// Measures a worker process alone, for the envelope it sends to the companion. Keeps no
/// measurement state.
class WorkerCoreProcessMetricsCollector {
public:
    WorkerCoreProcessMetricsCollector(DebugLogger logger, std::shared_ptr<osapi::Info> info);

    /// Fields that could not be read stay 0.
    WorkerCoreProcessMetrics snapshot();

private:
    DebugLogger m_logger;
    std::shared_ptr<osapi::Info> m_info;
    std::mutex m_mutex;
};

} // namespace osmetrics
