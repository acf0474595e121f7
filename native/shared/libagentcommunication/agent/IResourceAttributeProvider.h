#pragma once

#include <resourceattributes/ResourceAttributeTypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::resourceattributes {

class ResourceAttributes;

/// What an enrichment list holds beside the resource attributes: 1 adds the entries of the
/// enrichment metadata file, any other value leaves them out.
enum class EnrichmentType : std::int32_t {};

/// (key, value) pairs in UTF-8, in order.
using EnrichmentList = std::vector<std::pair<std::string, std::string>>;
/// The primary fields, then the primary tags: (key, value) pairs in UTF-8.
using PrimaryQuarnEntries = std::vector<std::pair<std::string, std::string>>;

} // namespace agent::resourceattributes

namespace agent {

/// The agent's resource attributes as their users read them. The defaults answer as an agent
/// that has collected none; the identification sets are agent::IAgentModule's.
class IResourceAttributeProvider {
public:
    using PrimaryQuarnEntriesGetter =
        std::function<std::optional<resourceattributes::PrimaryQuarnEntries>()>;
    using EnrichmentGetter = std::function<std::optional<resourceattributes::EnrichmentList>()>;

    /// The enrichment attributes, collected again when they are stale; null while none could
    /// be collected.
    virtual std::shared_ptr<const resourceattributes::ResourceAttributes>
    getEnrichmentResourceAttributes()
    {
        return nullptr;
    }
    /// The primary fields and tags of the enrichment attributes; absent when none can be given.
    virtual std::optional<resourceattributes::PrimaryQuarnEntries> getPrimaryQuarnEntries()
    {
        return std::nullopt;
    }
    /// Calls getPrimaryQuarnEntries on this provider, which must outlive the callable.
    virtual PrimaryQuarnEntriesGetter createPrimaryQuarnEntriesGetter()
    {
        return [this] { return getPrimaryQuarnEntries(); };
    }
    /// The enrichment attributes of a realm; absent when no list can be given.
    virtual std::optional<resourceattributes::EnrichmentList>
        getEnrichment(::resourceattributes::Realm /*realm*/,
                      resourceattributes::EnrichmentType /*type*/)
    {
        return std::nullopt;
    }
    /// Calls getEnrichment with the realm and type on this provider, which must outlive the
    /// callable.
    virtual EnrichmentGetter createEnrichmentGetter(::resourceattributes::Realm realm,
                                                    resourceattributes::EnrichmentType type)
    {
        return [this, realm, type] { return getEnrichment(realm, type); };
    }

protected:
    IResourceAttributeProvider() = default;
    IResourceAttributeProvider(const IResourceAttributeProvider&) = default;
    IResourceAttributeProvider& operator=(const IResourceAttributeProvider&) = default;
    ~IResourceAttributeProvider() = default;
};

} // namespace agent
