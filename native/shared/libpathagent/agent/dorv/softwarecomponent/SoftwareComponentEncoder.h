#pragma once

#include <agent/communication/Message.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentRecord.h>

#include <protocols/messages/dorv/Enumerations.pb-c.h>
#include <protocols/messages/dorv/SoftwareComponent.pb-c.h>

#include <cstdint>
#include <memory>

namespace agent::dorv::softwarecomponent {

using SoftwareComponentType = Protocols__Messages__Dorv__SOFTWARECOMPONENTTYPE;
using ComponentPointer =
    communication::UnpackedMessagePointer<Protocols__Messages__Dorv__SoftwareComponent>;

/// Builds SoftwareComponent records in a message allocator; every part, array and byte string
/// comes from it, and a refusal raises OutOfMessageBuffersException with nothing left over.
class SoftwareComponentEncoder {
public:
    SoftwareComponentEncoder(communication::MessageAllocator& allocator,
                             std::shared_ptr<const SoftwareComponentDigest> digest);

    /// The identifier, and one origin per location when there are any.
    ComponentPointer encodeIdentifier(std::uint64_t identifier,
                                      const SoftwareComponentLocations& locations);
    /// The identifier derived again from the evidences, details with status OK and the
    /// evidences, and the locations; std::range_error when no identifier can be derived.
    ComponentPointer encodeWithDetails(SoftwareComponentType type,
                                       const SoftwareComponentEvidences& evidences,
                                       const SoftwareComponentLocations& locations);
    /// The given identifier with the record's evidences (status OK) and locations.
    ComponentPointer encodeFound(std::uint64_t identifier, SoftwareComponentType type,
                                 const SoftwareComponentRecord& record);
    /// The given identifier with details of status ERROR_ID_NOT_FOUND and no evidences.
    ComponentPointer encodeNotFound(std::uint64_t identifier, SoftwareComponentType type);

private:
    ComponentPointer encode(std::uint64_t identifier, SoftwareComponentType type,
                            Protocols__Messages__Dorv__SOFTWARECOMPONENTDETAILSSTATUS status,
                            const SoftwareComponentEvidences& evidences,
                            const SoftwareComponentLocations& locations);
    void addOrigins(Protocols__Messages__Dorv__SoftwareComponent& component,
                    const SoftwareComponentLocations& locations);

    communication::MessageAllocator& m_allocator;
    std::shared_ptr<const SoftwareComponentDigest> m_digest;
};

} // namespace agent::dorv::softwarecomponent
