#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcher.h>

#include <gsl/gsl.h>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::dorv::softwarecomponent {

/// The agent's dispatcher and periodic message centre. Only for an agent that talks the server
/// protocol: the constructor asserts it.
class SoftwareComponentMessageDispatcherImpl final : public SoftwareComponentMessageDispatcher {
public:
    explicit SoftwareComponentMessageDispatcherImpl(gsl::not_null<IAgentModule*> agent);

    /// Under SOFTWARE_COMPONENT_DETAILS; "Dispatcher not available" without one.
    void registerDetailsRequestHandler(DetailsRequestHandler handler, bool managed) override;
    /// Under SOFTWARE_COMPONENT_INVENTORY; "PeriodicMessageCenter not available" without one.
    void registerPeriodicTask(InventoryTask task, const TaskSpecification& options) override;
    /// The agent's answer: it has a cluster clock and that clock has the time.
    bool isClusterTimeAvailable() const override;

private:
    gsl::not_null<IAgentModule*> m_agent;
};

} // namespace agent::dorv::softwarecomponent
