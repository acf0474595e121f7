#pragma once

#include <cstddef>
#include <cstdint>

namespace agent::communication {

class MessageAllocator;

/// A message handed to the dispatcher, owning its memory exclusively: either still unpacked
/// (packed when it is sent) or already serialised. The operations never throw.
class GenericUniqueMessage {
public:
    virtual ~GenericUniqueMessage() = default;

    /// The content type of the message.
    virtual std::int32_t getMessageType() const noexcept = 0;
    /// Whether an allocator is set: a moved-from or empty message owns nothing.
    virtual bool isValid() const noexcept = 0;
    /// The number of bytes packTo writes.
    virtual std::size_t getPackedSize() const noexcept = 0;
    /// The allocator the memory belongs to; may be null.
    virtual MessageAllocator* getAllocator() const noexcept = 0;
    /// Writes the packed message into buffer, which has room for getPackedSize() bytes.
    virtual void packTo(std::uint8_t* buffer) const noexcept = 0;
    /// The creating code's file-and-line text; kept nowhere so far.
    virtual void setSourceLocation(const char* location) noexcept = 0;
    /// Whether the packed bytes already are one whole block of getAllocator() of
    /// getPackedSize() bytes, which releasePackedBlock hands over instead of a copy.
    virtual bool holdsPackedBlock() const noexcept { return false; }
    /// Hands that block over to the caller, who returns it to getAllocator(); null when the
    /// message holds none. The message keeps its type and size but packs nothing after it.
    virtual void* releasePackedBlock() noexcept { return nullptr; }

protected:
    GenericUniqueMessage() = default;
    GenericUniqueMessage(const GenericUniqueMessage&) = default;
    GenericUniqueMessage& operator=(const GenericUniqueMessage&) = default;
};

} // namespace agent::communication
