#pragma once

// What every part of the agent that talks to the monitoring server holds: the dispatcher.

#include <agent/communication/dispatcher/DispatcherEasy.h>

#include <cstdint>
#include <functional>
#include <string>

namespace mqcomm {
class ClientMessageQueueTransport;
} // namespace mqcomm

namespace agent::communication {

class DispatcherStatistics;

namespace dispatcher {
class MessageIdCounter;
} // namespace dispatcher

class Dispatcher : public virtual dispatcher::DispatcherEasy {
public:
    /// Answers a server request at once: returns the answer message (may be null).
    using RequestHandler =
        std::function<ProtobufCMessage*(const BaseMessageContext& request, MessageAllocator&)>;
    /// Answers a server request later, through sendSyncResponse or sendAsync.
    using AsyncRequestHandler =
        std::function<void(const BaseMessageContext& request, MessageAllocator&)>;
    /// Told the outcome of the first connection: the dispatcher, the availability status
    /// (AVAILABLE when a server answered) and the URL that answered, or the last error when
    /// none did. It runs on the thread that calls start, while the default connection uses the
    /// short HTTP time-out.
    using StartCallback = std::function<void(
        Dispatcher&, ::communication::UrlAvailabilityStatus status, const std::string& text)>;

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher() override = default;

    /// Connects and starts sending; the callback hears how the first connection went. Later
    /// calls do nothing.
    virtual void start(StartCallback callback) = 0;
    virtual void wakeAsyncSender() = 0;
    /// Waits until the asynchronous sender's queue is empty.
    virtual void flushAsyncSender() = 0;
    /// Opens the channel to the operating-system agent; null when there is none.
    virtual mqcomm::ClientMessageQueueTransport* connectOsAgent() = 0;
    virtual void disconnectOsAgent() {}
    /// Every connection switches to the short HTTP time-out.
    virtual void applyShortTimeout() = 0;
    virtual void shutdown() = 0;
    virtual void skipStopOnDestruction() {}
    /// Tells the servers that the agent stops.
    virtual void sendShutdownMessage() = 0;
    /// The agent is being switched off: from now on the dispatcher starts no synchronous
    /// exchange and no address switch; the stop sequence (the shutdown message) still sends.
    /// Whether it had been told before.
    virtual bool notifyAgentShuttingDown() { return false; }
    virtual double getAsyncQueueFillPercent() = 0;
    /// Bytes queued for asynchronous sending.
    virtual std::uint32_t getAsyncQueueSize() = 0;
    virtual DispatcherStatistics& getStatistics() = 0;
    virtual void sendToOsAgent(ProtobufCMessage* message, ContentType contentType,
                               std::int64_t senderId, std::int32_t senderType) = 0;
    virtual dispatcher::MessageIdCounter& getMessageIdCounter() = 0;
    /// Re-reads the compression settings.
    virtual void updateCompressionSettings() {}
    virtual void registerRequestHandler(ContentType contentType, RequestHandler handler,
                                        bool managed,
                                        const ProtobufCMessageDescriptor* unpackDescriptor) = 0;
    virtual void
    registerRequestHandlerAsync(ContentType contentType, AsyncRequestHandler handler, bool managed,
                                const ProtobufCMessageDescriptor* unpackDescriptor) = 0;

protected:
    Dispatcher() = default;
};

} // namespace agent::communication
