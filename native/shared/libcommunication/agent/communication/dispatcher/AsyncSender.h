#pragma once

// Carries every message that the agent sends without waiting for an answer: producers queue
// and return at once; one worker thread packs batches into the tenant envelope of the
// sender's own connection, posts them, and keeps envelopes that failed in a backup queue
// that it re-sends after the next good heartbeat.

#include <agent/communication/AgentId64.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/DispatchingTypes.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/communication/dispatcher/AgentInformation.h>
#include <agent/communication/dispatcher/Connection.h>
#include <agent/communication/dispatcher/detail/BackupQueue.h>
#include <agent/communication/dispatcher/detail/EnvelopePacker.h>
#include <agent/communication/dispatcher/detail/MessageQueue.h>
#include <communication/Transport.h>
#include <util/Condition.h>
#include <util/MonotonicClockProvider.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace util {
class IClockProvider;
class Log;
namespace consumption {
class Handler;
} // namespace consumption
namespace thread {
template <class R>
class ThreadWithResult;
} // namespace thread
} // namespace util

namespace agent::communication {
class DispatcherStatistics;
class MessageAllocator;
} // namespace agent::communication

namespace agent::communication::dispatcher {

class MessageIdCounter;
struct ConnectionList;

class AsyncSender {
public:
    /// Messages above this serialised size (63 MiB) are dropped.
    static constexpr std::uint64_t MAX_MESSAGE_SIZE = 0x3F00000;
    /// Bound of flush and of the drain at stop when the caller names none, microseconds.
    static constexpr std::int64_t DEFAULT_BOUND_US = 30000000;
    /// The packing buffer keeps at most this much between exchanges: one large batch does not
    /// hold its memory (in the worker thread's malloc arena) for the life of the process.
    static constexpr std::size_t KEPT_BUFFER_BYTES = 64 * 1024;
    /// After an envelope of more than KEPT_BUFFER_BYTES the buffer is kept up to this size: the
    /// queue goes out in bursts of such envelopes, and mapping and faulting in the buffer's pages
    /// anew for each costs more than packing it. The next smaller envelope, or a pass with nothing
    /// to send, lets it go.
    static constexpr std::size_t STEADY_KEPT_BUFFER_BYTES = 1024 * 1024;
    /// What the packing buffer keeps after an envelope of envelopeBytes.
    static constexpr std::size_t keptBufferBytes(std::size_t envelopeBytes) noexcept
    {
        return envelopeBytes > KEPT_BUFFER_BYTES ? STEADY_KEPT_BUFFER_BYTES : KEPT_BUFFER_BYTES;
    }

    /// What the messaging set-up gives each sender.
    struct Settings {
        util::Log* log = nullptr;
        /// "debugCommunicationNative", "debugHttpNative", "debugCompressionNative",
        /// "debugProtobufForContentTypeNative"
        util::RuntimeBooleanProperty debugCommunication;
        util::RuntimeBooleanProperty debugHttp;
        util::RuntimeBooleanProperty debugCompression;
        util::RuntimeIntegerProperty debugProtobufForContentType;
        /// Cluster time; while it is not synchronised most one-way messages are refused.
        const util::IClockProvider* clusterClock = nullptr;
        AgentId64 agentId{true};
        /// Bytes that may wait in the queue.
        std::uint64_t capacity = 10485760;
        std::int64_t backupQueueLimit = 10485760;
        /// "native.dispatcher.maxAsyncPayloadSizeInBytes"
        util::RuntimeIntegerProperty payloadLimit;
        /// "communication.dispatcher.asyncSenderSignalThresholdPercent"
        util::RuntimeIntegerProperty signalThresholdPercent;
        /// Longest idle wait of the worker, microseconds.
        std::uint64_t waitIntervalUs = 3000000;
        std::string threadName = "sorbanixasyncsender";
        /// The clock of backup time stamps and of the flush and drain bounds; null: a
        /// util::MonotonicClockProvider of the sender's own.
        const util::IClockProvider* monotonicClock = nullptr;
        /// Bytes of time series kept while cluster time is unknown, sent once it is known;
        /// beyond them the oldest are dropped.
        std::uint64_t heldTimeSeriesLimit = 1048576;
    };

    struct QueueStatus {
        std::uint64_t queuedBytes = 0;
        double queuedPercent = 0;
        std::int64_t backupBytes = 0;
        double backupPercent = 0;
    };

    /// Builds the sender's connection (registered in the list) and its queues; starts nothing.
    AsyncSender(ConnectionList& connections, MessageAllocator& allocator,
                const AgentInformation& info, DispatcherStatistics& statistics,
                MessageIdCounter& messageIdCounter, Settings settings);
    /// Stops; failures are logged.
    ~AsyncSender();
    AsyncSender(const AsyncSender&) = delete;
    AsyncSender& operator=(const AsyncSender&) = delete;

    /// Installs the transport, then starts the worker thread.
    void start(std::unique_ptr<::communication::Transport> transport,
               std::shared_ptr<util::consumption::Handler> consumptionHandler);

    /// Queues a one-way message (messageId 0, which takes the next id of the counter) or an
    /// answer (any other id, in the priority lane). OutOfMessageBuffersException when the
    /// queue was already over its capacity; AssertionErrorException for an empty message.
    void sendAsyncGeneric(DispatchableUniqueMessage&& message, const SendContext& context,
                          std::uint32_t messageId);
    void sendAsyncGeneric(SerializedUniqueMessage&& message, const SendContext& context,
                          std::uint32_t messageId);
    /// Queues with an explicit pattern and id, without the capacity test (answers to server
    /// requests). Messages the admission rule refuses are dropped with a warning.
    void sendAsyncGeneric0(DispatchableUniqueMessage&& message, const SendContext& context,
                           std::uint32_t messageId, MEPType mepType);
    void sendAsyncGeneric0(SerializedUniqueMessage&& message, const SendContext& context,
                           std::uint32_t messageId, MEPType mepType);

    /// What became of the messages at the stop.
    struct StopCounts {
        /// Delivered since the stop began (beginStop, else requestStop).
        std::size_t sent = 0;
        /// Went out without an answer and were not sent again: the server may hold them.
        std::size_t unanswered = 0;
        /// Never reached the server whole: left in the queue, or in the backup queue after a
        /// failure that came before the request was out.
        std::size_t unsent = 0;
    };

    void setLastHeartbeatOk(bool ok) noexcept { m_lastHeartbeatOk.store(ok); }
    /// The agent's stop has begun: from now on an envelope that went out without an answer is
    /// not sent again (the server may have taken it, and the stop's short time-outs would only
    /// repeat it), and what is delivered is counted for the stop's report.
    void beginStop() noexcept { m_stopping.store(true); }
    void wake() { m_wakeCondition.signal(); }
    /// Waits until the queue is empty, at most boundUs microseconds.
    void flush(std::int64_t boundUs = DEFAULT_BOUND_US);
    /// Tells the worker to drain for at most boundUs and end; returns at once. Lets two
    /// senders drain side by side before either is joined.
    void requestStop(std::int64_t boundUs = DEFAULT_BOUND_US);
    /// Requests the stop (when not done yet) and waits for the worker at most boundUs; an
    /// exchange still running then is cut short, and the worker drops what is left. Joins the
    /// worker and drops the transport. Returns what became of the messages; a second stop
    /// counts nothing again.
    StopCounts stop(std::int64_t boundUs = DEFAULT_BOUND_US);

    ::communication::TransferStatistics getTransferStatistics();
    QueueStatus getQueueStatus() const;
    /// The queue's fill in percent of its capacity (getQueueStatus().queuedPercent), without
    /// the backup queue's lines: every path start asks it.
    double queuedPercent() const noexcept;

private:
    using Message = std::unique_ptr<GenericUniqueMessage>;

    void accept(Message message, const SendContext& context, std::uint32_t messageId);
    void enqueue(Message message, const SendContext& context, std::uint32_t messageId,
                 MEPType mepType);
    enum class Admission { QUEUE, HOLD, REFUSE };
    Admission admit(const GenericUniqueMessage& message, MEPType mepType);
    /// Keeps a time series until cluster time is known; under m_mutex.
    void hold(std::unique_ptr<detail::QueuedMessage> entry, std::uint64_t size);
    /// Moves the held time series to the queue once cluster time is known; under m_mutex.
    /// Returns their bytes.
    std::uint64_t releaseHeld();
    /// Whether cluster time is known.
    bool clusterTimeKnown() const;
    void run();
    /// One batch: returns whether messages were left over beyond a full envelope.
    bool sendingPass();
    /// Posts the tenant envelope; false when it went to the backup queue.
    bool sendEnvelope();
    /// Counts messages the server took.
    void delivered(std::size_t messages) noexcept;
    void logSendFailure(const char* what);
    /// Sends the bytes under the connection's mutex; returns the size of the answer.
    std::size_t post(const std::uint8_t* data, std::size_t size);
    void resendBackup();
    bool debugCommunication() const { return m_settings.debugCommunication.get(); }
    /// Ends the running exchange and makes later sends fail at once.
    void interruptExchange();

    Settings m_settings;
    ConnectionList& m_connections;
    MessageAllocator& m_allocator;
    MessageIdCounter& m_messageIdCounter;
    DispatcherStatistics& m_statistics;
    std::atomic<bool> m_stopRequested{false};
    /// How long the worker drains once stopped, microseconds; set before m_stopRequested.
    std::atomic<std::int64_t> m_drainBoundUs{DEFAULT_BOUND_US};
    /// Set when stop's wait ran out: the drain ends after the pass it is in.
    std::atomic<bool> m_drainCut{false};
    /// Messages the worker dropped when it ended, of them those sent without an answer.
    std::atomic<std::size_t> m_unsent{0};
    std::atomic<std::size_t> m_unanswered{0};
    /// Set by beginStop or requestStop.
    std::atomic<bool> m_stopping{false};
    /// Messages delivered while m_stopping.
    std::atomic<std::size_t> m_sentWhileStopping{0};
    std::atomic<bool> m_lastHeartbeatOk{true};
    // Worker thread only.
    bool m_logSendFailure = true;
    bool m_logBackupFailure = true;
    Connection m_connection;
    util::Condition m_wakeCondition{true};
    util::Condition m_flushedCondition{true};
    detail::MessageQueue m_queue;
    std::atomic<bool> m_pending{false};
    std::atomic<std::uint32_t> m_queuedBytes{0};
    /// Time series waiting for cluster time, oldest first, with their sizes.
    std::deque<std::pair<std::unique_ptr<detail::QueuedMessage>, std::uint64_t>> m_held;
    std::uint64_t m_heldBytes = 0;
    /// Guards m_queue, m_pending and the held time series.
    std::mutex m_mutex;
    std::mutex m_reportedTypesMutex;
    std::set<std::int32_t> m_reportedTypes;
    util::MonotonicClockProvider m_ownMonotonicClock;
    const util::IClockProvider& m_monotonicClock;
    detail::BackupQueue m_backupQueue;
    detail::PackingSettings m_packing;
    std::shared_ptr<util::consumption::Handler> m_consumptionHandler;
    /// Guards m_thread between start, stop and flush.
    mutable std::mutex m_threadMutex;
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_thread;
};

} // namespace agent::communication::dispatcher
