#pragma once

#include <agent/vornv2/providers/AgentMetricsProvider.h>

namespace agent::vornv2::providers {

/// The line-protocol metrics of the host's network interfaces.
class NicMetricsProvider final : public AgentMetricsProvider {
public:
    explicit NicMetricsProvider(IAgentModule* agent)
        : AgentMetricsProvider(agent, "agent::vornv2::providers::NicMetricsProvider",
                               ::resourceattributes::Realm::Host)
    {
    }
};

} // namespace agent::vornv2::providers
