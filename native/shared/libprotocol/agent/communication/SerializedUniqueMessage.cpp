#include <agent/communication/SerializedUniqueMessage.h>

#include <agent/communication/MessageAllocator.h>

#include <cstring>

namespace agent::communication {

void* SerializedUniqueMessage::operator new(std::size_t size)
{
    return MessageAllocator::allocShortLivedRecord(size);
}

void SerializedUniqueMessage::operator delete(void* pointer) noexcept
{
    MessageAllocator::freeShortLivedRecord(pointer);
}

SerializedUniqueMessage::SerializedUniqueMessage(SerializedUniqueMessage&& other) noexcept
    : GenericUniqueMessage(other), m_allocator(other.m_allocator), m_data(other.m_data),
      m_size(other.m_size), m_messageType(other.m_messageType)
{
    other.m_allocator = nullptr;
    other.m_data = nullptr;
    other.m_size = 0;
    other.m_messageType = 0;
}

SerializedUniqueMessage&
SerializedUniqueMessage::operator=(SerializedUniqueMessage&& other) noexcept
{
    if (this != &other) {
        release();
        m_allocator = other.m_allocator;
        m_data = other.m_data;
        m_size = other.m_size;
        m_messageType = other.m_messageType;
        other.m_allocator = nullptr;
        other.m_data = nullptr;
        other.m_size = 0;
        other.m_messageType = 0;
    }
    return *this;
}

SerializedUniqueMessage::~SerializedUniqueMessage()
{
    release();
}

void SerializedUniqueMessage::packTo(std::uint8_t* buffer) const noexcept
{
    if (m_size > 0 && m_data != nullptr) {
        std::memcpy(buffer, m_data, m_size);
    }
}

void* SerializedUniqueMessage::releasePackedBlock() noexcept
{
    if (!holdsPackedBlock()) {
        return nullptr;
    }
    void* data = m_data;
    m_data = nullptr;
    return data;
}

void SerializedUniqueMessage::release() noexcept
{
    if (m_allocator != nullptr && m_data != nullptr) {
        m_allocator->free(m_data);
    }
    m_allocator = nullptr;
    m_data = nullptr;
    m_size = 0;
}

} // namespace agent::communication
