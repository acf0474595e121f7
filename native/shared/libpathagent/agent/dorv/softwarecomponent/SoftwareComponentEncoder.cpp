/*
 * Translates components, evidences and locations into protobuf-c records taken from one message
 * allocator. The public methods differ in where the identifier comes from and which status they
 * set; those that give details share encode(), which itself starts from encodeIdentifier(). Each
 * new record is attached to its parent or held by an owning pointer before the next allocation, so
 * an exception part way through releases what was built.
 */
#include <agent/dorv/softwarecomponent/SoftwareComponentEncoder.h>

#include <protocols/messages/dorv/EnvironmentInfo.pb-c.h>
#include <protocols/messages/dorv/Evidence.pb-c.h>
#include <protocols/messages/dorv/Origin.pb-c.h>
#include <protocols/messages/dorv/SoftwareComponentDetails.pb-c.h>

#include <stdexcept>
#include <utility>

namespace agent::dorv::softwarecomponent {

namespace {

using ComponentRecord = communication::Message<Protocols__Messages__Dorv__SoftwareComponent,
                                               protocols__messages__dorv__software_component__init>;
using DetailsRecord =
    communication::Message<Protocols__Messages__Dorv__SoftwareComponentDetails,
                           protocols__messages__dorv__software_component_details__init>;
using EvidenceRecord = communication::Message<Protocols__Messages__Dorv__Evidence,
                                              protocols__messages__dorv__evidence__init>;
using EnvironmentInfoRecord =
    communication::Message<Protocols__Messages__Dorv__EnvironmentInfo,
                           protocols__messages__dorv__environment_info__init>;
using OriginRecord = communication::Message<Protocols__Messages__Dorv__Origin,
                                            protocols__messages__dorv__origin__init>;

// Every repeated field filled here uses the same growth step, so an array is not reallocated for
// each added element.
constexpr auto GROWTH = communication::RepeatedGrowth::BLOCKS_OF_EIGHT;
// UTF-8: the String record leaves its character set unset.
constexpr std::uint16_t CCSID_UTF8 = 1209;

} // namespace

// The digest is shared and may be used by several encoders; the allocator is only referenced and
// must outlive this object.
SoftwareComponentEncoder::SoftwareComponentEncoder(
    communication::MessageAllocator& allocator,
    std::shared_ptr<const SoftwareComponentDigest> digest)
    : m_allocator(allocator), m_digest(std::move(digest))
{
}

// Gives the smallest form of a component, with details left unset. It is also the base that
// encode() extends.
ComponentPointer
SoftwareComponentEncoder::encodeIdentifier(std::uint64_t identifier,
                                           const SoftwareComponentLocations& locations)
{
    ComponentPointer component(ComponentRecord::create(m_allocator));
    component->has_identifier = 1;
    component->identifier = identifier;
    addOrigins(*component, locations);
    return component;
}

ComponentPointer
SoftwareComponentEncoder::encodeWithDetails(SoftwareComponentType type,
                                            const SoftwareComponentEvidences& evidences,
                                            const SoftwareComponentLocations& locations)
{
    // Uses the fixed seed, so the same evidences give the same identifier in every message.
    const auto [derived, identifier] =
        m_digest->computeIdentifier(evidences, kSoftwareComponentIdSeed);
    // SoftwareComponentDigest reports this for an empty evidence list. The check comes before any
    // allocation, so there is nothing to undo.
    if (!derived) {
        throw std::range_error("failed to derive software component identifier");
    }
    return encode(identifier, type,
                  PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__OK, evidences,
                  locations);
}

// Uses the identifier as given and does not compare it with the record's evidences.
ComponentPointer SoftwareComponentEncoder::encodeFound(std::uint64_t identifier,
                                                       SoftwareComponentType type,
                                                       const SoftwareComponentRecord& record)
{
    return encode(identifier, type,
                  PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__OK,
                  record.evidences, record.locations);
}

// The two empty lists mean that neither evidences nor an environmentinfo part are written, but the
// details are still there to carry the type and the status.
ComponentPointer SoftwareComponentEncoder::encodeNotFound(std::uint64_t identifier,
                                                          SoftwareComponentType type)
{
    return encode(
        identifier, type,
        PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__DETAILS__STATUS__ERROR_ID_NOT_FOUND, {},
        {});
}

// Common path for all components with details. The caller supplies the identifier and the status,
// and neither is checked against the evidences.
ComponentPointer
SoftwareComponentEncoder::encode(std::uint64_t identifier, SoftwareComponentType type,
                                 Protocols__Messages__Dorv__SOFTWARECOMPONENTDETAILSSTATUS status,
                                 const SoftwareComponentEvidences& evidences,
                                 const SoftwareComponentLocations& locations)
{
    ComponentPointer component = encodeIdentifier(identifier, locations);
    // Attached to the component at once, so the component's pointer also covers the details if a
    // later allocation throws.
    component->details = DetailsRecord::create(m_allocator);
    Protocols__Messages__Dorv__SoftwareComponentDetails& details = *component->details;
    // Type and status are optional fields: without their has_ flags the values would be set in
    // memory but not packed.
    details.has_type = 1;
    details.type = type;
    details.has_status = 1;
    details.status = status;
    for (const SoftwareComponentEvidence& evidence : evidences) {
        // Owned by a pointer of its own until it joins the array, since creating the string or
        // growing the array can throw in between.
        communication::UnpackedMessagePointer<Protocols__Messages__Dorv__Evidence> record(
            EvidenceRecord::create(m_allocator));
        record->has_source = 1;
        record->source = evidence.source;
        // The length is passed explicitly, so the value is not cut short at a zero byte.
        record->value = communication::MessageBase::createString(m_allocator, evidence.value.data(),
                                                                 evidence.value.size(), CCSID_UTF8);
        communication::MessageBase::appendRepeated(m_allocator, details.evidenceset,
                                                   details.n_evidenceset, record, GROWTH);
    }
    return component;
}

void SoftwareComponentEncoder::addOrigins(Protocols__Messages__Dorv__SoftwareComponent& component,
                                          const SoftwareComponentLocations& locations)
{
    // Leaves environmentinfo unset when there are no locations, so that no empty part is sent.
    if (locations.empty()) {
        return;
    }
    // Attached to the component before the loop, so origins already added are released with it on
    // failure.
    component.environmentinfo = EnvironmentInfoRecord::create(m_allocator);
    Protocols__Messages__Dorv__EnvironmentInfo& info = *component.environmentinfo;
    for (const std::string& location : locations) {
        communication::UnpackedMessagePointer<Protocols__Messages__Dorv__Origin> origin(
            OriginRecord::create(m_allocator));
        // One origin per location, in the order given and without removing duplicates: two
        // locations give n_origin 2, each with its own uri.
        origin->uri = communication::MessageBase::createString(m_allocator, location.data(),
                                                               location.size(), CCSID_UTF8);
        communication::MessageBase::appendRepeated(m_allocator, info.origin, info.n_origin, origin,
                                                   GROWTH);
    }
}

} // namespace agent::dorv::softwarecomponent
