#pragma once

#include <resourceattributes/ResourceAttributeTypes.h>

namespace agent {
class IAgentModule;
}

namespace util {
class Log;
}

namespace vornv2 {
class Resource;
}

namespace agent::vornv2 {

/// Adds the agent's own resource attributes of exactly this realm to the resource: the fixed
/// keys "zq.security_context", "zq.cost.costcenter", "zq.cost.product",
/// "zq.entity.kubernetes_cluster" and every valid "k8s." key with a value, primary ones as own
/// and secondary ones as customer dimensions. Returns how many it added; 0 without resource
/// attributes. debugLog may be null. Keeps no state.
int addAgentResourceAttributesForRealm(IAgentModule* agent, util::Log* debugLog,
                                       ::resourceattributes::Realm realm,
                                       ::vornv2::Resource& target);

} // namespace agent::vornv2
