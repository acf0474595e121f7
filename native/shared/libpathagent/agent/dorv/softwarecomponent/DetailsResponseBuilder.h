/*
 * Declares a builder that owns a response message, fills it component by component through its
 * encoder, and gives it up at the end.
 */
#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentEncoder.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcher.h>

#include <cstdint>
#include <memory>

namespace agent::dorv::softwarecomponent {

/// One SoftwareComponentDetailsResponse under construction in a message allocator.
class DetailsResponseBuilder {
public:
    /// Allocates the message: OutOfMessageBuffersException when the allocator refuses.
    DetailsResponseBuilder(communication::MessageAllocator& allocator,
                           std::shared_ptr<const SoftwareComponentDigest> digest);

    void addFound(std::uint64_t identifier, SoftwareComponentType type,
                  const SoftwareComponentRecord& record);
    void addNotFound(std::uint64_t identifier, SoftwareComponentType type);
    // Moves the message out, so this must be the last call: the add methods write through
    // m_message.
    DetailsResponsePointer finish() noexcept { return std::move(m_message); }

private:
    void append(ComponentPointer& component);

    // Held by reference: the allocator has to outlive the builder, and the finished message's
    // parts come from it too.
    communication::MessageAllocator& m_allocator;
    DetailsResponsePointer m_message;
    SoftwareComponentEncoder m_encoder;
};

} // namespace agent::dorv::softwarecomponent
