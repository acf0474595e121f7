#include <agent/configuration/SemanticTracingMessageWriter.h>

#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/communication/SendContext.h>

#include <protocols/messages/semantictracing/ChannelDescriptor.pb-c.h>
#include <protocols/messages/semantictracing/EventData.pb-c.h>
#include <protocols/messages/semantictracing/EventDescriptor.pb-c.h>
#include <protocols/messages/semantictracing/PropertyDescriptor.pb-c.h>
#include <protocols/messages/semantictracing/SemanticTracingMessage.pb-c.h>

#include <protostream/OutputBuffer.h>

#include <util/sto/Channel.h>
#include <util/sto/SemanticLogException.h>

#include <cstring>
#include <string>
#include <utility>

namespace agent::configuration {

namespace {

using communication::MessageAllocator;
using communication::MessageBase;
using communication::OutOfMessageBuffersException;
using communication::RepeatedGrowth;
using communication::UnpackedMessagePointer;

using SemanticTracingMessage = communication::Message<
    Protocols__Messages__Semantictracing__SemanticTracingMessage,
    protocols__messages__semantictracing__semantic_tracing_message__init>;
using ChannelDescriptor =
    communication::Message<Protocols__Messages__Semantictracing__ChannelDescriptor,
                           protocols__messages__semantictracing__channel_descriptor__init>;
using EventDescriptor =
    communication::Message<Protocols__Messages__Semantictracing__EventDescriptor,
                           protocols__messages__semantictracing__event_descriptor__init>;
using PropertyDescriptor =
    communication::Message<Protocols__Messages__Semantictracing__PropertyDescriptor,
                           protocols__messages__semantictracing__property_descriptor__init>;
using EventData = communication::Message<Protocols__Messages__Semantictracing__EventData,
                                         protocols__messages__semantictracing__event_data__init>;

/// A zero-terminated copy of the text in the allocator.
char* copyText(MessageAllocator& allocator, std::string_view text)
{
    auto* copy = static_cast<char*>(allocator.alloc(text.size() + 1));
    if (copy == nullptr) {
        throw OutOfMessageBuffersException(text.size() + 1);
    }
    if (!text.empty()) {
        std::memcpy(copy, text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

std::uint32_t fieldNumber(std::size_t index)
{
    return static_cast<std::uint32_t>(index + 1);
}

} // namespace

Protocols__Messages__Semantictracing__PROPERTYTYPE mapPropertyType(util::sto::PropertyType type)
{
    using util::sto::PropertyType;
    switch (type) {
    case PropertyType::STRING:
    case PropertyType::BOOL:
        return PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__STRING;
    case PropertyType::INT16:
    case PropertyType::INT32:
    case PropertyType::UINT16:
    case PropertyType::UINT32:
        return PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT32;
    case PropertyType::INT64:
    case PropertyType::UINT64:
        return PROTOCOLS__MESSAGES__SEMANTICTRACING__PROPERTY__TYPE__INT64;
    }
    UTIL_THROW(util::sto::SemanticLogException("invalid property type"));
}

SemanticTracingMessageWriter::SemanticTracingMessageWriter(communication::Dispatcher& dispatcher)
    : m_dispatcher(&dispatcher),
      m_properties(std::make_unique<protostream::OutputBuffer>(PROPERTY_BUFFER_CAPACITY))
{
    m_properties->setStringLengthLimit(protostream::OutputBuffer::NO_LIMIT);
}

SemanticTracingMessageWriter::~SemanticTracingMessageWriter()
{
    MessageAllocator& allocator = m_dispatcher->getMessageAllocator();
    if (m_eventData != nullptr) {
        MessageAllocator::freeMessage(&m_eventData->base, allocator);
    }
    if (m_message != nullptr) {
        MessageAllocator::freeMessage(&m_message->base, allocator);
    }
}

void SemanticTracingMessageWriter::beginEvent(const util::sto::ChannelInfo* channel,
                                              const util::sto::EventType& type)
{
    MessageAllocator& allocator = m_dispatcher->getMessageAllocator();
    if (m_message == nullptr) {
        m_message = SemanticTracingMessage::create(allocator);
    }
    const std::string_view channelName =
        channel != nullptr ? std::string_view(channel->name) : std::string_view();

    UnpackedMessagePointer<Protocols__Messages__Semantictracing__ChannelDescriptor>
        channelDescriptor(ChannelDescriptor::create(allocator));
    channelDescriptor->id = channel != nullptr ? static_cast<std::int32_t>(channel->id) : 0;
    channelDescriptor->name = copyText(allocator, channelName);
    MessageBase::appendRepeated(allocator, m_message->channeldescriptor,
                                m_message->n_channeldescriptor, channelDescriptor,
                                RepeatedGrowth::BLOCKS_OF_EIGHT);

    UnpackedMessagePointer<Protocols__Messages__Semantictracing__EventDescriptor> eventDescriptor(
        EventDescriptor::create(allocator));
    eventDescriptor->id = static_cast<std::int32_t>(type.id);
    eventDescriptor->name = copyText(allocator, type.name);
    for (const util::sto::PropertyDefinition& property : type.properties) {
        UnpackedMessagePointer<Protocols__Messages__Semantictracing__PropertyDescriptor>
            propertyDescriptor(PropertyDescriptor::create(allocator));
        propertyDescriptor->type = mapPropertyType(property.type);
        propertyDescriptor->name = copyText(allocator, property.name);
        MessageBase::appendRepeated(allocator, eventDescriptor->propertydescriptor,
                                    eventDescriptor->n_propertydescriptor, propertyDescriptor,
                                    RepeatedGrowth::BLOCKS_OF_EIGHT);
    }
    MessageBase::appendRepeated(allocator, m_message->eventdescriptor,
                                m_message->n_eventdescriptor, eventDescriptor,
                                RepeatedGrowth::BLOCKS_OF_EIGHT);

    m_properties->clear();
    if (m_eventData != nullptr) {
        MessageAllocator::freeMessage(&m_eventData->base, allocator);
        m_eventData = nullptr;
    }
    m_eventData = EventData::create(allocator);
    m_eventData->eventid = static_cast<std::int32_t>(type.id);
    m_eventData->channelid = channel != nullptr ? static_cast<std::int32_t>(channel->id) : 0;
}

void SemanticTracingMessageWriter::endEvent()
{
    if (m_message == nullptr || m_eventData == nullptr) {
        return;
    }
    MessageAllocator& allocator = m_dispatcher->getMessageAllocator();
    const std::size_t size = m_properties->size();
    if (size > 0) {
        auto* bytes = static_cast<std::uint8_t*>(allocator.alloc(size));
        if (bytes == nullptr) {
            m_properties->clear();
            throw OutOfMessageBuffersException(size);
        }
        m_properties->copyReversedTo(bytes, PROPERTY_BUFFER_CAPACITY);
        m_eventData->data.data = bytes;
        m_eventData->data.len = size;
    }
    m_properties->clear();
    UnpackedMessagePointer<Protocols__Messages__Semantictracing__EventData> eventData(
        std::exchange(m_eventData, nullptr));
    try {
        MessageBase::appendRepeated(allocator, m_message->eventdata, m_message->n_eventdata,
                                    eventData, RepeatedGrowth::BLOCKS_OF_EIGHT);
    } catch (...) {
        m_eventData = eventData.release(); // stays open, as after a failed write
        throw;
    }
    communication::DispatchableUniqueMessage message(std::exchange(m_message, nullptr),
                                                     allocator);
    m_dispatcher->sendAsync(std::move(message), communication::SendContext{}, 0);
}

void SemanticTracingMessageWriter::writeBool(std::size_t index, bool value)
{
    m_properties->writeUInt32Field(fieldNumber(index), value ? 1 : 0);
}

void SemanticTracingMessageWriter::writeString(std::size_t index, std::string_view text)
{
    m_properties->writeLengthDelimitedFieldLimited(fieldNumber(index), text.size(), text.data());
}

void SemanticTracingMessageWriter::writeSInt32(std::size_t index, std::int32_t value)
{
    m_properties->writeSInt32Field(fieldNumber(index), value);
}

void SemanticTracingMessageWriter::writeSInt64(std::size_t index, std::int64_t value)
{
    const auto zigzag =
        (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
    m_properties->writeUInt64Field(fieldNumber(index), zigzag);
}

void SemanticTracingMessageWriter::writeInt16(std::size_t index, const std::int16_t* value)
{
    if (value != nullptr) {
        writeSInt32(index, *value);
    }
}

void SemanticTracingMessageWriter::writeInt32(std::size_t index, const std::int32_t* value)
{
    if (value != nullptr) {
        writeSInt32(index, *value);
    }
}

void SemanticTracingMessageWriter::writeInt64(std::size_t index, const std::int64_t* value)
{
    if (value != nullptr) {
        writeSInt64(index, *value);
    }
}

void SemanticTracingMessageWriter::writeUInt16(std::size_t index, const std::uint16_t* value)
{
    if (value != nullptr) {
        writeSInt32(index, static_cast<std::int32_t>(std::uint32_t{*value}));
    }
}

void SemanticTracingMessageWriter::writeUInt32(std::size_t index, const std::uint32_t* value)
{
    if (value != nullptr) {
        writeSInt32(index, static_cast<std::int32_t>(*value));
    }
}

void SemanticTracingMessageWriter::writeUInt64(std::size_t index, const std::uint64_t* value)
{
    if (value != nullptr) {
        writeSInt64(index, static_cast<std::int64_t>(*value));
    }
}

} // namespace agent::configuration
