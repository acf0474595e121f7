#pragma once
// A dispatcher whose synchronous requests are answered from a script: each request takes the
// next scripted step (an answer built from the request's allocator, no answer, or a throw).
// Answers pass through the wire form (packed, then unpacked into the allocator), as received
// ones do. Requests are recorded by their message type and send context, then freed.

#include <NullDispatcher.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/MessageAllocator.h>

#include <protocols/dispatching/Message.pb-c.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

/// A received message from its wire form: unpacked into the allocator, with a dispatching
/// header that names the sender. Throws std::runtime_error when it does not unpack.
inline agent::communication::BaseMessageContext
receivedBytes(agent::communication::MessageAllocator& allocator,
              const ProtobufCMessageDescriptor* descriptor, const std::vector<std::uint8_t>& bytes,
              std::int32_t senderType = 2, std::int64_t senderId = 7)
{
    ProtobufCMessage* unpacked = protobuf_c_message_unpack(
        descriptor, allocator.getProtobufCAllocator(), bytes.size(), bytes.data());
    if (unpacked == nullptr) {
        throw std::runtime_error("cannot unpack the canned message");
    }
    Protocols__Dispatching__Message header;
    protocols__dispatching__message__init(&header);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    header.has_sender = 1;
    header.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(senderType);
    header.has_senderid = 1;
    header.senderid = static_cast<std::int32_t>(senderId);
#pragma GCC diagnostic pop
    return agent::communication::BaseMessageContext(unpacked, &allocator, &header);
}

inline std::vector<std::uint8_t> packedBytes(const ProtobufCMessage& message)
{
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&message));
    protobuf_c_message_pack(&message, bytes.data());
    return bytes;
}

/// A received message: the message packed and unpacked into the allocator.
inline agent::communication::BaseMessageContext
receivedMessage(agent::communication::MessageAllocator& allocator, const ProtobufCMessage& message,
                std::int32_t senderType = 2, std::int64_t senderId = 7)
{
    return receivedBytes(allocator, message.descriptor, packedBytes(message), senderType, senderId);
}

class CannedSyncDispatcher : public NullDispatcher {
public:
    using Answer = std::function<std::optional<agent::communication::BaseMessageContext>(
        agent::communication::MessageAllocator&)>;

    struct Request {
        std::string messageType;
        ContentType contentType;
        SendContext context;
    };

    using NullDispatcher::NullDispatcher;

    /// The next request is answered with this message.
    void answerWith(const ProtobufCMessage& message, std::int32_t senderType = 2,
                    std::int64_t senderId = 7)
    {
        // Packed now, so that the caller's record may go before the request comes.
        const std::vector<std::uint8_t> bytes = packedBytes(message);
        const ProtobufCMessageDescriptor* descriptor = message.descriptor;
        script([bytes, descriptor, senderType,
                senderId](agent::communication::MessageAllocator& allocator) {
            return std::optional(receivedBytes(allocator, descriptor, bytes, senderType, senderId));
        });
    }
    /// The next request gets no answer.
    void answerNothing()
    {
        script([](agent::communication::MessageAllocator&) {
            return std::optional<agent::communication::BaseMessageContext>();
        });
    }
    /// The next request throws std::runtime_error with the text.
    void failWith(std::string text)
    {
        script([text](agent::communication::MessageAllocator&)
                   -> std::optional<agent::communication::BaseMessageContext> {
            throw std::runtime_error(text);
        });
    }
    void script(Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(answer));
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::optional<agent::communication::BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType, const ProtobufCMessageDescriptor*,
              const SendContext& context, ISyncConnection*) override
    {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(
                {message != nullptr ? message->descriptor->name : "", contentType, context});
            if (!m_script.empty()) {
                answer = std::move(m_script.front());
                m_script.pop_front();
            }
        }
        // The exchange owns the request.
        if (message != nullptr) {
            agent::communication::MessageAllocator::freeMessage(message, allocator);
        }
        if (!answer) {
            return std::nullopt;
        }
        return answer(allocator);
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Answer> m_script;
    std::vector<Request> m_requests;
};

} // namespace testsupport
