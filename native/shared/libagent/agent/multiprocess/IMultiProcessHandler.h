#pragma once

namespace instrumentation::core {
class IDeployedSensors;
class IMethodRegistry;
} // namespace instrumentation::core

namespace agent::multiprocess {

/// The multi-process handler of a forking server as the agent sees it: the process's role among
/// master, companion and workers, and its part in the fork phases. The agent owns it; it exists
/// only in processes of a forking server.
class IMultiProcessHandler {
public:
    virtual ~IMultiProcessHandler() = default;

    /// Stops what the handler runs (agent shutdown).
    virtual void shutdown() = 0;
    /// The fork phases, called from the process's fork handlers.
    virtual void atfork_prepare() = 0;
    virtual void atfork_parent() = 0;
    virtual void atfork_child() = 0;
    /// Initialises this worker (its tracing core among others) when a tracing thread first
    /// needs it; a failure is the handler's to log and leaves the worker without a core.
    virtual void initializeWorker() {}
    /// The worker's registries that forward to the companion; null while the handler has none.
    virtual instrumentation::core::IMethodRegistry* getWorkerProxyMethodRegistry()
    {
        return nullptr;
    }
    virtual instrumentation::core::IDeployedSensors* getWorkerProxyDeployedSensors()
    {
        return nullptr;
    }

protected:
    IMultiProcessHandler() = default;
    IMultiProcessHandler(const IMultiProcessHandler&) = default;
    IMultiProcessHandler& operator=(const IMultiProcessHandler&) = default;
};

} // namespace agent::multiprocess
