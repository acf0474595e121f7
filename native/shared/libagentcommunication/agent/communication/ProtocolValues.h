#pragma once

// The agent's platform values as numbers of the protocol enumerations, and the two nested
// protocol values that several messages share: bytes in message memory and a Version.

#include <agent/AgentVersion.h>

#include <protobuf-c/protobuf-c.h>
#include <protocols/dispatching/Version.pb-c.h>

#include <cstddef>
#include <cstdint>

namespace agent::communication {

class MessageAllocator;

/// protocols.global.AgentType: unchanged.
std::int32_t toProtocolAgentType(std::int32_t agentType) noexcept;
/// A plain number (a CCSID read back from a protocol string): unchanged.
std::int32_t toProtocolNumber(std::int32_t value) noexcept;
/// protocols.messages.ABI of a bitness: only its low byte counts; 32 and 64, else unknown.
std::int32_t toProtocolAbi(std::uint32_t bitness) noexcept;
/// protocols.global.OS_TYPE; the agent's 3 and everything outside 1 to 7 is unknown.
std::int32_t toProtocolOsType(std::uint32_t osType) noexcept;
/// protocols.global.OS_ARCHITECTURE; the agent's 2 and 3 and everything outside 1 to 8 is
/// unknown.
std::int32_t toProtocolOsArchitecture(std::uint32_t architecture) noexcept;
/// protocols.global.CLOUD_TYPE of the low byte: 1 to 6 unchanged, else unknown.
std::int32_t toProtocolCloudType(std::uint32_t cloudType) noexcept;
/// protocols.global.HYPERVISOR_TYPE of the low byte: 1 to 9 unchanged, the agent's 10 (AWS
/// Nitro) and 11 (gVisor) one up, else unknown.
std::int32_t toProtocolHypervisorType(std::uint32_t hypervisorType) noexcept;
/// The protocol code of the OS information report's platform kind 1 to 30; 0 for others.
std::int32_t toProtocolPlatformCode(std::uint32_t platformKind) noexcept;

/// Copies length bytes of text into message memory and stores them in the bytes field, without
/// a terminating zero. An empty value for length 0; OutOfMessageBuffersException for length
/// bytes when the allocator refuses.
void copyToMessageBytes(ProtobufCBinaryData& field, MessageAllocator& allocator, const char* text,
                        std::size_t length);

/// A new protocols.dispatching.Version of the version: the three numbers, and a timestamp
/// String when the version has a text (also an empty one), with its CCSID unless that is 1209.
/// OutOfMessageBuffersException when the allocator refuses; nothing stays allocated then.
Protocols__Dispatching__Version*
buildVersionMessage(const AgentVersion& version, std::int32_t ccsid, MessageAllocator& allocator);

} // namespace agent::communication
