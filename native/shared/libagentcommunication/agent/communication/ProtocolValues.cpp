#include <agent/communication/ProtocolValues.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>

#include <protocols/global/Enumerations.pb-c.h>
#include <protocols/messages/Enumerations.pb-c.h>

#include <array>
#include <cstring>

namespace agent::communication {

std::int32_t toProtocolAgentType(std::int32_t agentType) noexcept
{
    return agentType;
}

std::int32_t toProtocolNumber(std::int32_t value) noexcept
{
    return value;
}

std::int32_t toProtocolAbi(std::uint32_t bitness) noexcept
{
    switch (bitness & 0xffU) {
    case 32:
        return PROTOCOLS__MESSAGES__ABI__ABI_32;
    case 64:
        return PROTOCOLS__MESSAGES__ABI__ABI_64;
    default:
        return PROTOCOLS__MESSAGES__ABI__ABI_UNKNOWN;
    }
}

std::int32_t toProtocolOsType(std::uint32_t osType) noexcept
{
    // The agent's 3 has no protocol value.
    if (osType == 0 || osType == 3 || osType > 7) {
        return PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_UNKNOWN;
    }
    return static_cast<std::int32_t>(osType);
}

std::int32_t toProtocolOsArchitecture(std::uint32_t architecture) noexcept
{
    // The agent's 2 and 3 have no protocol value.
    if (architecture == 0 || architecture == 2 || architecture == 3 || architecture > 8) {
        return PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_UNKNOWN;
    }
    return static_cast<std::int32_t>(architecture);
}

std::int32_t toProtocolCloudType(std::uint32_t cloudType) noexcept
{
    const std::uint32_t value = cloudType & 0xffU;
    if (value >= 1 && value <= 6) {
        return static_cast<std::int32_t>(value);
    }
    return PROTOCOLS__GLOBAL__CLOUD__TYPE__CLOUD_TYPE_UNKNOWN;
}

std::int32_t toProtocolHypervisorType(std::uint32_t hypervisorType) noexcept
{
    const std::uint32_t value = hypervisorType & 0xffU;
    if (value >= 1 && value <= 9) {
        return static_cast<std::int32_t>(value);
    }
    // The protocol keeps 10 for an unrecognised hypervisor, the agent does not.
    if (value == 10) {
        return PROTOCOLS__GLOBAL__HYPERVISOR__TYPE__HYPERVISOR_TYPE_AWS_NITRO;
    }
    if (value == 11) {
        return PROTOCOLS__GLOBAL__HYPERVISOR__TYPE__HYPERVISOR_TYPE_GVISOR;
    }
    return PROTOCOLS__GLOBAL__HYPERVISOR__TYPE__HYPERVISOR_TYPE_UNKNOWN;
}

std::int32_t toProtocolPlatformCode(std::uint32_t platformKind) noexcept
{
    static constexpr std::array<std::int32_t, 30> codes{10, 14, 12, 13, 18, 17, 16, 3,  8,  28,
                                                        26, 26, 33, 31, 30, 11, 10, 38, 41, 33,
                                                        42, 43, 44, 45, 46, 33, 14, 47, 48, 29};
    if (platformKind == 0 || platformKind > codes.size()) {
        return 0;
    }
    return codes[platformKind - 1];
}

void copyToMessageBytes(ProtobufCBinaryData& field, MessageAllocator& allocator, const char* text,
                        std::size_t length)
{
    if (length == 0) {
        field.data = nullptr;
        field.len = 0;
        return;
    }
    void* bytes = allocator.alloc(length);
    if (bytes == nullptr) {
        throw OutOfMessageBuffersException(length);
    }
    std::memcpy(bytes, text, length);
    field.data = static_cast<std::uint8_t*>(bytes);
    field.len = length;
}

Protocols__Dispatching__Version*
buildVersionMessage(const AgentVersion& version, std::int32_t ccsid, MessageAllocator& allocator)
{
    using VersionMessage =
        Message<Protocols__Dispatching__Version, protocols__dispatching__version__init>;
    UnpackedMessagePointer<Protocols__Dispatching__Version> record(
        VersionMessage::create(allocator));
    record->major_ = version.major;
    record->minor_ = version.minor;
    record->revision = version.revision;
    if (version.text.has_value()) {
        // The text up to its first zero, as a C string would be read.
        const std::string& text = *version.text;
        record->timestamp =
            MessageBase::createString(allocator, text.c_str(), std::strlen(text.c_str()),
                                      static_cast<std::uint16_t>(ccsid & 0xffff));
    }
    return record.release();
}

} // namespace agent::communication
