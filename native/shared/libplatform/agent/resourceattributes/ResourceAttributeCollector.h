#pragma once

// Collects the resource attributes of the process from a fixed list of sources, in order:
// OpenTelemetry variables, the process-group result, the metadata files, the platform's
// environment, the cloud detection, the deployment variables, tags and custom properties, and
// the server's enrichment mappings. Which of two values for one key survives is the sink's rule
// (a predefined value displaces a customer-defined one, the first value of a realm stays), so
// the order decides between sources of the same domain and realm.

#include <agent/resourceattributes/AttributeCollection.h>
#include <agent/resourceattributes/ResourceAttributeCollectorFactory.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeConfig.h>

#include <memory>

namespace agent::resourceattributes {

class ResourceAttributeCollector final : public IResourceAttributeCollector {
public:
    /// Takes the property handles from the agent's runtime configuration; the agent outlives
    /// the collector.
    explicit ResourceAttributeCollector(IAgentModule& agent);

    /// Runs every step against the sink. Safe on several threads at once: the collector holds
    /// nothing that a collection changes.
    void collect(AttributeSink& sink, CollectFor purpose) const;
    void collect(ResourceAttributes& set, CollectFor purpose) const;
    void collect(::resourceattributes::ResourceAttributeStorageBuilder& builder,
                 CollectFor purpose) const;

    /// A new set with the primary tag budget of this moment, filled by collect.
    std::shared_ptr<ResourceAttributes> collectAttributes(CollectFor purpose) const override;
    /// A new storage filled by collect; never null.
    std::shared_ptr<::resourceattributes::ResourceAttributeStorage>
    collectStorage(CollectFor purpose) const override;

private:
    void addOpenTelemetryAttributes(CollectionContext& context) const;
    void addCloudAttributes(CollectionContext& context) const;
    void addDeploymentAttributes(CollectionContext& context) const;
    void addCentralConfigEnrichments(CollectionContext& context) const;

    IAgentModule& m_agent;
    basics::logging::DebugLogger<util::RuntimeBooleanProperty> m_debug;
    util::RuntimeBooleanProperty m_additionalForIdentification;
    util::RuntimeBooleanProperty m_allowPrimaryFieldsViaTags;
};

/// Lets every agent made from now on collect through a ResourceAttributeCollector.
void installResourceAttributeCollector();

} // namespace agent::resourceattributes
