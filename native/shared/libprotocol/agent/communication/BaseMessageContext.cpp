#include <agent/communication/BaseMessageContext.h>

#include <agent/communication/MessageAllocator.h>
#include <util/Preconditions.h>

#include <protocols/dispatching/Message.pb-c.h>

namespace agent::communication {

void BaseMessageContext::MessageDeleter::operator()(ProtobufCMessage* content) const noexcept
{
    // A content of another allocator goes back to its owner rather than being leaked.
    if (allocator != nullptr && allocator->isFrom(content)) {
        MessageAllocator::freeMessage(content, *allocator);
    } else {
        freeUnpackedMessage(content);
    }
}

BaseMessageContext::BaseMessageContext(ProtobufCMessage* content, MessageAllocator* allocator,
                                       const Protocols__Dispatching__Message* header)
    : m_content(UTIL_REQUIRE_NOT_NULL(content), MessageDeleter{allocator}), m_allocator(allocator)
{
    UTIL_REQUIRE_NOT_NULL(header);
    // The sender is read from the 32-bit senderId, the target from the 64-bit targetId64.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (header->has_sender && header->has_senderid) {
        m_senderType = header->sender;
        m_senderId = header->senderid;
    }
#pragma GCC diagnostic pop
    if (header->has_target && header->has_targetid64) {
        m_targetType = header->target;
        m_targetId = header->targetid64;
    }
    m_mepType = header->meptype;
    m_priority = header->priority;
    m_messageId = header->has_messageid ? header->messageid : 0;
    m_errorCode = header->errorcode;
    m_contentType = header->contenttype;
    m_timestamp = header->has_timestamp ? header->timestamp : 0;
    if (m_allocator == nullptr || !m_allocator->isFrom(content)) {
        UTIL_THROW(util::IllegalStateException("m_allocator->isFrom(content)"));
    }
}

BaseMessageContext BaseMessageContext::forSubMessage(ProtobufCMessage* subMessage) const
{
    BaseMessageContext context(*this);
    context.m_content =
        std::shared_ptr<ProtobufCMessage>(m_content, UTIL_REQUIRE_NOT_NULL(subMessage));
    return context;
}

SendContext answerContextFor(const BaseMessageContext& request)
{
    SendContext context;
    context.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    context.senderId = static_cast<std::uint64_t>(request.getTargetId());
    context.target.type = request.getSenderType();
    context.target.id = request.getSenderId();
    context.priority = request.getPriority();
    return context;
}

} // namespace agent::communication
