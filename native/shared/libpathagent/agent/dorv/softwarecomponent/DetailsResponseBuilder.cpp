/*
 * Collects the answers to a details request in one response message. Each add method has the
 * encoder build a complete component and then hands it to append(), which puts it at the end of
 * the message's component array.
 */
#include <agent/dorv/softwarecomponent/DetailsResponseBuilder.h>

#include <utility>

namespace agent::dorv::softwarecomponent {

DetailsResponseBuilder::DetailsResponseBuilder(
    communication::MessageAllocator& allocator,
    std::shared_ptr<const SoftwareComponentDigest> digest)
    : m_allocator(allocator), m_message(DetailsResponseMessage::create(allocator)),
      m_encoder(allocator, std::move(digest))
{
}

// The component is complete before the message is touched, so an exception during encoding leaves
// the response as it was.
void DetailsResponseBuilder::addFound(std::uint64_t identifier, SoftwareComponentType type,
                                      const SoftwareComponentRecord& record)
{
    ComponentPointer component = m_encoder.encodeFound(identifier, type, record);
    append(component);
}

// An unknown identifier still gets its own entry, carrying an error status.
void DetailsResponseBuilder::addNotFound(std::uint64_t identifier, SoftwareComponentType type)
{
    ComponentPointer component = m_encoder.encodeNotFound(identifier, type);
    append(component);
}

void DetailsResponseBuilder::append(ComponentPointer& component)
{
    communication::MessageBase::appendRepeated(m_allocator, m_message->components,
                                               m_message->n_components, component,
                                               communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
}

} // namespace agent::dorv::softwarecomponent
