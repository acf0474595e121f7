#pragma once

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathCreationContext.h>
#include <correlation/RootPathGate.h>
#include <correlation/ShallLogWarningLog.h>
#include <correlation/WarningLimiter.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/subpath/SubPathUniquePtr.h>

#include <agent/AgentType.h>
#include <agent/communication/AgentId64.h>
#include <id/Ids.h>
#include <util/AtomicOnce.h>
#include <util/HashableString.h>
#include <util/RuntimeProperty.h>
#include <util/TimedTrigger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_set>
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

struct Protocols__Messages__Configuration__AgentPathSamplingConfiguration;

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

namespace util::normalizer::sql {
class INormalizer;
} // namespace util::normalizer::sql

namespace correlation {

class AggregationRule;
class AggregationRuleContainer;
class AttachmentPool;
class Node;
class AutosensorStatistics;
class IPathStartObserver;
class ISubPathMessageVisitor;
class IFirstNodeSampler;
class IPathCpuTimeProvider;
class MethodCache;
class NodePool;
class StatisticsCollector;
class SupportAlert;
class SharedCommonStates;
class SharedTagIdProvider;
class SubPath;
class SubPathAccessor;
class SubPathPool;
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
    /// The CPU time of a path's thread for a forced end; none: open nodes stay open.
    void setPathCpuTimeProvider(const IPathCpuTimeProvider* provider) noexcept
    {
        m_pathCpuTimeProvider.store(provider, std::memory_order_release);
    }
    /// -1 without a provider or a value.
    std::int64_t getPathCpuTime(HTrelline handle) const;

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

    // Paths: start, end and release; pools and pool reports.
public:
    /// Opens a path: its handle; 0 when refused; an ignored handle when the path is counted
    /// but not recorded; a fresh tag id when path creation is disabled. A start time of -1 is
    /// now.
    HTrelline startPath(std::int32_t sensorId, std::int64_t startTime, HLink link,
                        const ExternalPathData& externalData,
                        const OptionalPathData& optionalData, bool orphaned = false);
    /// Ends a path (an end time of -1 is now); false with a warning for a handle that names
    /// no running path.
    bool endPath(HTrelline handle, std::int64_t endTime);
    /// Starts the path as an orphaned main path.
    void markOrphaned(SubPath* path);
    bool isIgnoredPath(HTrelline handle);
    bool isValidPath(HTrelline handle);
    /// Keeps the first non-zero error code on the path; false for code 0.
    bool signalError(HTrelline handle, std::uint8_t code);

    /// A sub-path from the path pool after the admission checks, not started; empty (with the
    /// skip counted and reported) when the agent or a pool is at its limit. `paths` is the
    /// number of path starts so far, for the report.
    SubPathUniquePtr allocateSubPath(std::int64_t paths = 0);
    /// Gives a sub-path and its content back to the pool. One that an API call still holds
    /// goes back once the call has left it (at a later release).
    void releaseSubPath(SubPath* subPath) noexcept;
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

    /// A span-attribute key that node aggregation reads, with its two numbers.
    struct AggregationAttributeKey {
        util::HashableString key;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
    };
    struct AggregationAttributeKeyHash {
        std::size_t operator()(const AggregationAttributeKey& k) const noexcept;
    };
    struct AggregationAttributeKeyEqual {
        bool operator()(const AggregationAttributeKey& a,
                        const AggregationAttributeKey& b) const noexcept;
    };
    using AggregationAttributeKeySet =
        std::unordered_set<AggregationAttributeKey, AggregationAttributeKeyHash,
                           AggregationAttributeKeyEqual>;

    /// Registers a rule for an agent type; true without registering while inactive.
    bool registerAggregationRule(agent::AgentType agentType, AggregationRule* aggregationRule);
    /// Whether a node still holds intermediate aggregation state.
    bool hasIntermediateState(const Node* node) const;
    /// The span-attribute keys of node aggregation, built on first use and kept.
    const AggregationAttributeKeySet& getAggregationAttributeKeys();
    AggregationRuleContainer& aggregationRuleContainer() noexcept { return *m_aggregationRules; }

private:
    void setupSampling(util::RuntimeConfig& config);
    void resetSamplingAfterFork();
    void logSetting(const char* label, const char* value);

    std::atomic<std::int32_t> m_trafficManagementExponent{TRAFFIC_MANAGEMENT_OFF};
    RootPathGate m_rootPathGate;
    std::unique_ptr<sampling::SamplingController> m_defaultSamplingController;
    mutable std::int32_t m_samplingControllersLock = 0;
    std::map<std::uint64_t, std::unique_ptr<sampling::SamplingController>> m_samplingControllers;
    sampling::PathAnalyzer m_pathAnalyzer;
    std::unique_ptr<sampling::FirstNodeSampler> m_firstNodeSamplerImpl;
    std::unique_ptr<sampling::SamplingUrlMatcher> m_urlMatcher;
    std::unique_ptr<sampling::SamplingRpcMatcher> m_rpcMatcher;
    std::unique_ptr<util::normalizer::sql::INormalizer> m_sqlNormalizer;
    std::unique_ptr<AggregationRuleContainer> m_aggregationRules;
    util::RuntimeBooleanProperty m_simpleCustomServiceAggregation;
    util::AtomicOnce m_aggregationAttributeKeysOnce;
    std::unique_ptr<AggregationAttributeKeySet> m_aggregationAttributeKeys;

    // Method nodes and the node pool.
    std::atomic<IFirstNodeSampler*> m_firstNodeSampler{nullptr};
    std::atomic<const IPathCpuTimeProvider*> m_pathCpuTimeProvider{nullptr};
};

} // namespace correlation
