#include <agent/communication/DispatcherImpl.h>

#include <agent/Agent.h>
#include <agent/IManagedRuntime.h>
#include <agent/CAInfoConfig.h>
#include <agent/Configuration.h>
#include <agent/communication/DispatcherException.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConfiguredSettings.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <agent/communication/dispatcher/MessageLogging.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <communication/Transport.h>
#include <mqcomm/ClientMessageQueueTransport.h>
#include <osapi/IClock.h>
#include <util/ISelfMonitoring.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/ShutdownMessage.pb-c.h>

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace agent::communication {

namespace dispatcherimpl {

/// Agent types that never connect to a server.
constexpr std::int32_t AGENT_TYPE_PLUGIN = 14;
constexpr std::int32_t AGENT_TYPE_EXTENSIONS = 24;
constexpr const char* OS_AGENT_QUEUE = "discovery_entry_point";
constexpr std::int32_t OS_AGENT_QUEUE_MODE = 2;
constexpr std::size_t OS_AGENT_SEND_CHUNKS = 5000;

double percentOf(double part, double whole)
{
    return whole > 0 ? part * 100.0 / whole : 0.0;
}

} // namespace dispatcherimpl

using dispatcher::detail::logAt;

std::unique_ptr<Dispatcher>
DispatcherImpl::create(Agent* agent, bool managedThreadsSupported, MessageAllocator& allocator,
                       dispatcher::MessageIdCounter& messageIdCounter,
                       dispatcher::ConnectionList& connections, DispatcherStatistics& statistics,
                       dispatcher::AsyncSender& asyncSender,
                       dispatcher::AsyncSender& jumboAsyncSender)
{
    return std::make_unique<DispatcherImpl>(*UTIL_REQUIRE_NOT_NULL(agent), managedThreadsSupported,
                                            allocator, messageIdCounter, connections, statistics,
                                            asyncSender, jumboAsyncSender);
}

DispatcherImpl::DispatcherImpl(Agent& agent, bool managedThreadsSupported,
                               MessageAllocator& allocator,
                               dispatcher::MessageIdCounter& messageIdCounter,
                               dispatcher::ConnectionList& connections,
                               DispatcherStatistics& statistics,
                               dispatcher::AsyncSender& asyncSender,
                               dispatcher::AsyncSender& jumboAsyncSender)
    : CoreDispatcher(&agent, allocator, messageIdCounter, connections, statistics, asyncSender,
                     &jumboAsyncSender, managedThreadsSupported,
                     dispatcher::connectionSettingsOf(agent.getConfiguration()),
                     dispatcher::tlsSettingsOf(agent.getConfiguration()),
                     dispatcher::SwitchUrlTimeBucketManagerFacade(
                         agent.getTimeProvider(), agent.getLog(), agent.getRuntimeConfig(),
                         dispatcher::WaitForOsAgentConnection(!agent.isStandalone())),
                     nullptr),
      m_agent(agent), m_allocator(allocator), m_messageIdCounter(messageIdCounter),
      m_statistics(statistics), m_asyncSender(asyncSender), m_jumboAsyncSender(jumboAsyncSender),
      m_debugCommunication(
          agent.getRuntimeConfig().registerBoolean("debugCommunicationNative", false)),
      m_debugSocketPipeLog(
          agent.getRuntimeConfig().registerBoolean("debugSocketPipeLogNative", false)),
      m_header(PROTOCOLS__DISPATCHING__MESSAGE__INIT), m_buffer(1024),
      m_noServer(agent.getAgentType() == dispatcherimpl::AGENT_TYPE_PLUGIN ||
                 agent.getAgentType() == dispatcherimpl::AGENT_TYPE_EXTENSIONS)
{
    m_header.has_sender = 1;
    m_header.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    m_header.has_target = 1;
    m_header.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    m_header.has_meptype = 1;
    m_header.meptype = PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY;
    if (util::ISelfMonitoring* monitoring = agent.tryGetSelfMonitoring()) {
        monitoring->registerProvider(
            util::ISelfMonitoring::keyOf(this),
            [this](util::ISelfMonitoringDataSink& sink) { reportFigures(sink); });
        m_selfMonitoringRegistered.store(true);
    }
}

DispatcherImpl::~DispatcherImpl()
{
    try {
        shutdown();
    } catch (const std::exception& e) {
        logAt(getLog(), util::Log::LEVEL_SEVERE, "Exception during dispatcher shutdown: {}",
              e.what());
    } catch (...) {
        logAt(getLog(), util::Log::LEVEL_SEVERE, "Exception during dispatcher shutdown: {}",
              "unknown");
    }
    // shutdown does nothing while the core is not initialised (no server, never started, or
    // stopped before): the provider must still not outlive this object, nor the channel.
    unregisterSelfMonitoring();
    std::unique_ptr<mqcomm::ClientMessageQueueTransport> transport;
    {
        std::lock_guard<std::mutex> lock(m_osAgentMutex);
        transport = std::move(m_osAgentTransport);
    }
}

bool DispatcherImpl::taskAllowed(const SendContext& context) const
{
    const std::int32_t state = m_agent.getAgentState();
    return state == 0 || state == 1 || (state == 2 && context.sendWhenDeactivated);
}

void DispatcherImpl::sendSyncEvent(ProtobufCMessage* message, ContentType contentType,
                                   const SendContext& context,
                                   dispatcher::ISyncConnection* connection)
{
    if (!taskAllowed(context)) {
        MessageAllocator::freeMessage(message, m_allocator);
        throw IllegalStateException("sending sync event message failed. Task is not allowed.");
    }
    CoreDispatcher::sendSyncEvent(message, contentType, context, connection);
}

void DispatcherImpl::sendSyncResponse(ProtobufCMessage* message, ContentType contentType,
                                      const SendContext& context, std::uint32_t requestId,
                                      dispatcher::ISyncConnection* connection)
{
    if (!taskAllowed(context)) {
        MessageAllocator::freeMessage(message, m_allocator);
        throw IllegalStateException("sending sync response message failed. Task is not allowed.");
    }
    CoreDispatcher::sendSyncResponse(message, contentType, context, requestId, connection);
}

std::optional<BaseMessageContext>
DispatcherImpl::sendSync0(ProtobufCMessage* message, ContentType contentType,
                          const ProtobufCMessageDescriptor* responseDescriptor,
                          const SendContext& context, dispatcher::ISyncConnection* connection)
{
    if (!taskAllowed(context)) {
        MessageAllocator::freeMessage(message, m_allocator);
        throw IllegalStateException("sending sync message failed. Task is not allowed.");
    }
    return CoreDispatcher::sendSync0(message, contentType, responseDescriptor, context,
                                     connection);
}

void DispatcherImpl::sendAsync(DispatchableUniqueMessage&& message, const SendContext& context,
                               std::uint32_t requestId)
{
    // A refused message stays with the caller's object, which frees it.
    if (taskAllowed(context)) {
        CoreDispatcher::sendAsync(std::move(message), context, requestId);
    }
}

void DispatcherImpl::sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                               std::uint32_t requestId)
{
    if (taskAllowed(context)) {
        CoreDispatcher::sendAsync(std::move(message), context, requestId);
    }
}

void DispatcherImpl::start(StartCallback callback)
{
    if (partiallyInitialized()) {
        return;
    }
    int status = ::communication::UrlAvailabilityResult::AVAILABLE;
    if (!m_noServer) {
        const Configuration* config = m_agent.getConfiguration();
        CAInfoConfig caInfo;
        InitialPrioUrisT urls;
        std::size_t limit = std::numeric_limits<std::size_t>::max();
        std::chrono::milliseconds retry{0};
        bool onlyInitial = false;
        if (config != nullptr) {
            caInfo = config->getServerCertificatePaths();
            urls = config->getServerUrls();
            limit = config->limitInitialEndpoints;
            retry = config->initialConnectRetryMs;
            onlyInitial = config->onlyUseInitialEndpoints;
        }
        if (m_debugCommunication.get()) {
            logAt(getLog(), util::Log::LEVEL_DEBUG, "CAInfoConfig used for communication: {}",
                  describeCAInfoConfig(caInfo));
        }
        const ::communication::UrlAvailabilityResult result = initialize(
            urls, limit, retry, onlyInitial, caInfo, m_agent.getConsumptionHandler());
        status = result.status;
        if (callback) {
            setDefaultConnectionTimeout(getConnectionSettings().httpShortTimeoutMs);
            callback(*this, static_cast<::communication::UrlAvailabilityStatus>(result.status),
                     result.message);
        }
        setDefaultConnectionTimeout(getConnectionSettings().httpTimeoutMs);
    }
    if (std::optional<std::string> url = getCurrentUrl()) {
        logAt(getLog(), util::Log::LEVEL_INFO, "Dispatcher started - using {}{}",
              status != ::communication::UrlAvailabilityResult::AVAILABLE ? "non working URL " : "",
              *url);
    } else {
        logAt(getLog(), util::Log::LEVEL_INFO, "Dispatcher started - not connected to any server");
    }
}

void DispatcherImpl::wakeAsyncSender()
{
    m_asyncSender.wake();
}

void DispatcherImpl::flushAsyncSender()
{
    m_asyncSender.wake();
    m_asyncSender.flush();
}

mqcomm::ClientMessageQueueTransport* DispatcherImpl::connectOsAgent()
{
    if (!m_agent.isOsAgentCommunicationEnabled()) {
        return nullptr;
    }
    logAt(getLog(), util::Log::LEVEL_INFO, "Using socket/pipe communication with OS Agent: {}",
          dispatcherimpl::OS_AGENT_QUEUE);
    m_debugSocketPipeLogFlag = m_debugSocketPipeLog.get();
    auto transport = std::make_unique<mqcomm::ClientMessageQueueTransport>(
        getLog(), dispatcherimpl::OS_AGENT_QUEUE, dispatcherimpl::OS_AGENT_QUEUE_MODE,
        &m_debugSocketPipeLogFlag, dispatcherimpl::OS_AGENT_SEND_CHUNKS, nullptr);
    std::unique_ptr<mqcomm::ClientMessageQueueTransport> previous;
    std::lock_guard<std::mutex> lock(m_osAgentMutex);
    previous = std::move(m_osAgentTransport);
    m_osAgentTransport = std::move(transport);
    return m_osAgentTransport.get();
}

void DispatcherImpl::disconnectOsAgent()
{
    std::lock_guard<std::mutex> lock(m_osAgentMutex);
    if (m_osAgentTransport == nullptr) {
        return;
    }
    logAt(getLog(), util::Log::LEVEL_INFO,
          "Disconnecting socket/pipe communication channel with OS Agent: {}",
          dispatcherimpl::OS_AGENT_QUEUE);
    m_osAgentTransport->disconnect();
}

void DispatcherImpl::unregisterSelfMonitoring() noexcept
{
    if (m_selfMonitoringRegistered.exchange(false)) {
        if (util::ISelfMonitoring* monitoring = m_agent.tryGetSelfMonitoring()) {
            monitoring->unregisterProvider(util::ISelfMonitoring::keyOf(this));
        }
    }
}

void DispatcherImpl::shutdown()
{
    if (!partiallyInitialized()) {
        return;
    }
    unregisterSelfMonitoring();
    CoreDispatcher::stop();
    std::unique_ptr<mqcomm::ClientMessageQueueTransport> transport;
    std::lock_guard<std::mutex> lock(m_osAgentMutex);
    transport = std::move(m_osAgentTransport);
}

void DispatcherImpl::onStop()
{
    logConnectionStatus();
    if (!m_shutdownMessageSent.load()) {
        // A server that cannot be reached must not cut the stop sequence short: the senders
        // and request threads still have to end.
        try {
            sendShutdownMessage();
        } catch (const std::exception& e) {
            logAt(getLog(), util::Log::LEVEL_WARNING, "Failed to send shutdown message: {}",
                  e.what());
        } catch (...) {
            logAt(getLog(), util::Log::LEVEL_WARNING, "Failed to send shutdown message: {}",
                  "unknown exception");
        }
    }
}

void DispatcherImpl::sendShutdownMessage()
{
    const auto begin = std::chrono::steady_clock::now();
    Protocols__Messages__ShutdownMessage* message =
        Message<Protocols__Messages__ShutdownMessage,
                protocols__messages__shutdown_message__init>::create(m_allocator);
    SendContext context;
    context.senderId = 0;
    context.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    context.target.type = PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS;
    context.target.id = Target::ALL_SERVERS;
    context.priority = PROTOCOLS__DISPATCHING__PRIORITY__HIGH;
    sendRequestWhileStopping(&message->base, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN,
                             context);
    m_shutdownMessageSent.store(true);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    logAt(getLog(), util::Log::LEVEL_INFO, "Successfully sent shutdown message ({}ms)",
          elapsed.count());
}

double DispatcherImpl::getAsyncQueueFillPercent()
{
    return m_asyncSender.queuedPercent();
}

std::uint32_t DispatcherImpl::getAsyncQueueSize()
{
    return static_cast<std::uint32_t>(m_asyncSender.getQueueStatus().queuedBytes);
}

void DispatcherImpl::sendToOsAgent(ProtobufCMessage* message, ContentType contentType,
                                   std::int64_t senderId, std::int32_t senderType)
{
    // The message is ours from here on, whichever way this ends.
    struct FreeMessage {
        ProtobufCMessage* message;
        MessageAllocator& allocator;
        void release() noexcept
        {
            if (message != nullptr) {
                MessageAllocator::freeMessage(message, allocator);
                message = nullptr;
            }
        }
        ~FreeMessage() { release(); }
    } owned{message, m_allocator};
    if (message == nullptr || m_agent.getAgentState() >= 2) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_osAgentMutex);
        if (m_osAgentTransport == nullptr) {
            return;
        }
    }
    const std::size_t size = protobuf_c_message_get_packed_size(message);
    MessageAllocator::AutoPointer packed;
    if (size != 0) {
        void* block = m_allocator.alloc(size);
        if (block == nullptr) {
            throw OutOfMessageBuffersException(size);
        }
        packed = MessageAllocator::AutoPointer(&m_allocator, block, size);
        protobuf_c_message_pack(message, static_cast<std::uint8_t*>(block));
    }
    owned.release();

    std::lock_guard<std::mutex> lock(m_osAgentMutex);
    if (m_osAgentTransport == nullptr) {
        return;
    }
    // The header's content points at the packed block only while the lock is held.
    struct ClearContent {
        Protocols__Dispatching__Message& header;
        ~ClearContent()
        {
            header.messagecontent = {0, nullptr};
        }
    } clear{m_header};
    m_header.sender = static_cast<Protocols__Dispatching__ENTITYTYPE>(senderType);
    m_header.messagecontent.len = size;
    m_header.messagecontent.data = static_cast<std::uint8_t*>(packed.data());
    m_header.has_contenttype = 1;
    m_header.contenttype = contentType;
    m_header.has_senderid64 = 1;
    m_header.senderid64 = senderId != 0 ? static_cast<std::uint64_t>(senderId)
                                        : m_agent.getAgentId().get();
    const std::size_t headerSize = protocols__dispatching__message__get_packed_size(&m_header);
    m_buffer.clear();
    m_buffer.ensureCapacity(headerSize);
    protocols__dispatching__message__pack(&m_header, m_buffer.data());
    m_osAgentTransport->send(m_buffer.data(), headerSize);
    if (m_debugCommunication.get()) {
        dispatcher::log_message(getLog(), "Message sent (mq)", &m_header);
    }
}

void DispatcherImpl::attachThread(const char* name)
{
    if (auto* runtime = dynamic_cast<IManagedRuntime*>(&m_agent)) {
        // Asked first; the attach itself tells whether it worked.
        static_cast<void>(runtime->isRuntimeAvailable());
        runtime->attachCurrentThread(name, true);
    }
}

void DispatcherImpl::detachThread()
{
    if (auto* runtime = dynamic_cast<IManagedRuntime*>(&m_agent)) {
        runtime->detachCurrentThread();
    }
}

void DispatcherImpl::registerRequestHandler(ContentType contentType, RequestHandler handler,
                                            bool managed,
                                            const ProtobufCMessageDescriptor* unpackDescriptor)
{
    CoreDispatcher::registerRequestHandler(contentType, std::move(handler), managed,
                                           unpackDescriptor);
}

void DispatcherImpl::registerRequestHandlerAsync(ContentType contentType,
                                                 AsyncRequestHandler handler, bool managed,
                                                 const ProtobufCMessageDescriptor* unpackDescriptor)
{
    CoreDispatcher::registerRequestHandlerAsync(contentType, std::move(handler), managed,
                                                unpackDescriptor);
}

void DispatcherImpl::reportFigures(util::ISelfMonitoringDataSink& sink)
{
    using dispatcherimpl::percentOf;
    auto transfers = [&sink](const char* kind, const ::communication::TransferStatistics& t) {
        const std::string prefix = std::string("agent.communication.transfer.") + kind;
        sink.setCounter(prefix + ".time.ms", util::SelfMonitoringCounter::of(t.transferTimeMs));
        sink.setCounter(prefix + ".upload.bytes", util::SelfMonitoringCounter::of(t.uploadedBytes));
        sink.setCounter(prefix + ".download.bytes",
                        util::SelfMonitoringCounter::of(t.downloadedBytes));
    };
    sink.setValue("agent.communication.allocator.percent",
                  percentOf(static_cast<double>(m_allocator.getAllocatedSize()),
                            static_cast<double>(m_allocator.getMaxSize())));
    const dispatcher::AsyncSender::QueueStatus main = m_asyncSender.getQueueStatus();
    sink.setValue("agent.communication.asyncqueue.size", static_cast<double>(main.queuedBytes));
    sink.setValue("agent.communication.asyncqueue.percent", main.queuedPercent);
    sink.setValue("agent.communication.backupqueue.size", static_cast<double>(main.backupBytes));
    sink.setValue("agent.communication.backupqueue.percent", main.backupPercent);
    transfers("async", m_asyncSender.getTransferStatistics());
    transfers("sync", takeDefaultTransferStatistics());
    const DispatcherStatistics::Block period = m_statistics.takePeriodSnapshot();
    sink.setValue("agent.communication.droppedMessageBuffers",
                  static_cast<double>(period.droppedMessageBuffers));
    sink.setValue("agent.communication.reconnects", static_cast<double>(period.reconnects));
    sink.setCounter("agent.communication.skippedMessages",
                    util::SelfMonitoringCounter::of(period.skippedMessages.toSummaryStatistics()));
    sink.setCounter(
        "agent.communication.transfer.async.envelope.payload.bytes",
        util::SelfMonitoringCounter::of(period.envelopePayloadBytes.toSummaryStatistics()));
    sink.setCounter(
        "agent.communication.transfer.async.envelope.messagecount",
        util::SelfMonitoringCounter::of(period.envelopeMessageCount.toSummaryStatistics()));
    const dispatcher::AsyncSender::QueueStatus jumbo = m_jumboAsyncSender.getQueueStatus();
    sink.setValue("agent.communication.jumboasyncqueue.size",
                  static_cast<double>(jumbo.queuedBytes));
    sink.setValue("agent.communication.jumboasyncqueue.percent", jumbo.queuedPercent);
    sink.setValue("agent.communication.jumbobackupqueue.size",
                  static_cast<double>(jumbo.backupBytes));
    sink.setValue("agent.communication.jumbobackupqueue.percent", jumbo.backupPercent);
    transfers("jumboasync", m_jumboAsyncSender.getTransferStatistics());
}

} // namespace agent::communication
