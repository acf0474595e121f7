#pragma once

// Records of the dispatching and support protocols built in a message allocator: the
// attributes that travel with every message in its envelope, and the support-alert request.
// Every part comes from the allocator; when it refuses, what was built is given back and
// OutOfMessageBuffersException tells the size asked for.

#include <agent/communication/Message.h>
#include <agent/communication/SendContext.h>

#include <protocols/dispatching/Attribute.pb-c.h>
#include <protocols/messages/support/SupportAlertRequest.pb-c.h>

#include <cstdint>
#include <vector>

namespace agent::communication {

/// The envelope record of a dispatching attribute. util::IllegalArgumentException for a text
/// without encoding.
UnpackedMessagePointer<Protocols__Dispatching__Attribute>
createAttribute(MessageAllocator& allocator, const SendContext::Attribute& attribute);

/// What a support alert reports; null texts are left out of the request.
struct SupportAlertData {
    struct Artifact {
        const char* name = nullptr;
        std::uint64_t size = 0;
        bool sensitive = false;
    };
    struct Property {
        const char* key = nullptr;
        const char* value = nullptr;
    };

    Protocols__Messages__Support__SUPPORTALERTTYPE alertType{};
    Protocols__Messages__Support__SUPPORTENTITYTYPE entityType{};
    std::uint64_t timestamp = 0;
    const char* description = nullptr;
    const char* problemCode = nullptr;
    std::uint64_t pid = 0;
    std::uint64_t osiid = 0;
    const char* version = nullptr;
    const char* hostname = nullptr;
    const char* processName = nullptr;
    const char* commandLine = nullptr;
    std::vector<Artifact> artifacts;
    std::vector<Property> properties;
};

/// A support-alert request; each carries the next alert id of the process (the first 0).
UnpackedMessagePointer<Protocols__Messages__Support__SupportAlertRequest>
createSupportAlertRequest(MessageAllocator& allocator, const SupportAlertData& data);

} // namespace agent::communication
