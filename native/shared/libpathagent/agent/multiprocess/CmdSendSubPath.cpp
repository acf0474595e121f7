#include <agent/multiprocess/CmdSendSubPath.h>

#include <agent/communication/Dispatcher.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <correlation/SamplingRefresher.h>
#include <util/Preconditions.h>

#include <cstring>
#include <utility>
#include <variant>

namespace agent::multiprocess {

namespace {

// The cases of the dispatching attribute's key and value.
constexpr std::uint32_t KEY_STRING = 1;
constexpr std::uint32_t KEY_ENUM = 2;
constexpr std::uint32_t VALUE_STRING = 3;
constexpr std::uint32_t VALUE_BYTES = 4;
/// An enum key and an empty byte string, with their two cases.
constexpr std::size_t MIN_ATTRIBUTE_BYTES = 16;

// protocols.dispatching.ENTITY_TYPE
constexpr std::int32_t TARGET_SERVER = 2;
constexpr std::int32_t TARGET_ANY_SERVER = 3;
constexpr std::int32_t TARGET_ALL_SERVERS = 4;

using communication::SendContext;

std::size_t attributeSize(const SendContext::Attribute& attribute)
{
    std::size_t size = 8; // the two cases
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.key)) {
        size += wire::encodedStringSize(*text);
    } else {
        size += 4;
    }
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.value)) {
        size += wire::encodedStringSize(*text);
    } else {
        size += 4 + std::get<SendContext::Bytes>(attribute.value).size();
    }
    return size;
}

void appendAttribute(wire::Buffer& buffer, const SendContext::Attribute& attribute)
{
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.key)) {
        wire::appendInt(buffer, KEY_STRING);
        wire::appendEncodedString(buffer, *text);
    } else {
        wire::appendInt(buffer, KEY_ENUM);
        wire::appendInt(buffer, static_cast<std::uint32_t>(
                                    std::get<SendContext::EnumKey>(attribute.key).value));
    }
    if (const auto* text = std::get_if<basics::string::EncodedString>(&attribute.value)) {
        wire::appendInt(buffer, VALUE_STRING);
        wire::appendEncodedString(buffer, *text);
    } else {
        const SendContext::Bytes& bytes = std::get<SendContext::Bytes>(attribute.value);
        wire::appendInt(buffer, VALUE_BYTES);
        wire::appendBytes(
            buffer, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

communication::Target targetOf(std::uint32_t targetId)
{
    communication::Target target;
    if (targetId == 0xFFFFFFFFU) {
        target.type = TARGET_ALL_SERVERS;
        target.id = communication::Target::ALL_SERVERS;
    } else if (targetId == 0) {
        target.type = TARGET_ANY_SERVER;
        target.id = communication::Target::ANY_SERVER;
    } else {
        target.type = TARGET_SERVER;
        target.id = static_cast<std::int32_t>(targetId);
    }
    return target;
}

} // namespace

CmdSendSubPath::Event::Event(const communication::SendContext& sendContext,
                             communication::MessageAllocator::AutoPointer message,
                             std::int32_t tagId, std::int32_t sequenceNumber)
    : m_sendContext(sendContext), m_message(std::move(message)), m_tagId(tagId),
      m_sequenceNumber(sequenceNumber)
{
}

bool CmdSendSubPath::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    const std::size_t messageSize = m_message.size();
    if (m_message.data() == nullptr || messageSize == 0) {
        return true;
    }
    std::size_t size = 32 + 8 + messageSize;
    for (const SendContext::Attribute& attribute : m_sendContext.attributes) {
        size += attributeSize(attribute);
    }
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    buffer.reserve(buffer.size() + size);
    wire::appendInt(buffer, m_tagId);
    wire::appendInt(buffer, m_sequenceNumber);
    wire::appendInt(buffer, CONTENT_TYPE_SUB_PATH);
    wire::appendInt(buffer, static_cast<std::uint32_t>(m_sendContext.target.id));
    wire::appendInt(buffer, static_cast<std::uint32_t>(m_sendContext.priority));
    wire::appendInt(buffer, m_sendContext.senderId);
    wire::appendInt(buffer, static_cast<std::uint32_t>(m_sendContext.attributes.size()));
    for (const SendContext::Attribute& attribute : m_sendContext.attributes) {
        appendAttribute(buffer, attribute);
    }
    wire::appendInt(buffer, static_cast<std::uint64_t>(messageSize));
    const auto* bytes = static_cast<const unsigned char*>(m_message.data());
    buffer.insert(buffer.end(), bytes, bytes + messageSize);
    const bool sent = sender->send();
    if (sent) {
        commandlog::debug(log, "CmdSendSubPath::Event::send SubPathMessage(size={})", messageSize);
    }
    return sent;
}

void CmdSendSubPath::EventReceiver::process(communication::MessageAllocator& allocator,
                                            ByteView& payload, ReceivedData& receivedData)
{
    receivedData.tagId = PrimitiveSerializer::toInt<std::int32_t>(payload);
    receivedData.sequenceNumber = PrimitiveSerializer::toInt<std::int32_t>(payload);
    receivedData.contentType = PrimitiveSerializer::toInt<std::int32_t>(payload);
    receivedData.sendContext.target = targetOf(PrimitiveSerializer::toInt<std::uint32_t>(payload));
    receivedData.sendContext.priority =
        static_cast<std::int32_t>(PrimitiveSerializer::toInt<std::uint32_t>(payload));
    receivedData.sendContext.senderId =
        static_cast<std::uint64_t>(PrimitiveSerializer::toInt<std::int64_t>(payload));
    const auto count = PrimitiveSerializer::toCount(payload, MIN_ATTRIBUTE_BYTES);
    for (std::uint32_t i = 0; i < count; ++i) {
        SendContext::Attribute attribute;
        const auto keyCase = PrimitiveSerializer::toInt<std::uint32_t>(payload);
        if (keyCase == KEY_STRING) {
            attribute.key = PrimitiveSerializer::toEncodedString(payload);
        } else if (keyCase == KEY_ENUM) {
            attribute.key = SendContext::EnumKey{
                static_cast<std::int32_t>(PrimitiveSerializer::toInt<std::uint32_t>(payload))};
        } else {
            commandlog::warning(m_log,
                                "CmdSendSubPath::EventReceiver::process unsupported "
                                "Protocols__Dispatching__Attribute__KeyCase {}",
                                keyCase);
            // Its length is unknown: everything after it would be misread.
            UTIL_ASSERT_TEXT(false, "attribute key case is supported");
        }
        const auto valueCase = PrimitiveSerializer::toInt<std::uint32_t>(payload);
        if (valueCase == VALUE_STRING) {
            attribute.value = PrimitiveSerializer::toEncodedString(payload);
        } else if (valueCase == VALUE_BYTES) {
            const std::string bytes = PrimitiveSerializer::toString(payload);
            attribute.value = SendContext::Bytes(bytes.begin(), bytes.end());
        } else {
            commandlog::warning(m_log,
                                "CmdSendSubPath::EventReceiver::process unsupported "
                                "Protocols__Dispatching__Attribute__ValueCase {}",
                                valueCase);
            UTIL_ASSERT_TEXT(false, "attribute value case is supported");
        }
        receivedData.sendContext.attributes.push_back(std::move(attribute));
    }
    receivedData.size = PrimitiveSerializer::toInt<std::uint64_t>(payload);
    if (receivedData.size == 0) {
        return;
    }
    if (static_cast<std::uint64_t>(payload.second - payload.first) < receivedData.size) {
        PrimitiveSerializer::failRead("byteBuffer.first + receivedData.size <= byteBuffer.second",
                                      "CmdSendSubPath::EventReceiver::process", __PRETTY_FUNCTION__,
                                      __LINE__);
    }
    const auto size = static_cast<std::size_t>(receivedData.size);
    receivedData.message = allocator.alloc(size);
    if (receivedData.message != nullptr) {
        std::memcpy(receivedData.message, payload.first, size);
    }
    payload.first += size;
}

void CmdSendSubPath::EventReceiver::process(ByteView payload, util::Log* log)
{
    UTIL_ASSERT_TEXT(m_dispatcher != nullptr, "dispatcher != __null");
    communication::MessageAllocator& allocator = m_dispatcher->getMessageAllocator();
    ReceivedData receivedData;
    process(allocator, payload, receivedData);
    if (receivedData.message != nullptr) {
        communication::SerializedUniqueMessage message(&allocator, receivedData.message,
                                                       static_cast<std::size_t>(receivedData.size),
                                                       receivedData.contentType);
        m_dispatcher->sendAsync(std::move(message), receivedData.sendContext, 0);
    } else {
        commandlog::warning(m_log,
                            "Cant dispatch SubPathMessage: tagId({}) seqNo({}) cause allocation of "
                            "{} bytes failed.",
                            receivedData.tagId, receivedData.sequenceNumber, receivedData.size);
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(log, "Dispatched SubPathMessage: tagId({}) seqNo({}) SendContext: {}",
                          receivedData.tagId, receivedData.sequenceNumber,
                          receivedData.sendContext.toString());
        commandlog::debug(log, "CmdSendSubPath::EventReceiver::process SubPathMessage(size={})",
                          receivedData.size);
        if (m_samplingRefresher != nullptr && m_log != nullptr) {
            m_samplingRefresher->refreshIfDue();
        }
    }
}

} // namespace agent::multiprocess
