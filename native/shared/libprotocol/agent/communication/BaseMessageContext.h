#pragma once

#include <agent/communication/SendContext.h>

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <memory>

struct Protocols__Dispatching__Message;

namespace agent::communication {

class MessageAllocator;

/// A message received from the server: its unpacked content, kept alive by every copy of the
/// context and freed into its allocator with the last one, and the header fields of the
/// dispatching message that carried it.
class BaseMessageContext {
public:
    /// Frees a content into the allocator it came from.
    struct MessageDeleter {
        MessageAllocator* allocator = nullptr;
        void operator()(ProtobufCMessage* content) const noexcept;
    };

    /// Takes over the content (freed again when the constructor throws). The content must not
    /// be null and the header must not be null (IllegalArgumentException "Illegal argument");
    /// the allocator must own the content (IllegalStateException
    /// "m_allocator->isFrom(content)").
    BaseMessageContext(ProtobufCMessage* content, MessageAllocator* allocator,
                       const Protocols__Dispatching__Message* header);
    BaseMessageContext(const BaseMessageContext&) = default;
    BaseMessageContext& operator=(const BaseMessageContext&) = default;
    virtual ~BaseMessageContext() = default;

    const std::shared_ptr<ProtobufCMessage>& getContent() const noexcept { return m_content; }
    /// A context of a sub-message of this content, with the same sender, header fields and
    /// allocator; it keeps the whole content alive. A null sub-message throws
    /// IllegalArgumentException "Illegal argument".
    BaseMessageContext forSubMessage(ProtobufCMessage* subMessage) const;
    MessageAllocator* getAllocator() const noexcept { return m_allocator; }
    /// ENTITY_TYPE of the sender, 5 (INVALID_ENTITY_TYPE) unless the header names both sender
    /// and senderId.
    std::int32_t getSenderType() const noexcept { return m_senderType; }
    std::int64_t getSenderId() const noexcept { return m_senderId; }
    /// ENTITY_TYPE of the target, 5 unless the header names both target and targetId64.
    std::int32_t getTargetType() const noexcept { return m_targetType; }
    std::int64_t getTargetId() const noexcept { return m_targetId; }
    std::int32_t getMepType() const noexcept { return m_mepType; }
    std::int32_t getPriority() const noexcept { return m_priority; }
    std::uint32_t getMessageId() const noexcept { return m_messageId; }
    std::int32_t getErrorCode() const noexcept { return m_errorCode; }
    std::int32_t getContentType() const noexcept { return m_contentType; }
    std::int64_t getTimestamp() const noexcept { return m_timestamp; }

private:
    std::shared_ptr<ProtobufCMessage> m_content;
    MessageAllocator* m_allocator;
    std::int32_t m_senderType = 5;
    std::int64_t m_senderId = 0;
    std::int32_t m_targetType = 5;
    std::int64_t m_targetId = 0;
    std::int32_t m_mepType = 0;
    std::int32_t m_priority = 0;
    std::uint32_t m_messageId = 0;
    std::int32_t m_errorCode = 0;
    std::int32_t m_contentType = 0;
    std::int64_t m_timestamp = 0;
};

/// How the answer to a server request goes: from the agent the request addressed, back to its
/// sender, at the request's priority.
SendContext answerContextFor(const BaseMessageContext& request);

} // namespace agent::communication
