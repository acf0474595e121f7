#pragma once

#include <correlation/AttachmentValue.h>
#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathCreationContext.h>
#include <correlation/RootPathGate.h>
#include <correlation/SendState.h>
#include <correlation/ShallLogWarningLog.h>
#include <correlation/WarningLimiter.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/FastAccessRegistry.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/core/CorrelationSerializer.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/LinkStorage.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceId.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/node/SubPathResourceAttributes.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/SubPathUniquePtr.h>
#include <correlation/subpath/TimeoutHandler.h>

#include <agent/AgentType.h>
#include <agent/OpenTelemetryData.h>
#include <agent/communication/AgentId64.h>
#include <id/Ids.h>
#include <util/AtomicOnce.h>
#include <util/HashableString.h>
#include <util/RuntimeProperty.h>
#include <util/TimedTrigger.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace agent::communication {
class IHostnameResolving;
class MessageAllocator;
} // namespace agent::communication

struct Protocols__Messages__Configuration__AgentPathSamplingConfiguration;

namespace protostream {
class OutputBuffer;
namespace protocols::messages {
class SubPathMetaDataMessageEncoder;
} // namespace protocols::messages
} // namespace protostream

namespace agent::serveridlogic {
class ServerIdLogic;
} // namespace agent::serveridlogic

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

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

namespace util::normalizer::sql {
class INormalizer;
} // namespace util::normalizer::sql

namespace correlation {

class AggregationRule;
class AggregationRuleContainer;
class AttachmentPool;
class Node;
class AttachmentValue;
struct WebRequestEnterFill;
struct WebRequestEnterOutcome;
struct WebRequestExitFill;
class WebRequestAttachment;
enum class SampleType : std::uint8_t;
struct AutoSensorContext;
class HostnameProcessing;
class NodeProcessor;
class AttachmentProcessingTask;
class CaptureValue;
class PathAccessGuard;
class AutosensorStatistics;
class ICorrelationEventNotification;
class ISubPathMessageVisitor;
class IFirstNodeSampler;
class IPathCpuTimeProvider;
class IgnoredLinks;
class LinkAccessor;
class ResponseTaggingHeaders;
struct IncomingBlob;
struct IncomingTags;
class Node;
class NodePool;
class StatisticsCollector;
class ICorrelationSupportAlert;
class SharedCommonStates;
class SharedTagIdProvider;
class SubPath;
class SubPathAccessor;
class SubPathPool;
class SubPathContext;
class SubPathContextTable;
class Link;
class LocalPathAggregator;
struct LocalLinkBehaviour;
struct ExternalPathData;
struct OptionalPathData;
struct PathCreationContext;

namespace sampling {
class FirstNodeSampler;
class SamplingController;
class SamplingRpcMatcher;
class SamplingUrlMatcher;
} // namespace sampling

/// The tracing core of one process: owns the path pool and the accessor from path handles to
/// running sub-paths. Built once per process (again in a forked child through resetAfterFork).
/// The trace position of a path's current node; valid false for the empty result.
struct TraceParentInfo {
    std::shared_ptr<TraceId> traceId;
    SpanId spanId{};
    bool spanIdSet = false;
    bool ignored = false; // the path is not captured
    bool valid = false;
};

/// What the exported trace-data query hands out.
struct CurrentNodeContext {
    std::shared_ptr<TraceId> traceId;
    SpanId spanId{};
    bool spanIdSet = false;
};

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
                std::unique_ptr<SharedCommonStates> sharedCommonStates, const osapi::IClock* clock,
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
        DELAYED_LINK_NODES, // 1 h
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
        /// The process's method registry (a worker's proxy in a forking server); not owned.
        instrumentation::core::IMethodRegistry* methodCache = nullptr;
        ICorrelationSupportAlert* supportAlert = nullptr;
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
    /// Unregisters the sender only while it is the registered one (a sender that goes away must
    /// not remove its successor).
    void clearSubPathSender(ISubPathMessageVisitor* sender) noexcept;
    /// The multi-process handler of a worker process observes path starts.
    void setPathStartObserver(ICorrelationEventNotification* observer) noexcept;
    /// Tells the path-start observer; the first call also refreshes the coarse clock.
    void notifyPathStarted();
    /// Wakes the sub-path sender, unless in worker mode or none is registered.
    void wakeSender();
    bool isSenderWakeable() const noexcept;
    /// Whether the path pool has sub-paths in use (the sender sleeps only while it has none).
    /// Virtual so that a test can start a path from inside the sender's check.
    virtual bool hasPathsInUse() const noexcept;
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
    /// The cluster id of paths started from now on (the cluster runtime information changed).
    void setClusterId(std::int32_t clusterId) noexcept
    {
        m_clusterId.store(clusterId, std::memory_order_relaxed);
    }
    bool localPathsEnabled() const noexcept { return m_localPathsEnabled.load(); }
    bool spanSensorDropping() const noexcept { return m_spanSensorDropping.load(); }
    const std::string& podName() const noexcept { return m_podName; }
    StatisticsCollector* statisticsCollector() const noexcept { return m_statisticsCollector; }
    AutosensorStatistics* autosensorStatistics() const noexcept { return m_autosensorStatistics; }
    /// The method registry given to initialize, or null.
    instrumentation::core::IMethodRegistry* methodCache() const noexcept
    {
        return m_methodCache.load(std::memory_order_acquire);
    }
    /// Replaces the method registry (null drops it: its owner goes away before this core).
    void setMethodCache(instrumentation::core::IMethodRegistry* registry) noexcept
    {
        m_methodCache.store(registry, std::memory_order_release);
    }
    ICorrelationSupportAlert* supportAlert() const noexcept { return m_supportAlert; }

    /// (stop, result): the early answer of a handle operation, or stop == false to go on.
    /// Inlined: every method enter and exit asks it first.
    std::pair<bool, bool> checkHandle(HTrelline handle) const noexcept
    {
        if (handle == 0) {
            return {true, false};
        }
        if (m_startup.pathCreationDisabled || handle::namesNoSlot(handle)) {
            return {true, true};
        }
        return {false, false};
    }
    /// The next tag id of a new path; never negative.
    std::int32_t nextTagId() noexcept;
    /// The next method-node serial number: 1 .. 0x7ffffffe, then on from 2; never 0.
    SerialNo nextNodeSerialNo() noexcept;
    /// The given time point when it is not negative, else the clock's now. Every method enter
    /// and exit reads it: a clock that is a plain clock_gettime is read here directly, without
    /// the virtual call (a clock that tests inject still goes through its now()).
    std::int64_t getTimestampOrNow(std::int64_t nanos) const
    {
        if (nanos >= 0) {
            return nanos;
        }
        if (m_directClockId >= 0) {
            timespec value{};
            if (::clock_gettime(m_directClockId, &value) != 0) {
                return 0;
            }
            return static_cast<std::int64_t>(value.tv_sec) * 1'000'000'000 + value.tv_nsec;
        }
        return clockNanos();
    }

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

    // Attachments, attributes and node events.

    /// Special attachment handles: no attachment, the ignored attachment, and a value every
    /// attachment operation treats like 0. Path handle -3 marks a fast-access token.
    static constexpr HAttachment NO_ATTACHMENT = 0;
    static constexpr HAttachment IGNORED_ATTACHMENT = -2;
    static constexpr HAttachment INVALID_ATTACHMENT = -3;
    static constexpr HTrelline DIRECT_ACCESS_PATH = static_cast<HTrelline>(-3);

    /// Selectors of getAttachment.
    static constexpr std::int32_t ATTACHMENT_OF_NEXT_NODE = 1;
    static constexpr std::int32_t ATTACHMENT_OF_CURRENT_NODE = 2;
    static constexpr std::int32_t ATTACHMENT_OF_SERIAL_NO = 3;

    /// An attachment from the pool, with the kind's settings applied. Throws what the pool
    /// throws (PoolShortageException, an unknown type).
    std::shared_ptr<Attachment> allocateAttachment(std::int32_t attachmentId);
    /// allocateAttachment with the context's serial number and creation value; never empty.
    std::shared_ptr<Attachment> createAttachment(const AttachmentCreationContext& context);
    /// The attachment staged for the next node of the path, made and registered on demand.
    Attachment* getNextNodeEventAttachmentView(SubPath* path,
                                               const AttachmentCreationContext& context);
    /// The handle of the attachment the selector names (0 none, -2 ignored path).
    HAttachment getAttachment(HTrelline path, SerialNo serialNo, std::uint32_t attachmentId,
                              std::int32_t selector, std::uint32_t creationValue);
    bool isValidAttachment(HTrelline path, HAttachment attachment);
    /// Sets one field; with path handle -3 the attachment value is a fast-access token.
    bool setAttachmentField(HTrelline path, HAttachment attachment, ATTACHMENT_FIELD_ID field,
                            const AttachmentValue& value);
    /// Opens fast access: a token (never an address) for setAttachmentPtrField and
    /// releaseAttachmentPtr; 0 when refused, -2 for an ignored path.
    HAttachment getAttachmentPtr(HTrelline path, HAttachment attachment);
    bool setAttachmentPtrField(HAttachment token, ATTACHMENT_FIELD_ID field,
                               const AttachmentValue& value);
    /// Sets the fields in their order with one look-up and one lock of the attachment, as
    /// setAttachmentField sets each (path handle -3: a fast-access token); each value is handed
    /// over to the attachment. False when the attachment was not found or not usable: then no
    /// field was set.
    bool setAttachmentFields(HTrelline path, HAttachment attachment,
                             std::span<AttachmentFieldValue> fields);
    /// The start of a web request through a fast-access token, under one lock: each text,
    /// forwarded-for text and entry is set as setAttachmentField would set it (the same
    /// refusals, lines and flags; the forwarded-for list stops at its first refusal), without a
    /// value record or a copy of its own. False, with nothing set, when the token names no
    /// attachment.
    bool fillWebRequestEnter(HAttachment token, const WebRequestEnterFill& fill,
                             WebRequestEnterOutcome& outcome);
    /// The arrays of a web request's end through a fast-access token, as fillWebRequestEnter
    /// takes its own: each value one write, as setAttachmentField would make it. False, with
    /// nothing set, when the token names no attachment.
    bool fillWebRequestExit(HAttachment token, const WebRequestExitFill& fill);
    bool releaseAttachmentPtr(HAttachment token);
    /// Sets the autosensor attachment of the path's current node (made when missing).
    bool setCurrentNodeAutosensorField(SubPath* path, const AttachmentValue& value,
                                       std::uint32_t creationValue);
    /// The cut rule of attachment and attribute texts: at most `limit` bytes (0 = the
    /// configured limit; doubled for the UTF-16 and UTF-32 CCSIDs 1201, 1203, 1205; out of
    /// 1..65536 means 65536), marked truncated when cut.
    util::HashableString createHashableString(std::uint16_t ccsid, const char* bytes,
                                              std::size_t length, std::int32_t limit = 0) const;

    /// SQL statements.
    bool setSqlAttachmentField(HTrelline path, HAttachment attachment, ATTACHMENT_FIELD_ID field,
                               std::uint16_t ccsid, const char* bytes, std::size_t length,
                               std::uint64_t hash, std::int32_t methodTypeField,
                               std::int32_t lengthLimit, bool normalization);
    bool setReusedSqlAttachmentField(HTrelline path, HAttachment attachment,
                                     ATTACHMENT_FIELD_ID field, std::uint64_t externalHash);
    /// The SQL method type of a statement's first keyword.
    static std::uint32_t classifySqlStatement(const char* bytes, std::size_t length) noexcept;
    SqlCache& sqlCache() noexcept { return *m_sqlCache; }

    /// Resource and span attributes.
    bool addNextNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes);
    bool addCurrentNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes);
    bool addTopNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes);
    bool addNextNodeSpanAttributes(HTrelline path, SpanAttributes& attributes);
    bool addCurrentNodeSpanAttributes(HTrelline path, SpanAttributes& attributes);
    bool addNextNodeResourceAttribute(HTrelline path, const util::HashableString& key,
                                      const CaptureValue& value);
    bool addCurrentNodeResourceAttribute(HTrelline path, const util::HashableString& key,
                                         const CaptureValue& value);
    bool addNextNodeResolvableSpanAttribute(HTrelline path, const util::HashableString& key,
                                            const util::HashableString& hostname);
    /// Process-level resource attributes; refused once they were serialised.
    util::Result addProcessResourceAttributes(const ResourceAttributes& attributes);
    ResourceAttributes processResourceAttributes() const;
    /// The sub-path resource attributes of every path (the agent's list).
    void setResourceAttributes(SubPathResourceAttributes::List&& attributes);
    /// The application's OpenTelemetry resource attributes (OTEL_SERVICE_NAME and
    /// OTEL_RESOURCE_ATTRIBUTES as read at start); the first record of each span attachment
    /// carries them. Null for none.
    void setOpenTelemetryResourceAttributes(std::shared_ptr<const agent::OpenTelemetryPairs> pairs)
    {
        m_openTelemetryResourceAttributes.store(std::move(pairs));
    }
    std::shared_ptr<const agent::OpenTelemetryPairs> openTelemetryResourceAttributes() const
    {
        return m_openTelemetryResourceAttributes.load();
    }
    SubPathResourceAttributes& subPathResourceAttributes() noexcept
    {
        return *m_subPathResourceAttributes;
    }

    /// Node events.
    bool appendCurrentNodeSpanEvent(HTrelline path, SpanEvent* event);
    bool addSpanLinkToCurrentNode(HTrelline path, SpanLink& link);
    bool appendCurrentNodeSpanLink(HTrelline path, SpanLink& link);
    bool setNextNodeSpanKind(HTrelline path, std::int32_t kind);
    bool setNextNodeCustomService(HTrelline path, const util::HashableString& value);
    /// A reported error: an exception node below the current node, with the attachment if
    /// given; a negative time stamp means now.
    bool exceptionEvent(HTrelline path, std::int32_t serialNo, std::uint64_t methodId,
                        std::int64_t timestamp, std::shared_ptr<Attachment> attachment);
    /// "<id as 0x%016x>,<class>.<method>" from the method registry, or the id with ",<null>"
    /// or ",<no methodregistry>".
    std::string getMethodNameString(std::uint64_t methodId) const;

    /// The fast-access attachment table: up to 8 attachments kept by the core itself (one
    /// connection-pool attachment is made at construction).
    std::shared_ptr<Attachment> getFastAccessAttachment(std::int32_t type) const;
    bool addFastAccessAttachment(std::shared_ptr<Attachment> attachment);
    /// At shutdown of a worker: empties that table and ends every open fast access.
    void releaseFastAccessAttachments();
    FastAccessRegistry& fastAccessRegistry() noexcept { return *m_fastAccess; }
    /// Replaces the host-name processing of attachments and host-name items (null: the
    /// standard one again).
    void setHostnameProcessing(HostnameProcessing* processing) noexcept
    {
        m_hostnameProcessing.store(processing, std::memory_order_release);
    }
    /// The processing set, else the standard one; never null.
    HostnameProcessing* hostnameProcessing() const noexcept;

private:
    struct PreparedAccess;
    /// The injected clock's now, through its virtual call.
    std::int64_t clockNanos() const;
    void initializeAttachments();
    void resetAttachmentsAfterFork() noexcept;
    void touchPath(SubPath* path) const noexcept;
    /// The attachment of the current node (selector 2) or of the node with the context's
    /// serial number (selector 3), made when missing.
    Attachment* getNodeAttachmentForApi(SubPath* path, const AttachmentCreationContext& context,
                                        std::int32_t selector);
    /// The path an API call works on, held by the guard; null with the call's answer in
    /// `result` for a path not found (false) or ignored (true).
    SubPath* lookUpForCall(HTrelline path, PathAccessGuard& guard, const char* apiName,
                           bool& result);
    /// handOver, when given, is `value` itself, which the attachment may then move from.
    bool setFieldLocked(SubPath* path, HTrelline pathHandle, Attachment& attachment,
                        ATTACHMENT_FIELD_ID field, const AttachmentValue& value,
                        AttachmentValue* handOver = nullptr);
    void fillWebRequestEnterLocked(HTrelline pathHandle, Attachment& attachment,
                                   const WebRequestEnterFill& fill,
                                   WebRequestEnterOutcome& outcome);
    /// The web request a fill writes into without a value record, null where each write must
    /// take one (another kind, the debug line of every write, host names).
    WebRequestAttachment* directFillOf(Attachment& attachment) const;
    /// One write of a fill: `store` into `web` when given (a refusal logged with the value
    /// `makeValue` makes), else the value through setFieldLocked. True when it was taken.
    template <typename Store, typename MakeValue>
    bool setFillField(HTrelline pathHandle, Attachment& attachment, WebRequestAttachment* web,
                      ATTACHMENT_FIELD_ID field, Store&& store, MakeValue&& makeValue);
    /// Each value of the caller's entries (key, values, null-ended; an entry or key that is
    /// null left out) as one write of `field`, cut at `limit`: into `web`'s list of that field
    /// (headers, parameters, attributes) straight from the bytes when given (directFillOf),
    /// else through a value record.
    void fillWebRequestEntriesLocked(HTrelline pathHandle, Attachment& attachment,
                                     WebRequestAttachment* web, ATTACHMENT_FIELD_ID field,
                                     const char* const* const* entries, std::size_t count,
                                     std::int32_t limit);
    void logRefusedField(SubPath* path, const Attachment& attachment, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value, const std::exception& error);
    /// The bytes a text keeps under createHashableString's cut rule.
    std::size_t textCut(std::uint16_t ccsid, std::int32_t limit) const;
    void preprocessHostname(Attachment& attachment, ATTACHMENT_FIELD_ID field,
                            const AttachmentValue& value, SubPath* path, HTrelline pathHandle);
    /// Finds the attachment for a field set by handle, with its lock taken; logs the
    /// not-found warnings for a non-zero field id. result holds the early answer when null.
    Attachment* findForUpdate(HTrelline path, HAttachment handle, ATTACHMENT_FIELD_ID field,
                              const char* apiName, PathAccessGuard& guard,
                              AttachmentLockGuard& lock, SubPath*& subPath, bool& result);
    /// The common start of the attribute-set operations: (stop, result) or the path to work
    /// on, with the invalid attributes removed.
    template <typename Attributes>
    std::pair<bool, bool> prepareAttributes(HTrelline path, Attributes& attributes,
                                            const char* apiName, bool enabled,
                                            PathAccessGuard& guard, SubPath*& subPath);
    std::string currentNodeText(SubPath* path, bool nextNodeForm);
    /// How one attribute operation names itself and reports a refusal.
    struct AttributeOperation {
        const char* apiName;
        const char* successText; // "<api>: {}, added attributes ({})" and its variants
        const char* failureText; // null: a refusal only makes the result false
        bool failureAsWarning;   // else at debug with the path debug switch
        bool nextNodeForm;       // "no current open node" rather than "NODE: ..."
        bool nodeText;           // the failure text names the current node
    };
    void reportAttributeFailure(SubPath* subPath, const AttributeOperation& op,
                                const util::Result& error);
    template <typename Attributes, typename Add>
    bool addAttributeSet(HTrelline path, Attributes& attributes, const AttributeOperation& op,
                         bool enabled, Add&& add);
    template <typename Add>
    bool addSingleAttribute(HTrelline path, const util::HashableString& key,
                            const CaptureValue& value, const AttributeOperation& op, Add&& add);
    /// Runs use(attachment, path handle) under the attachment's lock for a valid fast-access
    /// token; false for an invalid token or an attachment discarded meanwhile.
    template <typename Use>
    bool useFastAccess(HAttachment token, Use&& use);

    std::unique_ptr<FastAccessRegistry> m_fastAccess;
    std::atomic<HostnameProcessing*> m_hostnameProcessing{nullptr};
    std::unique_ptr<SqlCache> m_sqlCache;
    std::unique_ptr<SubPathResourceAttributes> m_subPathResourceAttributes;
    std::atomic<std::shared_ptr<const agent::OpenTelemetryPairs>> m_openTelemetryResourceAttributes;
    mutable std::int32_t m_fastAccessTableLock = 0;
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> m_fastAccessTable;
    std::array<std::int8_t, 3> m_fastAccessTablePositions{-1, -1, -1}; // kinds 22, 27, 28
    mutable std::int32_t m_processAttributesLock = 0;
    ResourceAttributes m_processAttributes;
    bool m_processAttributesSerialized = false;
    std::string m_processAttributesBytes;

public:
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
    /// The CPU time of a path's thread for a forced end; none: open nodes stay open.
    void setPathCpuTimeProvider(const IPathCpuTimeProvider* provider) noexcept
    {
        m_pathCpuTimeProvider.store(provider, std::memory_order_release);
    }
    /// -1 without a provider or a value.
    std::int64_t getPathCpuTime(HTrelline handle) const;

    // Time-outs and deferred tasks.
    /// The time-out pass of the sending cycle: times out or stops the paths in slots that the
    /// time-out handler picks; returns how many.
    std::uint32_t checkTimeouts();
    TimeoutHandler& timeoutHandler() noexcept { return m_timeoutHandler; }
    /// Gives a node back to the node pool; a null node fails an assertion.
    void releaseNode(Node* node);
    /// The warning of a failed attachment-processing step, through the warning limiter.
    void logAttachmentProcessingFailure(const char* step, const SubPath& path,
                                        const std::exception& failure);
    /// The deferred tasks the sending thread runs on a path's prepared nodes, configured at
    /// construction in the order nodeProcessingTaskNames() names them.
    NodeProcessor& nodeProcessor() noexcept { return *m_nodeProcessor; }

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
    /// The same for a use that ends within the caller's call into the core, without a second
    /// reference where none is needed: the thread's link is lent (only this thread replaces its
    /// slot, and the use calls nothing that does); a table link or the not-traced one, which
    /// another thread may remove meanwhile, is kept alive in `keeper`. Null when none.
    const Link* borrowLink(HLink link, std::shared_ptr<Link>& keeper);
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
    HLink deserializeLinkFromString(IncomingTags& tags, LinkStorage storage, bool pathStartFollows);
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
    /// The same three texts in one string (texts left untouched where the other form leaves
    /// its outputs).
    bool linkToString(HLink link, const Link::ExternalTraceContextData* incoming,
                      Link::TagTexts& texts, bool flag);
    /// The binary tag of a link within the size limit; empty when none.
    Link::SerializedBlobData linkToBlobData(HLink link, std::uint32_t sizeLimit);

    /// Hangs a free-standing link under the path's current node as a link node; the handle
    /// dies. True for paths that are not recorded and for the markers -2 and -4.
    bool addLink(HTrelline path, bool sync, std::int32_t linkSensorId, HLink link,
                 std::int64_t timestamp);
    /// Checks application-set response headers (cut at ',' or ';'); false when they must be
    /// refused. Logs while the warning budget lasts.
    bool checkResponseTaggingHeaders(const SubPath& subPath, ResponseTaggingHeaders& headers);
    /// An outgoing link for the path's current position, stored in the link table and staged
    /// on the path: -2 for paths that are not traced, -4 for a dropped local path, 0 when the
    /// path is gone or the table is full.
    HLink createLink(HTrelline path, Link::SpanIdUniqueness uniqueness,
                     const Link::ExternalData& external);
    /// createLink, addLink and the writing of the link's tags in one call: the link goes only
    /// into a link node under the current node. True for paths that are not recorded.
    /// A span link from incoming tag texts; touches no path. Empty (with a throttled warning)
    /// when the texts give no link.
    SpanLink createSpanLink(const char* vendorTag, const char* traceParent, const char* traceState);
    bool createAddSerializeLinkInternal(HTrelline path, Link::SpanIdUniqueness uniqueness,
                                        bool sync, std::int32_t linkSensorId,
                                        std::int64_t timestamp, const Link::ExternalData* external,
                                        const Link::ExternalTraceContextData* incoming,
                                        Link::SerializationData* outputs, bool flag);
    /// The trace id and span id of the path's current node (or of the path itself without
    /// one); invalid for handles that name no traced path.
    TraceParentInfo getTraceParentOfCurrentNode(HTrelline path, const char* apiName);
    /// getTraceParentOfCurrentNode for the exported query; empty when there is nothing.
    std::optional<CurrentNodeContext> getCurrentNodeContext(HTrelline path);
    /// The traceresponse and x-zq-tracestate headers for the response of the path's current
    /// node, as correlation.responseTaggingMode asks; null for none.
    std::unique_ptr<ResponseTaggingHeaders> createCurrentNodeResponseTaggingHeaders(HTrelline path);
    /// Headers the application set: checked, then taken by the current node; false when
    /// refused (the headers then stay with the caller).
    bool setCurrentNodeResponseTaggingHeaders(HTrelline path,
                                              std::unique_ptr<ResponseTaggingHeaders>& headers);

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
    /// The settings lines: label, blank and dots over 29 columns, then the value.
    static constexpr int SETTINGS_LABEL_WIDTH = 30;
    /// One info line "label ........ value" of the settings report.
    void logSetting(const char* label, const char* value);

private:
    /// The outgoing tags of a link, written by `write(link, mode, noTraceParent)` (whose answer
    /// it returns) and shown by `format()` in the tag log: the checks and the log both forms of
    /// `linkToString` share.
    template <class Write, class Format>
    bool writeLinkTags(HLink link, const Link::ExternalTraceContextData* incoming, Write write,
                       Format format);
    void printSettingsTable(util::RuntimeConfig& runtimeConfig);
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
    std::unique_ptr<ResponseTaggingHeaders>
    createSubPathContextResponseTaggingHeaders(HTrelline handle);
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
                                                   const OptionalTraceId& traceId,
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
    // The clock_gettime id that m_clock reads, or -1 when it is another clock.
    clockid_t m_directClockId = -1;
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
    std::atomic<ICorrelationEventNotification*> m_pathStartObserver{nullptr};
    util::AtomicOnce m_firstPathStart;
    std::atomic<std::int32_t> m_clusterId{-1};
    std::atomic<bool> m_localPathsEnabled{false};
    std::atomic<bool> m_spanSensorDropping{false};
    StatisticsCollector* m_statisticsCollector = nullptr;
    AutosensorStatistics* m_autosensorStatistics = nullptr;
    std::atomic<instrumentation::core::IMethodRegistry*> m_methodCache{nullptr};
    ICorrelationSupportAlert* m_supportAlert = nullptr;
    std::string m_podName;

    // Declared before the paths, which give their nodes back to it.
    std::unique_ptr<NodePool> m_nodePool;

    // Paths: start, end and release; pools and pool reports.
public:
    /// Opens a path: its handle; 0 when refused; an ignored handle when the path is counted
    /// but not recorded; a fresh tag id when path creation is disabled. A start time of -1 is
    /// now.
    HTrelline startPath(std::int32_t sensorId, std::int64_t startTime, HLink link,
                        const ExternalPathData& externalData, const OptionalPathData& optionalData,
                        bool orphaned = false);
    /// Ends a path (an end time of -1 is now); false with a warning for a handle that names
    /// no running path.
    bool endPath(HTrelline handle, std::int64_t endTime);
    /// Called on the ending thread right after endPath took a local path off its main path's
    /// registered slots (null: none). Lets a test drive the sending thread into that moment.
    using LocalPathDeregisteredHook = void (*)(void* context);
    void setLocalPathDeregisteredHook(LocalPathDeregisteredHook hook, void* context) noexcept
    {
        m_localPathDeregisteredHook = hook;
        m_localPathDeregisteredContext = context;
    }
    /// Starts the path as an orphaned main path.
    void markOrphaned(SubPath* path);
    bool isIgnoredPath(HTrelline handle);
    bool isValidPath(HTrelline handle);
    /// Keeps the first non-zero error code on the path; false for code 0.
    bool signalError(HTrelline handle, std::uint8_t code);

    /// A sub-path from the path pool after the admission checks, not started; empty (with the
    /// skip counted and reported) when the agent or a pool is at its limit. `paths` is the
    /// number of path starts so far, for the report. `shardHint` (the caller's lane selector)
    /// keeps threads on pool shards of their own.
    SubPathUniquePtr allocateSubPath(std::int64_t paths = 0, std::uint32_t shardHint = 0);
    /// Gives a sub-path and its content back to the pool. One that an API call still holds
    /// goes back once the call has left it (at a later release).
    void releaseSubPath(SubPath* subPath) noexcept;
    /// The same for many paths at once (null entries are skipped).
    void releaseSubPaths(std::span<SubPath* const> subPaths) noexcept;
    /// What a released path leaves behind before the pool takes it: its local paths and its
    /// long-runner place.
    void leavePath(SubPath& subPath) noexcept;
    /// The PATH-CREATION-SKIPPED report, at most once per (growing) interval.
    void reportPathCreationSkipped(std::int64_t paths, std::string_view reason);
    /// Empty when no pool reached its threshold; else the text (when asked) of the first.
    std::optional<std::optional<std::string>> poolThresholdReached(bool withText) const;
    /// 1 normal, 2 high (a pool more than half full).
    int getLoadLevel() const noexcept;
    /// The highest use of the path, node and attachment pools, 0..100.
    std::uint32_t getResourceUsagePercent() const noexcept;
    /// "POOL[...] CACHE[...] ACCESSOR[...]"; the since-last maxima start again from 0.
    std::string getPoolString();
    /// Counts an ignored path in the pool (once per path).
    void countIgnoredPath(SubPath& path) noexcept;
    /// Sub-paths handed out and not yet released (ordinary and local).
    std::uint32_t pathsInUse() const noexcept;
    SubPathPool& pathPool() noexcept { return *m_pathPool; }

    /// Conditions logged once per process.
    enum class LoggedOnce : std::size_t {
        IGNORED_LINK_START,
        IGNORED_ROOTPATH_START,
        ACCESSOR_LIMIT_REACHED,
        FOREIGN_LINK_CREATED,
        OWN_TRACE_ID,
        RA4_TRACE_ID,
        // The span-id checks of link nodes against their parents.
        SPAN_ID_NOT_EQUAL,
        SPAN_ID_ONE_EMPTY,
        SPAN_ID_NO_PARENT,
        COUNT
    };
    /// True for the first call per condition.
    bool firstTime(LoggedOnce which) noexcept
    {
        return !m_loggedOnce[static_cast<std::size_t>(which)].exchange(true,
                                                                       std::memory_order_relaxed);
    }

private:
    static std::unique_ptr<SubPathPool>
    createPathPool(util::RuntimeConfig& config, const CorrelationRuntimeConfig::Values& values,
                   CorrelationState::PoolData& poolData);
    /// Counts an ignored start (a root path too, when it is one) and returns its handle.
    HTrelline ignoredStart(HTrelline handle, bool root, bool counted);

    std::unique_ptr<SubPathPool> m_pathPool;
    std::array<std::atomic<bool>, static_cast<std::size_t>(LoggedOnce::COUNT)> m_loggedOnce{};

    // Sampling, traffic management and aggregation rules.
public:
    /// The traffic-management exponent: adaptive (sampling controllers), off, or 1..n fixed.
    static constexpr std::int32_t TRAFFIC_MANAGEMENT_ADAPTIVE = -1;
    static constexpr std::int32_t TRAFFIC_MANAGEMENT_OFF = 0;

    /// The current traffic-management exponent (a new value applies to the next path).
    std::int32_t trafficManagementExponent() const noexcept
    {
        return m_trafficManagementExponent.load(std::memory_order_relaxed);
    }
    /// Applies "subPathSamplingExponent"; `log` prints the resulting settings line.
    void applyTrafficManagementExponent(bool log);
    /// The root-path gate: exactly one of every 2^e root paths passes while the exponent is
    /// positive. A path start asks with -1.
    bool allowRootPath(std::int32_t value = -1) noexcept { return m_rootPathGate.allow(value); }
    const RootPathGate& rootPathGate() const noexcept { return m_rootPathGate; }

    /// The controller of a sub-agent: the default one for 0, the agent's own id, or while
    /// per-sub-agent controllers are off.
    sampling::SamplingController& getOrCreateSamplingController(std::uint64_t subAgentId);
    sampling::SamplingController& defaultSamplingController() noexcept
    {
        return *m_defaultSamplingController;
    }
    /// The controller that adaptive sampling consults for a path, or null when the exponent is
    /// not adaptive or the controller is inactive.
    sampling::SamplingController* activeSamplingController(const SubPath& path);
    sampling::PathAnalyzer& pathAnalyzer() noexcept { return m_pathAnalyzer; }
    /// The sampling of a path that has just started (multiplicity exponent, the incoming
    /// link's decision, the ignored mark and its counts).
    void setupPathSampling(const PathCreationContext& context, const SubPathUniquePtr& path);
    /// The sending cycle's turn of the controllers (adaptive exponent only): refreshes each one
    /// and drops the per-sub-agent controllers that are no longer needed.
    void runSamplingControllers();

    /// Takes the fixed agent exponent of a sampling configuration; the sampling percentage
    /// when it changed to an active exponent, else 0. Never throws: a broken configuration
    /// keeps the old exponent.
    double applyFixedAgentExponent(const std::optional<std::string_view>& configuration);
    /// Emergency sampling's own changes of the fixed agent exponent; the replacement only
    /// while the exponent is still `expected` (true when it was).
    void setFixedAgentExponent(std::int32_t exponent) noexcept;
    bool replaceFixedAgentExponent(std::int32_t expected, std::int32_t desired) noexcept;
    void applyUrlBasedSampling(const std::optional<std::string_view>& configuration);
    void applyRpcBasedSampling(const std::optional<std::string_view>& configuration);
    /// The root-path threshold of the server's path-sampling configuration; wakes the sender.
    void setAgentPathSamplingConfiguration(
        const Protocols__Messages__Configuration__AgentPathSamplingConfiguration& configuration);

    /// The matchers while their sampling mode is on, else null.
    sampling::SamplingUrlMatcher* getUrlMatcher() const noexcept;
    sampling::SamplingRpcMatcher* getRpcMatcher() const noexcept;
    bool hasRpcMatcherRules() const noexcept;

    /// The SQL normaliser of node aggregation (one caller at a time: the sending thread).
    util::normalizer::sql::INormalizer& getSqlNormalizer() noexcept { return *m_sqlNormalizer; }
    /// Replaces the SQL normaliser (tests count its calls).
    void setSqlNormalizer(std::unique_ptr<util::normalizer::sql::INormalizer> normalizer);
    /// The span-attribute task of a pass over a path's nodes (sub-path protocol only): the
    /// resolved host-name attributes, the attributes the attachments capture, and the
    /// propagated attributes on the configured list, which go to the path's top node (the main
    /// path's for a local path).
    void processSpanAttributes(std::vector<Node*>& nodes, SubPath* path);
    /// Hands span attributes a node propagates to the top node of the path (of the main path
    /// for a local one); a refusal is logged as a warning.
    void propagateToTopNode(const SpanAttributes& attributes, const Node& node, SubPath* path,
                            bool verbose);

    /// Registers a rule for an agent type; true without registering while inactive.
    bool registerAggregationRule(agent::AgentType agentType, AggregationRule* aggregationRule);
    /// Whether a node still holds intermediate aggregation state.
    bool hasIntermediateState(const Node* node) const;
    /// The span-attribute keys of node aggregation, built on first use and kept.
    const AttributeKeySet& getAggregationAttributeKeys();
    AggregationRuleContainer& aggregationRuleContainer() noexcept { return *m_aggregationRules; }
    /// The local-path aggregation of the sending thread's local-path pass (made on first use).
    LocalPathAggregator& localPathAggregator();

private:
    void setupSampling(util::RuntimeConfig& config);
    void resetSamplingAfterFork();

    std::atomic<std::int32_t> m_trafficManagementExponent{TRAFFIC_MANAGEMENT_OFF};
    RootPathGate m_rootPathGate;
    LocalPathDeregisteredHook m_localPathDeregisteredHook = nullptr;
    void* m_localPathDeregisteredContext = nullptr;
    std::unique_ptr<sampling::SamplingController> m_defaultSamplingController;
    mutable std::int32_t m_samplingControllersLock = 0;
    std::map<std::uint64_t, std::unique_ptr<sampling::SamplingController>> m_samplingControllers;
    sampling::PathAnalyzer m_pathAnalyzer;
    std::unique_ptr<sampling::FirstNodeSampler> m_firstNodeSamplerImpl;
    std::unique_ptr<sampling::SamplingUrlMatcher> m_urlMatcher;
    std::unique_ptr<sampling::SamplingRpcMatcher> m_rpcMatcher;
    std::unique_ptr<util::normalizer::sql::INormalizer> m_sqlNormalizer;
    std::unique_ptr<AttachmentProcessingTask> m_attachmentProcessingTask;
    std::unique_ptr<NodeProcessor> m_nodeProcessor;
    void configureNodeProcessingTasks();
    std::unique_ptr<AggregationRuleContainer> m_aggregationRules;
    util::RuntimeBooleanProperty m_simpleCustomServiceAggregation;
    util::AtomicOnce m_aggregationAttributeKeysOnce;
    std::unique_ptr<LocalPathAggregator> m_localPathAggregator;
    std::unique_ptr<AttributeKeySet> m_aggregationAttributeKeys;

    // Method nodes and the node pool. Read at every method enter: a line of their own, apart
    // from the members other threads write (the sending thread's scratch, the time-outs).
    alignas(64) std::atomic<IFirstNodeSampler*> m_firstNodeSampler{nullptr};
    std::atomic<const IPathCpuTimeProvider*> m_pathCpuTimeProvider{nullptr};

    // Time-outs and deferred tasks.
    alignas(64) TimeoutHandler m_timeoutHandler;

    // Sending cycle.
public:
    /// One sending cycle of the sub-path sender: writes the finished (and, by the state, the
    /// running) paths into messages of the allocator and hands them to the visitor.
    void sendPaths(agent::communication::MessageAllocator& allocator,
                   ISubPathMessageVisitor& visitor, SendState state);
    CorrelationSerializer& serializer() noexcept { return m_serializer; }

private:
    void growLanes();

    CorrelationSerializer m_serializer;
    // The paths handed to the serializer in a cycle, and those it left over.
    std::vector<SubPath*> m_cyclePaths;
    std::vector<SubPath*> m_notProcessedPaths;
    bool m_lanesExpanded = false;

    // Links and tags.
    void initLinks();
    void resetLinksAfterFork();
    void logLinkCreation(const char* apiName, const Link& link, HLink handle, const char* place);
    /// Hangs a link node below the path's current node (depth: one below it, 0 without one)
    /// and counts it.
    void addLinkNode(SubPath& path, Node::UniquePtr node, std::shared_ptr<Link> link, bool sync,
                     std::int32_t linkSensorId, std::int64_t entryTime, std::uint16_t depth);
    static std::uint16_t linkNodeDepth(const SubPath& path) noexcept;
    std::unique_ptr<LinkAccessor> m_linkAccessor;
    std::unique_ptr<IgnoredLinks> m_ignoredLinks;
    std::atomic<std::uint32_t> m_unownedLinksTotal{0};
    std::atomic<std::uint32_t> m_unknownPayloadLinks{0};
    std::atomic<bool> m_maximumTagDepthReported{false};
    std::atomic<bool> m_canaryBitMismatchReported{false};
    std::atomic<bool> m_blobPayloadsOmittedReported{false};
    std::atomic<std::uint8_t> m_incorrectHeaderWarnings{10};

    // Span links from tags.
public:
    /// A span link from a binary tag (from `offset` on) and the W3C texts; touches no path.
    /// Empty (with a throttled warning) when they give no link.
    SpanLink createSpanLink(const std::uint8_t* blob, std::uint32_t size, std::uint32_t offset,
                            const char* traceParent, const char* traceState);
    // Autosensor samples of paths and local links.
public:
    /// Stores one sample: for a path handle with sample type UNDEFINED in the autosensor
    /// attachment of the path's current node; otherwise (or when that fails), for a local path
    /// whose path allows asynchronous autosensor data, in its main path's record of the local
    /// link it started from (as INDIRECT); for a local link handle in the main path's record
    /// of that link, thread and sample type. True while path creation is off and for ignored
    /// and dropped handles; false when refused.
    bool setAutoSensorAttachmentField(HTrelline handle, const AttachmentValue& value,
                                      SampleType sampleType, std::uint64_t threadId,
                                      const std::optional<util::HashableString>& threadName,
                                      std::int32_t creationValue);
    /// setAutoSensorAttachmentField without a thread name: the sampler's and the export's way.
    bool addAutoSensorSample(HTrelline handle, const AttachmentValue& value, SampleType sampleType,
                             std::uint64_t threadId, std::int32_t creationValue);
    // Local links and local-path start.
public:
    /// A local link on the current node of a path (a main path or one of its local paths) for
    /// work handed to another thread; a negative time stamp means now. 0 when no link is made;
    /// handles of paths that are not recorded come back marked, never refused.
    HLink createLocalLink(HTrelline path, std::int64_t timestamp,
                          const LocalLinkBehaviour& behaviour);
    /// Continues the trace of a local link as a local path of its main path: its handle, an
    /// orphaned path's handle when the main path cannot take it (always when the main path is
    /// gone or finalized, else with correlation.experimental.enableOrphaningAllLocalPathFails),
    /// a dropped local path handle, or 0.
    HTrelline startLocalPath(std::int32_t sensorId, std::int64_t timestamp, HLink localLink,
                             const OptionalPathData& optionalData);
    /// The handle of the main path (in its slot) that a local path or local link handle names.
    static HTrelline mainHandleOf(HTrelline handle) noexcept;

private:
    /// Conditions of the local-path calls logged the first time only.
    enum class LocalPathOnce : std::size_t {
        CREATE_AGENT_DISABLED,
        START_AGENT_DISABLED,
        INVALID_LINK,
        MAIN_PATH_GONE,
        TOO_MANY,
        FINALIZED,
        TRUNCATED,
        POOL_EXHAUSTED,
        NOT_REGISTERED,
        DB_NODE_LINK,
        COUNT
    };
    bool firstTime(LocalPathOnce which) noexcept;
    /// The main path in the slot of the handle, held by its access count (the main path's own
    /// thread goes on using it), with its slot mark; null when the handle names none.
    std::pair<SubPath*, bool> holdMainPath(HTrelline mainHandle, PathAccessGuard& guard);
    void logLocalPathFallback(LocalPathOnce which, const char* message, bool orphan, HLink link,
                              const SubPath* main);
    /// What a local path start that cannot register gives: 0, or an orphaned path (with the
    /// main path's TraceId and the link's node span id when so configured).
    HTrelline startLocalPathFallback(std::int32_t sensorId, std::int64_t timestamp, HLink link,
                                     const OptionalPathData& optionalData, SubPath* main,
                                     bool orphan);

    std::array<std::atomic<bool>, static_cast<std::size_t>(LocalPathOnce::COUNT)> m_localPathOnce{};

public:
    /// Whether the once-per-core line about local links beneath database nodes is due.
    bool firstDatabaseNodeLocalLink() noexcept { return firstTime(LocalPathOnce::DB_NODE_LINK); }

    // Local paths in the sending cycle.
public:
    /// The scratch lists of a main path's local-path processing, reused across cycles (the
    /// sending thread only): the registered local paths and the finished list taken whole.
    std::vector<SubPath*>& takenLocalPaths() noexcept { return m_takenLocalPaths; }
    std::vector<SubPath*>& takenFinishedLocalPaths() noexcept { return m_takenFinishedLocalPaths; }

private:
    std::vector<SubPath*> m_takenLocalPaths;
    std::vector<SubPath*> m_takenFinishedLocalPaths;

private:
    /// The path-handle half of setAutoSensorAttachmentField.
    bool setPathAutoSensorSample(HTrelline handle, const AutoSensorContext& context);
    // Span export.
public:
    /// The process resource attributes as the Resource of the span export: encoded once, on
    /// the first call (with the allocator and the buffer), then kept. Empty when the encoding
    /// failed; later process attributes are refused either way.
    std::string_view
    getPreSerializedResourcesForSpans(agent::communication::MessageAllocator& allocator,
                                      protostream::OutputBuffer& buffer);
    /// The sub-path resource attributes into the metadata of a path's first message, at most
    /// the configured count; whether they were written.
    bool writeSubPathResourceAttributes(
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& encoder);
    /// The span-protocol logging switch "debugLogSpanProtocolNative" (registered here, false by
    /// default), which the agent copies into the start-up configuration.
    static bool readSpanProtocolLogging(util::RuntimeConfig& config);
    // Node aggregation at method exit.
public:
    /// Marks a node that the aggregation may take (a database node, or one of the
    /// low-contributor sensor) as candidate and its aggregation data as complete.
    void finishAggregationState(Node& node) const noexcept;
};

} // namespace correlation
