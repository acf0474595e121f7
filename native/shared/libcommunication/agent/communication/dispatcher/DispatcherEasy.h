#pragma once

// The synchronous and asynchronous core of the dispatcher's interface, which the core
// dispatcher implements; a virtual base of the full interface and of the core.

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/DispatchingTypes.h>
#include <agent/communication/MessageContext.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/communication/dispatcher/ISyncConnection.h>
#include <agent/communication/dispatcher/SwitchUrlReason.h>
#include <communication/UrlAvailabilityResult.h>

#include <protobuf-c/protobuf-c.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace protostream {
class OutputBuffer;
} // namespace protostream

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent::communication::dispatcher {

class DispatcherEasy {
public:
    /// Server addresses, the most preferred group first.
    using PrioritizedUris = std::vector<std::vector<std::string>>;

    /// One request of a multi-request exchange; the exchange takes ownership of the message.
    struct SyncRequest {
        ProtobufCMessage* message = nullptr;
        ContentType contentType{};
        const ProtobufCMessageDescriptor* responseDescriptor = nullptr;
        SendContext context;
        /// The message id the request goes with; 0: the next id of the dispatcher's counter.
        std::uint32_t messageId = 0;
    };
    /// Gives the messages of requests not handed over (message still set) back to their
    /// allocator when it goes, so a request list left by an exception leaks nothing.
    struct UnsentRequests {
        std::vector<SyncRequest>& requests;
        MessageAllocator& allocator;
        ~UnsentRequests();
    };
    /// The server's answer to one request of an exchange.
    struct SyncAnswer {
        /// protocols.dispatching.ERROR_CODE of the answer (NO_ERROR, REQUEST_REJECTED, ...).
        std::int32_t errorCode = PROTOCOLS__DISPATCHING__ERROR__CODE__NO_RESPONSE;
        /// The answer could not be used (unexpected content type, malformed content).
        bool failed = false;
        /// Why it failed, or the error content the server sent with its code.
        std::string errorText;
        /// The unpacked content of a usable answer.
        std::optional<BaseMessageContext> context;
    };
    /// The answers by the message id of their request; a request the server did not answer has
    /// no entry.
    using SyncMultiResult = std::map<std::uint32_t, SyncAnswer>;

    virtual ~DispatcherEasy() = default;

    /// A one-way message, sent synchronously; takes ownership of the message.
    virtual void sendSyncEvent(ProtobufCMessage* message, ContentType contentType,
                               const SendContext& context, ISyncConnection* connection) = 0;
    /// The answer to the server request requestId, sent synchronously.
    virtual void sendSyncResponse(ProtobufCMessage* message, ContentType contentType,
                                  const SendContext& context, std::uint32_t requestId,
                                  ISyncConnection* connection) = 0;
    /// A request; returns the unpacked answer, if one came.
    virtual std::optional<BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType,
              const ProtobufCMessageDescriptor* responseDescriptor, const SendContext& context,
              ISyncConnection* connection) = 0;
    virtual MessageAllocator& getMessageAllocator() = 0;
    virtual void updateServerUris(const PrioritizedUris& uris) = 0;
    /// A connection that follows the current server address.
    virtual std::unique_ptr<ISyncConnection> createSyncConnection() = 0;
    /// A connection fixed to one URL.
    virtual std::unique_ptr<ISyncConnection> createPinnedSyncConnection(const std::string& url) = 0;
    /// Queues a message for the main asynchronous sender: request id 0 sends a one-way
    /// message, any other value an answer to that request.
    virtual void sendAsync(DispatchableUniqueMessage&& message, const SendContext& context,
                           std::uint32_t requestId) = 0;
    virtual void sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                           std::uint32_t requestId) = 0;
    /// Copies the packed content into a buffer of the allocator and queues it;
    /// OutOfMessageBuffersException with the content size when the allocator refuses.
    virtual void sendAsyncBytes(const std::vector<std::uint8_t>& content, ContentType contentType,
                                const SendContext& context, std::uint32_t requestId);
    /// As sendAsyncBytes for the content an output buffer holds back to front; the buffer is
    /// empty afterwards.
    virtual void sendAsyncReversed(protostream::OutputBuffer& buffer, ContentType contentType,
                                   const SendContext& context, std::uint32_t requestId);
    virtual void setHeartbeatSucceeded(bool succeeded) = 0;
    /// Several requests in one exchange.
    virtual SyncMultiResult sendSyncMulti(std::vector<SyncRequest> requests) = 0;
    virtual ::communication::UrlAvailabilityResult
    regularSwitchUrl(SwitchUrlReason reason, const std::atomic<bool>& stop) = 0;
    virtual std::optional<std::string> getCurrentUrl() = 0;
    virtual bool isSwitchUrlRequested() { return false; }
    virtual void setIgnoreInitialEndpoints(bool /*ignore*/) {}
    /// The collector endpoints the server announced (priority -> endpoints, each a list of
    /// URLs): replaces those in use and marks them changed only when they differ. Nothing
    /// here; the core dispatcher implements it.
    virtual void updateEndpoints(const std::map<std::int32_t, PrioritizedUris>& /*endpoints*/) {}

    /// A request of the message type Request (a Message<T, init>) whose answer is a Response;
    /// the request's content type must be the response type's default content type.
    template <class Request, class Response>
    std::optional<MessageContext<Response>> sendSync(typename Request::Type* request,
                                                     const SendContext& context,
                                                     ISyncConnection* connection)
    {
        const ProtobufCMessageDescriptor* responseDescriptor = Response::descriptor();
        const ContentType contentType =
            checkedContentType(request == nullptr ? nullptr : &request->base, responseDescriptor);
        std::optional<BaseMessageContext> answer =
            sendSync0(&request->base, contentType, responseDescriptor, context, connection);
        if (!answer) {
            return std::nullopt;
        }
        return MessageContext<Response>(*answer);
    }

protected:
    DispatcherEasy() = default;
    DispatcherEasy(const DispatcherEasy&) = default;
    DispatcherEasy& operator=(const DispatcherEasy&) = default;

    /// The response type's default content type when the request carries it; otherwise frees
    /// the request and throws IllegalArgumentException "responseType == requestType".
    static ContentType checkedContentType(ProtobufCMessage* request,
                                          const ProtobufCMessageDescriptor* responseDescriptor);
};

} // namespace agent::communication::dispatcher
