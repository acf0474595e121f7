#pragma once

// How the agent core reaches the resource attribute collection: the platform layer sits above
// it and installs a factory at start-up (setResourceAttributeCollectorFactory); without one the
// agent collects nothing.

#include <agent/resourceattributes/CollectFor.h>

#include <functional>
#include <memory>

namespace resourceattributes {
class ResourceAttributeStorage;
} // namespace resourceattributes

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::resourceattributes {

class ResourceAttributes;

/// The collection as the agent asks for it. Collections may run on several threads at once.
class IResourceAttributeCollector {
public:
    virtual ~IResourceAttributeCollector() = default;
    /// A new set collected for the purpose; null when there is none.
    virtual std::shared_ptr<ResourceAttributes> collectAttributes(CollectFor purpose) const = 0;
    /// The attribute entries collected for the purpose, with their descriptors; null when there
    /// are none.
    virtual std::shared_ptr<::resourceattributes::ResourceAttributeStorage>
    collectStorage(CollectFor purpose) const = 0;

protected:
    IResourceAttributeCollector() = default;
    IResourceAttributeCollector(const IResourceAttributeCollector&) = default;
    IResourceAttributeCollector& operator=(const IResourceAttributeCollector&) = default;
};

/// Makes the collector of an agent, which outlives it.
using ResourceAttributeCollectorFactory =
    std::function<std::unique_ptr<IResourceAttributeCollector>(IAgentModule&)>;

void setResourceAttributeCollectorFactory(ResourceAttributeCollectorFactory factory);
ResourceAttributeCollectorFactory getResourceAttributeCollectorFactory();

} // namespace agent::resourceattributes
