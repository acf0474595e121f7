#pragma once

// The server half of the dispatcher: the synchronous connections to the monitoring server,
// exchanges answered by message id, the requests the server places in its answers, and the
// choice and switching of the server URL. Asynchronous messages pass to the senders.
//
// Lock order: the reader/writer lock (shared for exchanges, exclusive for URL and compression
// changes), then the connection list's mutex, then each connection's mutex in list order.

#include <agent/communication/Dispatcher.h>
#include <agent/communication/dispatcher/AgentInformation.h>
#include <agent/communication/dispatcher/Connection.h>
#include <agent/communication/dispatcher/SwitchUrlTimeBucketManagerFacade.h>
#include <agent/communication/dispatcher/detail/ConnectionStatusLog.h>
#include <agent/communication/dispatcher/detail/HttpTransportFactory.h>
#include <agent/communication/dispatcher/detail/QueuedMessage.h>
#include <communication/CAInfoProvider.h>
#include <communication/TransportFactory.h>
#include <util/LocalClockProvider.h>
#include <util/LogThrottle.h>
#include <util/RuntimeProperty.h>

#include <protocols/dispatching/EnvelopeContainer.pb-c.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace util {
class Log;
namespace consumption {
class Handler;
} // namespace consumption
namespace thread {
template <class R>
class ThreadWithResult;
} // namespace thread
} // namespace util

namespace agent {
/// The initial server endpoints: groups of URLs tested together, in the configured order.
using InitialPrioUrisT = std::vector<std::vector<std::string>>;
} // namespace agent

namespace agent::communication {

class DispatcherStatistics;
class HostnameResolverAsync;
class ICommunication;
/// The resolver that serves the parallel checks of one connect or switch.
using HostnameResolverMulti = HostnameResolverAsync;

namespace dispatcher {

class AsyncSender;
class MessageIdCounter;
struct ConnectionList;

/// How a group of URLs is checked: one after the other, or all at once before they are
/// examined in order.
enum class UrlAvailabilityMode : int { SEQUENTIAL = 0, PARALLEL = 1 };

struct SwitchUrlResult {
    int status = ::communication::UrlAvailabilityResult::FAILED;
    std::string message = "Unknown";
    /// How many URLs ended with each status.
    std::map<int, int> counts;
};

class CoreDispatcher : public virtual DispatcherEasy {
public:
    using RequestHandler = Dispatcher::RequestHandler;
    using AsyncRequestHandler = Dispatcher::AsyncRequestHandler;

    /// From the agent's configuration.
    struct ConnectionSettings {
        /// Runtime property "useEasyOnStartup": the initial connect checks one URL at a time.
        bool useEasyOnStartup = false;
        std::int64_t switchUrlIntervalMs = 60000;
        std::int64_t httpConnectTimeoutMs = 10000;
        std::int64_t httpShortTimeoutMs = 5000;
        std::int64_t httpTimeoutMs = 60000;
        std::int64_t httpCheckTimeoutMs = 10000;
        /// The whole stop sequence stays within this bound: counted from the first
        /// applyShortTimeout (the start of the agent's shutdown) or from stop.
        std::int64_t shutdownTimeoutMs = 10000;
        std::string proxy;
        std::string noProxy;
    };

    /// One exchange: a pattern, a priority, and its requests in order.
    struct SyncRequestBatch {
        struct Entry {
            /// The header fields and the payload (owned).
            detail::QueuedMessage message;
            ContentType contentType{};
            /// How the answer's content is unpacked; null: it is not.
            const ProtobufCMessageDescriptor* responseDescriptor = nullptr;
            bool sendWhenDeactivated = false;
        };
        MEPType mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
        std::int32_t priority = PROTOCOLS__DISPATCHING__PRIORITY__NORMAL;
        std::vector<Entry> entries;
    };

    /// One answered message id.
    using SyncResponseEntry = SyncAnswer;
    using SyncResponseMap = SyncMultiResult;

    /// The collector groups by priority, and the once-an-hour throttles of their URLs' failure
    /// lines.
    struct UriLogThrottlerContainer {
        std::mutex mutex;
        std::map<std::string, util::LogThrottle> throttles;
    };
    struct CollectorUriContainer {
        std::map<std::int32_t, PrioritizedUris> groups;
        UriLogThrottlerContainer throttles;
    };

    /// The agent must not be null (IllegalArgumentException "Illegal argument"). Without a
    /// factory the HTTP transport factory is made from the settings.
    CoreDispatcher(ICommunication* agent, MessageAllocator& allocator,
                   MessageIdCounter& messageIdCounter, ConnectionList& connections,
                   DispatcherStatistics& statistics, AsyncSender& asyncSender,
                   AsyncSender* jumboAsyncSender, bool managedThreadsSupported,
                   ConnectionSettings settings, detail::TlsVerificationConfig tls,
                   SwitchUrlTimeBucketManagerFacade timeBuckets,
                   std::unique_ptr<::communication::TransportFactory> factory);
    ~CoreDispatcher() override;
    CoreDispatcher(const CoreDispatcher&) = delete;
    CoreDispatcher& operator=(const CoreDispatcher&) = delete;

    /// The record the agent tells about itself on every connection.
    static AgentInformation readAgentInformation(ICommunication& agent);

    // DispatcherEasy
    void sendSyncEvent(ProtobufCMessage* message, ContentType contentType,
                       const SendContext& context, ISyncConnection* connection) override;
    void sendSyncResponse(ProtobufCMessage* message, ContentType contentType,
                          const SendContext& context, std::uint32_t requestId,
                          ISyncConnection* connection) override;
    std::optional<BaseMessageContext>
    sendSync0(ProtobufCMessage* message, ContentType contentType,
              const ProtobufCMessageDescriptor* responseDescriptor, const SendContext& context,
              ISyncConnection* connection) override;
    MessageAllocator& getMessageAllocator() override { return m_allocator; }
    /// The groups in order of preference: the first group gets the highest priority.
    void updateServerUris(const PrioritizedUris& uris) override;
    std::unique_ptr<ISyncConnection> createSyncConnection() override;
    std::unique_ptr<ISyncConnection> createPinnedSyncConnection(const std::string& url) override;
    void sendAsync(DispatchableUniqueMessage&& message, const SendContext& context,
                   std::uint32_t requestId) override;
    void sendAsync(SerializedUniqueMessage&& message, const SendContext& context,
                   std::uint32_t requestId) override;
    void setHeartbeatSucceeded(bool succeeded) override;
    /// The requests go out in one exchange on the default connection, with the priority of the
    /// first; every answer comes back with its error code and text.
    SyncMultiResult sendSyncMulti(std::vector<SyncRequest> requests) override;
    ::communication::UrlAvailabilityResult regularSwitchUrl(SwitchUrlReason reason,
                                                            const std::atomic<bool>& stop) override;
    std::optional<std::string> getCurrentUrl() override;
    bool isSwitchUrlRequested() override { return m_switchRequested.load(); }
    void setIgnoreInitialEndpoints(bool ignore) override;

    /// Replaces the collector groups (keyed by priority, the highest tried first) and requests
    /// a switch when they changed.
    void updateServerUris(const std::map<std::int32_t, PrioritizedUris>& groups);
    void updateEndpoints(const std::map<std::int32_t, PrioritizedUris>& endpoints) override
    {
        updateServerUris(endpoints);
    }
    /// As the interface's sendSyncMulti, with every answer's error code and text.
    SyncResponseMap sendSyncMulti(SyncRequestBatch& batch);
    /// Appends a REQUEST under the caller's message id; the batch takes the message (also when
    /// this throws). The first request sets the batch's priority.
    void addRequest(SyncRequestBatch& batch, ProtobufCMessage* message, ContentType contentType,
                    const ProtobufCMessageDescriptor* responseDescriptor,
                    const SendContext& context, std::uint32_t messageId);
    /// "received message with error code: <ERROR_CODE name> - <error text>".
    static std::string describeErrorCode(const SyncResponseEntry& entry);

    /// Connects: starts the senders and the request-handler thread and picks the first URL
    /// that answers, retrying after connection failures until the time-out.
    ::communication::UrlAvailabilityResult
    initialize(const InitialPrioUrisT& initialUrls, std::size_t limitInitialEndpoints,
               std::chrono::milliseconds initialConnectTimeout, bool onlyUseInitialEndpoints,
               const agent::CAInfoConfig& caInfo,
               const std::shared_ptr<util::consumption::Handler>& consumptionHandler);
    /// Every connection switches to the short HTTP time-out, at most the share of the
    /// shutdown bound that one exchange may take, running exchanges included. The first call
    /// starts the shutdown bound's clock.
    virtual void applyShortTimeout();
    virtual void stop();
    virtual void skipStopOnDestruction();
    /// Re-reads the compression properties and gives changed settings to every transport.
    void updateCompressionSettings();
    virtual void registerRequestHandler(ContentType contentType, RequestHandler handler,
                                        bool managed,
                                        const ProtobufCMessageDescriptor* unpackDescriptor);
    virtual void registerRequestHandlerAsync(ContentType contentType, AsyncRequestHandler handler,
                                             bool managed,
                                             const ProtobufCMessageDescriptor* unpackDescriptor);

    /// The groups of at most limit URLs in total that the initial connect tests; the first
    /// URL always alone first.
    static InitialPrioUrisT limitInitialEndpoints(std::size_t limit,
                                                  const InitialPrioUrisT& initialUrls);

    bool partiallyInitialized() const noexcept { return m_state.load() >= 1; }
    bool fullyInitialized() const noexcept { return m_state.load() == 2; }
    /// Server requests carried in answers that `stop` could no longer hand to a handler (a
    /// managed one left without its thread, or one that came after the last drain).
    std::uint64_t getRequestsDroppedWhileStopping() const noexcept
    {
        return m_requestsDroppedWhileStopping.load();
    }
    /// Sets the shutting-down flag that `stop` sets; its previous value.
    bool markShuttingDown() noexcept { return m_shuttingDown.exchange(true); }
    /// The URL that applyUrl sets when no collector can be reached in a strict network zone.
    static constexpr const char* UNREACHABLE_URL = "unreachable://0.0.0.0/";

protected:
    /// Called by stop after the senders were flushed.
    virtual void onStop() {}
    /// The managed request-handler thread attaches itself to the monitored runtime.
    virtual void attachThread(const char* /*name*/) {}
    virtual void detachThread() {}

    ::communication::UrlAvailabilityResult initialSwitchUrl(std::size_t limit,
                                                            std::chrono::milliseconds timeout);
    SwitchUrlResult switchUrl0(SwitchUrlReason reason, const std::vector<std::string>& group,
                               const std::atomic<bool>& stop, UrlAvailabilityMode mode,
                               std::unique_ptr<HostnameResolverMulti>& resolver,
                               UriLogThrottlerContainer& throttles);
    void applyUrl(const std::string& url, const ::communication::CAInfoBundle& caInfo,
                  const std::shared_ptr<::communication::TransportResourceContainer>& resources);

    util::Log* getLog() const noexcept { return m_log; }
    /// Writes the URL switching history now; for the stop sequence, after switching ended.
    void logConnectionStatus() { m_statusLog.logStatus(); }
    const ConnectionSettings& getConnectionSettings() const noexcept { return m_settings; }
    /// The time-out of the default connection's transport, when it has one.
    void setDefaultConnectionTimeout(std::int64_t timeoutMs);
    /// The transfer figures of the default connection's transport since the last taking; empty
    /// without a transport.
    ::communication::TransferStatistics takeDefaultTransferStatistics();
    /// A request on the default connection whose answer is not read; unlike sendSync0 it is
    /// also allowed from onStop, so that the servers hear of the stop (takes the message).
    void sendRequestWhileStopping(ProtobufCMessage* message, ContentType contentType,
                                  const SendContext& context);
    /// Destruction skips stop; the life-cycle state stays as it is.
    void setSkipStopOnly() noexcept { m_skipStop = true; }

private:
    struct HandlerEntry {
        bool managed = false;
        RequestHandler handler;
        AsyncRequestHandler asyncHandler;
        const ProtobufCMessageDescriptor* descriptor = nullptr;
    };

    /// A blocking double-ended queue of received requests.
    class RequestQueue {
    public:
        /// False when the queue is closed: the request was not taken.
        bool push(BaseMessageContext request, bool front);
        std::optional<BaseMessageContext> pop();
        std::optional<BaseMessageContext> tryPop();
        void stop();
        /// Stops the queue, refuses every later push and hands out what it still holds.
        std::deque<BaseMessageContext> close();

    private:
        std::mutex m_mutex;
        std::condition_variable m_condition;
        std::deque<BaseMessageContext> m_queue;
        bool m_running = true;
        bool m_closed = false;
    };

    class RequestHandlerThread;

    /// Counts a server request that stop can no longer hand on; one warning for those that
    /// come after stop reported its count.
    void noteRequestDroppedWhileStopping(int contentType);

    void sendSyncSingle(ProtobufCMessage* message, ContentType contentType,
                        const ProtobufCMessageDescriptor* responseDescriptor,
                        const SendContext& context, ISyncConnection* connection, MEPType mepType,
                        std::uint32_t messageId, std::optional<BaseMessageContext>* answer,
                        bool whileStopping = false);
    SyncRequestBatch::Entry makeEntry(ProtobufCMessage* message, ContentType contentType,
                                      const ProtobufCMessageDescriptor* responseDescriptor,
                                      const SendContext& context, MEPType mepType,
                                      std::uint32_t messageId);
    UnpackedMessagePointer<Protocols__Dispatching__EnvelopeContainer>
    exchange(Connection& connection, SyncRequestBatch& batch);
    SyncResponseMap readAnswer(Protocols__Dispatching__EnvelopeContainer& answer,
                               const SyncRequestBatch& batch);
    static std::optional<BaseMessageContext> evaluateAnswer(SyncResponseMap& answers,
                                                            const SyncRequestBatch& batch);
    /// Under the registry mutex: the table's entry for the type with the flag and descriptor.
    static HandlerEntry& handlerEntry(std::map<std::int32_t, HandlerEntry>& table,
                                      ContentType contentType, bool managed,
                                      const ProtobufCMessageDescriptor* unpackDescriptor);
    void takeRequest(const Protocols__Dispatching__Message& message);
    void handleRequest(const BaseMessageContext& request);
    void runRequestHandler(bool managed);
    void startRequestHandlerThread(bool managed);

    ::communication::CompressionSettings readCompressionSettings() const;
    ::communication::TlsVerification tlsVerificationFor(const std::string& url) const;
    std::shared_ptr<CollectorUriContainer> collectors();
    /// Every URL of the group checked at once (on resolved addresses unless a proxy is
    /// configured); URLs that could not be checked get status 3 with the reason.
    std::map<std::string, ::communication::RichUrlAvailabilityResult>
    getParallelUrlAvailabilityResults(const std::vector<std::string>& group,
                                      const ::communication::CAInfoBundle& caInfo,
                                      std::unique_ptr<HostnameResolverMulti>& resolver);
    void logUrlFailure(const std::string& url, const std::string& message,
                       UriLogThrottlerContainer& throttles);
    std::vector<std::unique_lock<std::recursive_mutex>> lockAllConnections();
    /// The stop's time left until tenths/10 of the shutdown bound have passed, microseconds;
    /// never negative.
    std::int64_t stopTimeLeftUs(std::int64_t tenths) const;

    ICommunication* m_agent;
    util::Log* m_log;
    AgentInformation m_info;
    MessageAllocator& m_allocator;
    MessageIdCounter& m_messageIdCounter;
    ConnectionList& m_connections;
    DispatcherStatistics& m_statistics;
    AsyncSender& m_asyncSender;
    AsyncSender* m_jumboAsyncSender;
    ConnectionSettings m_settings;
    detail::TlsVerificationConfig m_tls;

    std::atomic<int> m_state{0};
    std::atomic<bool> m_shuttingDown{false};
    /// Steady-clock nanoseconds at which the shutdown bound started counting; 0 before.
    std::atomic<std::int64_t> m_stopStartNs{0};
    bool m_skipStop = false;
    std::atomic<bool> m_lastHeartbeatOk{true};
    std::shared_mutex m_transportLock;

    util::RuntimeBooleanProperty m_debugCommunication;
    util::RuntimeBooleanProperty m_debugHttp;
    util::RuntimeBooleanProperty m_debugCompression;
    util::RuntimeIntegerProperty m_debugProtobufForContentType;
    util::RuntimeStringProperty m_compressionUp;
    util::RuntimeIntegerProperty m_compressionUpThreshold;
    util::RuntimeStringProperty m_compressionDown;
    util::RuntimeBooleanProperty m_useEasyOnStartup;

    std::unique_ptr<::communication::TransportFactory> m_factory;
    std::shared_ptr<::communication::CompressionStats> m_syncStats;
    std::unique_ptr<SyncConnection> m_defaultConnection;

    // Address selection.
    InitialPrioUrisT m_initialUrls;
    bool m_onlyUseInitialEndpoints = false;
    std::atomic<bool> m_ignoreInitialEndpoints{false};
    std::atomic<bool> m_switchRequested{false};
    std::atomic<int> m_switchInProgress{0};
    std::atomic<bool> m_failureLogged{true};
    util::LogThrottle m_summaryThrottle;
    std::mutex m_collectorMutex;
    std::shared_ptr<CollectorUriContainer> m_collectors;
    std::unique_ptr<::communication::CAInfoProvider> m_caInfo;
    SwitchUrlTimeBucketManagerFacade m_timeBuckets;
    util::LocalClockProvider m_localClock;
    detail::ConnectionStatusLog m_statusLog;

    // Incoming requests.
    std::mutex m_registryMutex;
    std::map<std::int32_t, HandlerEntry> m_handlers;
    std::map<std::int32_t, HandlerEntry> m_asyncHandlers;
    std::atomic<bool> m_managedThreadsSupported;
    RequestQueue m_normalQueue;
    RequestQueue m_managedQueue;
    std::shared_ptr<util::consumption::Handler> m_consumptionHandler;
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_requestThread;
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_managedRequestThread;
    /// Set by stop, under the registry mutex, once it has taken the threads to join: no
    /// request starts the managed thread after that.
    bool m_requestThreadsJoined = false;
    std::atomic<std::uint64_t> m_requestsDroppedWhileStopping{0};
    /// Stop has written its count of dropped requests.
    std::atomic<bool> m_dropsReported{false};
    std::atomic<bool> m_lateDropLogged{false};
};

} // namespace dispatcher
} // namespace agent::communication
