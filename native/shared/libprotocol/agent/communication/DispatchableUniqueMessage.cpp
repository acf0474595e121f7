#include <agent/communication/DispatchableUniqueMessage.h>

#include <agent/communication/MessageAllocator.h>

#include <cstring>
#include <utility>

namespace agent::communication {

std::int32_t DispatchableUniqueMessage::contentTypeOf(const ProtobufCMessage& message) noexcept
{
    // Field 1 in most payloads, but not in all: look it up by name.
    const ProtobufCFieldDescriptor* field =
        protobuf_c_message_descriptor_get_field_by_name(message.descriptor, "contentType");
    if (field == nullptr || field->type != PROTOBUF_C_TYPE_ENUM ||
        field->label == PROTOBUF_C_LABEL_REPEATED) {
        return 0;
    }
    std::int32_t type = 0;
    std::memcpy(&type, reinterpret_cast<const char*>(&message) + field->offset, sizeof(type));
    return type;
}

DispatchableUniqueMessage::DispatchableUniqueMessage(ProtobufCMessage* message,
                                                     MessageAllocator* allocator) noexcept
{
    if (message != nullptr) {
        m_allocator = allocator;
        m_message = message;
        m_messageType = contentTypeOf(*message);
    }
}

DispatchableUniqueMessage::DispatchableUniqueMessage(DispatchableUniqueMessage&& other) noexcept
    : m_allocator(std::exchange(other.m_allocator, nullptr)),
      m_message(std::exchange(other.m_message, nullptr)),
      m_messageType(std::exchange(other.m_messageType, 0))
{
}

DispatchableUniqueMessage&
DispatchableUniqueMessage::operator=(DispatchableUniqueMessage&& other) noexcept
{
    if (this != &other) {
        release();
        m_allocator = std::exchange(other.m_allocator, nullptr);
        m_message = std::exchange(other.m_message, nullptr);
        m_messageType = std::exchange(other.m_messageType, 0);
    }
    return *this;
}

DispatchableUniqueMessage::~DispatchableUniqueMessage()
{
    release();
}

void DispatchableUniqueMessage::release() noexcept
{
    if (m_allocator != nullptr && m_message != nullptr) {
        MessageAllocator::freeMessage(m_message, *m_allocator);
    }
    m_allocator = nullptr;
    m_message = nullptr;
}

std::size_t DispatchableUniqueMessage::getPackedSize() const noexcept
{
    return m_message == nullptr ? 0 : protobuf_c_message_get_packed_size(m_message);
}

void DispatchableUniqueMessage::packTo(std::uint8_t* buffer) const noexcept
{
    if (m_message != nullptr) {
        protobuf_c_message_pack(m_message, buffer);
    }
}

} // namespace agent::communication
