#pragma once

#include <agent/module/Module.h>
#include <util/ISelfMonitoring.h>

#include <map>
#include <mutex>

namespace agent::module {

/// The agent's self-monitoring: providers register a callback under an owner, and every
/// collection asks each of them for its values. The agent keeps both views of it. Collecting
/// and sending the values arrives with its own part of the agent; so far it keeps the callbacks
/// and runs them on collect.
/// A callback must not register or deregister callbacks itself.
class SelfMonitoringModule final : public util::ISelfMonitoring, public Module {
public:
    void init(IAgentModule* /*agent*/) override {}

    void registerCallback(const void* owner, Callback callback) override;
    /// Waits for a running collection, so that the owner's callback is done when it returns.
    void deregisterCallback(const void* owner) override;

    /// Runs every callback with the sink, in the order of their owners.
    void collect(util::ISelfMonitoringDataSink& sink);

private:
    std::mutex m_mutex;
    std::map<const void*, Callback> m_callbacks;
};

} // namespace agent::module
