#pragma once

#include <protocols/messages/Identification.pb-c.h>

namespace agent::communication {

class MessageAllocator;

/// Makes the identification message that tells the server and the host's OS agent who this
/// agent is.
class IdentificationMessageFactory {
public:
    virtual ~IdentificationMessageFactory() = default;

    /// A finished message in the allocator, never null; the caller frees it there.
    /// OutOfMessageBuffersException when the allocator has no room (nothing stays allocated).
    virtual Protocols__Messages__Identification*
    createIdentification(MessageAllocator& allocator) = 0;

protected:
    IdentificationMessageFactory() = default;
    IdentificationMessageFactory(const IdentificationMessageFactory&) = default;
    IdentificationMessageFactory& operator=(const IdentificationMessageFactory&) = default;
};

} // namespace agent::communication
