// Local links and local-path start: a path hands work to another thread by creating a local
// link on its current node; the work continues the trace as a local path of the main path, or,
// when that cannot be, as an orphaned path of its own (or not at all).

#include <correlation/Correlation.h>

#include <correlation/CoarseClock.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/PathDebugText.h>
#include <correlation/PathStartContext.h>
#include <correlation/SubPathPool.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/linking/TraceId.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <osapi/IClock.h>
#include <util/IAgentStateProvider.h>
#include <util/IClockProvider.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace correlation {

namespace {

const char* const CREATE_LOCAL_LINK_API = "createLocalLink";
const char* const START_LOCAL_PATH_API = "startLocalPath";

// The fields of a local path or local link handle that name the main path's slot: slot, slot
// generation and lane (without the ignored and dropped marks the link may carry).
constexpr HTrelline MAIN_SLOT_MASK = 0xF000FFFF00003FFFULL;
// The maxLocalPath of a behaviour that stands for the per-main-path limit.
constexpr std::int32_t MAIN_PATH_LIMIT = 100000;
// A dropped local path handle given to createLocalLink: index "none", dropped and link marks.
constexpr HTrelline DROPPED_LOCAL_LINK_MARKS = 0x7FFFC000ULL;

const char* fallbackText(bool orphan) noexcept
{
    return orphan ? "starting orphaned path" : "starting no path";
}

} // namespace

HTrelline Correlation::mainHandleOf(HTrelline handle) noexcept
{
    return handle & MAIN_SLOT_MASK;
}

bool Correlation::firstTime(LocalPathOnce which) noexcept
{
    return !m_localPathOnce[static_cast<std::size_t>(which)].exchange(true,
                                                                      std::memory_order_relaxed);
}

std::pair<SubPath*, bool> Correlation::holdMainPath(HTrelline mainHandle, PathAccessGuard& guard)
{
    if (mainHandle == 0) {
        return {nullptr, false};
    }
    auto [path, mark] = m_accessor->find(mainHandle);
    if (path == nullptr || path->handle() != mainHandle) {
        return {nullptr, false};
    }
    // Held by its access count only: the main path's own thread keeps using it meanwhile,
    // and the count keeps it from going back to the pool under this call.
    guard.attachSecond(path);
    if (path->handle() != mainHandle || !path->isStarted()) {
        guard.release();
        return {nullptr, false};
    }
    return {path, mark};
}

HLink Correlation::createLocalLink(HTrelline h, std::int64_t timestamp,
                                   const LocalLinkBehaviour& behaviour)
{
    if (m_startup.pathCreationDisabled) {
        return static_cast<HLink>(h);
    }
    if (!m_agentState.isActive(CREATE_LOCAL_LINK_API)) {
        if (firstTime(LocalPathOnce::CREATE_AGENT_DISABLED)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "createLocalLink: agent got disabled, no further local links "
                                    "will be created. {}",
                                    logging::getPathHandleString(h));
        }
        return 0;
    }
    if (handle::isSubPathContext(h)) {
        return static_cast<HLink>(createSubPathContextLocalLink(h));
    }
    if (handle::isIgnored(h)) {
        return static_cast<HLink>(h);
    }
    if (handle::isDroppedLocalPath(h)) {
        return static_cast<HLink>(h | DROPPED_LOCAL_LINK_MARKS);
    }

    PathAccessGuard mainGuard;
    const auto [main, mark] = holdMainPath(mainHandleOf(h), mainGuard);
    if (main == nullptr || (mark && main->isFinalized())) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "createLocalLink: no main-path existing. {} linkSensorId({})",
                                logging::getPathHandleString(h),
                                logging::getSensorIdString(behaviour.linkSensorId));
        return 0;
    }
    if (!main->isTruncated()) {
        main->touchCoarseLastActivity(CoarseClock::now());
    }
    if (!mark || !main->isMainPath()) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "createLocalLink: {} : {} is not able to create local links "
                                "(enableLocalPaths or setFinalizingBehaviour missing).",
                                logging::getPathHandleString(h),
                                main->getDetailedDebugString(this));
        return 0;
    }
    if (main->isIgnored()) {
        main->setLocalLinkRequested();
        return static_cast<HLink>((main->handle() & ~handle::LOCAL_PART_MASK) |
                                  handle::IGNORED_BIT | handle::LOCAL_LINK_BIT);
    }
    if (main->isTruncated()) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "createLocalLink: {} : {} is truncated. No new local link will be "
                                "created.",
                                logging::getPathHandleString(h),
                                main->getDetailedDebugString(this));
        return 0;
    }
    SubPath* creating = main;
    if (handle::localIndexOf(h) != 0) {
        creating = main->findRegisteredLocalPath(h);
        if (creating == nullptr) {
            return 0;
        }
        if (creating->isIgnored()) {
            return static_cast<HLink>(h | handle::IGNORED_BIT);
        }
    }
    PathAccessGuard creatingGuard;
    if (!creatingGuard.enterApi(creating, CREATE_LOCAL_LINK_API, false) ||
        creating->handle() != (creating == main ? main->handle() : h)) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "createLocalLink: {} is in use. No new local link will be created.",
                                creating->getDetailedDebugString(this));
        return 0;
    }
    main->setLocalLinkRequested();
    const std::int64_t time = getTimestampOrNow(timestamp);
    const std::int64_t offset = std::max<std::int64_t>(0, time - main->osStartNanos());

    LocalLinkBehaviour effective = behaviour;
    const std::uint32_t perMainPath = m_config.current().maxLocalPathsPerMainPath.get();
    if (behaviour.maxLocalPath == MAIN_PATH_LIMIT && perMainPath != MAIN_PATH_LIMIT) {
        effective.maxLocalPath =
            perMainPath == 0
                ? MAIN_PATH_LIMIT
                : static_cast<std::int32_t>(std::min<std::uint32_t>(perMainPath, 0x7FFFFFFF));
    }
    return creating->createLocalLink(*this, main, effective, std::chrono::nanoseconds(offset));
}

void Correlation::logLocalPathFallback(LocalPathOnce which, const char* message, bool orphan,
                                       HLink link, const SubPath* main)
{
    if (!firstTime(which) && !m_debugFlags.logWarnings.get()) {
        return;
    }
    util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING, "{}, {}: {} {}", message,
                            fallbackText(orphan), logging::getLinkHandleString(link),
                            main != nullptr ? main->getDetailedDebugString(this) : std::string());
}

HTrelline Correlation::startLocalPathFallback(std::int32_t sensorId, std::int64_t timestamp,
                                              HLink link, const OptionalPathData& optionalData,
                                              SubPath* main, bool orphan)
{
    if (!orphan) {
        return 0;
    }
    ExternalPathData external;
    if (main != nullptr && m_config.current().orphanedLocalPathTraceIdSpanId.get()) {
        if (const auto context = main->getNodeContext(link); context && context->first) {
            external.traceId = context->first->bytes();
            external.spanId = context->second;
        }
    }
    return startPath(sensorId, timestamp, INVALID_LINK, external, optionalData, true);
}

HTrelline Correlation::startLocalPath(std::int32_t sensorId, std::int64_t timestamp,
                                      HLink localLink, const OptionalPathData& optionalData)
{
    if (m_startup.pathCreationDisabled) {
        return static_cast<HTrelline>(nextTagId());
    }
    if (!m_agentState.isActive(START_LOCAL_PATH_API)) {
        if (firstTime(LocalPathOnce::START_AGENT_DISABLED)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "startLocalPath: agent got disabled, no further local paths "
                                    "will be created. {}",
                                    logging::getLinkHandleString(localLink));
        }
        return 0;
    }
    auto& counters = m_state->counters();
    counters.increment(CorrelationState::LOCAL_STARTS);
    const HTrelline link = static_cast<HTrelline>(localLink);
    if (handle::isSubPathContext(link)) {
        return startSubPathContextLocalPath(link);
    }
    const bool orphanAll = m_config.current().orphaningAllLocalPathFails.get();
    const bool logPath = m_debugFlags.logPath.get();
    const bool logWarnings = m_debugFlags.logWarnings.get();
    const bool dropped = (link & handle::DROPPED_LOCAL_PATH_BIT) != 0;
    if (dropped && !logPath) {
        return handle::makeDroppedLocalPath(link);
    }
    if ((link & handle::LOCAL_LINK_BIT) == 0) {
        if (firstTime(LocalPathOnce::INVALID_LINK) || logWarnings) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "startLocalPath: invalid/outdated local link handle, starting "
                                    "orphaned path: {}",
                                    logging::getLinkHandleString(localLink));
        }
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, nullptr,
                                      orphanAll);
    }

    PathAccessGuard guard;
    const HTrelline mainHandle = mainHandleOf(link);
    SubPath* main = holdMainPath(mainHandle, guard).first;
    if (main == nullptr || !main->isMainPath()) {
        const bool first = firstTime(LocalPathOnce::MAIN_PATH_GONE);
        if (first || logWarnings || logPath) {
            util::Log::logFormatted(
                &m_log, logWarnings ? util::Log::LEVEL_WARNING : util::Log::LEVEL_DEBUG,
                "startLocalPath: Main path not existing anymore, starting "
                "orphaned path: {} {} ",
                logging::getLinkHandleString(localLink), logging::getPathHandleString(mainHandle));
        }
        guard.release();
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, nullptr, true);
    }
    if (dropped) {
        const HTrelline droppedHandle = handle::makeDroppedLocalPath(link);
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG, "startLocalPath: DROPPED {} for {} on {}",
            logging::getPathHandleString(droppedHandle), logging::getLinkHandleString(localLink),
            main->getDetailedDebugString(this));
        return droppedHandle;
    }
    if (main->isIgnored()) {
        main->incIgnoredLocalPaths();
        return link;
    }
    if (main->isLocalPathStartStopped()) {
        logLocalPathFallback(LocalPathOnce::TOO_MANY, "startLocalPath: too many local paths",
                             orphanAll, localLink, main);
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, main,
                                      orphanAll);
    }
    // A finalized main path takes no local path: it always becomes an orphaned path.
    const auto finalizedFallback = [&] {
        logLocalPathFallback(LocalPathOnce::FINALIZED,
                             "startLocalPath: Main path is already finalized", true, localLink,
                             main);
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, main, true);
    };
    if (main->isFinalized()) {
        return finalizedFallback();
    }
    if (main->isTruncated()) {
        if (firstTime(LocalPathOnce::TRUNCATED) || shallLogWarning()) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_WARNING, "{}, {}: {} {}",
                "startLocalPath: Main path is truncated", fallbackText(orphanAll),
                logging::getLinkHandleString(localLink), main->getDetailedDebugString(this));
        }
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, main,
                                      orphanAll);
    }

    SubPathUniquePtr local(
        m_pathPool->allocate(SubPathPool::LOCAL, PathStartContext::current().laneSelector()),
        SubPathReleaser{this});
    if (!local) {
        counters.increment(CorrelationState::LOCAL_SKIPPED_PATH_POOL);
        if (firstTime(LocalPathOnce::POOL_EXHAUSTED) || logWarnings) {
            util::Log::logFormatted(
                &m_log, logWarnings ? util::Log::LEVEL_WARNING : util::Log::LEVEL_INFO,
                "{}, {}: {} {}", "startLocalPath: local path pool exhausted",
                fallbackText(orphanAll), logging::getLinkHandleString(localLink),
                main->getDetailedDebugString(this));
        }
        return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, main,
                                      orphanAll);
    }
    counters.increment(CorrelationState::ALLOCS);

    // A local path runs on its main path's clock bases, so its node times and the link
    // creation time of its entry share one origin; its own start is its link creation time.
    const std::int64_t osStart = getTimestampOrNow(timestamp);
    SubPath::StartData data;
    data.osStartNanos = main->osStartNanos();
    data.startNanos = main->startNanos();
    data.osLinkCreationNanos = osStart;
    data.linkCreationNanos =
        m_clockProvider
            ->interpolate(util::IClockProvider::os_time_point(std::chrono::nanoseconds(osStart)))
            .time_since_epoch()
            .count();
    data.sensorId = sensorId;
    local->startAsLocalPathOf(*this, *main, data, optionalData);
    std::string startText;
    if (logPath) {
        startText = fmt::format(
            "{} sensorId({}) {} startTime({}) {}", local->getTagAndTraceIdString(),
            logging::getSensorIdString(sensorId), logging::getLinkHandleString(localLink),
            logging::getTimestampString(data.linkCreationNanos), main->getDebugString());
    }

    const auto [h, localPathId] = main->startLocalPath(*this, localLink, std::move(local));
    if (h != 0) {
        if (logPath) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startLocalPath: {} localPId({}) {}",
                                    logging::getPathHandleString(h), localPathId, startText);
        }
        counters.increment(CorrelationState::LOCAL_PATHS);
        return h;
    }
    if (main->isFinalized()) {
        // The sending thread finalized the main path since it was looked at above.
        return finalizedFallback();
    }
    counters.increment(CorrelationState::LOCAL_SKIPPED_MAIN_REFUSED);
    logLocalPathFallback(LocalPathOnce::NOT_REGISTERED,
                         "startLocalPath: local path couldn't be registered", orphanAll, localLink,
                         main);
    return startLocalPathFallback(sensorId, timestamp, localLink, optionalData, main, orphanAll);
}

} // namespace correlation
