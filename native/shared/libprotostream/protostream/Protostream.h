#pragma once

// Hand-over of a finished protocol-writer buffer, and the helpers that write shared values
// (encoded strings, IP containers) through the generated encoders.

#include <protostream/OutputBuffer.h>
#include <protostream/ProtobufMessageEncoder.h>

#include <agent/communication/SerializedUniqueMessage.h>

#include <cstdint>
#include <source_location>
#include <string_view>

namespace agent::communication {
class MessageAllocator;
}

namespace protostream {

/// The finished message of buffer, reversed into a block of allocator, as a serialised unique
/// message of the given content type; the buffer is then emptied for the next message.
/// OutOfMessageBuffersException with the size when the allocator refuses (the buffer is left
/// unchanged). An empty buffer gives an empty message.
agent::communication::SerializedUniqueMessage
makeSerializedUniqueMessage(OutputBuffer& buffer, agent::communication::MessageAllocator& allocator,
                            std::int32_t messageType,
                            std::source_location location = std::source_location::current());

} // namespace protostream
