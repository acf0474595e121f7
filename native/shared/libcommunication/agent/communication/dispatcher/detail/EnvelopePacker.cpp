#include <agent/communication/dispatcher/detail/EnvelopePacker.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/ProtocolRecords.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/IClockProvider.h>

#include <protocols/dispatching/Message.pb-c.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace agent::communication::dispatcher::detail {

namespace {

using DispatchingMessage =
    Message<Protocols__Dispatching__Message, protocols__dispatching__message__init>;

/// Where the tracked messages were last handed on.
constexpr const char* PACKER_LOCATION = "EnvelopePacker.cpp:pack";

/// The allocator that grows a repeated field: the array's own once it has one.
MessageAllocator& arrayAllocator(void* array, MessageAllocator& fallback)
{
    return array == nullptr ? fallback : MessageAllocator::forPointer(array);
}

void setHeader(Protocols__Dispatching__Message& record, const QueuedMessage& queued,
               const PackingSettings& settings)
{
    record.has_sender = true;
    record.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(queued.sender);
    record.has_senderid64 = true;
    record.senderid64 = queued.senderId64;
    record.has_target = true;
    record.target = static_cast<Protocols__Dispatching__ENTITYTYPE>(queued.target);
    // The server still routes by the 32-bit target id; the 64-bit one stays unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    record.has_targetid = true;
    record.targetid = queued.targetId;
#pragma GCC diagnostic pop
    record.has_meptype = true;
    record.meptype = queued.mepType;
    record.has_priority = true;
    record.priority = static_cast<Protocols__Dispatching__PRIORITY>(queued.priority);
    record.has_messageid = true;
    record.messageid = queued.messageId;
    record.has_contenttype = true;
    record.contenttype = static_cast<ContentType>(queued.message->getMessageType());
    if (settings.clusterClock != nullptr && settings.clusterClock->isSynchronized()) {
        record.has_timestamp = true;
        record.timestamp = settings.clusterClock->nowMillis();
    }
}

} // namespace

void append(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
            const QueuedMessage& message, std::size_t size, bool takeBlock)
{
    if (message.message == nullptr || !message.message->isValid()) {
        return;
    }
    MessageAllocator& allocator = *message.message->getAllocator();
    UnpackedMessagePointer<Protocols__Dispatching__Message> record(
        DispatchingMessage::create(allocator));
    setHeader(*record, message, settings);
    for (const SendContext::Attribute& attribute : message.attributes) {
        UnpackedMessagePointer<Protocols__Dispatching__Attribute> converted =
            createAttribute(allocator, attribute);
        MessageBase::appendRepeated(arrayAllocator(record->attributes, allocator),
                                    record->attributes, record->n_attributes, converted);
    }
    record->messagecontent = ProtobufCBinaryData{0, nullptr};
    // Bytes already serialised into a block of the record's allocator become the record's
    // content as they are, instead of a copy; they are taken only once the record is in the
    // envelope, so that a failure before leaves the message whole for its retry.
    const bool handOver = takeBlock && size != 0 && message.message->holdsPackedBlock() &&
                          message.message->getPackedSize() == size;
    if (size != 0 && !handOver) {
        // Freed with the envelope once it is posted.
        auto* content = static_cast<std::uint8_t*>(allocator.allocShortLived(size));
        if (content == nullptr) {
            throw OutOfMessageBuffersException(size);
        }
        message.message->packTo(content);
        record->messagecontent = ProtobufCBinaryData{size, content};
    }
    Protocols__Dispatching__Message* appended = record.get();
    MessageBase::appendRepeated(arrayAllocator(envelope.message, allocator), envelope.message,
                                envelope.n_message, record);
    if (handOver) {
        appended->messagecontent = ProtobufCBinaryData{
            size, static_cast<std::uint8_t*>(message.message->releasePackedBlock())};
    }
}

PackResult pack(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
                MessageQueue& queue)
{
    PackResult result;
    pack(settings, envelope, queue, result);
    return result;
}

void pack(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
          MessageQueue& queue, PackResult& result)
{
    const auto limit = static_cast<std::uint64_t>(std::max(settings.payloadLimit.get(), 0));
    while (QueuedMessage* front = queue.front()) {
        std::size_t size = 0;
        if (front->message != nullptr) {
            front->message->setSourceLocation(PACKER_LOCATION);
            size = front->message->getPackedSize();
        }
        if (result.payloadBytes + size >= limit && envelope.n_message > 0) {
            result.leftOver = true;
            break;
        }
        // Any failure, whatever was thrown, costs this message only: the sender thread that
        // packs must live on for the messages after it.
        std::optional<std::string> failure;
        try {
            // The message leaves the queue right after: its block may become the content.
            append(settings, envelope, *front, size, true);
            ++result.count;
            result.payloadBytes += size;
        } catch (const std::exception& e) {
            failure = e.what(); // copied: the exception ends with its handler
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure) {
            if (envelope.n_message > 0) {
                // Retried alone in an envelope of its own, next pass.
                result.leftOver = true;
                break;
            }
            logAt(settings.log, util::Log::LEVEL_WARNING,
                  "Exception appending async message with type {} - dropping: {}",
                  contentTypeName(front->message == nullptr ? 0 : front->message->getMessageType()),
                  *failure);
        }
        queue.pop();
        result.bytesTaken += size;
    }
}

void clearMessages(Protocols__Dispatching__TenantEnvelope& envelope) noexcept
{
    for (std::size_t i = 0; i < envelope.n_message; ++i) {
        freeUnpackedMessage(&envelope.message[i]->base);
    }
    if (envelope.message != nullptr) {
        try {
            MessageAllocator::forPointer(envelope.message).free(envelope.message);
        } catch (...) {
            // A block of no living allocator: nothing to give back.
        }
    }
    envelope.message = nullptr;
    envelope.n_message = 0;
}

} // namespace agent::communication::dispatcher::detail
