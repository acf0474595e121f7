#include <agent/communication/Message.h>

#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/ThrowWithLocation.h>
#include <util/ccsid/Ccsid.h>

#include <cstring>
#include <vector>

namespace agent::communication {

Protocols__Dispatching__String* MessageBase::createString(MessageAllocator& allocator,
                                                          const char* text, std::size_t length,
                                                          std::uint16_t ccsid)
{
    auto* record =
        MessageAllocator::allocateMessage<Protocols__Dispatching__String,
                                          protocols__dispatching__string__init>(allocator);
    if (length > 0) {
        void* bytes = allocator.alloc(length);
        if (bytes == nullptr) {
            MessageAllocator::freeMessage(&record->base, allocator);
            throw OutOfMessageBuffersException(length);
        }
        std::memcpy(bytes, text, length);
        record->value.data = static_cast<std::uint8_t*>(bytes);
    }
    record->value.len = length;
    record->has_value = 1;
    if (ccsid != util::ccsid::UTF8) {
        record->ccsid = ccsid;
        record->has_ccsid = 1;
    }
    return record;
}

void MessageBase::setRequired(MessageAllocator& allocator, Protocols__Dispatching__String*& field,
                              const basics::string::EncodedString& text)
{
    if (text.ccsid() == util::ccsid::CCSID_INVALID) {
        UTIL_THROW(util::IllegalArgumentException("ccsidVal != util::ccsid::CCSID_INVALID"));
    }
    field = createString(allocator, text);
}

ProtobufCMessage* MessageBase::copy(const ProtobufCMessage& message, MessageAllocator& allocator)
{
    const std::size_t length = protobuf_c_message_get_packed_size(&message);
    std::vector<std::uint8_t> buffer(length);
    if (protobuf_c_message_pack(&message, buffer.data()) != length) {
        UTIL_THROW(util::IllegalStateException("buffer.available() == length"));
    }
    // Unpacking fails only for want of room: the bytes are our own packing.
    ProtobufCMessage* copied = protobuf_c_message_unpack(
        message.descriptor, allocator.getProtobufCAllocator(), length, buffer.data());
    if (copied == nullptr) {
        throw OutOfMessageBuffersException(length);
    }
    return copied;
}

std::size_t MessageBase::textLength(const char* text, std::int64_t length) noexcept
{
    return length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
}

} // namespace agent::communication
