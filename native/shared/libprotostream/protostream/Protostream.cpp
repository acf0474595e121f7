/*
 * Turns a buffer's back-to-front bytes into a forward-ordered message in allocator memory,
 * emptying the buffer last so that a refused allocation loses nothing.
 */
#include <protostream/Protostream.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>

namespace protostream {

agent::communication::SerializedUniqueMessage
makeSerializedUniqueMessage(OutputBuffer& buffer, agent::communication::MessageAllocator& allocator,
                            std::int32_t messageType, std::source_location location)
{
    const std::size_t size = buffer.size();
    void* block = allocator.alloc(size);
    // A null block for size 0 is no failure, as there is nothing to copy.
    if (block == nullptr && size > 0) {
        throw agent::communication::OutOfMessageBuffersException(size);
    }
    OutputBuffer::copyReversed(static_cast<std::uint8_t*>(block), buffer.data(), size);
    agent::communication::SerializedUniqueMessage message(&allocator, block, size, messageType);
    message.setSourceLocation(location.file_name());
    buffer.clear();
    return message;
}

} // namespace protostream
