#pragma once

#include <resourceattributes/ResourceAttributeTypes.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent {
class IAgentModule;
}

namespace agent::resourceattributes {
class ResourceAttributes;
}

namespace util {
class Log;
}

namespace vornv2 {
class Resource;
}

namespace agent::vornv2 {

/// A resource attribute's text as a resource or provider takes it: from the primary table, else
/// the secondary one.
struct FoundResourceAttribute {
    std::string value;
    bool secondary = false;
};

/// The first text value of the key for the realm, or for the nearest more general realm when
/// the realm has none; the primary table before the secondary one. Values that are not text
/// are passed over.
std::optional<FoundResourceAttribute>
findResourceAttribute(const resourceattributes::ResourceAttributes& attributes,
                      std::string_view key, ::resourceattributes::Realm realm);

/// Adds the agent's own resource attributes of exactly this realm to the resource: the fixed
/// keys "zq.security_context", "zq.cost.costcenter", "zq.cost.product",
/// "zq.entity.kubernetes_cluster" and every valid "k8s." key with a value, primary ones as own
/// and secondary ones as customer dimensions. Returns how many it added; 0 without resource
/// attributes. debugLog may be null. Keeps no state.
int addAgentResourceAttributesForRealm(IAgentModule* agent, util::Log* debugLog,
                                       ::resourceattributes::Realm realm,
                                       ::vornv2::Resource& target);

} // namespace agent::vornv2
