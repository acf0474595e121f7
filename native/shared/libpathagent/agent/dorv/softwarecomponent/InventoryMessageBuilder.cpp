/*
 * Builds an inventory message out of components that carry either just an identifier or full
 * details. The encoder makes each component and append() adds it to the message. finish() comes
 * last: it asks the provider for enrichment attributes, adds them with one hash over the whole
 * list, and moves the message out.
 */
#include <agent/dorv/softwarecomponent/InventoryMessageBuilder.h>

#include <agent/IResourceAttributeProvider.h>
#include <agent/PathAgent.h>
#include <agent/communication/ProtocolValues.h>
#include <basics/hash/Wyhash.h>

#include <protocols/dispatching/HashableString.pb-c.h>
#include <protocols/messages/attachment/SpanAttributeMessage.pb-c.h>

#include <utility>

namespace agent::dorv::softwarecomponent {

namespace {

using AttributeRecord =
    communication::Message<Protocols__Messages__Attachment__SpanAttributeMessage,
                           protocols__messages__attachment__span_attribute_message__init>;
using HashableTextRecord = communication::Message<Protocols__Dispatching__HashableString,
                                                  protocols__dispatching__hashable_string__init>;
using AttributePointer =
    communication::UnpackedMessagePointer<Protocols__Messages__Attachment__SpanAttributeMessage>;

// The enrichment hash hashes each text with the first wyhash constant as its seed.
constexpr std::uint64_t ENRICHMENT_TEXT_SEED = 0xa0761d6478bd642fULL;

/// A HashableString of the text's bytes with hash 0 present, character set left at UTF-8.
Protocols__Dispatching__HashableString* enrichmentText(communication::MessageAllocator& allocator,
                                                       const std::string& text)
{
    // The pointer owns the record while its bytes are copied, so a refusal by the allocator does
    // not leave the record behind. release() then passes ownership to the caller, which must
    // attach it to a message.
    communication::UnpackedMessagePointer<Protocols__Dispatching__HashableString> record(
        HashableTextRecord::create(allocator));
    record->has_hash = 1;
    record->hash = 0;
    record->has_value = 1;
    communication::copyToMessageBytes(record->value, allocator, text.data(), text.size());
    return record.release();
}

// Hashes the text's bytes without a terminator. An empty text is hashed like any other and is not
// skipped.
std::uint64_t hashText(const std::string& text) noexcept
{
    return basics::hash::wyhash(text.data(), text.size(), ENRICHMENT_TEXT_SEED);
}

} // namespace

InventoryMessageBuilder::InventoryMessageBuilder(
    communication::MessageAllocator& allocator,
    std::shared_ptr<const SoftwareComponentDigest> digest, IResourceAttributeProvider* provider)
    : m_allocator(allocator), m_message(InventoryMessage::create(allocator)),
      m_encoder(allocator, std::move(digest)), m_provider(provider)
{
}

void InventoryMessageBuilder::addComponentIdentifier(std::uint64_t identifier,
                                                     const SoftwareComponentLocations& locations)
{
    ComponentPointer component = m_encoder.encodeIdentifier(identifier, locations);
    append(component);
}

// When no identifier can be derived, the encoder throws before append() runs, so the inventory
// keeps the components it already has and can still be finished.
void InventoryMessageBuilder::addComponentWithDetails(SoftwareComponentType type,
                                                      const SoftwareComponentEvidences& evidences,
                                                      const SoftwareComponentLocations& locations)
{
    ComponentPointer component = m_encoder.encodeWithDetails(type, evidences, locations);
    append(component);
}

void InventoryMessageBuilder::append(ComponentPointer& component)
{
    communication::MessageBase::appendRepeated(m_allocator, m_message->components,
                                               m_message->n_components, component,
                                               communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
}

InventoryPointer InventoryMessageBuilder::finish()
{
    // Without a provider the message goes out with neither attributes nor hash.
    if (m_provider != nullptr) {
        const std::optional<resourceattributes::EnrichmentList> attributes =
            m_provider->getEnrichment(::resourceattributes::Realm::Technology,
                                      resourceattributes::EnrichmentType{0});
        // No list and an empty list differ: for an empty list the loop adds nothing, but the hash
        // is still marked present with value 0.
        if (attributes.has_value()) {
            for (const auto& [key, value] : *attributes) {
                AttributePointer attribute(AttributeRecord::create(m_allocator));
                // Each text is attached to the attribute as soon as it exists, so the attribute's
                // pointer covers the key if creating the value then fails.
                attribute->attributekey = enrichmentText(m_allocator, key);
                // The content is a protobuf-c oneof: packing follows this case value, and without
                // it stringcontent would not be sent.
                attribute->content_case =
                    PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT;
                attribute->stringcontent = enrichmentText(m_allocator, value);
                communication::MessageBase::appendRepeated(
                    m_allocator, m_message->enrichmentattributes, m_message->n_enrichmentattributes,
                    attribute, communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
            }
            m_message->has_enrichmentattributeshash = 1;
            // Computed from the provider's strings and not from the records just built, whose own
            // hash fields are all 0.
            m_message->enrichmentattributeshash = enrichmentAttributesHash(*attributes);
        }
    }
    // The builder no longer holds the message after this, so nothing may be added and finish() may
    // not be called again.
    return std::move(m_message);
}

// Folds key and value separately, in list order. For the one pair ("k", "v") the result is
// combineHash(combineHash(0, hashText("k")), hashText("v")), and the next pair starts from that
// value. Changing the order of these steps or the seed changes the hash that is sent.
std::uint64_t InventoryMessageBuilder::enrichmentAttributesHash(
    const std::vector<std::pair<std::string, std::string>>& attributes) noexcept
{
    std::uint64_t hash = 0;
    for (const auto& [key, value] : attributes) {
        hash = PathAgent::combineHash(PathAgent::combineHash(hash, hashText(key)), hashText(value));
    }
    return hash;
}

} // namespace agent::dorv::softwarecomponent
