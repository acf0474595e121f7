#pragma once

// The agent's dispatcher: the core dispatcher's server connections, guarded by the agent's
// state, plus the local channel to the host's OS agent and the agent-level life cycle (start,
// the shutdown message, self-monitoring figures).

#include <agent/communication/Dispatcher.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>
#include <util/GrowingByteBuffer.h>
#include <util/RuntimeProperty.h>

#include <protocols/dispatching/Message.pb-c.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace util {
class ISelfMonitoringDataSink;
} // namespace util

namespace agent {
class Agent;
} // namespace agent

namespace agent::communication {

class DispatcherImpl final : public Dispatcher, public dispatcher::CoreDispatcher {
public:
    using RequestHandler = Dispatcher::RequestHandler;
    using AsyncRequestHandler = Dispatcher::AsyncRequestHandler;

    /// The agent must not be null: util::IllegalArgumentException "Illegal argument". The
    /// references are not owned and must outlive the dispatcher.
    static std::unique_ptr<Dispatcher>
    create(Agent* agent, bool managedThreadsSupported, MessageAllocator& allocator,
           dispatcher::MessageIdCounter& messageIdCounter, dispatcher::ConnectionList& connections,
           DispatcherStatistics& statistics, dispatcher::AsyncSender& asyncSender,
           dispatcher::AsyncSender& jumboAsyncSender);

    DispatcherImpl(Agent& agent, bool managedThreadsSupported, MessageAllocator& allocator,
                   dispatcher::MessageIdCounter& messageIdCounter,
                   dispatcher::ConnectionList& connections, DispatcherStatistics& statistics,
                   dispatcher::AsyncSender& asyncSender, dispatcher::AsyncSender& jumboAsyncSender);
    ~DispatcherImpl() override;

    // Guarded by the agent's state.
    void sendSyncEvent(ProtobufCMessage* message, ContentType contentType,
                       const SendContext& context, dispatcher::ISyncConnection* connection) override;
    void sendSyncResponse(ProtobufCMessage* message, ContentType contentType,
                          const SendContext& context, std::uint32_t requestId,
                          dispatcher::ISyncConnection* connection) override;
    std::optional<BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType,
              const ProtobufCMessageDescriptor* responseDescriptor, const SendContext& context,
              dispatcher::ISyncConnection* connection) override;
    void sendAsync(DispatchableUniqueMessage&& message, const SendContext& context,
                   std::uint32_t requestId) override;
    void sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                   std::uint32_t requestId) override;

    void start(StartCallback callback) override;
    void wakeAsyncSender() override;
    void flushAsyncSender() override;
    mqcomm::ClientMessageQueueTransport* connectOsAgent() override;
    void disconnectOsAgent() override;
    void applyShortTimeout() override { CoreDispatcher::applyShortTimeout(); }
    /// Stops the core (which sends the shutdown message unless it went out) and drops the OS
    /// agent channel; nothing while the core is not initialised.
    void shutdown() override;
    void skipStopOnDestruction() override { setSkipStopOnly(); }
    void sendShutdownMessage() override;
    bool notifyAgentShuttingDown() override { return markShuttingDown(); }
    double getAsyncQueueFillPercent() override;
    std::uint32_t getAsyncQueueSize() override;
    DispatcherStatistics& getStatistics() override { return m_statistics; }
    /// Takes the message; sender id 0 stands for the agent's own id.
    void sendToOsAgent(ProtobufCMessage* message, ContentType contentType, std::int64_t senderId,
                       std::int32_t senderType) override;
    dispatcher::MessageIdCounter& getMessageIdCounter() override { return m_messageIdCounter; }
    void updateCompressionSettings() override { CoreDispatcher::updateCompressionSettings(); }
    void registerRequestHandler(ContentType contentType, RequestHandler handler, bool managed,
                                const ProtobufCMessageDescriptor* unpackDescriptor) override;
    void registerRequestHandlerAsync(ContentType contentType, AsyncRequestHandler handler,
                                     bool managed,
                                     const ProtobufCMessageDescriptor* unpackDescriptor) override;

    bool isShutdownMessageSent() const noexcept { return m_shutdownMessageSent.load(); }

protected:
    void onStop() override;
    /// Managed request-handler threads join the agent's runtime when it has one.
    void attachThread(const char* name) override;
    void detachThread() override;

private:
    /// Whether the agent's state lets the message pass (states 0 and 1; 2 only when the
    /// context asks for it).
    bool taskAllowed(const SendContext& context) const;
    void reportFigures(util::ISelfMonitoringDataSink& sink);
    void unregisterSelfMonitoring() noexcept;

    Agent& m_agent;
    MessageAllocator& m_allocator;
    dispatcher::MessageIdCounter& m_messageIdCounter;
    DispatcherStatistics& m_statistics;
    dispatcher::AsyncSender& m_asyncSender;
    dispatcher::AsyncSender& m_jumboAsyncSender;
    util::RuntimeBooleanProperty m_debugCommunication;
    util::RuntimeBooleanProperty m_debugSocketPipeLog;
    /// The transport reads its debug flag through a plain pointer.
    bool m_debugSocketPipeLogFlag = false;

    /// Guards the OS agent transport, the header record and the buffer.
    std::mutex m_osAgentMutex;
    Protocols__Dispatching__Message m_header;
    util::GrowingByteBuffer m_buffer;
    std::unique_ptr<mqcomm::ClientMessageQueueTransport> m_osAgentTransport;

    /// Agents of type plugin or extensions never talk to a server.
    const bool m_noServer;
    std::atomic<bool> m_shutdownMessageSent{false};
    std::atomic<bool> m_selfMonitoringRegistered{false};
};

} // namespace agent::communication
