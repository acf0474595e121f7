#include <agent/communication/dispatcher/CoreDispatcher.h>

#include <agent/communication/DispatcherException.h>
#include <agent/communication/GenericUniqueMessage.h>
#include <agent/communication/ICommunication.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <agent/communication/dispatcher/MessageLogging.h>
#include <agent/communication/dispatcher/detail/EnvelopePacker.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <basics/string/BytesPreview.h>
#include <basics/time/Duration.h>
#include <communication/CompressionStats.h>
#include <communication/TransportException.h>
#include <communication/detail/CurlWrappers.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/thread/ThreadWithResult.h>

#include <protocols/dispatching/String.pb-c.h>

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace agent::communication::dispatcher {

namespace coredispatcher {

using detail::logAt;
using util::Log;

constexpr std::int32_t CCSID_ASCII = 367;
constexpr std::int32_t CCSID_UTF8 = 1209;
constexpr std::size_t ANSWER_PREVIEW_BYTES = 16;
constexpr std::int64_t MICROS_PER_MILLI = 1000;
// Shares of the shutdown bound, in tenths: the senders' flush ends after 4, the shutdown
// message after 7, the drain at 10; no single exchange takes more than 3.
constexpr std::int64_t FLUSH_TENTHS = 4;
constexpr std::int64_t SHUTDOWN_MESSAGE_TENTHS = 7;
constexpr std::int64_t ALL_TENTHS = 10;
constexpr std::int64_t EXCHANGE_TENTHS = 3;

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* enumName(const ProtobufCEnumDescriptor& descriptor, int value)
{
    const ProtobufCEnumValue* found = protobuf_c_enum_descriptor_get_value(&descriptor, value);
    return found == nullptr ? "<unknown>" : found->name;
}

/// A synchronous payload with the content type the caller names; freed into its allocator.
class SyncPayload final : public GenericUniqueMessage {
public:
    SyncPayload(ProtobufCMessage* message, MessageAllocator& allocator,
                std::int32_t contentType) noexcept
        : m_message(message), m_allocator(&allocator), m_contentType(contentType)
    {
    }
    ~SyncPayload() override
    {
        if (m_message != nullptr) {
            MessageAllocator::freeMessage(m_message, *m_allocator);
        }
    }
    SyncPayload(const SyncPayload&) = delete;
    SyncPayload& operator=(const SyncPayload&) = delete;

    std::int32_t getMessageType() const noexcept override { return m_contentType; }
    bool isValid() const noexcept override { return m_message != nullptr; }
    std::size_t getPackedSize() const noexcept override
    {
        return m_message == nullptr ? 0 : protobuf_c_message_get_packed_size(m_message);
    }
    MessageAllocator* getAllocator() const noexcept override { return m_allocator; }
    void packTo(std::uint8_t* buffer) const noexcept override
    {
        protobuf_c_message_pack(m_message, buffer);
    }
    void setSourceLocation(const char* /*location*/) noexcept override {}

private:
    ProtobufCMessage* m_message;
    MessageAllocator* m_allocator;
    std::int32_t m_contentType;
};

bool holdsContentType(const CoreDispatcher::SyncRequestBatch& batch, std::int32_t contentType)
{
    for (const CoreDispatcher::SyncRequestBatch::Entry& entry : batch.entries) {
        if (entry.contentType == contentType) {
            return true;
        }
    }
    return false;
}

/// "sender's message: ..." and its kin, from an answer's error content.
std::string describeErrorContent(const Protocols__Dispatching__Message& message,
                                 MessageAllocator& allocator)
{
    if (message.messagecontent.len == 0 || message.messagecontent.data == nullptr) {
        return "no error message provided by sender";
    }
    UnpackedMessagePointer<Protocols__Dispatching__String> text(
        protocols__dispatching__string__unpack(allocator.getProtobufCAllocator(),
                                               message.messagecontent.len,
                                               message.messagecontent.data));
    if (text == nullptr) {
        return "unable to parse error message from sender";
    }
    if (text->has_ccsid) {
        const std::int32_t ccsid = text->ccsid & 0xFFFF;
        if (ccsid != CCSID_ASCII && ccsid != CCSID_UTF8) {
            return "sender's message has unsupported CCSID";
        }
    }
    if (text->has_value) {
        return fmt::format(
            "sender's message: {}",
            std::string_view(reinterpret_cast<const char*>(text->value.data), text->value.len));
    }
    return "sender's message has no value";
}

} // namespace coredispatcher

using coredispatcher::enumName;
using coredispatcher::logAt;
using coredispatcher::MICROS_PER_MILLI;
using coredispatcher::steadyNanos;
using util::Log;

AgentInformation CoreDispatcher::readAgentInformation(ICommunication& agent)
{
    AgentInformation info;
    info.tenantUUID = agent.getTenant();
    info.tenantToken = agent.getTenantToken();
    info.authorization = agent.getAuthorizationHeader();
    const AgentVersion version = agent.getAgentVersion();
    info.version.major = static_cast<std::int32_t>(version.major);
    info.version.minor = static_cast<std::int32_t>(version.minor);
    info.version.revision = static_cast<std::int32_t>(version.revision);
    info.version.timestamp = version.text.value_or("");
    info.agentId = agent.getAgentId();
    info.clientHost = agent.getHostName();
    return info;
}

CoreDispatcher::CoreDispatcher(ICommunication* agent, MessageAllocator& allocator,
                               MessageIdCounter& messageIdCounter, ConnectionList& connections,
                               DispatcherStatistics& statistics, AsyncSender& asyncSender,
                               AsyncSender* jumboAsyncSender, bool managedThreadsSupported,
                               ConnectionSettings settings, detail::TlsVerificationConfig tls,
                               SwitchUrlTimeBucketManagerFacade timeBuckets,
                               std::unique_ptr<::communication::TransportFactory> factory)
    : m_agent(UTIL_REQUIRE_NOT_NULL(agent)), m_log(agent->getLog()),
      m_info(readAgentInformation(*agent)), m_allocator(allocator),
      m_messageIdCounter(messageIdCounter), m_connections(connections), m_statistics(statistics),
      m_asyncSender(asyncSender), m_jumboAsyncSender(jumboAsyncSender),
      m_settings(std::move(settings)), m_tls(tls),
      m_debugCommunication(
          agent->getRuntimeConfig().registerBoolean("debugCommunicationNative", false)),
      m_debugHttp(agent->getRuntimeConfig().registerBoolean("debugHttpNative", false)),
      m_debugCompression(
          agent->getRuntimeConfig().registerBoolean("debugCompressionNative", false)),
      m_debugProtobufForContentType(
          agent->getRuntimeConfig().registerInteger("debugProtobufForContentTypeNative", 0)),
      m_compressionUp(
          agent->getRuntimeConfig().registerString("communication.compression.up", "none")),
      m_compressionUpThreshold(agent->getRuntimeConfig().registerInteger(
          "communication.compression.up.threshold", 2048)),
      m_compressionDown(
          agent->getRuntimeConfig().registerString("communication.compression.down", "")),
      m_useEasyOnStartup(agent->getRuntimeConfig().registerBoolean("useEasyOnStartup",
                                                                   m_settings.useEasyOnStartup)),
      m_factory(std::move(factory)), m_summaryThrottle(3'600'000'000'000),
      m_collectors(std::make_shared<CollectorUriContainer>()),
      m_timeBuckets(std::move(timeBuckets)),
      m_statusLog(m_settings.switchUrlIntervalMs, m_log, agent->getClockProvider(), &m_localClock),
      m_managedThreadsSupported(managedThreadsSupported)
{
    if (m_factory == nullptr) {
        m_factory = std::make_unique<detail::HttpTransportFactory>(
            ::communication::detail::CurlShare::create(), m_info, m_log, m_debugHttp,
            basics::time::saturatingProduct(m_settings.httpConnectTimeoutMs, MICROS_PER_MILLI),
            basics::time::saturatingProduct(m_settings.httpTimeoutMs, MICROS_PER_MILLI),
            basics::time::saturatingProduct(m_settings.httpCheckTimeoutMs, MICROS_PER_MILLI),
            m_settings.proxy, m_settings.noProxy, m_tls);
    }
    m_defaultConnection = std::make_unique<SyncConnection>(m_connections, m_allocator, m_info);
}

CoreDispatcher::~CoreDispatcher()
{
    if (!m_skipStop) {
        try {
            CoreDispatcher::stop();
        } catch (const std::exception& e) {
            logAt(m_log, Log::LEVEL_SEVERE, "Exception during shutdown: {}", e.what());
        } catch (...) {
            logAt(m_log, Log::LEVEL_SEVERE, "Exception during shutdown: {}", "unknown");
        }
    }
    m_defaultConnection.reset();
}

// ---------------------------------------------------------------------------------------------
// Synchronous exchanges

CoreDispatcher::SyncRequestBatch::Entry
CoreDispatcher::makeEntry(ProtobufCMessage* message, ContentType contentType,
                          const ProtobufCMessageDescriptor* responseDescriptor,
                          const SendContext& context, MEPType mepType, std::uint32_t messageId)
{
    SyncRequestBatch::Entry entry;
    // The entry owns the message from here on, also when making the owner fails.
    try {
        entry.message.message =
            std::make_unique<coredispatcher::SyncPayload>(message, m_allocator, contentType);
    } catch (...) {
        if (message != nullptr) {
            MessageAllocator::freeMessage(message, m_allocator);
        }
        throw;
    }
    entry.message.sender = context.sender;
    entry.message.senderId64 = context.senderId != 0
                                   ? static_cast<std::int64_t>(context.senderId)
                                   : static_cast<std::int64_t>(m_info.agentId.get());
    entry.message.target = context.target.type;
    entry.message.targetId = static_cast<std::int32_t>(context.target.id);
    entry.message.mepType = mepType;
    entry.message.priority = context.priority;
    entry.message.messageId = messageId;
    entry.message.attributes = context.attributes;
    entry.contentType = contentType;
    entry.responseDescriptor = responseDescriptor;
    entry.sendWhenDeactivated = context.sendWhenDeactivated;
    return entry;
}

void CoreDispatcher::sendSyncSingle(ProtobufCMessage* message, ContentType contentType,
                                    const ProtobufCMessageDescriptor* responseDescriptor,
                                    const SendContext& context, ISyncConnection* connection,
                                    MEPType mepType, std::uint32_t messageId,
                                    std::optional<BaseMessageContext>* answer, bool whileStopping)
{
    SyncRequestBatch batch;
    batch.mepType = mepType;
    batch.priority = context.priority;
    // The batch owns the message from here on, also when a check below throws.
    batch.entries.push_back(
        makeEntry(message, contentType, responseDescriptor, context, mepType, messageId));
    if (!fullyInitialized() || (m_shuttingDown.load() && !whileStopping)) {
        throw IllegalStateException("dispatcher is not initialized or agent is in shutdown phase");
    }
    Connection& target = connection != nullptr ? connection->getConnection() : *m_defaultConnection;
    UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer> container =
        exchange(target, batch);
    SyncResponseMap answers = readAnswer(*container, batch);
    container.reset();
    std::optional<BaseMessageContext> result = evaluateAnswer(answers, batch);
    if (answer != nullptr) {
        *answer = std::move(result);
    }
}

void CoreDispatcher::sendRequestWhileStopping(ProtobufCMessage* message, ContentType contentType,
                                              const SendContext& context)
{
    sendSyncSingle(message, contentType, nullptr, context, nullptr,
                   PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST, m_messageIdCounter.next(), nullptr,
                   true);
}

void CoreDispatcher::setDefaultConnectionTimeout(std::int64_t timeoutMs)
{
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    if (::communication::Transport* transport = m_defaultConnection->getTransport()) {
        transport->setTimeout(basics::time::saturatingProduct(timeoutMs, MICROS_PER_MILLI));
    }
}

::communication::TransferStatistics CoreDispatcher::takeDefaultTransferStatistics()
{
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    ::communication::Transport* transport = m_defaultConnection->getTransport();
    return transport == nullptr ? ::communication::TransferStatistics{}
                                : transport->takeTransferStatistics();
}

void CoreDispatcher::sendSyncEvent(ProtobufCMessage* message, ContentType contentType,
                                   const SendContext& context, ISyncConnection* connection)
{
    sendSyncSingle(message, contentType, nullptr, context, connection,
                   PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY, m_messageIdCounter.next(), nullptr);
}

void CoreDispatcher::sendSyncResponse(ProtobufCMessage* message, ContentType contentType,
                                      const SendContext& context, std::uint32_t requestId,
                                      ISyncConnection* connection)
{
    sendSyncSingle(message, contentType, nullptr, context, connection,
                   PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE, requestId, nullptr);
}

std::optional<BaseMessageContext>
CoreDispatcher::sendSync0(ProtobufCMessage* message, ContentType contentType,
                          const ProtobufCMessageDescriptor* responseDescriptor,
                          const SendContext& context, ISyncConnection* connection)
{
    const std::int32_t targetType = context.getTarget().type;
    if (!(targetType == PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER ||
          targetType == PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS ||
          targetType == PROTOCOLS__DISPATCHING__ENTITY__TYPE__ANY_SERVER ||
          connection != nullptr)) {
        if (message != nullptr) {
            MessageAllocator::freeMessage(message, m_allocator);
        }
        UTIL_ASSERT_TEXT(false, "sendContext.getTarget().type() == "
                                "PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER || "
                                "sendContext.getTarget().type() == "
                                "PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS || "
                                "sendContext.getTarget().type() == "
                                "PROTOCOLS__DISPATCHING__ENTITY__TYPE__ANY_SERVER || "
                                "connection != nullptr");
    }
    std::optional<BaseMessageContext> answer;
    sendSyncSingle(message, contentType, responseDescriptor, context, connection,
                   PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST, m_messageIdCounter.next(), &answer);
    return answer;
}

CoreDispatcher::SyncResponseMap CoreDispatcher::sendSyncMulti(SyncRequestBatch& batch)
{
    UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer> container =
        exchange(*m_defaultConnection, batch);
    return readAnswer(*container, batch);
}

void CoreDispatcher::addRequest(SyncRequestBatch& batch, ProtobufCMessage* message,
                                ContentType contentType,
                                const ProtobufCMessageDescriptor* responseDescriptor,
                                const SendContext& context, std::uint32_t messageId)
{
    batch.entries.push_back(makeEntry(message, contentType, responseDescriptor, context,
                                      PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST, messageId));
    if (batch.entries.size() == 1) {
        batch.priority = batch.entries.front().message.priority;
    }
}

std::string CoreDispatcher::describeErrorCode(const SyncResponseEntry& entry)
{
    return fmt::format("received message with error code: {} - {}",
                       enumName(protocols__dispatching__error__code__descriptor, entry.errorCode),
                       entry.errorText);
}

DispatcherEasy::SyncMultiResult CoreDispatcher::sendSyncMulti(std::vector<SyncRequest> requests)
{
    SyncRequestBatch batch;
    // Messages not yet handed to the batch are freed when building an entry throws.
    const UnsentRequests unsent{requests, m_allocator};
    batch.entries.reserve(requests.size());
    for (SyncRequest& request : requests) {
        const MEPType mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
        const std::uint32_t messageId =
            request.messageId != 0 ? request.messageId : m_messageIdCounter.next();
        batch.entries.push_back(makeEntry(std::exchange(request.message, nullptr),
                                          request.contentType, request.responseDescriptor,
                                          request.context, mepType, messageId));
    }
    if (!batch.entries.empty()) {
        batch.priority = batch.entries.front().message.priority;
    }
    return sendSyncMulti(batch);
}

UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer>
CoreDispatcher::exchange(Connection& connection, SyncRequestBatch& batch)
{
    if (&connection == m_defaultConnection.get()) {
        sched_yield();
    }
    std::shared_lock<std::shared_mutex> transportLock(m_transportLock);
    std::lock_guard<std::recursive_mutex> connectionLock(connection.getMutex());
    ::communication::Transport* transport = connection.getTransport();
    if (transport == nullptr) {
        throw ::communication::TransportException("No transport available for sending message");
    }
    Protocols__Dispatching__TenantEnvelope& envelope = connection.getTenantEnvelope();
    // Whatever happens, the connection is left with an empty envelope for the next exchange.
    struct EnvelopeCleaner {
        Protocols__Dispatching__TenantEnvelope& envelope;
        ~EnvelopeCleaner() { detail::clearMessages(envelope); }
    } cleaner{envelope};

    detail::PackingSettings packing;
    packing.log = m_log;
    packing.clusterClock = m_agent->getClockProvider();
    for (SyncRequestBatch::Entry& entry : batch.entries) {
        const std::size_t size =
            entry.message.message == nullptr ? 0 : entry.message.message->getPackedSize();
        detail::append(packing, envelope, entry.message, size);
    }

    Protocols__Dispatching__EnvelopeContainer& container = connection.getEnvelopeContainer();
    const std::size_t packedSize = protobuf_c_message_get_packed_size(&container.base);
    util::GrowingByteBuffer& buffer = connection.getBuffer();
    buffer.clear();
    buffer.ensureCapacity(packedSize);
    protobuf_c_message_pack(&container.base, buffer.data());

    if (!m_lastHeartbeatOk.load() && !coredispatcher::holdsContentType(
                                         batch, PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT)) {
        throw ::communication::TransportException("Not sent because last heartbeat failed.");
    }
    try {
        const bool debug = m_debugCommunication.get();
        const std::int32_t dumpType = m_debugProtobufForContentType.get();
        for (std::size_t i = 0; (debug || dumpType != 0) && i < envelope.n_message; ++i) {
            if (debug) {
                log_message(m_log, "Sending message (sync)", envelope.message[i]);
            }
            if (dumpType != 0) {
                log_content_type(m_log, "Sending message (sync)", envelope.message[i], dumpType);
            }
        }
    } catch (const std::exception&) {
        // Debug output only; the exchange goes on.
    }

    transport->setVerbose(m_debugHttp.get());
    transport->setDebugCompression(m_debugCompression.get());
    const auto [data, size] =
        transport->send(reinterpret_cast<const char*>(buffer.data()), packedSize);
    UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer> answer(
        protocols__dispatching__envelope_container__unpack(
            m_allocator.getProtobufCAllocator(), size,
            reinterpret_cast<const std::uint8_t*>(data)));
    if (answer == nullptr) {
        throw IllegalResponseException(
            "Could not parse response from server: " +
            basics::string::bytesPreview(data, size, coredispatcher::ANSWER_PREVIEW_BYTES));
    }
    return answer;
}

CoreDispatcher::SyncResponseMap
CoreDispatcher::readAnswer(Protocols__Dispatching__EnvelopeContainer& answer,
                           const SyncRequestBatch& batch)
{
    SyncResponseMap answers;
    for (std::size_t e = 0; e < answer.n_envelope; ++e) {
        const Protocols__Dispatching__TenantEnvelope* tenant = answer.envelope[e];
        if (tenant == nullptr) {
            continue;
        }
        if (tenant->tenantuuid == nullptr || m_info.tenantUUID != tenant->tenantuuid) {
            logAt(m_log, Log::LEVEL_WARNING,
                  "Message for unexpected tenantUUID '{}' received, skipping.",
                  tenant->tenantuuid == nullptr ? "<no tenantUUID>" : tenant->tenantuuid);
            continue;
        }
        for (std::size_t m = 0; m < tenant->n_message; ++m) {
            const Protocols__Dispatching__Message* message = tenant->message[m];
            if (message == nullptr) {
                continue;
            }
            try {
                if (m_debugCommunication.get()) {
                    log_message(m_log, "Message received", message);
                }
                if (message->meptype != PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE) {
                    if (batch.priority == PROTOCOLS__DISPATCHING__PRIORITY__HIGH &&
                        !coredispatcher::holdsContentType(
                            batch, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN)) {
                        logAt(m_log, Log::LEVEL_WARNING,
                              "Received a request of type {} on a high priority request from "
                              "our side",
                              contentTypeName(message->contenttype));
                    }
                    takeRequest(*message);
                    continue;
                }
                const SyncRequestBatch::Entry* request = nullptr;
                for (const SyncRequestBatch::Entry& entry : batch.entries) {
                    if (entry.message.messageId == message->messageid) {
                        request = &entry;
                        break;
                    }
                }
                if (request == nullptr) {
                    logAt(m_log, Log::LEVEL_WARNING,
                          "Received a response with unknown message ID {}, skipped",
                          message->messageid);
                    continue;
                }
                if (batch.mepType != PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST) {
                    logAt(m_log, Log::LEVEL_WARNING,
                          "Received a response for non-request {} - {}, skipped",
                          enumName(protocols__dispatching__mep__type__descriptor, batch.mepType),
                          contentTypeName(request->contentType));
                    continue;
                }
                if (answers.contains(message->messageid)) {
                    logAt(m_log, Log::LEVEL_WARNING,
                          "Received duplicate response for message ID {}, skipped",
                          message->messageid);
                    continue;
                }
                SyncResponseEntry& entry = answers[message->messageid];
                entry.errorCode = message->errorcode;
                if (message->contenttype != request->contentType) {
                    entry.failed = true;
                    entry.errorText =
                        fmt::format("Response message has unexpected content type. Expected: {}, "
                                    "received: {}",
                                    contentTypeName(request->contentType),
                                    contentTypeName(message->contenttype));
                    logAt(m_log, Log::LEVEL_WARNING, "{}", entry.errorText);
                } else if (entry.errorCode != 0) {
                    entry.errorText = coredispatcher::describeErrorContent(*message, m_allocator);
                } else if (request->responseDescriptor != nullptr) {
                    ProtobufCMessage* content = protobuf_c_message_unpack(
                        request->responseDescriptor, m_allocator.getProtobufCAllocator(),
                        message->messagecontent.len, message->messagecontent.data);
                    if (content == nullptr) {
                        // The library reports no detail of its own: name the type and call
                        // it malformed.
                        entry.failed = true;
                        entry.errorText = fmt::format(
                            "Failed to unpack content message: malformed {} (error code {})",
                            request->responseDescriptor->name, 1);
                    } else {
                        entry.context.emplace(content, &m_allocator, message);
                    }
                }
            } catch (const std::exception& e) {
                logAt(m_log, Log::LEVEL_WARNING, "Exception parsing messages: {}, skipped",
                      e.what());
            }
        }
    }
    return answers;
}

std::optional<BaseMessageContext> CoreDispatcher::evaluateAnswer(SyncResponseMap& answers,
                                                                 const SyncRequestBatch& batch)
{
    if (!answers.empty()) {
        SyncResponseEntry& first = answers.begin()->second;
        if (first.failed) {
            throw IllegalResponseException(first.errorText);
        }
        if (first.errorCode != 0) {
            throw ResponseErrorException(describeErrorCode(first), first.errorCode);
        }
        return std::move(first.context);
    }
    if (batch.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST && !batch.entries.empty() &&
        batch.entries.front().contentType != PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT &&
        batch.entries.front().contentType != PROTOCOLS__DISPATCHING__CONTENT__TYPE__SHUTDOWN) {
        throw NoResponseException("received no response for request");
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Other operations

void CoreDispatcher::sendAsync(DispatchableUniqueMessage&& message, const SendContext& context,
                               std::uint32_t requestId)
{
    m_asyncSender.sendAsyncGeneric(std::move(message), context, requestId);
}

void CoreDispatcher::sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                               std::uint32_t requestId)
{
    m_asyncSender.sendAsyncGeneric(std::move(message), context, requestId);
}

void CoreDispatcher::setHeartbeatSucceeded(bool succeeded)
{
    m_lastHeartbeatOk.store(succeeded);
    m_asyncSender.setLastHeartbeatOk(succeeded);
    if (m_jumboAsyncSender != nullptr) {
        m_jumboAsyncSender->setLastHeartbeatOk(succeeded);
    }
}

std::optional<std::string> CoreDispatcher::getCurrentUrl()
{
    std::lock_guard<std::recursive_mutex> lock(m_defaultConnection->getMutex());
    ::communication::Transport* transport = m_defaultConnection->getTransport();
    if (transport == nullptr) {
        return std::nullopt;
    }
    return transport->getUrl();
}

::communication::CompressionSettings CoreDispatcher::readCompressionSettings() const
{
    return ::communication::CompressionSettings::fromProperties(
        m_compressionUp.get(), m_compressionUpThreshold.get(), m_compressionDown.get());
}

std::unique_ptr<ISyncConnection> CoreDispatcher::createSyncConnection()
{
    ::communication::TransportSettings settings;
    {
        std::lock_guard<std::recursive_mutex> lock(m_defaultConnection->getMutex());
        ::communication::Transport* transport = m_defaultConnection->getTransport();
        UTIL_REQUIRE_STATE(transport != nullptr);
        settings = transport->getSettings();
    }
    auto connection = std::make_unique<SyncConnection>(m_connections, m_allocator, m_info);
    std::unique_ptr<::communication::Transport> transport = m_factory->createTransport(settings);
    transport->setCompressionStats(m_syncStats);
    connection->setTransport(std::move(transport));
    return connection;
}

std::unique_ptr<ISyncConnection> CoreDispatcher::createPinnedSyncConnection(const std::string& url)
{
    ::communication::TransportSettings settings;
    {
        std::lock_guard<std::recursive_mutex> lock(m_defaultConnection->getMutex());
        ::communication::Transport* transport = m_defaultConnection->getTransport();
        UTIL_REQUIRE_STATE(transport != nullptr);
        const ::communication::TransportSettings current = transport->getSettings();
        settings.proxy = current.proxy;
        settings.noProxy = current.noProxy;
        settings.caInfo = current.caInfo;
        settings.compression = current.compression;
        settings.maxResponseSize = current.maxResponseSize;
    }
    settings.url = url;
    settings.tlsVerification = tlsVerificationFor(url);
    auto connection = std::make_unique<PinnedSyncConnection>(m_connections, m_allocator, m_info);
    std::unique_ptr<::communication::Transport> transport = m_factory->createTransport(settings);
    transport->setCompressionStats(m_syncStats);
    connection->setTransport(std::move(transport));
    return connection;
}

std::vector<std::unique_lock<std::recursive_mutex>> CoreDispatcher::lockAllConnections()
{
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    locks.reserve(m_connections.connections.size());
    for (Connection* connection : m_connections.connections) {
        locks.emplace_back(connection->getMutex());
    }
    return locks;
}

void CoreDispatcher::updateCompressionSettings()
{
    const ::communication::CompressionSettings settings = readCompressionSettings();
    {
        std::lock_guard<std::recursive_mutex> lock(m_defaultConnection->getMutex());
        ::communication::Transport* transport = m_defaultConnection->getTransport();
        if (transport == nullptr || transport->getSettings().compression == settings) {
            return;
        }
    }
    std::unique_lock<std::shared_mutex> exclusive(m_transportLock);
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    std::vector<std::unique_lock<std::recursive_mutex>> locks = lockAllConnections();
    for (Connection* connection : m_connections.connections) {
        if (::communication::Transport* transport = connection->getTransport()) {
            transport->setCompression(settings);
        }
    }
    while (!locks.empty()) {
        locks.pop_back();
    }
}

void CoreDispatcher::applyShortTimeout()
{
    std::int64_t unset = 0;
    m_stopStartNs.compare_exchange_strong(unset, steadyNanos());
    // From here on an envelope that goes out without an answer is not repeated.
    for (AsyncSender* sender : {&m_asyncSender, m_jumboAsyncSender}) {
        if (sender != nullptr) {
            sender->beginStop();
        }
    }
    // A server that stopped answering must not hold one exchange longer than its share of
    // the bound (libcurl reads 0 as no time-out at all).
    const std::int64_t shareMs = basics::time::saturatingProduct(m_settings.shutdownTimeoutMs,
                                                                 coredispatcher::EXCHANGE_TENTHS) /
                                 coredispatcher::ALL_TENTHS;
    const std::int64_t timeoutMs =
        std::max<std::int64_t>(1, std::min(m_settings.httpShortTimeoutMs, shareMs));
    // Only the list's mutex: an exchange that is running holds its connection's mutex, and
    // this must reach its transport to cut it short.
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    for (Connection* connection : m_connections.connections) {
        if (::communication::Transport* transport = connection->getTransport()) {
            transport->setTimeout(basics::time::saturatingProduct(timeoutMs, MICROS_PER_MILLI));
        }
    }
}

std::int64_t CoreDispatcher::stopTimeLeftUs(std::int64_t tenths) const
{
    using basics::time::saturatingProduct;
    const std::int64_t boundNs =
        saturatingProduct(std::max<std::int64_t>(m_settings.shutdownTimeoutMs, 0), 1000000);
    // The share of the bound: a bound past 2^63 / 10 ns is divided first, no product overflows.
    const std::int64_t shareNs =
        boundNs > INT64_MAX / coredispatcher::ALL_TENTHS
            ? saturatingProduct(boundNs / coredispatcher::ALL_TENTHS, tenths)
            : saturatingProduct(boundNs, tenths) / coredispatcher::ALL_TENTHS;
    const std::int64_t endNs = basics::time::saturatingSum(m_stopStartNs.load(), shareNs);
    return std::max<std::int64_t>(0, (endNs - steadyNanos()) / 1000);
}

void CoreDispatcher::skipStopOnDestruction()
{
    m_skipStop = true;
    m_state.store(0);
}

void CoreDispatcher::stop()
{
    if (m_state.load() == 0) {
        return;
    }
    m_shuttingDown.exchange(true);
    // The normal queue is drained on this thread below. The managed thread serves until after
    // onStop: the answer to the stop's own exchange may carry requests that need it.
    m_normalQueue.stop();
    applyShortTimeout();
    AsyncSender* senders[] = {&m_asyncSender, m_jumboAsyncSender};
    for (AsyncSender* sender : senders) {
        if (sender != nullptr) {
            sender->wake();
            sender->flush(stopTimeLeftUs(coredispatcher::FLUSH_TENTHS));
        }
    }
    setDefaultConnectionTimeout(std::max<std::int64_t>(
        1, std::min(m_settings.httpShortTimeoutMs,
                    stopTimeLeftUs(coredispatcher::SHUTDOWN_MESSAGE_TENTHS) / MICROS_PER_MILLI)));
    onStop();
    m_managedQueue.stop();
    std::unique_ptr<util::thread::ThreadWithResult<void>> threads[2];
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        threads[0] = std::move(m_requestThread);
        threads[1] = std::move(m_managedRequestThread);
        m_requestThreadsJoined = true;
    }
    for (std::unique_ptr<util::thread::ThreadWithResult<void>>& joined : threads) {
        if (joined != nullptr) {
            joined->thread().join();
        }
    }
    const auto handleLeft = [this](const BaseMessageContext& request) {
        try {
            handleRequest(request);
        } catch (const std::exception& e) {
            logAt(m_log, Log::LEVEL_SEVERE, "Exception handling requests: {}", e.what());
        } catch (...) {
            logAt(m_log, Log::LEVEL_SEVERE, "Unknown error handling requests");
        }
    };
    // A handler's own exchange may bring further requests: they are handled as well, until the
    // queue closes; later ones are refused and counted.
    while (std::optional<BaseMessageContext> request = m_normalQueue.tryPop()) {
        handleLeft(*request);
    }
    for (const BaseMessageContext& request : m_normalQueue.close()) {
        handleLeft(request);
    }
    // No thread may run them any more (a failed attach leaves them, for one).
    for (const BaseMessageContext& request : m_managedQueue.close()) {
        noteRequestDroppedWhileStopping(request.getContentType());
    }
    // Both senders drain side by side for what is left of the bound.
    for (AsyncSender* sender : senders) {
        if (sender != nullptr) {
            sender->requestStop(stopTimeLeftUs(coredispatcher::ALL_TENTHS));
        }
    }
    AsyncSender::StopCounts counts;
    for (AsyncSender* sender : senders) {
        if (sender != nullptr) {
            const AsyncSender::StopCounts one =
                sender->stop(stopTimeLeftUs(coredispatcher::ALL_TENTHS));
            counts.sent += one.sent;
            counts.unanswered += one.unanswered;
            counts.unsent += one.unsent;
        }
    }
    // What went out without an answer is not called unsent: the server may well have it.
    if (counts.unsent != 0 || counts.unanswered != 0) {
        logAt(m_log, Log::LEVEL_INFO,
              "Dispatcher stopped within its bound of {} ms: {} messages could not be sent, {} "
              "went out without an answer, {} were delivered during the stop",
              m_settings.shutdownTimeoutMs, counts.unsent, counts.unanswered, counts.sent);
    }
    // Flagged first: a drop from now on has its own line rather than none.
    m_dropsReported.store(true);
    if (const std::uint64_t dropped = m_requestsDroppedWhileStopping.load(); dropped != 0) {
        logAt(m_log, Log::LEVEL_WARNING,
              "Dispatcher stopped: {} server requests carried in answers could not be handled "
              "any more and were dropped",
              dropped);
    }
    m_defaultConnection->takeTransport();
    m_state.store(0);
}

} // namespace agent::communication::dispatcher
