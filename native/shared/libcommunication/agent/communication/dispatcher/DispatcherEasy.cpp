#include <agent/communication/dispatcher/DispatcherEasy.h>

#include <agent/communication/MessageAllocator.h>
#include <util/IllegalArgumentException.h>

#include <protostream/OutputBuffer.h>

#include <cstring>
#include <utility>

namespace agent::communication::dispatcher {

DispatcherEasy::UnsentRequests::~UnsentRequests()
{
    for (SyncRequest& request : requests) {
        if (request.message != nullptr) {
            MessageAllocator::freeMessage(std::exchange(request.message, nullptr), allocator);
        }
    }
}

namespace {

/// Queues size bytes that copy() writes into a fresh buffer of the dispatcher's allocator.
template <class Copy>
void sendAsyncCopy(DispatcherEasy& dispatcher, std::size_t size, ContentType contentType,
                   const SendContext& context, std::uint32_t requestId, Copy copy)
{
    MessageAllocator& allocator = dispatcher.getMessageAllocator();
    void* data = nullptr;
    if (size != 0) {
        data = allocator.alloc(size);
        if (data == nullptr) {
            throw OutOfMessageBuffersException(size);
        }
        copy(static_cast<std::uint8_t*>(data));
    }
    dispatcher.sendAsync(SerializedUniqueMessage(&allocator, data, size, contentType), context,
                         requestId);
}

} // namespace

void DispatcherEasy::sendAsyncBytes(const std::vector<std::uint8_t>& content,
                                    ContentType contentType, const SendContext& context,
                                    std::uint32_t requestId)
{
    sendAsyncCopy(*this, content.size(), contentType, context, requestId,
                  [&](std::uint8_t* out) { std::memcpy(out, content.data(), content.size()); });
}

void DispatcherEasy::sendAsyncReversed(protostream::OutputBuffer& buffer, ContentType contentType,
                                       const SendContext& context, std::uint32_t requestId)
{
    const std::size_t size = buffer.size();
    sendAsyncCopy(*this, size, contentType, context, requestId, [&](std::uint8_t* out) {
        buffer.copyReversedTo(out, protostream::OutputBuffer::NO_LIMIT);
    });
    buffer.clear();
}

ContentType DispatcherEasy::checkedContentType(ProtobufCMessage* request,
                                               const ProtobufCMessageDescriptor* responseDescriptor)
{
    std::int32_t expected = 0;
    const ProtobufCFieldDescriptor* field =
        responseDescriptor == nullptr
            ? nullptr
            : protobuf_c_message_descriptor_get_field_by_name(responseDescriptor, "contentType");
    if (field != nullptr && field->default_value != nullptr) {
        expected = *static_cast<const std::int32_t*>(field->default_value);
    }
    if (request == nullptr || DispatchableUniqueMessage::contentTypeOf(*request) != expected) {
        freeUnpackedMessage(request);
        UTIL_THROW(util::IllegalArgumentException("responseType == requestType"));
    }
    return static_cast<ContentType>(expected);
}

} // namespace agent::communication::dispatcher
