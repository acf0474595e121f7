#pragma once
// Assertions read a message that the code built in a message allocator the way a receiver
// would: packed by protobuf-c, given back to its allocator, and unpacked anew on the heap.

#include <agent/communication/MessageAllocator.h>

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

struct ProtobufHeapDeleter {
    template <class T>
    void operator()(T* message) const noexcept
    {
        protobuf_c_message_free_unpacked(&message->base, nullptr);
    }
};

template <class T>
using UnpackedOnHeap = std::unique_ptr<T, ProtobufHeapDeleter>;

/// The wire bytes of a message.
inline std::vector<std::uint8_t> packed(const ProtobufCMessage& message)
{
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&message));
    protobuf_c_message_pack(&message, bytes.data());
    return bytes;
}

/// Packs the message, frees it into its allocator and unpacks the bytes as T (null when they
/// do not unpack, or for a null message).
template <class T>
UnpackedOnHeap<T> roundTrip(ProtobufCMessage* message,
                            agent::communication::MessageAllocator& allocator)
{
    if (message == nullptr) {
        return nullptr;
    }
    const std::vector<std::uint8_t> bytes = packed(*message);
    const ProtobufCMessageDescriptor* descriptor = message->descriptor;
    agent::communication::MessageAllocator::freeMessage(message, allocator);
    return UnpackedOnHeap<T>(reinterpret_cast<T*>(
        protobuf_c_message_unpack(descriptor, nullptr, bytes.size(), bytes.data())));
}

} // namespace testsupport
