#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentEncoder.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcher.h>

#include <cstdint>
#include <memory>

namespace agent {
class IResourceAttributeProvider;
} // namespace agent

namespace agent::dorv::softwarecomponent {

/// One SoftwareComponentInventory under construction in a message allocator.
class InventoryMessageBuilder {
public:
    /// Allocates the message: OutOfMessageBuffersException when the allocator refuses. The
    /// provider (may be null) gives the enrichment attributes.
    InventoryMessageBuilder(communication::MessageAllocator& allocator,
                            std::shared_ptr<const SoftwareComponentDigest> digest,
                            IResourceAttributeProvider* provider);

    void addComponentIdentifier(std::uint64_t identifier,
                                const SoftwareComponentLocations& locations);
    /// std::range_error when the evidences give no identifier.
    void addComponentWithDetails(SoftwareComponentType type,
                                 const SoftwareComponentEvidences& evidences,
                                 const SoftwareComponentLocations& locations);
    /// Adds the technology's enrichment attributes and their hash (absent without a provider
    /// or without a list) and hands the message out.
    InventoryPointer finish();

    /// The wyhash-combined hash of the (key, value) pairs, 0 for none.
    static std::uint64_t enrichmentAttributesHash(
        const std::vector<std::pair<std::string, std::string>>& attributes) noexcept;

private:
    void append(ComponentPointer& component);

    communication::MessageAllocator& m_allocator;
    InventoryPointer m_message;
    SoftwareComponentEncoder m_encoder;
    IResourceAttributeProvider* m_provider;
};

} // namespace agent::dorv::softwarecomponent
