#pragma once

#include <agent/vornv2/providers/AgentMetricsProvider.h>

namespace agent::vornv2::providers {

/// The line-protocol metrics of the host's disks.
class DiskMetricsProvider final : public AgentMetricsProvider {
public:
    explicit DiskMetricsProvider(IAgentModule* agent)
        : AgentMetricsProvider(agent, "agent::vornv2::providers::DiskMetricsProvider",
                               ::resourceattributes::Realm::Host)
    {
    }
};

} // namespace agent::vornv2::providers
