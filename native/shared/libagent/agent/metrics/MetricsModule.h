#pragma once

#include <agent/IAgentModule.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/metrics/MetricsDispatcherOptions.h>
#include <agent/module/Module.h>
#include <osapi/IClock.h>

#include <util/RuntimeConfig.h>
#include <util/RuntimeProperty.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace agent::metrics {

/// The base of the modules that report through a timeseries dispatcher of their own. init
/// creates and configures the dispatcher and starts its sampling; from then on the dispatcher's
/// task calls measure once per sampling interval, and only when its time moved forward.
///
/// AgentType is the agent the module is made for; the module sees it through IAgentModule.
template <typename AgentType>
class MetricsModule : public module::Module {
public:
    /// In this order: remember the agent and its process-group ids and the process id, register
    /// the debug property, make the dispatcher (replacing an earlier one) and hand it the
    /// property, build the options, configure (false ends init), initialise the dispatcher,
    /// and, unless shouldStartSampling says no, start sampling from the dispatcher's current
    /// time. What the dispatcher throws passes through.
    void init(IAgentModule* agent) override
    {
        m_agent = agent;
        m_entityId = agent->getProcessGroupInstanceId();
        m_processGroupId = agent->getProcessGroupId();
        m_processId = static_cast<std::int32_t>(::getpid());
        m_debugProperty = &agent->getRuntimeConfig().registerBooleanProperty(getDebugLogProperty());
        m_dispatcher = createMetricsDispatcher();
        m_dispatcher->setDebugProperty(m_debugProperty);
        MetricsDispatcherOptions options = makeMetricsDispatcherOptions(*agent);
        if (!configure(options)) {
            return;
        }
        m_dispatcher->init(options, agent);
        if (!shouldStartSampling()) {
            return;
        }
        m_lastTime = m_dispatcher->now();
        m_dispatcher->startSampling(
            [this](IMetricsDispatcher& /*dispatcher*/,
                   osapi::IClock::time_point t) -> std::optional<osapi::IClock::time_point> {
                updateIfTimeProgressed(
                    m_lastTime, t, m_agent->getLog(),
                    [this](osapi::IClock::time_point now, osapi::IClock::duration elapsed) {
                        measure(now, elapsed);
                    });
                return std::nullopt;
            });
    }

    virtual IMetricsDispatcher* getMetricsDispatcher() { return m_dispatcher.get(); }
    virtual std::unique_ptr<IMetricsDispatcher> createMetricsDispatcher() = 0;
    /// The boolean runtime property that switches the module's and its dispatcher's debug lines.
    virtual util::RuntimePropertyDefinition<bool> getDebugLogProperty() const = 0;
    /// Creates the module's timeseries and may adjust the options; false leaves the dispatcher
    /// uninitialised.
    virtual bool configure(MetricsDispatcherOptions& options) = 0;
    virtual bool shouldStartSampling() = 0;
    /// One measuring cycle at the dispatcher's time, elapsed since the previous one.
    virtual void measure(osapi::IClock::time_point now, osapi::IClock::duration elapsed) = 0;

protected:
    IAgentModule* agent() const noexcept { return m_agent; }
    /// The process group instance, the entity of the module's timeseries.
    std::uint64_t entityId() const noexcept { return m_entityId; }
    std::uint64_t processGroupId() const noexcept { return m_processGroupId; }
    std::int32_t processId() const noexcept { return m_processId; }
    const util::RuntimeBooleanProperty* debugProperty() const noexcept { return m_debugProperty; }

private:
    const util::RuntimeBooleanProperty* m_debugProperty = nullptr;
    IAgentModule* m_agent = nullptr;
    std::unique_ptr<IMetricsDispatcher> m_dispatcher;
    osapi::IClock::time_point m_lastTime{};
    std::int32_t m_processId = 0;
    std::uint64_t m_processGroupId = 0;
    std::uint64_t m_entityId = 0;
};

} // namespace agent::metrics
