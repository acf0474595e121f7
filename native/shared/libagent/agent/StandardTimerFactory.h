#pragma once

#include <agent/AgentTimerFactory.h>

namespace agent {

class IAgentModule;

/// The agent's timer factory: plain timers and none managed. Request timers are made on the
/// second agent, the others on the first; the agents must outlive the factory and its timers.
/// Constructing a timer fails (std::runtime_error) when the agent has no thread-consumption
/// handler.
class StandardTimerFactory final : public AgentTimerFactory {
public:
    StandardTimerFactory(IAgentModule* agent, IAgentModule* requestAgent);

    using AgentTimerFactory::createManagedTimer;
    using AgentTimerFactory::createTimer;

    bool isManaged() const override { return false; }
    bool supportsManagedThreads() const override { return false; }
    std::unique_ptr<util::timer::Timer> createRequestTimer(const util::IClockProvider& clock,
                                                           std::int64_t periodMicros,
                                                           const std::string& threadName,
                                                           apr_pool_t* parentPool) override;
    /// None: the callers do without.
    std::unique_ptr<util::timer::Timer> createManagedTimer(const util::IClockProvider& clock,
                                                           std::int64_t periodMicros,
                                                           const std::string& threadName,
                                                           apr_pool_t* parentPool) override;
    std::unique_ptr<util::timer::Timer> createTimer(const util::IClockProvider& clock,
                                                    std::int64_t periodMicros,
                                                    const std::string& threadName,
                                                    apr_pool_t* parentPool) override;
    /// Null when the agent has no cluster-time clock.
    std::unique_ptr<util::timer::Timer> createClockTimer(const util::IClockProvider& clock,
                                                         std::int64_t periodMicros,
                                                         const std::string& threadName,
                                                         apr_pool_t* parentPool) override;

private:
    IAgentModule* m_agent;
    IAgentModule* m_requestAgent;
};

} // namespace agent
