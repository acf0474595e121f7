#pragma once

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/ShallLogWarningLog.h>
#include <correlation/WarningLimiter.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/LinkStorage.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/SubPathUniquePtr.h>

#include <agent/AgentType.h>
#include <agent/communication/AgentId64.h>
#include <id/Ids.h>
#include <util/AtomicOnce.h>
#include <util/TimedTrigger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::communication {
class IHostnameResolving;
} // namespace agent::communication

namespace agent::serveridlogic {
class ServerIdLogic;
} // namespace agent::serveridlogic

namespace osapi {
class IClock;
class ICurrentThreadCpuTime;
} // namespace osapi

namespace util {
class IAgentStateProvider;
class IClockProvider;
class IStringCache;
class Log;
class RuntimeConfig;
} // namespace util

namespace correlation {

class AttachmentPool;
class AutosensorStatistics;
class IPathStartObserver;
class ISubPathMessageVisitor;
class IFirstNodeSampler;
class IgnoredLinks;
class LinkAccessor;
class ResponseTaggingHeaders;
struct IncomingBlob;
struct IncomingTags;
class MethodCache;
class NodePool;
class StatisticsCollector;
class SupportAlert;
class SharedCommonStates;
class SharedTagIdProvider;
class SubPath;
class SubPathAccessor;
class SubPathContext;
class SubPathContextTable;
struct ExternalPathData;
struct OptionalPathData;
class Link;

/// The tracing core of one process: owns the path pool and the accessor from path handles to
/// running sub-paths. Built once per process (again in a forked child through resetAfterFork).
class Correlation {
public:
    /// The shared tag-id provider and the shared common states are given only in a worker
    /// process of a forking server; the host-name resolver may come later.
    Correlation(bool workerMode, agent::AgentType agentType, CorrelationState* correlationState,
                util::RuntimeConfig& config,
                const CorrelationRuntimeConfig::ExternDefaults& externDefaults,
                const CorrelationStartupConfig& startupConfig, util::IStringCache& stringCache,
                agent::communication::IHostnameResolving* hostnameResolving, util::Log& log,
                std::unique_ptr<SharedTagIdProvider> sharedTagIdProvider,
                std::unique_ptr<SharedCommonStates> sharedCommonStates,
                const osapi::IClock* clock,
                const osapi::ICurrentThreadCpuTime* currentThreadCpuTime,
                const util::IClockProvider* clockProvider,
                agent::serveridlogic::ServerIdLogic& serverIdLogic,
                util::IAgentStateProvider& agentState, AttachmentPool* attachmentPool,
                const agent::communication::AgentId64& agentId, id::TenantId tenantId,
                std::string_view agentText);
    virtual ~Correlation();

    Correlation(const Correlation&) = delete;
    Correlation& operator=(const Correlation&) = delete;

    /// The periodic report lines, each let through at most once per interval.
    enum ReportThrottle : std::size_t {
        PATH_CREATION_SKIPPED, // 30 s, widened by its report up to 1 h
        UNOWNED_LINKS,
        TIMED_OUT_PATHS,
        SUB_PATH_CONTEXT_TIMEOUTS,
        STOPPED_PATHS,
        TRUNCATED_PATHS,
        NODE_LIMIT_PATHS,
        UNKNOWN_TAG_PAYLOAD,
        PATHS_NOT_SENT,
        STRING_TAG_FAILURES,
        BLOB_TAG_FAILURES,
        MAXIMUM_TAG_DEPTH,
        ORPHANED_PATHS,
        LATE_LINK_NODES,
        LATE_LOCAL_PATHS,
        SPAN_LINK_FAILURES,
        REPORT_THROTTLE_COUNT
    };
    /// The widest interval of the path-creation-skipped report.
    static constexpr std::int64_t MAX_PATH_CREATION_SKIPPED_INTERVAL = 3600'000'000'000LL;

    /// What the agent hands over right after construction.
    struct InitializeArgs {
        std::int32_t clusterId = -1;
        bool localPathsEnabled = false;
        bool spanSensorDropping = false;
        StatisticsCollector* statisticsCollector = nullptr;
        AutosensorStatistics* autosensorStatistics = nullptr;
        MethodCache* methodCache = nullptr;
        SupportAlert* supportAlert = nullptr;
        std::optional<std::string_view> samplingConfiguration;
        std::optional<std::string_view> podName;
    };
    /// The second construction phase, called once by the agent.
    void initialize(const InitializeArgs& args);
    /// Re-reads the settings after a runtime-configuration change, with the current sampling
    /// configuration of the agent, and wakes the sub-path sender.
    void onRuntimeConfigUpdate(const std::optional<std::string_view>& samplingConfiguration);

    /// The sub-path sender registers itself when its thread starts (null unregisters).
    void setSubPathSender(ISubPathMessageVisitor* sender) noexcept;
    /// The multi-process handler of a worker process observes path starts.
    void setPathStartObserver(IPathStartObserver* observer) noexcept;
    /// Tells the path-start observer; the first call also refreshes the coarse clock.
    void notifyPathStarted();
    /// Wakes the sub-path sender, unless in worker mode or none is registered.
    void wakeSender();
    bool isSenderWakeable() const noexcept;
    /// Whether the path pool has sub-paths in use (the sender sleeps only while it has none).
    bool hasPathsInUse() const noexcept;
    /// At shutdown of an ordinary process: the counts of paths still in slots and finished
    /// but not sent.
    void logRemainingPaths();

    /// Counts one occurrence of a report; true when its line is due (or forced).
    bool shallReport(ReportThrottle which, bool force = false) noexcept;
    /// A copy of a report's throttle: the occurrences its last line folded, its interval.
    util::TimedTrigger reportThrottle(ReportThrottle which) const noexcept;
    /// Doubles a report's interval, up to the given largest one.
    void widenReportInterval(ReportThrottle which, std::int64_t maxIntervalNanos) noexcept;

    std::int32_t clusterId() const noexcept { return m_clusterId.load(std::memory_order_relaxed); }
    bool localPathsEnabled() const noexcept { return m_localPathsEnabled.load(); }
    bool spanSensorDropping() const noexcept { return m_spanSensorDropping.load(); }
    const std::string& podName() const noexcept { return m_podName; }
    StatisticsCollector* statisticsCollector() const noexcept { return m_statisticsCollector; }
    AutosensorStatistics* autosensorStatistics() const noexcept { return m_autosensorStatistics; }
    MethodCache* methodCache() const noexcept { return m_methodCache; }
    SupportAlert* supportAlert() const noexcept { return m_supportAlert; }

    /// (stop, result): the early answer of a handle operation, or stop == false to go on.
    std::pair<bool, bool> checkHandle(HTrelline handle) const noexcept;
    /// The next tag id of a new path; never negative.
    std::int32_t nextTagId() noexcept;
    /// The next method-node serial number: 1 .. 0x7ffffffe, then on from 2; never 0.
    std::uint32_t nextNodeSerialNo() noexcept;
    /// The given time point when it is not negative, else the clock's now.
    std::int64_t getTimestampOrNow(std::int64_t nanos) const;

    /// Clears the active flag; returns whether it was set.
    bool deactivate();
    bool isActive() const noexcept { return m_active.load(std::memory_order_acquire); }
    bool isWorkerMode() const noexcept { return m_workerMode; }
    bool isPathCreationDisabled() const noexcept { return m_startup.pathCreationDisabled; }
    bool isSpanProtocol() const noexcept { return m_startup.protocol == 1; }
    bool isVerboseSpanLogging() const noexcept { return m_startup.spanProtocolLogging; }
    /// Whether this instance prints the settings table (one process of a forking server).
    bool printsSettings() const noexcept { return m_printsSettings; }

    void setHostnameResolving(agent::communication::IHostnameResolving* resolving) noexcept;
    agent::communication::IHostnameResolving* hostnameResolving() const noexcept
    {
        return m_hostnameResolving.load(std::memory_order_acquire);
    }
    bool hasHostnameResolving() const noexcept
    {
        return m_hasHostnameResolving.load(std::memory_order_acquire);
    }

    agent::AgentType agentType() const noexcept { return m_agentType; }
    const agent::communication::AgentId64& agentId() const noexcept { return m_agentId; }
    id::TenantId tenantId() const noexcept { return m_tenantId; }
    const std::string& agentText() const noexcept { return m_agentText; }
    util::IStringCache& stringCache() noexcept { return m_stringCache; }
    agent::serveridlogic::ServerIdLogic& serverIdLogic() noexcept { return m_serverIdLogic; }
    util::IAgentStateProvider& agentState() noexcept { return m_agentState; }
    AttachmentPool& attachmentPool() noexcept { return *m_attachmentPool; }
    SharedCommonStates* sharedCommonStates() noexcept { return m_sharedCommonStates.get(); }

    /// A sub-path from the path pool, not started; null when the pool limit is reached.
    SubPathUniquePtr allocateSubPath();
    /// Gives a sub-path back to the pool. One that an API call still holds goes back once the
    /// call has left it (at a later release).
    void releaseSubPath(SubPath* subPath) noexcept;
    /// Sub-paths handed out and not yet released.
    std::uint32_t pathsInUse() const noexcept;

    /// In a forked child: drops every path of the parent process.
    void resetAfterFork();

    bool shallLogWarning() { return m_warningLimiter.shallLog(); }

    SubPathAccessor& accessor() noexcept { return *m_accessor; }
    const CorrelationRuntimeConfig& config() const noexcept { return m_config; }
    const CorrelationDebugFlags& debugFlags() const noexcept { return m_debugFlags; }
    const CorrelationStartupConfig& startupConfig() const noexcept { return m_startup; }
    CorrelationState& state() noexcept { return *m_state; }
    util::Log& log() noexcept { return m_log; }
    /// The log whose warnings pass the warning limiter.
    util::Log& warningLog() noexcept { return m_warningLog; }
    const osapi::IClock& clock() const noexcept { return *m_clock; }
    const util::IClockProvider& clockProvider() const noexcept { return *m_clockProvider; }

    /// The accessor's per-lane size for a configured size (256..8191; 1 without path creation).
    static std::uint32_t accessorLaneSize(std::uint32_t configured, bool pathCreationDisabled);

    // Method nodes and the node pool.
    /// Pushes a method node onto the path's call stack. True also when the node is refused or
    /// the path is ignored (the exit then balances it); false for a path that is not found.
    bool methodEnter(HTrelline handle, const MethodNodeParameter& parameter, bool measurement);
    /// Pops the current node when its serial number matches; false for an exit without a
    /// matching enter.
    bool methodExitInternal(HTrelline handle, const MethodNodeParameter& parameter,
                            bool exitByException);
    NodePool& nodePool() noexcept { return *m_nodePool; }
    /// The adaptive decision at the first node; none: every path keeps its start decision.
    void setFirstNodeSampler(IFirstNodeSampler* sampler) noexcept
    {
        m_firstNodeSampler.store(sampler, std::memory_order_release);
    }
    /// The calling thread's last handle of an ignored path: set by methodEnter, cleared by
    /// startPath.
    static HTrelline& threadLastIgnoredHandle() noexcept;

    // Links and tags.
    /// The link table; HLink handles of stored links name its slots.
    LinkAccessor& linkAccessor() noexcept { return *m_linkAccessor; }
    /// The calling thread's link slot (its handle is the address of the link it holds).
    static std::shared_ptr<Link>& threadLinkSlot() noexcept;
    /// Stores a new link in the table (ACCESSOR) or the thread's slot (TLS) and logs its
    /// creation; 0 for a full table or RAW.
    HLink storeLink(const char* apiName, LinkStorage storage, std::shared_ptr<Link> link);
    /// The link a handle names for reading: -2 the not-traced link of the tagging version, the
    /// thread's link, or the table's; empty when none.
    std::shared_ptr<Link> resolveLink(HLink link);
    /// A copy of the link in the table; 0 when it names none; -2 and -4 unchanged.
    HLink duplicateLink(HLink link);
    /// Releases a free-standing link; the markers and unknown handles are ignored.
    void deleteLink(HLink link);
    /// Takes the link out of the thread's slot or the table (startPath takes its link so).
    std::shared_ptr<Link> takeLink(HLink link);
    /// Removes table links older than the age that only the table holds.
    std::uint32_t deleteUnownedLinks(std::int64_t maxAgeNanos);
    /// The not-traced link for correlation.tagging.version; throws util::BaseException while
    /// the agent id is not available.
    std::shared_ptr<Link> ignoredLink();

    /// Reads incoming text tags into a link; -2 with path creation disabled, 0 for no link.
    /// With RAW the result is the address of a link the caller owns.
    HLink deserializeLinkFromString(IncomingTags& tags, LinkStorage storage,
                                    bool pathStartFollows);
    /// Reads an incoming blob (with its W3C texts) into a link, as above.
    HLink deserializeLinkFromBlob(const IncomingBlob& blob, LinkStorage storage,
                                  bool pathStartFollows);
    /// At path start: 0 accept, 1 drop the link (maximum tag depth), 2 refuse the start
    /// (the same incoming link used over and over on this thread).
    int checkIncomingLink(std::int32_t sensorId, const Link& link);
    /// The first call in the process logs and submits a support alert; every call marks the
    /// sub-path.
    void reportCanaryBitMismatch(SubPath& subPath, const Link& link);

    /// One tag text of a link (the second output for the tracestate entry's value).
    bool linkToString(HLink link, basics::string::EncodedString* output,
                      basics::string::EncodedString* secondOutput, TagKind kind, bool flag);
    /// The vendor tag, traceparent and tracestate of a link, merged with the incoming trace
    /// context.
    bool linkToString(HLink link, const Link::ExternalTraceContextData* incoming,
                      basics::string::EncodedString* vendorTag,
                      basics::string::EncodedString* traceParent,
                      basics::string::EncodedString* traceState, bool flag);
    /// The binary tag of a link within the size limit; empty when none.
    Link::SerializedBlobData linkToBlobData(HLink link, std::uint32_t sizeLimit);

    /// Checks application-set response headers (cut at ',' or ';'); false when they must be
    /// refused. Logs while the warning budget lasts.
    bool checkResponseTaggingHeaders(const SubPath& subPath, ResponseTaggingHeaders& headers);

    // Settings report.
    /// Whether initialize reports the local-path and span-sensor-dropping settings; set at
    /// construction in the instance that prints the settings table.
    bool settingsReport() const noexcept
    {
        return m_settingsReport.load(std::memory_order_relaxed);
    }
    void setSettingsReport(bool on) noexcept
    {
        m_settingsReport.store(on, std::memory_order_relaxed);
    }
    /// The names of the node-processing tasks, as the settings table shows them.
    std::string nodeProcessingTaskNames() const;
    /// One info line "label ........ value" of the settings report.
    void logSetting(const char* label, const char* value);

private:
    void printSettingsTable(util::RuntimeConfig& runtimeConfig);
    void printSamplingSettings();
    void printLocalPathSettings();
    std::atomic<bool> m_settingsReport{false};

public:
    // Sub-path contexts.
    SubPathContextTable& subPathContexts() noexcept { return *m_subPathContexts; }
    /// The start of a path whose incoming link is ignored: the handle of a new context (initial
    /// link id -2), or the ignored handle when none can be made.
    HTrelline startIgnoredLinkContext(std::int32_t tagId, std::uint32_t laneSelector,
                                      std::shared_ptr<Link> link,
                                      std::optional<std::int32_t> taggingMode);
    /// The start of a path that the pools refused, with correlation.enableSkippedAsIgnoredPath:
    /// a context from the incoming link (initial link id 88888888), or from the artificial link
    /// the path start made for a root path (-22222222); 0 when none can be made.
    HTrelline startSkippedPathContext(std::int32_t tagId, std::uint32_t laneSelector,
                                      std::shared_ptr<Link> link, bool artificialLink,
                                      std::optional<std::int32_t> taggingMode);
    /// The end of a path on a context handle; always true.
    bool endSubPathContext(HTrelline handle);
    /// A local link on a context handle: the context lives on for its local paths; returns the
    /// handle.
    HTrelline createSubPathContextLocalLink(HTrelline handle);
    /// A local path on a context handle: one more path on the context; returns the handle.
    HTrelline startSubPathContextLocalPath(HTrelline handle);
    /// The context of a handle, its last access refreshed; null when there is none.
    std::shared_ptr<SubPathContext> useSubPathContext(HTrelline handle);
    /// The current node's trace context on a context handle: its TraceId and SpanId.
    std::optional<std::pair<TraceId, SpanId>> getSubPathContextTraceContext(const char* apiName,
                                                                            HTrelline handle);
    /// Removes timed-out and finalized contexts (the sending cycle's updating cycles).
    std::uint32_t collectSubPathContexts();
    /// An outgoing link made from a context: always ra4, with the context's next link id,
    /// wrapped for W3C trace context by its tagging mode. Throws while the agent id is unknown.
    std::shared_ptr<Link> makeSubPathContextLink(SubPathContext& context);
    /// createLink on a context handle: a link made from the context in the link table, or -2.
    HLink createSubPathContextLink(HTrelline handle);
    /// addLink on a context handle: nothing is recorded; the given link is deleted.
    bool addSubPathContextLink(HTrelline handle, HLink link);
    /// createAddSerializeLink on a context handle: the tags of a link made from the context,
    /// written with its tagging mode; false (with a limited warning) when there is none.
    bool createAddSerializeSubPathContextLink(HTrelline handle, std::int32_t linkSensorId,
                                              Link::SerializationData& data, bool sync);
    /// The response tagging headers of a context (response tagging modes 1 and 2): its trace id
    /// with a new span id; null when there are none.
    std::unique_ptr<ResponseTaggingHeaders> createSubPathContextResponseTaggingHeaders(
        HTrelline handle);
    /// The artificial link of a root path that the pools refused: a new trace (random TraceId,
    /// link id -1) in the configured tag version, wrapped for W3C trace context by the tagging
    /// mode. Throws while the agent id is unknown.
    std::shared_ptr<Link> makeArtificialRootLink(std::int32_t tagId,
                                                 const ExternalPathData& external,
                                                 std::int32_t taggingMode,
                                                 std::int32_t trafficManagementExponent);
    /// startSkippedPathContext for a root path: with its artificial link; 0 when none.
    HTrelline startSkippedRootPathContext(std::int32_t tagId, std::uint32_t laneSelector,
                                          const ExternalPathData& external,
                                          const OptionalPathData* optional,
                                          std::int32_t trafficManagementExponent);

private:
    std::shared_ptr<Link> finishSubPathContextLink(std::shared_ptr<Link> link, const Link* parent,
                                                   std::int32_t taggingMode,
                                                   std::shared_ptr<TraceId> traceId,
                                                   const SpanId& spanId) const;
    std::unique_ptr<SubPathContextTable> m_subPathContexts;

protected:
    // The counters behind nextTagId and nextNodeSerialNo.
    std::atomic<std::uint32_t> m_localTagId{0};
    std::atomic<std::uint32_t> m_nodeSerialNo{0};

private:
    void releaseAllPaths() noexcept;
    void applySamplingConfiguration(const std::optional<std::string_view>& document);
    struct ReportThrottleSlot {
        mutable std::int32_t lock = 0;
        util::TimedTrigger trigger{0};
    };
    static std::array<ReportThrottleSlot, REPORT_THROTTLE_COUNT> makeReportThrottles();

    const bool m_workerMode;
    const agent::AgentType m_agentType;
    const agent::communication::AgentId64 m_agentId;
    const id::TenantId m_tenantId;
    const std::string m_agentText;
    util::Log& m_log;
    CorrelationStartupConfig m_startup;
    std::atomic<bool> m_active{true};
    util::IStringCache& m_stringCache;
    std::atomic<agent::communication::IHostnameResolving*> m_hostnameResolving{nullptr};
    std::atomic<bool> m_hasHostnameResolving{false};
    std::unique_ptr<SharedTagIdProvider> m_sharedTagIdProvider;
    std::unique_ptr<SharedCommonStates> m_sharedCommonStates;
    agent::serveridlogic::ServerIdLogic& m_serverIdLogic;
    util::IAgentStateProvider& m_agentState;
    AttachmentPool* m_attachmentPool;
    bool m_printsSettings = false;
    const osapi::IClock* m_clock;
    const osapi::ICurrentThreadCpuTime* m_currentThreadCpuTime;
    const util::IClockProvider* m_clockProvider;
    CorrelationState* m_state;
    CorrelationState::Data* m_stateData = nullptr;
    CorrelationRuntimeConfig m_config;
    CorrelationDebugFlags m_debugFlags;
    WarningLimiter m_warningLimiter;
    ShallLogWarningLog m_warningLog;
    std::unique_ptr<SubPathAccessor> m_accessor;
    std::array<ReportThrottleSlot, REPORT_THROTTLE_COUNT> m_throttles;

    std::atomic<ISubPathMessageVisitor*> m_sender{nullptr};
    std::atomic<IPathStartObserver*> m_pathStartObserver{nullptr};
    util::AtomicOnce m_firstPathStart;
    std::atomic<std::int32_t> m_clusterId{-1};
    std::atomic<bool> m_localPathsEnabled{false};
    std::atomic<bool> m_spanSensorDropping{false};
    StatisticsCollector* m_statisticsCollector = nullptr;
    AutosensorStatistics* m_autosensorStatistics = nullptr;
    MethodCache* m_methodCache = nullptr;
    SupportAlert* m_supportAlert = nullptr;
    std::string m_podName;

    // Declared before the paths, which give their nodes back to it.
    std::unique_ptr<NodePool> m_nodePool;
    // The path pool: its sub-paths live as long as this object (lookups without a lock may
    // still hold a pointer to a released one).
    mutable std::int32_t m_poolLock = 0;
    std::deque<SubPath> m_pathStorage;
    std::vector<SubPath*> m_freePaths;
    std::vector<SubPath*> m_deferredPaths;
    std::uint32_t m_pathLimit;

    // Method nodes and the node pool.
    std::atomic<IFirstNodeSampler*> m_firstNodeSampler{nullptr};

    // Links and tags.
    void initLinks();
    void resetLinksAfterFork();
    void logLinkCreation(const char* apiName, const Link& link, HLink handle, const char* place);
    std::unique_ptr<LinkAccessor> m_linkAccessor;
    std::unique_ptr<IgnoredLinks> m_ignoredLinks;
    std::atomic<std::uint32_t> m_unownedLinksTotal{0};
    std::atomic<std::uint32_t> m_unknownPayloadLinks{0};
    std::atomic<bool> m_maximumTagDepthReported{false};
    std::atomic<bool> m_canaryBitMismatchReported{false};
    std::atomic<bool> m_blobPayloadsOmittedReported{false};
    std::atomic<std::uint8_t> m_incorrectHeaderWarnings{10};
};

} // namespace correlation
