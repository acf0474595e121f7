#include <agent/communication/dispatcher/AsyncSender.h>

#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <agent/communication/dispatcher/MessageLogging.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <basics/time/Duration.h>
#include <communication/TransportException.h>
#include <util/IClockProvider.h>
#include <util/Preconditions.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/stacktrace/StackTraceText.h>
#include <util/thread/ThreadWithResult.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::communication::dispatcher {

namespace {

using detail::logAt;
using util::Log;

constexpr int DEFAULT_SIGNAL_THRESHOLD_PERCENT = 20;
constexpr const char* SENDER_LOCATION = "AsyncSender.cpp:sendAsyncGeneric0";
constexpr const char* SEND_PREFIX = "Sending message (async)";

/// One-way messages that may go before cluster time is known: what the server needs to set
/// the agent up.
bool passesWithoutClusterTime(std::int32_t contentType) noexcept
{
    switch (contentType) {
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_STATE:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__METHOD_METADATA_RESOLUTION:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__ESSENTIAL_INHERITANCE:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_PROPERTIES:
    case PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLOUD_EVENT:
        return true;
    default:
        return false;
    }
}

/// Time series are kept while cluster time is unknown: the server needs them all, and they
/// carry their own time stamps.
bool heldForClusterTime(std::int32_t contentType) noexcept
{
    return contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3 ||
           contentType == PROTOCOLS__DISPATCHING__CONTENT__TYPE__PLUGIN_TIMESERIES;
}

bool inPriorityLane(const detail::QueuedMessage& entry) noexcept
{
    return entry.priority == PROTOCOLS__DISPATCHING__PRIORITY__HIGH ||
           entry.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
}

// Of a queue's room; none without room.
double percentOf(double bytes, double capacity) noexcept
{
    return capacity <= 0 ? 0.0 : bytes * 100.0 / capacity;
}

} // namespace

AsyncSender::AsyncSender(ConnectionList& connections, MessageAllocator& allocator,
                         const AgentInformation& info, DispatcherStatistics& statistics,
                         MessageIdCounter& messageIdCounter, Settings settings)
    : m_settings(std::move(settings)), m_connections(connections), m_allocator(allocator),
      m_messageIdCounter(messageIdCounter), m_statistics(statistics),
      m_connection(connections, allocator, info),
      m_monotonicClock(m_settings.monotonicClock != nullptr ? *m_settings.monotonicClock
                                                            : m_ownMonotonicClock),
      m_backupQueue(m_settings.log, m_monotonicClock, m_settings.backupQueueLimit)
{
    m_packing.log = m_settings.log;
    m_packing.clusterClock = m_settings.clusterClock;
    m_packing.payloadLimit = m_settings.payloadLimit;
}

AsyncSender::~AsyncSender()
{
    try {
        stop();
    } catch (const std::exception& e) {
        logAt(m_settings.log, Log::LEVEL_SEVERE, "Exception during shutdown: {}", e.what());
    } catch (...) {
        logAt(m_settings.log, Log::LEVEL_SEVERE, "Exception during shutdown: {}", "unknown");
    }
}

void AsyncSender::start(std::unique_ptr<::communication::Transport> transport,
                        std::shared_ptr<util::consumption::Handler> consumptionHandler)
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread != nullptr) {
        return;
    }
    m_consumptionHandler = std::move(consumptionHandler);
    // The transport goes in first: the worker may find messages at once.
    m_connection.setTransport(std::move(transport));
    m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{m_settings.log, m_settings.threadName, 0},
        [this] { run(); });
}

void AsyncSender::sendAsyncGeneric(DispatchableUniqueMessage&& message, const SendContext& context,
                                   std::uint32_t messageId)
{
    accept(std::make_unique<DispatchableUniqueMessage>(std::move(message)), context, messageId);
}

void AsyncSender::sendAsyncGeneric(SerializedUniqueMessage&& message, const SendContext& context,
                                   std::uint32_t messageId)
{
    accept(std::make_unique<SerializedUniqueMessage>(std::move(message)), context, messageId);
}

void AsyncSender::sendAsyncGeneric0(DispatchableUniqueMessage&& message, const SendContext& context,
                                    std::uint32_t messageId, MEPType mepType)
{
    enqueue(std::make_unique<DispatchableUniqueMessage>(std::move(message)), context, messageId,
            mepType);
}

void AsyncSender::sendAsyncGeneric0(SerializedUniqueMessage&& message, const SendContext& context,
                                    std::uint32_t messageId, MEPType mepType)
{
    enqueue(std::make_unique<SerializedUniqueMessage>(std::move(message)), context, messageId,
            mepType);
}

void AsyncSender::accept(Message message, const SendContext& context, std::uint32_t messageId)
{
    UTIL_ASSERT_TEXT(message->isValid(), "msg.hasMessage()");
    // The bytes queued before this message decide, so the queue may pass its capacity by one
    // message.
    const std::uint32_t queued = m_queuedBytes.load();
    if (m_settings.capacity < queued) {
        m_statistics.recordSkipped(1, false);
        throw OutOfMessageBuffersException(fmt::format(
            "{} async message queue 100% full ({} of {} bytes used). Dropping message of type {}.",
            "sendAsyncGeneric", queued, m_settings.capacity,
            contentTypeName(message->getMessageType())));
    }
    if (messageId == 0) {
        enqueue(std::move(message), context, m_messageIdCounter.next(),
                PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
    } else {
        enqueue(std::move(message), context, messageId,
                PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    }
}

bool AsyncSender::clusterTimeKnown() const
{
    return m_settings.clusterClock != nullptr && m_settings.clusterClock->isSynchronized();
}

AsyncSender::Admission AsyncSender::admit(const GenericUniqueMessage& message, MEPType mepType)
{
    const std::int32_t type = message.getMessageType();
    if (m_stopRequested.load()) {
        if (mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE) {
            return Admission::QUEUE;
        }
        logAt(m_settings.log, Log::LEVEL_WARNING,
              "Dropping async message with type {} as we are already shutting down",
              contentTypeName(type));
        return Admission::REFUSE;
    }
    if (mepType != PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY || passesWithoutClusterTime(type) ||
        clusterTimeKnown()) {
        return Admission::QUEUE;
    }
    if (heldForClusterTime(type)) {
        return Admission::HOLD;
    }
    std::lock_guard<std::mutex> lock(m_reportedTypesMutex);
    if (m_reportedTypes.insert(type).second &&
        Log::isLoggable(m_settings.log, Log::LEVEL_WARNING)) {
        std::string stack;
        util::stacktrace::captureStackTraceText(stack, "  at ", true, false, 0, 64);
        logAt(m_settings.log, Log::LEVEL_WARNING,
              "Dropping async message with type {} because cluster time is not yet available "
              "(this message will only be logged once)\n{}",
              contentTypeName(type), stack);
    }
    return Admission::REFUSE;
}

void AsyncSender::hold(std::unique_ptr<detail::QueuedMessage> entry, std::uint64_t size)
{
    m_held.emplace_back(std::move(entry), size);
    m_heldBytes += size;
    while (m_heldBytes > m_settings.heldTimeSeriesLimit && !m_held.empty()) {
        const std::int32_t type = m_held.front().first->message->getMessageType();
        m_heldBytes -= m_held.front().second;
        m_held.pop_front();
        m_statistics.recordSkipped(1, false);
        std::lock_guard<std::mutex> lock(m_reportedTypesMutex);
        if (m_reportedTypes.insert(type).second) {
            logAt(m_settings.log, Log::LEVEL_WARNING,
                  "Dropping held async message with type {} because cluster time is not yet "
                  "available and more than {} bytes wait for it (this message will only be "
                  "logged once)",
                  contentTypeName(type), m_settings.heldTimeSeriesLimit);
        }
    }
}

std::uint64_t AsyncSender::releaseHeld()
{
    if (m_held.empty() || !clusterTimeKnown()) {
        return 0;
    }
    for (auto& [entry, size] : m_held) {
        const bool priority = inPriorityLane(*entry);
        m_queue.push(std::move(entry), priority);
    }
    m_held.clear();
    const std::uint64_t released = m_heldBytes;
    m_heldBytes = 0;
    m_pending.store(true);
    m_queuedBytes.fetch_add(static_cast<std::uint32_t>(released));
    return released;
}

void AsyncSender::enqueue(Message message, const SendContext& context, std::uint32_t messageId,
                          MEPType mepType)
{
    UTIL_ASSERT_TEXT(message->isValid(), "msg.hasMessage()");
    UTIL_ASSERT_TEXT(mepType != PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST,
                     "mepType != PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST");
    message->setSourceLocation(SENDER_LOCATION);
    const Admission admission = admit(*message, mepType);
    if (admission == Admission::REFUSE) {
        return;
    }
    const std::uint64_t size = message->getPackedSize();
    if (size > MAX_MESSAGE_SIZE) {
        // Counted like a refusal for capacity: the producer lost a message either way.
        m_statistics.recordSkipped(1, false);
        logAt(m_settings.log, Log::LEVEL_WARNING,
              "Async message of type {} has a serialized size of {} bytes. This message will be "
              "dropped.",
              contentTypeName(message->getMessageType()), size);
        return;
    }
    auto entry = std::make_unique<detail::QueuedMessage>();
    entry->sender = context.sender;
    entry->senderId64 = static_cast<std::int64_t>(context.senderId != 0 ? context.senderId
                                                                        : m_settings.agentId.get());
    entry->target = context.target.type;
    entry->targetId = static_cast<std::int32_t>(static_cast<std::uint32_t>(context.target.id));
    entry->mepType = mepType;
    entry->priority = context.priority;
    entry->messageId = messageId;
    entry->attributes = context.attributes;
    entry->message = std::move(message);
    const bool priority = inPriorityLane(*entry);
    std::uint32_t before = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (admission == Admission::HOLD && !clusterTimeKnown()) {
            hold(std::move(entry), size);
            return;
        }
        // Held time series are older: they go first.
        releaseHeld();
        m_queue.push(std::move(entry), priority);
        m_pending.store(true);
        before = m_queuedBytes.fetch_add(static_cast<std::uint32_t>(size));
    }
    const int configured = m_settings.signalThresholdPercent.get();
    const std::uint64_t percent = configured >= 1 && configured <= 100
                                      ? static_cast<std::uint64_t>(configured)
                                      : DEFAULT_SIGNAL_THRESHOLD_PERCENT;
    // Below the threshold the worker's timed wait collects small messages into one POST.
    if (percent * m_settings.capacity / 100 < before + size) {
        m_wakeCondition.signal();
    }
}

void AsyncSender::run()
{
    std::unique_ptr<util::consumption::ThreadRegistration> registration;
    try {
        util::consumption::registerThread(registration, m_consumptionHandler, m_settings.threadName,
                                          true);
        while (!m_stopRequested.load()) {
            sendingPass();
            util::consumption::reportLoopPass(registration.get());
            bool empty = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                empty = m_queue.empty();
                if (empty) {
                    m_pending.store(false);
                }
            }
            if (empty) {
                m_flushedCondition.signal();
                if (!m_stopRequested.load()) {
                    m_wakeCondition.tryWait(std::chrono::microseconds(m_settings.waitIntervalUs));
                }
            }
        }
        logAt(m_settings.log, Log::LEVEL_INFO, "Trying to flush async messages");
        const std::int64_t drainStart = m_monotonicClock.nowMicros();
        const std::int64_t drainBound = m_drainBoundUs.load();
        bool leftOver = sendingPass();
        while (leftOver && !m_drainCut.load() &&
               m_monotonicClock.nowMicros() - drainStart < drainBound) {
            leftOver = sendingPass();
        }
        std::size_t unsent = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unsent = m_queue.size();
            if (unsent != 0) {
                logAt(m_settings.log, Log::LEVEL_INFO, "{} async messages not flushed", unsent);
                m_statistics.recordSkipped(unsent, false);
            }
            m_queue.clear();
            m_queuedBytes.store(0);
            m_pending.store(false);
            if (!m_held.empty()) {
                logAt(m_settings.log, Log::LEVEL_INFO,
                      "{} async messages still waiting for cluster time not sent", m_held.size());
                m_statistics.recordSkipped(m_held.size(), false);
                unsent += m_held.size();
                m_held.clear();
                m_heldBytes = 0;
            }
        }
        const detail::BackupQueue::Cleared backups = m_backupQueue.clear();
        m_unsent.store(unsent + backups.messages - backups.unanswered);
        m_unanswered.store(backups.unanswered);
        m_flushedCondition.signal();
    } catch (const std::exception& e) {
        logAt(m_settings.log, Log::LEVEL_SEVERE,
              "Asynchronous sender thread terminated with exception: {}", e.what());
    } catch (...) {
        logAt(m_settings.log, Log::LEVEL_SEVERE,
              "Asynchronous sender thread terminated unexpectedly");
    }
    util::consumption::unregisterThread(registration);
}

bool AsyncSender::sendingPass()
{
    bool leftOver = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Protocols__Dispatching__TenantEnvelope& envelope = m_connection.getTenantEnvelope();
        if (envelope.n_message > 0) {
            const std::size_t stale = envelope.n_message;
            m_statistics.recordSkipped(stale, false);
            logAt(m_settings.log, Log::LEVEL_WARNING,
                  "Dropping {} messages left in tenant envelope", stale);
            detail::clearMessages(envelope);
        }
        releaseHeld();
        if (m_queue.empty()) {
            // A whole wait without a message: the traffic that kept a large buffer has ended.
            lock.unlock();
            m_connection.getBuffer().release(KEPT_BUFFER_BYTES);
            MessageAllocator::releaseIdleSpareRuns();
        } else {
            try {
                detail::PackResult packed;
                {
                    // Whatever left the queue leaves the count, also when packing throws.
                    struct Account {
                        std::atomic<std::uint32_t>& queued;
                        const detail::PackResult& packed;
                        ~Account()
                        {
                            queued.fetch_sub(static_cast<std::uint32_t>(packed.bytesTaken));
                        }
                    } account{m_queuedBytes, packed};
                    detail::pack(m_packing, envelope, m_queue, packed);
                }
                lock.unlock();
                leftOver = packed.leftOver;
                m_statistics.recordEnvelope(packed.payloadBytes, packed.count);
                if (!sendEnvelope()) {
                    return leftOver;
                }
            } catch (const std::exception& e) {
                logSendFailure(e.what());
                return leftOver;
            } catch (...) {
                // Whatever was thrown, this pass ends and the thread sends on.
                logSendFailure("unknown exception");
                return leftOver;
            }
        }
    }
    try {
        resendBackup();
    } catch (const std::exception& e) {
        logAt(m_settings.log, Log::LEVEL_WARNING,
              "Unexpected exception while sending backup messages: {}", e.what());
    } catch (...) {
        logAt(m_settings.log, Log::LEVEL_WARNING,
              "Unexpected exception while sending backup messages: unknown exception");
    }
    return leftOver;
}

void AsyncSender::logSendFailure(const char* what)
{
    // Once until a send succeeds again, every time when debugging the communication.
    if (m_logSendFailure || debugCommunication()) {
        m_logSendFailure = false;
        logAt(m_settings.log, Log::LEVEL_WARNING, "Exception sending async messages: {}", what);
    }
}

bool AsyncSender::sendEnvelope()
{
    Protocols__Dispatching__TenantEnvelope& envelope = m_connection.getTenantEnvelope();
    if (envelope.n_message == 0) {
        return true;
    }
    // The records go back to their allocators whatever happens to the exchange.
    struct Release {
        Protocols__Dispatching__TenantEnvelope& envelope;
        ~Release() { detail::clearMessages(envelope); }
    } release{envelope};

    const std::size_t count = envelope.n_message;
    Protocols__Dispatching__EnvelopeContainer& container = m_connection.getEnvelopeContainer();
    util::GrowingByteBuffer& buffer = m_connection.getBuffer();
    const std::size_t size = protobuf_c_message_get_packed_size(&container.base);
    buffer.clear();
    buffer.ensureCapacity(size);
    protobuf_c_message_pack(&container.base, buffer.data());

    if (debugCommunication() && Log::isLoggable(m_settings.log, Log::LEVEL_DEBUG)) {
        logAt(m_settings.log, Log::LEVEL_DEBUG, "Sending async messages (bytes={}, n={})", size,
              count);
        for (std::size_t i = 0; i < count; ++i) {
            log_message(m_settings.log, SEND_PREFIX, envelope.message[i]);
        }
        logAt(m_settings.log, Log::LEVEL_DEBUG, "Allocator fill status: {:.1f}%",
              static_cast<double>(m_allocator.getAllocatedSize()) * 100.0 /
                  static_cast<double>(m_allocator.getMaxSize()));
    }
    if (const int dumped = m_settings.debugProtobufForContentType.get(); dumped != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            log_content_type(m_settings.log, SEND_PREFIX, envelope.message[i], dumped);
        }
    }

    const std::size_t kept = keptBufferBytes(size);
    using Delivery = ::communication::TransportException::Delivery;
    std::optional<std::string> failure;
    Delivery delivery = Delivery::NOT_TAKEN;
    try {
        if (!m_lastHeartbeatOk.load()) {
            throw ::communication::TransportException("Not sent because last heartbeat failed.");
        }
        if (post(buffer.data(), size) != 0) {
            logAt(m_settings.log, Log::LEVEL_SEVERE,
                  "Did not expect to receive data on asynchronous channel - ignoring");
        }
    } catch (const ::communication::TransportException& e) {
        failure = e.what();
        delivery = e.delivery();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        // Whatever was thrown, the envelope was not delivered: it goes to the backup queue.
        failure = "unknown exception";
    }
    if (failure && delivery == Delivery::ACCEPTED) {
        // The server took it with its success status; only the answer, which this channel
        // does not need, failed. Sent again, it would be there twice.
        if (debugCommunication()) {
            logAt(m_settings.log, Log::LEVEL_DEBUG, "Async messages delivered, answer failed: {}",
                  *failure);
        }
        failure.reset();
    }
    if (failure) {
        logSendFailure(failure->c_str());
        try {
            auto backup = std::make_unique<detail::BackupMessage>(
                std::vector<std::uint8_t>(buffer.data(), buffer.data() + size), count,
                &m_statistics);
            backup->unanswered = delivery == Delivery::UNANSWERED;
            m_backupQueue.enqueue(std::move(backup));
        } catch (const std::exception& backupFailure) {
            if (debugCommunication()) {
                logAt(m_settings.log, Log::LEVEL_DEBUG,
                      "Exception adding packed message to backup queue: {}", backupFailure.what());
            }
        } catch (...) {
            if (debugCommunication()) {
                logAt(m_settings.log, Log::LEVEL_DEBUG,
                      "Exception adding packed message to backup queue: unknown exception");
            }
        }
        buffer.release(kept);
        return false;
    }
    buffer.release(kept);
    m_logSendFailure = true;
    delivered(count);
    return true;
}

void AsyncSender::delivered(std::size_t messages) noexcept
{
    if (m_stopping.load()) {
        m_sentWhileStopping.fetch_add(messages);
    }
}

std::size_t AsyncSender::post(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_connection.getMutex());
    ::communication::Transport* transport = m_connection.getTransport();
    if (transport == nullptr) {
        throw ::communication::TransportException("No transport installed.");
    }
    transport->setVerbose(m_settings.debugHttp.get());
    transport->setDebugCompression(m_settings.debugCompression.get());
    return transport->send(reinterpret_cast<const char*>(data), size).second;
}

void AsyncSender::resendBackup()
{
    if (!m_lastHeartbeatOk.load()) {
        return;
    }
    m_backupQueue.dropExpired();
    if (debugCommunication() && m_backupQueue.size() != 0) {
        logAt(m_settings.log, Log::LEVEL_DEBUG, "Sending {} messages from backup queue.",
              m_backupQueue.size());
    }
    // Once the stop has begun, an envelope that went out without an answer is not repeated: the
    // server may have it, and the stop's short time-outs would cut every answer again. It
    // keeps its place and is counted as unanswered when the sender ends.
    const bool stopping = m_stopping.load();
    struct PutBack {
        detail::BackupQueue& queue;
        std::vector<std::unique_ptr<detail::BackupMessage>> messages;
        ~PutBack()
        {
            for (std::unique_ptr<detail::BackupMessage>& message : messages) {
                try {
                    queue.enqueue(std::move(message));
                } catch (...) {
                    // Lost: its destructor counts it as dropped.
                }
            }
        }
    } putBack{m_backupQueue, {}};
    using Delivery = ::communication::TransportException::Delivery;
    while (std::unique_ptr<detail::BackupMessage> message = m_backupQueue.pop()) {
        if (stopping && message->unanswered) {
            putBack.messages.push_back(std::move(message));
            continue;
        }
        try {
            post(message->bytes.data(), message->bytes.size());
        } catch (const ::communication::TransportException& e) {
            if (e.delivery() == Delivery::ACCEPTED) {
                message->statistics = nullptr;
                delivered(message->messageCount);
                continue;
            }
            message->unanswered = message->unanswered || e.delivery() == Delivery::UNANSWERED;
            m_backupQueue.enqueue(std::move(message));
            if (m_logBackupFailure || debugCommunication()) {
                m_logBackupFailure = false;
                logAt(m_settings.log, Log::LEVEL_INFO, "Exception sending backup messages: {}",
                      e.what());
            }
            return;
        } catch (...) {
            // Whatever failed, the envelope was not delivered: it keeps its place.
            m_backupQueue.enqueue(std::move(message));
            throw;
        }
        message->statistics = nullptr;
        delivered(message->messageCount);
    }
    m_logBackupFailure = true;
}

void AsyncSender::flush(std::int64_t boundUs)
{
    const std::int64_t start = m_monotonicClock.nowMicros();
    for (std::int64_t elapsed = 0; elapsed <= boundUs;
         elapsed = m_monotonicClock.nowMicros() - start) {
        {
            std::lock_guard<std::mutex> lock(m_threadMutex);
            if (m_thread == nullptr) {
                if (m_stopRequested.load()) {
                    logAt(m_settings.log, Log::LEVEL_WARNING,
                          "Cannot flush AsyncSender: sender was already shut down.");
                } else {
                    logAt(m_settings.log, Log::LEVEL_WARNING,
                          "Cannot flush AsyncSender: sender was never started.");
                }
                return;
            }
            if (m_thread->thread().isDone()) {
                logAt(m_settings.log, Log::LEVEL_WARNING,
                      "Cannot flush AsyncSender: worker thread seems to have exited "
                      "unexpectedly.");
                return;
            }
        }
        if (!m_pending.load()) {
            return;
        }
        m_wakeCondition.signal();
        // A short bound must not be overshot by a whole second of waiting.
        m_flushedCondition.tryWait(
            std::chrono::microseconds(std::clamp<std::int64_t>(boundUs - elapsed, 1, 1000000)));
    }
    if (m_pending.load()) {
        logAt(m_settings.log, Log::LEVEL_WARNING, "Cannot flush AsyncSender: timeout.");
    }
}

void AsyncSender::requestStop(std::int64_t boundUs)
{
    if (!m_stopRequested.load()) {
        m_drainBoundUs.store(std::max<std::int64_t>(boundUs, 0));
    }
    m_stopping.store(true);
    m_stopRequested.store(true);
    m_wakeCondition.signal();
}

AsyncSender::StopCounts AsyncSender::stop(std::int64_t boundUs)
{
    requestStop(boundUs);
    std::unique_ptr<util::thread::ThreadWithResult<void>> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        thread = std::move(m_thread);
    }
    if (thread != nullptr) {
        // A bound of any size: its nanoseconds stop at the largest wait.
        if (!thread->thread().tryJoin(std::chrono::nanoseconds(
                basics::time::saturatingProduct(std::max<std::int64_t>(boundUs, 0), 1000)))) {
            // A server that takes no data, or takes it a byte at a time, must not hold the stop
            // longer than its bound: the exchange ends, and what is left is dropped and counted.
            m_drainCut.store(true);
            interruptExchange();
            thread->thread().join();
        }
    }
    m_connection.takeTransport();
    StopCounts counts;
    counts.sent = m_sentWhileStopping.exchange(0);
    counts.unanswered = m_unanswered.exchange(0);
    counts.unsent = m_unsent.exchange(0);
    return counts;
}

void AsyncSender::interruptExchange()
{
    // Under the list's mutex alone: the worker holds the connection's mutex for the exchange.
    std::lock_guard<std::mutex> listLock(m_connections.mutex);
    if (::communication::Transport* transport = m_connection.getTransport()) {
        transport->interrupt();
    }
}

::communication::TransferStatistics AsyncSender::getTransferStatistics()
{
    std::lock_guard<std::recursive_mutex> lock(m_connection.getMutex());
    ::communication::Transport* transport = m_connection.getTransport();
    return transport == nullptr ? ::communication::TransferStatistics{}
                                : transport->takeTransferStatistics();
}

double AsyncSender::queuedPercent() const noexcept
{
    return percentOf(static_cast<double>(m_queuedBytes.load()),
                     static_cast<double>(m_settings.capacity));
}

AsyncSender::QueueStatus AsyncSender::getQueueStatus() const
{
    QueueStatus status;
    status.queuedBytes = m_queuedBytes.load();
    status.queuedPercent = percentOf(static_cast<double>(status.queuedBytes),
                                     static_cast<double>(m_settings.capacity));
    status.backupBytes = m_backupQueue.usedBytes();
    status.backupPercent = percentOf(static_cast<double>(status.backupBytes),
                                     static_cast<double>(m_backupQueue.limit()));
    return status;
}

} // namespace agent::communication::dispatcher
