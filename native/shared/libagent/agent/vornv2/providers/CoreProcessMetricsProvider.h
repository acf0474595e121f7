#pragma once

#include <agent/vornv2/providers/AgentMetricsProvider.h>

namespace agent::vornv2::providers {

/// The line-protocol metrics of the monitored process.
class CoreProcessMetricsProvider final : public AgentMetricsProvider {
public:
    explicit CoreProcessMetricsProvider(IAgentModule* agent)
        : AgentMetricsProvider(agent, "agent::vornv2::providers::CoreProcessMetricsProvider",
                               ::resourceattributes::Realm::Process)
    {
    }
};

} // namespace agent::vornv2::providers
