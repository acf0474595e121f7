#pragma once

#include <resourceattributes/ResourceAttributeTypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::resourceattributes {

/// What an enrichment list holds beside the resource attributes: 1 adds the entries of the
/// enrichment metadata file, any other value leaves them out.
enum class EnrichmentType : std::int32_t {};

/// (key, value) pairs in UTF-8, in order.
using EnrichmentList = std::vector<std::pair<std::string, std::string>>;

} // namespace agent::resourceattributes

namespace agent {

/// The agent's resource attributes as their users read them. Its operations arrive with the
/// resource-attribute records; the agent's interfaces already carry it as a base so that their
/// layout does not change then.
class IResourceAttributeProvider {
public:
    /// The enrichment attributes of a realm; absent when no list can be given (none until the
    /// agent collects resource attributes).
    virtual std::optional<resourceattributes::EnrichmentList>
    getEnrichment(::resourceattributes::Realm /*realm*/,
                  resourceattributes::EnrichmentType /*type*/)
    {
        return std::nullopt;
    }

protected:
    IResourceAttributeProvider() = default;
    IResourceAttributeProvider(const IResourceAttributeProvider&) = default;
    IResourceAttributeProvider& operator=(const IResourceAttributeProvider&) = default;
    ~IResourceAttributeProvider() = default;
};

} // namespace agent
