#pragma once

#include <correlation/Handles.h>

#include <agent/communication/MessageAllocator.h>

#include <cstdint>
#include <memory>

namespace agent::communication {
struct SendContext;
}

namespace correlation {

class TraceId;

/// One message a sending cycle wrote. A sub-path message carries its bytes (a block of the
/// cycle's message allocator) with the path's identity; the span export message of a cycle
/// carries no bytes of its own but a shared owner of its block, tag id -1 and handle 0.
struct SubPathMessage {
    /// The finished message bytes. The visitor takes them over by moving the pointer out;
    /// whatever it leaves goes back to the allocator after the visit.
    agent::communication::MessageAllocator::AutoPointer bytes;
    std::int32_t tagId = -1;
    HTrelline handle = 0;
    std::shared_ptr<TraceId> traceId;
    /// Messages of the path written before this one.
    std::int32_t sequence = 0;
    /// The span export message's block, shared by its holders.
    std::shared_ptr<agent::communication::MessageAllocator::AutoPointer> owner;

    const void* data() const noexcept
    {
        return bytes.data() != nullptr ? bytes.data() : (owner ? owner->data() : nullptr);
    }
    std::size_t size() const noexcept
    {
        return bytes.data() != nullptr ? bytes.size() : (owner ? owner->size() : 0);
    }
};

/// The receiver of the messages a sending cycle writes: the sub-path sender thread of the
/// agent. It registers itself in the tracing core when its thread starts.
class ISubPathMessageVisitor {
public:
    /// What the writer hands over for one message.
    using Data = SubPathMessage;

    virtual ~ISubPathMessageVisitor() = default;

    /// Takes over one written message with the send context the writer filled.
    virtual void visit(const agent::communication::SendContext& sendContext,
                              SubPathMessage& message) = 0;
    /// The number of messages of the cycle that could not be written or handed over.
    virtual void onMessagesNotSent(std::uint32_t count) = 0;
    /// Ends the sender's wait for the next cycle (a no-op while it is not waiting).
    virtual void wakeUp() = 0;
};

} // namespace correlation
