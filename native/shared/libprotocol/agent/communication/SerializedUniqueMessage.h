#pragma once

#include <agent/communication/GenericUniqueMessage.h>

#include <cstddef>
#include <cstdint>

namespace agent::communication {

/// Bytes the protocol writer already produced, in a block of a message allocator, which the
/// message returns when it is destroyed. Move-only; a moved-from message owns nothing.
class SerializedUniqueMessage final : public GenericUniqueMessage {
public:
    SerializedUniqueMessage() noexcept = default;
    /// Takes over data (size bytes from allocator; null with size 0 for an empty message).
    SerializedUniqueMessage(MessageAllocator* allocator, void* data, std::size_t size,
                            std::int32_t messageType) noexcept
        : m_allocator(allocator), m_data(data), m_size(size), m_messageType(messageType)
    {
    }
    SerializedUniqueMessage(SerializedUniqueMessage&& other) noexcept;
    SerializedUniqueMessage& operator=(SerializedUniqueMessage&& other) noexcept;
    ~SerializedUniqueMessage() override;

    /// A message made on the heap waits in a send queue and goes once it is packed: it lives in
    /// the short-lived runs (MessageAllocator::allocShortLivedRecord), beside its bytes, so
    /// that a burst of them leaves nothing behind in the making thread's malloc arena.
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer) noexcept;

    std::int32_t getMessageType() const noexcept override { return m_messageType; }
    bool isValid() const noexcept override { return m_allocator != nullptr; }
    std::size_t getPackedSize() const noexcept override { return m_size; }
    MessageAllocator* getAllocator() const noexcept override { return m_allocator; }
    void packTo(std::uint8_t* buffer) const noexcept override;
    void setSourceLocation(const char* /*location*/) noexcept override {}
    bool holdsPackedBlock() const noexcept override
    {
        return m_allocator != nullptr && m_data != nullptr && m_size > 0;
    }
    void* releasePackedBlock() noexcept override;

    const void* getData() const noexcept { return m_data; }

private:
    void release() noexcept;

    MessageAllocator* m_allocator = nullptr;
    void* m_data = nullptr;
    std::size_t m_size = 0;
    std::int32_t m_messageType = 0;
};

} // namespace agent::communication
