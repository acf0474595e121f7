// The pools of the tracing core as path start sees them: the admission of a new path, the
// PATH-CREATION-SKIPPED report, the thresholds and load level read by the sending side, and
// the POOL text of the statistics lines.

#include <correlation/Correlation.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/SubPathPool.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <agent/communication/IHostnameResolving.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/IAgentStateProvider.h>
#include <util/IStringCache.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/ThrottleNotes.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace correlation {

namespace {

using PoolData = CorrelationState::PoolData;

// The pool data of the correlation state, in its order.
enum PoolValue : int {
    PATHS,
    PATHS_MAX,
    IGNORED,
    IGNORED_MAX,
    LOCAL,
    LOCAL_MAX,
    NODES,
    NODES_MAX,
    ATTACHMENTS,
    PATHS_RUNNING_MAX,
    IGNORED_RUNNING_MAX,
    LOCAL_RUNNING_MAX,
    NODES_RUNNING_MAX,
};

std::int64_t value(const PoolData& data, PoolValue which) noexcept
{
    return data.values[which].load(std::memory_order_relaxed);
}

std::uint64_t nonNegative(std::int64_t v) noexcept
{
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// The since-last maximum, taken and folded into its running maximum: (since last, running).
std::pair<std::int64_t, std::int64_t> takeMaximum(PoolData& data, PoolValue sinceLast,
                                                  PoolValue running) noexcept
{
    const std::int64_t last = data.values[sinceLast].exchange(0, std::memory_order_relaxed);
    std::int64_t overall = data.values[running].load(std::memory_order_relaxed);
    while (last > overall &&
           !data.values[running].compare_exchange_weak(overall, last, std::memory_order_relaxed)) {
    }
    return {last, std::max(last, overall)};
}

// The rounded percentage of the pool texts (0 for a limit of 0).
std::int64_t percent(std::uint64_t used, std::uint64_t limit) noexcept
{
    if (limit == 0) {
        return 0;
    }
    return std::llround(static_cast<double>(static_cast<float>(used)) * 100.0 /
                        static_cast<double>(limit));
}

constexpr std::uint32_t LOAD_LEVEL_NORMAL = 1;
constexpr std::uint32_t LOAD_LEVEL_HIGH = 2;

} // namespace

std::unique_ptr<SubPathPool>
Correlation::createPathPool(util::RuntimeConfig& config,
                            const CorrelationRuntimeConfig::Values& values,
                            CorrelationState::PoolData& poolData)
{
    // A test switch: every pool keeps one element at most, so reuse stands out.
    const bool unpooled =
        config.registerBoolean("correlation.test.disableNodePathPools", false).get();
    SubPathPool::SubPoolSettings ordinary{&values.absoluteSubPathLimit.cell(), unpooled ? 1u : 256u,
                                          unpooled ? 1u : 2048u, &poolData.values[PATHS],
                                          &poolData.values[PATHS_MAX]};
    SubPathPool::SubPoolSettings local{&values.absoluteLocalPathLimit.cell(), unpooled ? 1u : 0u,
                                       unpooled ? 1u : 2048u, &poolData.values[LOCAL],
                                       &poolData.values[LOCAL_MAX]};
    return std::make_unique<SubPathPool>(ordinary, local, &values.additionalIgnoredSubPaths.cell(),
                                         &poolData.values[IGNORED], &poolData.values[IGNORED_MAX]);
}

SubPathUniquePtr Correlation::allocateSubPath(std::int64_t paths, std::uint32_t shardHint)
{
    const char* reason = nullptr;
    CorrelationState::Counter skip = CorrelationState::SKIPPED_AGENT_RESOURCE;
    if (m_sharedCommonStates && m_sharedCommonStates->isResourceLimitReached()) {
        reason = "Agent reached resource limit (dispatcher via Multiprocesshandler)";
    } else if (m_agentState.getBufferPressure().limitReached) {
        reason = "Agent reached resource limit (dispatcher)";
    } else {
        if (m_nodePool->isOnLimit()) {
            reason = "Correlation Node pool is on limit";
            skip = CorrelationState::SKIPPED_NODE_POOL;
        } else if (m_attachmentPool->getInUse() >= m_attachmentPool->getLimit()) {
            reason = "Correlation Attachment pool is exhausted";
            skip = CorrelationState::SKIPPED_ATTACHMENT_POOL;
        } else if (SubPath* path = m_pathPool->allocate(SubPathPool::ORDINARY, shardHint)) {
            m_state->counters().increment(CorrelationState::ALLOCS);
            return SubPathUniquePtr(path, SubPathReleaser{this});
        } else {
            reason = "Correlation Path pool is exhausted";
            skip = CorrelationState::SKIPPED_PATH_POOL;
        }
    }
    m_state->counters().increment(skip);
    reportPathCreationSkipped(paths, reason);
    return SubPathUniquePtr(nullptr, SubPathReleaser{this});
}

void Correlation::leavePath(SubPath& subPath) noexcept
{
    // A main path's local paths go with it. Nodes, attachments and links go with the
    // sub-path's reset when the pool takes it back.
    if (subPath.hasMainPathInfo()) {
        try {
            subPath.releaseLocalPaths(*this);
        } catch (...) {
            // Only an assertion can throw here; the path itself still goes back.
        }
    }
    // A path the time-out pass made a long-runner while it was leaving its slot.
    m_timeoutHandler.pathLeftSlot(subPath);
}

void Correlation::releaseSubPath(SubPath* subPath) noexcept
{
    if (subPath == nullptr) {
        return;
    }
    leavePath(*subPath);
    m_pathPool->release(subPath);
}

void Correlation::releaseSubPaths(std::span<SubPath* const> subPaths) noexcept
{
    for (SubPath* subPath : subPaths) {
        if (subPath != nullptr) {
            leavePath(*subPath);
        }
    }
    m_pathPool->releaseAll(subPaths);
}

void Correlation::countIgnoredPath(SubPath& path) noexcept
{
    m_pathPool->countIgnored(path);
}

std::uint32_t Correlation::pathsInUse() const noexcept
{
    return static_cast<std::uint32_t>(nonNegative(m_pathPool->getInUse()) +
                                      nonNegative(m_pathPool->getLocalInUse()));
}

void Correlation::reportPathCreationSkipped(std::int64_t paths, std::string_view reason)
{
    const auto& c = m_state->counters().values;
    const auto count = [&c](CorrelationState::Counter which) {
        return c[which].load(std::memory_order_relaxed);
    };
    const std::int64_t skipped = count(CorrelationState::SKIPPED_AGENT_RESOURCE) +
                                 count(CorrelationState::SKIPPED_PATH_ACCESSOR) +
                                 count(CorrelationState::SKIPPED_NODE_POOL) +
                                 count(CorrelationState::SKIPPED_PATH_POOL) +
                                 count(CorrelationState::SKIPPED_ATTACHMENT_POOL);
    if (!shallReport(PATH_CREATION_SKIPPED)) {
        return;
    }
    if (paths <= 0 || paths < skipped) {
        return;
    }
    const std::string note = util::occurrenceNote(reportThrottle(PATH_CREATION_SKIPPED));
    const int level =
        m_debugFlags.logLoadTesting.get() ? util::Log::LEVEL_INFO : util::Log::LEVEL_WARNING;
    util::Log::logFormatted(&m_log, level,
                            "PATH-CREATION-SKIPPED: Currently {} of {} ({} %) paths skipped due to "
                            "resource limitations (last reason: {}) {} {}",
                            skipped, paths, skipped * 100 / paths, reason, note,
                            m_state->getPathStatisticsString());
    widenReportInterval(PATH_CREATION_SKIPPED, MAX_PATH_CREATION_SKIPPED_INTERVAL);
}

std::optional<std::optional<std::string>> Correlation::poolThresholdReached(bool withText) const
{
    const auto& settings = m_config.current();
    const PoolData& pools = *m_state->getPoolData();
    struct Candidate {
        const char* name;
        std::uint64_t used;
        std::uint32_t limit;
        std::uint32_t threshold;
    };
    const Candidate candidates[] = {
        {"MainPath", nonNegative(value(pools, PATHS)), settings.absoluteSubPathLimit.get(),
         settings.pathPoolPercentageThreshold.get()},
        {"LocalPath", nonNegative(value(pools, LOCAL)), settings.absoluteLocalPathLimit.get(),
         settings.pathPoolPercentageThreshold.get()},
        {"Node", nonNegative(value(pools, NODES)), settings.absoluteNodeLimit.get(),
         settings.nodePoolPercentageThreshold.get()},
    };
    for (const Candidate& pool : candidates) {
        // In 64 bits, so that the largest limit + 1 does not wrap to 0.
        if (pool.used * 100 / (std::uint64_t{pool.limit} + 1) >= pool.threshold) {
            if (!withText) {
                return std::optional<std::string>{};
            }
            return std::optional<std::string>{
                fmt::format("{} Pool threshold of {}% reached: {}", pool.name, pool.threshold,
                            logging::getPercentString(pool.used, pool.limit))};
        }
    }
    return std::nullopt;
}

int Correlation::getLoadLevel() const noexcept
{
    const auto& settings = m_config.current();
    const PoolData& pools = *m_state->getPoolData();
    const std::uint64_t sampled = nonNegative(value(pools, PATHS) - value(pools, IGNORED));
    const std::uint32_t localLimit = std::max(settings.absoluteLocalPathLimit.get(), 1u);
    const std::uint32_t nodeLimit = std::max(settings.absoluteNodeLimit.get(), 1u);
    const bool high = percent(sampled, settings.absoluteSubPathLimit.get()) > 50 ||
                      percent(nonNegative(value(pools, LOCAL)), localLimit) > 50 ||
                      percent(nonNegative(value(pools, NODES)), nodeLimit) > 50;
    return high ? LOAD_LEVEL_HIGH : LOAD_LEVEL_NORMAL;
}

std::uint32_t Correlation::getResourceUsagePercent() const noexcept
{
    const PoolData* pools = m_state->getPoolData();
    if (pools == nullptr) {
        return 0;
    }
    const auto& settings = m_config.current();
    const auto share = [](std::uint64_t used, std::uint32_t limit) -> std::uint64_t {
        return limit == 0 ? 0 : used * 100 / limit;
    };
    const std::uint64_t paths =
        nonNegative(std::max(value(*pools, PATHS), value(*pools, PATHS_MAX)));
    const std::uint64_t nodes =
        nonNegative(std::max(value(*pools, NODES), value(*pools, NODES_MAX)));
    const std::uint64_t a = share(paths, settings.absoluteSubPathLimit.get());
    const std::uint64_t b = share(nodes, settings.absoluteNodeLimit.get());
    const std::uint64_t c = share(m_attachmentPool->getInUse(), m_attachmentPool->getLimit());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max({a, b, c}), 100));
}

std::string Correlation::getPoolString()
{
    PoolData* pools = m_state->getPoolData();
    if (pools == nullptr) {
        return {};
    }
    const auto& settings = m_config.current();
    const std::uint64_t capacity = m_pathPool->getCapacity();
    const std::uint64_t paths = nonNegative(value(*pools, PATHS));
    const std::uint64_t ignored = nonNegative(value(*pools, IGNORED));
    const std::uint64_t sampled = paths > ignored ? paths - ignored : 0;
    const auto [pathsMax, pathsRunning] = takeMaximum(*pools, PATHS_MAX, PATHS_RUNNING_MAX);
    const auto [ignoredMax, ignoredRunning] = takeMaximum(*pools, IGNORED_MAX, IGNORED_RUNNING_MAX);
    const auto [localMax, localRunning] = takeMaximum(*pools, LOCAL_MAX, LOCAL_RUNNING_MAX);
    const auto [nodesMax, nodesRunning] = takeMaximum(*pools, NODES_MAX, NODES_RUNNING_MAX);
    // Sub-path contexts, the link table, the serializer's release list and the SQL cache report
    // here once they exist.
    const std::uint64_t contexts = 0;
    const std::uint64_t contextsMax = 0;
    const std::uint64_t links = 0;
    const std::uint64_t releaseList = 0;
    instrumentation::core::IMethodRegistry* registry = methodCache();
    const std::uint64_t methods = registry != nullptr ? registry->size() : 0;
    const std::uint64_t sqls = 0;
    const agent::communication::IHostnameResolving* resolver = hostnameResolving();
    return fmt::format(
        "POOL[Path={} Max({}/{}), SmpPath={}, IgnPath={} Max({}/{})), Local={} Max({}/{}), "
        "IgnCtx={} Max({}/{}), Node={} Max({}/{}), Att={}, Link={}, RelPath={}] "
        "CACHE[Method={}, Str={}, Sql={}, HostN={}] ACCESSOR[{}]",
        logging::getPercentString(paths, capacity), pathsMax, pathsRunning,
        logging::getPercentString(sampled, settings.absoluteSubPathLimit.get()),
        logging::getPercentString(ignored, capacity), ignoredMax, ignoredRunning,
        logging::getPercentString(nonNegative(value(*pools, LOCAL)),
                                  settings.absoluteLocalPathLimit.get()),
        localMax, localRunning,
        logging::getPercentString(contexts, settings.maxIgnoredPathContexts.get()), contextsMax,
        contextsMax,
        logging::getPercentString(nonNegative(value(*pools, NODES)),
                                  settings.absoluteNodeLimit.get()),
        nodesMax, nodesRunning,
        logging::getPercentString(m_attachmentPool->getInUse(), m_attachmentPool->getLimit()),
        links, releaseList, methods, m_stringCache.size(), sqls,
        resolver != nullptr ? resolver->getCacheCapacity() : 0,
        m_accessor->getCurrentStateString());
}

} // namespace correlation
