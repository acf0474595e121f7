#pragma once

#include <agent/vornv2/providers/AgentMetricsProvider.h>

namespace agent::vornv2::providers {

/// The line-protocol metrics of the host's CPU, memory and load.
class HostMetricsProvider final : public AgentMetricsProvider {
public:
    explicit HostMetricsProvider(IAgentModule* agent)
        : AgentMetricsProvider(agent, "agent::vornv2::providers::HostMetricsProvider",
                               ::resourceattributes::Realm::Host)
    {
    }
};

} // namespace agent::vornv2::providers
