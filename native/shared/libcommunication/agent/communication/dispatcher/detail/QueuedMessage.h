#pragma once

#include <agent/communication/DispatchingTypes.h>
#include <agent/communication/GenericUniqueMessage.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace agent::communication::dispatcher::detail {

/// One message waiting in the asynchronous sender's queue, with the header fields its
/// envelope record gets.
struct QueuedMessage {
    std::int32_t sender = 0;
    std::int64_t senderId64 = 0;
    std::int32_t target = 0;
    /// The low 32 bits of the send context's target id.
    std::int32_t targetId = 0;
    MEPType mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY;
    std::int32_t priority = PROTOCOLS__DISPATCHING__PRIORITY__NORMAL;
    std::uint32_t messageId = 0;
    std::vector<SendContext::Attribute> attributes;
    /// An unpacked or an already serialised message.
    std::unique_ptr<GenericUniqueMessage> message;

    /// An entry lives from the producer's send until it is packed, often on another thread:
    /// in the short-lived runs, so that a burst leaves nothing in the producer's malloc arena.
    static void* operator new(std::size_t size)
    {
        return MessageAllocator::allocShortLivedRecord(size);
    }
    static void operator delete(void* pointer) noexcept
    {
        MessageAllocator::freeShortLivedRecord(pointer);
    }
};

} // namespace agent::communication::dispatcher::detail
