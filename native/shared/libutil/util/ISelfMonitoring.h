#pragma once

#include <util/ISelfMonitoringDataSink.h>

#include <functional>

namespace util {

/// The agent's self-monitoring: providers register a callback under an owner and are asked
/// for their values whenever the self-monitoring data are collected.
class ISelfMonitoring {
public:
    using Callback = std::function<void(ISelfMonitoringDataSink&)>;

    virtual ~ISelfMonitoring() = default;
    virtual void registerCallback(const void* owner, Callback callback) = 0;
    /// After it returns the owner's callback is not running and will not be called again.
    virtual void deregisterCallback(const void* owner) = 0;
};

} // namespace util
