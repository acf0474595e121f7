#pragma once

#include <agent/vornv2/providers/AgentMetricsProvider.h>

namespace agent::vornv2::providers {

/// The line-protocol metrics of the container the process runs in.
class ContainerMetricsProvider final : public AgentMetricsProvider {
public:
    explicit ContainerMetricsProvider(IAgentModule* agent)
        : AgentMetricsProvider(agent, "agent::vornv2::providers::ContainerMetricsProvider",
                               ::resourceattributes::Realm::Container)
    {
    }
};

} // namespace agent::vornv2::providers
