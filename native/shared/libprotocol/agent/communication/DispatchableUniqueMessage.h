#pragma once

#include <agent/communication/GenericUniqueMessage.h>

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>

namespace agent::communication {

/// An unpacked protobuf-c message from a message allocator, packed by the dispatcher when it
/// is sent and freed into its allocator when destroyed. Move-only; a moved-from message, or
/// one built from null, owns nothing and is not valid.
class DispatchableUniqueMessage final : public GenericUniqueMessage {
public:
    DispatchableUniqueMessage() noexcept = default;
    /// Takes over the message. Its type is its contentType field, which every payload that
    /// travels on its own carries (0, INVALID, for a message without one).
    DispatchableUniqueMessage(ProtobufCMessage* message, MessageAllocator* allocator) noexcept;
    template <class T>
    DispatchableUniqueMessage(T* message, MessageAllocator& allocator) noexcept
        : DispatchableUniqueMessage(message == nullptr ? nullptr : &message->base, &allocator)
    {
    }
    DispatchableUniqueMessage(DispatchableUniqueMessage&& other) noexcept;
    DispatchableUniqueMessage& operator=(DispatchableUniqueMessage&& other) noexcept;
    ~DispatchableUniqueMessage() override;

    std::int32_t getMessageType() const noexcept override { return m_messageType; }
    bool isValid() const noexcept override { return m_allocator != nullptr; }
    std::size_t getPackedSize() const noexcept override;
    MessageAllocator* getAllocator() const noexcept override { return m_allocator; }
    void packTo(std::uint8_t* buffer) const noexcept override;
    void setSourceLocation(const char* /*location*/) noexcept override {}

    const ProtobufCMessage* getMessage() const noexcept { return m_message; }
    /// Hands the message to the caller, who frees it into getAllocator()'s allocator (or
    /// through the message that comes to hold it); this object is empty afterwards.
    ProtobufCMessage* take() noexcept
    {
        ProtobufCMessage* message = m_message;
        m_message = nullptr;
        m_allocator = nullptr;
        m_messageType = 0;
        return message;
    }

    /// The content type of a message: its contentType field, or 0 when it has none.
    static std::int32_t contentTypeOf(const ProtobufCMessage& message) noexcept;

private:
    void release() noexcept;

    MessageAllocator* m_allocator = nullptr;
    ProtobufCMessage* m_message = nullptr;
    std::int32_t m_messageType = 0;
};

} // namespace agent::communication
