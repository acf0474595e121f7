#pragma once

#include <osmetrics/ContainerMetrics.h>
#include <osmetrics/Logging.h>

#include <osapi/Info.h>

#include <memory>
#include <mutex>

namespace osmetrics {

/// Reads the container's control groups through the OS layer's cgroup getters; a failed
/// reading becomes the error text of its field.
class ContainerMetricsCollector {
public:
    /// The state must not be null and must outlive the collector.
    ContainerMetricsCollector(DebugLogger logger, std::shared_ptr<osapi::Info> info,
                              const osapi::Info::ContainerState* state);

    ContainerMetrics snapshot();

private:
    DebugLogger m_logger;
    std::shared_ptr<osapi::Info> m_info;
    const osapi::Info::ContainerState* m_state;
    std::mutex m_mutex;
};

} // namespace osmetrics
