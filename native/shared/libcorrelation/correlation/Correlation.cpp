#include <correlation/Correlation.h>

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/CoarseClock.h>
#include <correlation/ICorrelationEventNotification.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/LinkAccessor.h>
#include <correlation/PathStartContext.h>
#include <correlation/SubPathContextTable.h>
#include <correlation/SubPathPool.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/localpath/LocalPathAggregator.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>
#include <correlation/linking/IgnoredLinks.h>
#include <correlation/node/NodePool.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/sampling/FirstNodeSampler.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <basics/random/Random.h>
#include <osapi/IClock.h>
#include <osapi/ICurrentThreadCpuTime.h>
#include <osapi/clocks/ClockGettimeClock.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>
#include <util/normalizer/sql/INormalizer.h>

#include <algorithm>

namespace correlation {

namespace {

constexpr std::uint32_t MIN_LANE_SIZE = 256;
// The largest slot number a handle carries.
constexpr std::uint32_t MAX_LANE_SIZE = 8191;
constexpr std::uint32_t DEFAULT_LANE_COUNT = 4;
constexpr std::uint32_t LAST_NODE_SERIAL_NO = 0x7ffffffe;

constexpr std::int64_t SECOND = 1'000'000'000LL;
constexpr std::int64_t MINUTE = 60 * SECOND;
constexpr std::int64_t HOUR = 60 * MINUTE;

} // namespace

void SubPathReleaser::operator()(SubPath* subPath) const noexcept
{
    if (correlation != nullptr) {
        correlation->releaseSubPath(subPath);
    }
}

std::uint32_t Correlation::accessorLaneSize(std::uint32_t configured, bool pathCreationDisabled)
{
    return pathCreationDisabled ? 1 : std::clamp(configured, MIN_LANE_SIZE, MAX_LANE_SIZE);
}

Correlation::Correlation(
    bool workerMode, agent::AgentType agentType, CorrelationState* correlationState,
    util::RuntimeConfig& config, const CorrelationRuntimeConfig::ExternDefaults& externDefaults,
    const CorrelationStartupConfig& startupConfig, util::IStringCache& stringCache,
    agent::communication::IHostnameResolving* hostnameResolving, util::Log& log,
    std::unique_ptr<SharedTagIdProvider> sharedTagIdProvider,
    std::unique_ptr<SharedCommonStates> sharedCommonStates, const osapi::IClock* clock,
    const osapi::ICurrentThreadCpuTime* currentThreadCpuTime,
    const util::IClockProvider* clockProvider, agent::serveridlogic::ServerIdLogic& serverIdLogic,
    util::IAgentStateProvider& agentState, AttachmentPool* attachmentPool,
    const agent::communication::AgentId64& agentId, id::TenantId tenantId,
    std::string_view agentText)
    : m_workerMode(workerMode), m_agentType(agentType), m_agentId(agentId), m_tenantId(tenantId),
      m_agentText(agentText), m_log(log), m_startup(startupConfig), m_stringCache(stringCache),
      m_sharedTagIdProvider(std::move(sharedTagIdProvider)),
      m_sharedCommonStates(std::move(sharedCommonStates)), m_serverIdLogic(serverIdLogic),
      m_agentState(agentState), m_attachmentPool(attachmentPool),
      m_clock(UTIL_REQUIRE_NOT_NULL(clock)), m_currentThreadCpuTime(currentThreadCpuTime),
      m_clockProvider(clockProvider), m_state(correlationState),
      m_config(config, externDefaults, startupConfig, log),
      m_debugFlags(createCorrelationDebugFlags(config)),
      m_warningLimiter(log, m_debugFlags.logWarnings, nullptr), m_warningLog(m_warningLimiter, log),
      m_throttles(makeReportThrottles())
{
    // Both are final: a clock of either kind reads exactly clock_gettime on its id.
    if (const auto* direct = dynamic_cast<const osapi::clocks::ClockGettimeClock*>(m_clock)) {
        m_directClockId = direct->id();
    } else if (dynamic_cast<const osapi::clocks::StdChronoSteadyClock*>(m_clock) != nullptr) {
        m_directClockId = CLOCK_MONOTONIC;
    }
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    const std::uint32_t laneSize =
        accessorLaneSize(m_startup.subPathAccessorLaneSize, m_startup.pathCreationDisabled);
    const bool laneCountFixed = settings.laneCountFixed;
    m_accessor = std::make_unique<SubPathAccessor>(
        laneSize, laneCountFixed ? settings.subPathAccessorLaneCount.get() : DEFAULT_LANE_COUNT,
        !laneCountFixed, &m_timeoutHandler);
    m_subPathContexts = std::make_unique<SubPathContextTable>();

    // Exactly one process of a forking server prints the settings.
    m_printsSettings = !m_sharedCommonStates || m_sharedCommonStates->claimSettingsPrint();

    UTIL_ASSERT_TEXT(clockProvider != nullptr, "clockProvider!=nullptr");
    PathStartContext::current().reset();
    UTIL_ASSERT_TEXT(correlationState != nullptr, "correlationState!=nullptr");
    m_stateData = correlationState->getData();
    CoarseClock::update(true);
    UTIL_ASSERT_TEXT(correlationState->getPoolData() != nullptr, "poolData!=nullptr");

    // A test switch keeps at most one free node (and path) in the pools.
    const bool poolsDisabled =
        config.registerBoolean("correlation.test.disableNodePathPools", false).get();
    m_nodePool = std::make_unique<NodePool>(
        &settings.absoluteNodeLimit.cell(), correlationState->getPoolData(),
        poolsDisabled ? 1 : NodePool::DEFAULT_RESERVED,
        poolsDisabled ? 1 : NodePool::DEFAULT_KEEP_LIMIT);
    m_pathPool = createPathPool(config, settings, *correlationState->getPoolData());

    UTIL_ASSERT_TEXT(m_stateData != nullptr, "stateData!=nullptr");
    UTIL_ASSERT_TEXT(currentThreadCpuTime != nullptr, "currentThreadCpuTime!=nullptr");
    UTIL_ASSERT_TEXT(attachmentPool != nullptr, "attachmentPool!=nullptr");

    m_attachmentPool->bindLimit(&settings.absoluteAttachmentLimit.cell());
    setHostnameResolving(hostnameResolving);
    // The record only points at the agent's attributes: the core keeps its own copy.
    if (m_startup.agentResourceAttributes != nullptr) {
        setOpenTelemetryResourceAttributes(
            std::make_shared<const agent::OpenTelemetryPairs>(*m_startup.agentResourceAttributes));
        m_startup.agentResourceAttributes = nullptr;
    }
    // Settings report: the table, then the traffic management, then the URL- and RPC-based
    // sampling as configured at start (the sampling set-up prints those).
    m_settingsReport.store(m_printsSettings, std::memory_order_relaxed);
    if (m_printsSettings) {
        printSettingsTable(config);
    }
    setupSampling(config);
    initLinks();
    initializeAttachments();
    configureNodeProcessingTasks();
}

void Correlation::setHostnameResolving(agent::communication::IHostnameResolving* resolving) noexcept
{
    m_hostnameResolving.store(resolving, std::memory_order_release);
    m_hasHostnameResolving.store(resolving != nullptr, std::memory_order_release);
}

Correlation::~Correlation()
{
    try {
        releaseAllPaths();
    } catch (...) {
        // The paths go with their storage below.
    }
    if (m_attachmentPool != nullptr) {
        m_attachmentPool->release();
    }
}

std::array<Correlation::ReportThrottleSlot, Correlation::REPORT_THROTTLE_COUNT>
Correlation::makeReportThrottles()
{
    constexpr std::int64_t intervals[REPORT_THROTTLE_COUNT] = {
        30 * SECOND, HOUR, 15 * MINUTE, 15 * MINUTE, 15 * MINUTE, 15 * MINUTE,
        15 * MINUTE, HOUR, 6 * HOUR,    6 * HOUR,    6 * HOUR,    6 * HOUR,
        6 * HOUR,    HOUR, HOUR,        HOUR,     HOUR};
    std::array<ReportThrottleSlot, REPORT_THROTTLE_COUNT> slots{};
    for (std::size_t i = 0; i < REPORT_THROTTLE_COUNT; ++i) {
        slots[i].trigger = util::TimedTrigger(intervals[i]);
    }
    return slots;
}

bool Correlation::shallReport(ReportThrottle which, bool force) noexcept
{
    ReportThrottleSlot& slot = m_throttles[which];
    util::detail::SpinWordGuard guard(slot.lock);
    return slot.trigger.trigger(force);
}

util::TimedTrigger Correlation::reportThrottle(ReportThrottle which) const noexcept
{
    const ReportThrottleSlot& slot = m_throttles[which];
    util::detail::SpinWordGuard guard(slot.lock);
    return slot.trigger;
}

void Correlation::widenReportInterval(ReportThrottle which, std::int64_t maxIntervalNanos) noexcept
{
    ReportThrottleSlot& slot = m_throttles[which];
    util::detail::SpinWordGuard guard(slot.lock);
    slot.trigger.interval = std::min(slot.trigger.interval * 2, maxIntervalNanos);
}

void Correlation::initialize(const InitializeArgs& args)
{
    if (args.localPathsEnabled) {
        m_localPathsEnabled.store(true);
        if (settingsReport()) {
            printLocalPathSettings();
        }
    }
    if (args.spanSensorDropping) {
        m_spanSensorDropping.store(true);
        if (settingsReport()) {
            logSetting("Span sensor dropping", "true");
        }
    }
    m_statisticsCollector = args.statisticsCollector;
    m_autosensorStatistics = args.autosensorStatistics;
    setMethodCache(args.methodCache);
    m_supportAlert = args.supportAlert;
    const std::int32_t oldClusterId = m_clusterId.exchange(args.clusterId);
    if (util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG) && m_debugFlags.logPath.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "Correlation: clusterId changed from {} to {}", oldClusterId,
                                args.clusterId);
    }
    if (args.samplingConfiguration) {
        applySamplingConfiguration(args.samplingConfiguration);
    }
    if (args.podName) {
        logSetting("Setting Kubernetes POD name", std::string(*args.podName).c_str());
        m_podName = *args.podName;
    }
}

void Correlation::onRuntimeConfigUpdate(
    const std::optional<std::string_view>& samplingConfiguration)
{
    m_config.update(m_log);
    applySamplingConfiguration(samplingConfiguration);
    applyTrafficManagementExponent(m_debugFlags.logAdaptiveSampling.get());
    wakeSender();
}

void Correlation::setSubPathSender(ISubPathMessageVisitor* sender) noexcept
{
    m_sender.store(sender, std::memory_order_release);
}

void Correlation::clearSubPathSender(ISubPathMessageVisitor* sender) noexcept
{
    m_sender.compare_exchange_strong(sender, nullptr, std::memory_order_acq_rel);
}

void Correlation::setPathStartObserver(ICorrelationEventNotification* observer) noexcept
{
    m_pathStartObserver.store(observer, std::memory_order_release);
}

void Correlation::notifyPathStarted()
{
    ICorrelationEventNotification* observer = m_pathStartObserver.load(std::memory_order_acquire);
    if (observer == nullptr) {
        return;
    }
    m_firstPathStart.run([] { CoarseClock::update(true); });
    observer->onPathStarted(*this);
}

bool Correlation::isSenderWakeable() const noexcept
{
    return !m_workerMode && m_sender.load(std::memory_order_acquire) != nullptr;
}

void Correlation::wakeSender()
{
    if (m_workerMode) {
        return;
    }
    if (ISubPathMessageVisitor* sender = m_sender.load(std::memory_order_acquire)) {
        sender->wakeUp();
    }
}

bool Correlation::hasPathsInUse() const noexcept
{
    return m_pathPool->anyInUseOrdered() || !m_subPathContexts->emptyOrdered();
}

void Correlation::logRemainingPaths()
{
    m_accessor->logShutdownCounts(m_log);
}

std::int32_t Correlation::nextTagId() noexcept
{
    const std::uint32_t value = m_sharedTagIdProvider
                                    ? m_sharedTagIdProvider->next()
                                    : m_localTagId.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::int32_t>(value & 0x7FFFFFFFu);
}

SerialNo Correlation::nextNodeSerialNo() noexcept
{
    std::uint32_t value = m_nodeSerialNo.fetch_add(1, std::memory_order_relaxed) + 1;
    if (value > LAST_NODE_SERIAL_NO) {
        m_nodeSerialNo.store(1, std::memory_order_relaxed);
        value = m_nodeSerialNo.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Never above LAST_NODE_SERIAL_NO, so always a positive SerialNo.
    return static_cast<SerialNo>(value);
}

std::int64_t Correlation::clockNanos() const
{
    return m_clock->now().time_since_epoch().count();
}

bool Correlation::deactivate()
{
    const bool wasActive = m_active.exchange(false, std::memory_order_acq_rel);
    if (wasActive) {
        logSetting("Path creation/sending", "DISABLED");
    }
    return wasActive;
}

void Correlation::releaseAllPaths() noexcept
{
    if (!m_accessor) {
        return;
    }
    m_accessor->deleteAllWithoutProcessing(*this);
}

void Correlation::resetAfterFork()
{
    resetAttachmentsAfterFork();
    // The child has only the forking thread: no lock or API call of the parent's other threads
    // is held any more.
    m_nodePool->resetAfterFork();
    m_pathPool->resetAfterFork();
    m_accessor->resetLocksAfterFork();
    m_state->resetLocksAfterFork();
    for (ReportThrottleSlot& slot : m_throttles) {
        slot.lock = 0;
    }
    releaseAllPaths();
    m_serializer.releaseAllAfterFork(*this);
    // After the parent's paths left their slots: none of them holds a place any more.
    m_timeoutHandler.resetAfterFork();
    // The parent's paths are gone, and so is any API call that held one of them.
    m_pathPool->resetAfterFork();
    // The child must not draw the random numbers (TraceIds, lane selectors) its parent draws.
    basics::random::threadGenerator().reseed();
    resetSamplingAfterFork();
    m_subPathContexts->resetAfterFork();
    resetLinksAfterFork();
}

} // namespace correlation
