// Method enter and exit: the method nodes of a path's call stack.

#include <correlation/Correlation.h>

#include <correlation/PathStartContext.h>

#include <correlation/CoarseClock.h>
#include <correlation/IPathCpuTimeProvider.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <osapi/ICurrentThreadCpuTime.h>
#include <util/IAgentStateProvider.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <exception>

namespace correlation {

namespace {

constexpr const char* METHOD_ENTER = "methodEnter";
constexpr const char* METHOD_EXIT = "methodExit";

constexpr int IGNORED_PATHS_IN_USE = 2;
constexpr int IGNORED_PATHS_MAX_SINCE_LAST = 3;

/// Counts the enter as finished on every way out.
class EnterFinishedCount {
public:
    explicit EnterFinishedCount(CorrelationState::Data* data) noexcept : m_data(data)
    {
        m_data->counters.increment(CorrelationState::METHOD_ENTER_BEGUN);
    }
    ~EnterFinishedCount() { m_data->counters.increment(CorrelationState::METHOD_ENTER_FINISHED); }
    EnterFinishedCount(const EnterFinishedCount&) = delete;
    EnterFinishedCount& operator=(const EnterFinishedCount&) = delete;

private:
    CorrelationState::Data* m_data;
};

} // namespace

HTrelline& Correlation::threadLastIgnoredHandle() noexcept
{
    return PathStartContext::current().lastIgnoredHandle();
}

std::int64_t Correlation::getPathCpuTime(HTrelline handle) const
{
    const IPathCpuTimeProvider* provider = m_pathCpuTimeProvider.load(std::memory_order_acquire);
    return provider != nullptr ? provider->getPathCpuTime(handle) : -1;
}

bool Correlation::methodEnter(HTrelline handle, const MethodNodeParameter& parameter,
                              bool measurement)
{
    const auto [stop, result] = checkHandle(handle);
    if (stop) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "methodEnter: {} was called returning {}",
                                    logging::getPathHandleString(handle), result);
        }
        return result;
    }
    EnterFinishedCount finished(m_stateData);

    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, handle, guard, METHOD_ENTER);
    if (path == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodEnter: {} access not valid",
                                    logging::getPathHandleString(handle));
        }
        return false;
    }
    const auto countIgnoredInUse = [this] {
        CorrelationState::PoolData* pools = m_state->getPoolData();
        const std::int64_t before =
            pools->values[IGNORED_PATHS_IN_USE].fetch_add(1, std::memory_order_relaxed);
        std::atomic<std::int64_t>& max = pools->values[IGNORED_PATHS_MAX_SINCE_LAST];
        std::int64_t seen = max.load(std::memory_order_relaxed);
        while (seen < before &&
               !max.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
        }
    };
    if (path->isIgnored()) {
        threadLastIgnoredHandle() = handle;
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "methodEnter: {}, returning TRUE, path is ignored",
                                    path->getDebugString());
        }
        countIgnoredInUse();
        return true;
    }

    // Only the first node of a path that is not a local path is sampled.
    IFirstNodeSampler* sampler = m_firstNodeSampler.load(std::memory_order_acquire);
    if (sampler != nullptr && path->currentNode() == nullptr && !path->isLocalPath()) {
        sampler->sampleFirstNode(*this, *path, parameter.methodId);
        if (path->isIgnored()) {
            // The traffic-control statistics count it once the statistics collector exists.
            if (path->isRoot()) {
                m_stateData->counters.increment(CorrelationState::ROOT_PATHS_IGNORED);
            }
            m_stateData->counters.increment(CorrelationState::PATHS_IGNORED);
            countIgnoredInUse();
            path->dropNextNodeData();
            if (m_debugFlags.logPath.get()) {
                util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                        "methodEnter: {}, returning TRUE, path is now marked as "
                                        "ignored",
                                        path->getDebugString());
            }
            threadLastIgnoredHandle() = handle;
            path->setLockRequired();
            return true;
        }
    }

    Node::UniquePtr node;
    if (m_agentState.isActive(METHOD_ENTER)) {
        node = path->allocateNode(*m_nodePool, *this);
    } else {
        path->addSkippedNode();
    }
    if (!node) {
        path->dropNextNodeData();
        path->addSkippedEnter();
        return true;
    }
    if (path->skippedNodeCount() == 0) {
        path->touchCoarseLastActivity(CoarseClock::now());
    }

    try {
        const std::int64_t t = getTimestampOrNow(parameter.time);
        std::int64_t cpu = parameter.cpuTime;
        if (cpu < 0 && m_startup.captureCpuTimes) {
            cpu = path->getCachedThreadCpuTime(*m_currentThreadCpuTime, t);
        }
        const std::int64_t relative = std::max<std::int64_t>(0, t - path->osStartNanos());

        Node* current = path->currentNode();
        node->type = Node::Method;
        node->depth = current != nullptr ? static_cast<std::uint16_t>(current->depth + 1) : 0;
        node->serialNo = parameter.serialNo;
        node->setFlagWord(parameter.methodValue);
        node->methodId = parameter.methodId;
        node->exitTime32 = -1;
        node->entryTime = relative;
        node->entryCpuTime = cpu;
        node->referenceTime = parameter.referenceTime;
        // The span of a node of the span protocol starts at the path's agent-clock start plus
        // the relative time; it is made with the node spans.

        if (m_debugFlags.logPath.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_DEBUG,
                "methodEnter{}: {}, {}{} {}, nextNodeAttachments({}) {}",
                measurement ? "(suspended)" : "", path->getDebugString(),
                parameter.hasExternalSpanId
                    ? fmt::format("ExtSpanId({}), ", toHexString(parameter.externalSpanId))
                    : std::string(),
                parameter.externalLinkHandle != 0
                    ? fmt::format("ExtHLink({:#018x}), ",
                                  static_cast<std::uint64_t>(parameter.externalLinkHandle))
                    : std::string(),
                node->toDebugString(*this), "",
                logging::getExtTimesString(parameter.time, parameter.cpuTime));
        }
    } catch (const std::exception&) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodEnter: {} initializing Node using serialNo({}) failed.",
                                    path->getDebugString(), parameter.serialNo);
        }
        node.reset();
        path->dropNextNodeData();
        path->addSkippedEnter();
        path->addSkippedNode();
        path->signalError();
        return true;
    }

    if (measurement) {
        node->addReferenceTime(parameter.referenceTime);
        node->beginPause(node->entryTime, node->entryCpuTime, parameter.measurementMode ? 1 : 0);
    }
    // Nodes the aggregation may fold are marked changed when they are aggregated.
    const bool aggregating = m_config.current().methodNodeAggregation.get();
    if (!aggregating) {
        node->setContentChanged(true);
    }
    const std::int64_t relative = node->entryTime;
    path->addMethodNode(*this, std::move(node), parameter);
    path->setLastNodeTime(relative);
    return true;
}

bool Correlation::methodExitInternal(HTrelline handle, const MethodNodeParameter& parameter,
                                     bool exitByException)
{
    const auto [stop, result] = checkHandle(handle);
    if (stop) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "methodExit: {} was called returning {}",
                                    logging::getPathHandleString(handle), result);
        }
        return result;
    }
    const char* suffix = exitByException ? "(exitByException)" : "";
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, handle, guard, METHOD_EXIT);
    if (path == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodExit: {} access not valid {}",
                                    logging::getPathHandleString(handle), suffix);
        }
        return false;
    }
    if (path->isIgnored()) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "methodExit: {}, returning TRUE, path is ignored",
                                    path->getDebugString());
        }
        return true;
    }
    if (!path->isStarted()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodExit: {}, was not started {}", path->getDebugString(),
                                    suffix);
        }
        return false;
    }
    if (path->takeSkippedEnter()) {
        return true;
    }
    Node* current = path->currentNode();
    if (current == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodExit: {} no methodEnter was called {}",
                                    path->getDebugString(), suffix);
        }
        return false;
    }
    if (current->serialNo != parameter.serialNo) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "methodExit: {}, was called with serialNo({}) which should be "
                                    "serialNo({}),{} Current {}",
                                    path->getDebugString(), parameter.serialNo, current->serialNo,
                                    suffix, path->getNodesDebugString(*this));
        }
        return false;
    }
    if (path->skippedNodeCount() == 0) {
        path->touchCoarseLastActivity(CoarseClock::now());
    }
    const std::int64_t t = getTimestampOrNow(parameter.time);
    const auto [exited, newCurrent] = path->popCurrentNode(*this, exitByException);
    if (exited == nullptr) {
        path->dropNextNodeData();
        UTIL_ASSERT_TEXT(path->isTruncated(), "path->isTruncated()");
        return true;
    }
    std::int64_t cpu = parameter.cpuTime;
    if (cpu < 0 && m_startup.captureCpuTimes) {
        cpu = path->getCachedThreadCpuTime(*m_currentThreadCpuTime, t);
    }
    const std::int64_t relative = std::max<std::int64_t>(0, t - path->osStartNanos());
    exited->addReferenceTime(parameter.referenceTime);
    // A window still open here was opened at the node's enter (the exported enter opens one
    // at every node): it spans the node's own run, which is neither idle time nor suspension
    // CPU time. Counted, every node's self duration would fall to 0 or below and its CPU time
    // would be taken out of it and its callers again.
    exited->dropPause();
    exited->setExitTimes(*this, *path, newCurrent, relative, cpu);
    if (m_debugFlags.logPath.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}: {}, {} {}",
                                exitByException ? "methodException" : "methodExit",
                                path->getDebugString(), exited->toDebugString(*this),
                                logging::getExtTimesString(parameter.time, parameter.cpuTime));
    }
    if (exited->databaseNode) {
        exited->applyConnectionPoolToSql();
        exited->takeResultSetAggregation();
    }
    // Nodes waiting for aggregation finish their aggregation state with the aggregation.
    finishAggregationState(*exited);
    exited->setCompleted();
    exited->setContentChanged(true);
    exited->setExited();
    if (m_debugFlags.logWarnings.get() && newCurrent == nullptr && path->isRoot() &&
        path->isNormalPath() && !exited->attachmentsAdded && shallLogWarning()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "Root-path(s) with missing attachment on Root-node detected. "
                                "First {} {}",
                                path->getDebugString(), exited->toDebugString(*this));
    }
    return true;
}

} // namespace correlation
