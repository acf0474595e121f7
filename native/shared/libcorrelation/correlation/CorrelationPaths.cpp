// The path API of the tracing core: opening a path (admission, the ignored and refused forms,
// server id, start and registration in an accessor lane), ending it, and the handle queries.

#include <correlation/Correlation.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/PathCreationContext.h>
#include <correlation/PathDebugText.h>
#include <correlation/PathStartContext.h>
#include <correlation/linking/ForeignLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/LinkStorage.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <agent/serveridlogic/ServerIdLogic.h>
#include <osapi/IClock.h>
#include <util/IAgentStateProvider.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <algorithm>

namespace correlation {

namespace {

const char* const START_PATH_API = "startPathInternal";

const char* yesNo(bool value) noexcept
{
    return value ? "TRUE" : "FALSE";
}

// Counts the start in the paths counter on every way out.
class PathCount {
public:
    explicit PathCount(CorrelationState& state) noexcept : m_state(state) {}
    ~PathCount() { m_state.counters().incrementPaths(); }
    PathCount(const PathCount&) = delete;
    PathCount& operator=(const PathCount&) = delete;

private:
    CorrelationState& m_state;
};

// The link carries its sender's decision not to record the trace.
bool carriesIgnoreDecision(const Link& link) noexcept
{
    return link.hasSamplingDecision() && link.isIgnored();
}

// What the start's own incoming tags yield: the link (owned), or the not-traced decision.
struct TagReading {
    std::unique_ptr<Link> link;
    bool ignored = false;
};

// The link of the start's own incoming tags: the text tag, else the blob tag. Read by the tag
// readers, which apply the trace-context settings and count and report malformed tags.
TagReading readIncomingTags(Correlation& correlation, const OptionalPathData& optional)
{
    const auto taken = [](HLink raw) {
        if (raw == IGNORED_LINK) {
            return TagReading{nullptr, true};
        }
        return TagReading{
            std::unique_ptr<Link>(reinterpret_cast<Link*>(static_cast<std::uintptr_t>(raw))),
            false};
    };
    if (optional.textTag) {
        // The readers take C texts.
        const std::string vendorTag(optional.textTag->data);
        const std::string traceParent(optional.textTag->traceParent);
        const std::string traceState(optional.textTag->traceState);
        IncomingTags tags;
        tags.vendorTag = vendorTag.c_str();
        tags.traceParent = traceParent.c_str();
        tags.traceState = traceState.c_str();
        TagReading read =
            taken(correlation.deserializeLinkFromString(tags, LinkStorage::RAW, true));
        if (read.link || read.ignored) {
            return read;
        }
    }
    if (optional.blobTag && optional.blobTag->data.size() <= UINT32_MAX) {
        const std::string traceParent(optional.blobTag->traceParent);
        const std::string traceState(optional.blobTag->traceState);
        IncomingBlob blob;
        blob.data = reinterpret_cast<const std::uint8_t*>(optional.blobTag->data.data());
        blob.size = static_cast<std::uint32_t>(optional.blobTag->data.size());
        blob.traceParent = traceParent.c_str();
        blob.traceState = traceState.c_str();
        return taken(correlation.deserializeLinkFromBlob(blob, LinkStorage::RAW, true));
    }
    return {};
}

// The traffic-control counts, when a statistics collector is present.
void signalTrafficControl(const Correlation& correlation, bool root, bool ignored) noexcept
{
    if (StatisticsCollector* collector = correlation.statisticsCollector()) {
        if (root) {
            collector->signalRootPath(true, ignored);
        } else {
            collector->signalSubPath(true, ignored);
        }
    }
}

} // namespace

HTrelline Correlation::ignoredStart(HTrelline handle, bool root, bool counted)
{
    auto& counters = m_state->counters();
    if (root) {
        counters.increment(CorrelationState::ROOT_PATHS);
        counters.increment(CorrelationState::ROOT_PATHS_IGNORED);
    }
    if (counted) {
        counters.increment(CorrelationState::PATHS_IGNORED);
        counters.increment(CorrelationState::IGNORED_PATH_HANDLES);
    }
    return handle;
}

HTrelline Correlation::startPath(std::int32_t sensorId, std::int64_t startTime, HLink link,
                                 const ExternalPathData& externalData,
                                 const OptionalPathData& optionalData, bool orphaned)
{
    notifyPathStarted();
    if (!isActive()) {
        return 0;
    }
    const bool logWarnings = m_debugFlags.logWarnings.get();
    if (!m_agentState.isActive(START_PATH_API)) {
        if (logWarnings) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "{} returns INVALID_PATH because Agent is inactive",
                                    START_PATH_API);
        }
        deleteLink(link);
        return 0;
    }
    const bool clusterTime = m_agentState.isClusterTimeAvailable();
    const bool clusterId = this->clusterId() != -1;
    if (!clusterTime || !clusterId) {
        if (logWarnings) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "{} returns INVALID_PATH because of incomplete Agent "
                                    "initialization: hasClusterTime({}) hasClusterId({})",
                                    START_PATH_API, yesNo(clusterTime), yesNo(clusterId));
        }
        deleteLink(link);
        return 0;
    }
    if (m_startup.pathCreationDisabled) {
        return static_cast<HTrelline>(nextTagId());
    }

    PathCount pathCount(*m_state);
    auto& counters = m_state->counters();
    PathStartContext& threadContext = PathStartContext::current();
    threadContext.reset();
    const std::int32_t tagId = externalData.tagId == -1 ? nextTagId() : externalData.tagId;
    const HTrelline ignoredHandle = handle::makeIgnored(tagId);
    const bool logContexts = m_debugFlags.logSubPathContext.get();

    if (link == IGNORED_LINK) {
        counters.increment(CorrelationState::IGNORED_LINK_STARTS);
        if (firstTime(LoggedOnce::IGNORED_LINK_START)) {
            util::Log::logMessage(&m_log, util::Log::LEVEL_INFO,
                                  "startPath with IGNORED_LINK was called at least once");
        }
        if (logContexts) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startPath(SUBPATH_CONTEXT) was called with IGNORED_LINK "
                                    "returning {}",
                                    logging::getPathHandleString(ignoredHandle));
        }
        signalTrafficControl(*this, false, true);
        return ignoredStart(ignoredHandle, false, true);
    }
    if (link == IGNORED_ROOTPATH_NOLINK) {
        counters.increment(CorrelationState::IGNORED_ROOTPATH_STARTS);
        if (firstTime(LoggedOnce::IGNORED_ROOTPATH_START)) {
            util::Log::logMessage(
                &m_log, util::Log::LEVEL_INFO,
                "startPath was called with IGNORED_ROOTPATH_NOLINK at least once");
        }
        if (logContexts) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startPath(SUBPATH_CONTEXT) was called with "
                                    "IGNORED_ROOTPATH_NOLINK returning {}, using "
                                    "ExternalPathdata: {}",
                                    logging::getPathHandleString(ignoredHandle),
                                    logging::getExternalPathDataString(externalData));
        }
        signalTrafficControl(*this, true, true);
        return ignoredStart(ignoredHandle, true, true);
    }

    const bool linkGiven = link > 0;
    const bool linkExpected = linkGiven || (link == INVALID_LINK && optionalData.hasTag());
    if (!externalData.sensorSampled && !linkExpected && trafficManagementExponent() > 0 &&
        !allowRootPath()) {
        signalTrafficControl(*this, true, true);
        return ignoredStart(ignoredHandle, true, true);
    }

    // The incoming link: the start owns it from here on.
    std::shared_ptr<Link> incoming;
    if (linkGiven) {
        incoming = takeLink(link);
    } else if (linkExpected) {
        TagReading read = readIncomingTags(*this, optionalData);
        if (read.ignored) {
            counters.increment(CorrelationState::IGNORED_LINK_STARTS);
            signalTrafficControl(*this, false, true);
            return ignoredStart(ignoredHandle, false, true);
        }
        incoming = std::move(read.link);
        if (!incoming) {
            const bool allowRoot = (optionalData.textTag && optionalData.textTag->allowNewRoot) ||
                                   (optionalData.blobTag && optionalData.blobTag->allowNewRoot);
            if (!allowRoot) {
                return 0;
            }
        }
    }
    if (incoming) {
        counters.increment(CorrelationState::START_LINKS);
        if (carriesIgnoreDecision(*incoming)) {
            counters.increment(CorrelationState::START_LINKS_IGNORED);
        }
        const int check = checkIncomingLink(sensorId, *incoming);
        if (check == 2) {
            return 0;
        }
        if (check == 1) {
            incoming.reset();
        }
    }
    if (incoming && carriesIgnoreDecision(*incoming)) {
        // Not recorded, but the trace passes on through a sub-path context.
        const HTrelline contextHandle =
            startIgnoredLinkContext(tagId, threadContext.laneSelector(), std::move(incoming),
                                    static_cast<std::int32_t>(optionalData.taggingMode));
        if (handle::isSubPathContext(contextHandle)) {
            signalTrafficControl(*this, false, true);
        }
        return contextHandle;
    }
    if (incoming && !externalData.sensorSampled && trafficManagementExponent() > 0 &&
        incoming->isGateFlagSet() && !allowRootPath()) {
        signalTrafficControl(*this, true, true);
        return ignoredStart(ignoredHandle, true, true);
    }

    // The server id: the first rule that yields one wins.
    std::int32_t serverId = 0;
    ServerIdSource source = ServerIdSource::TRACE_ID;
    if (externalData.serverId != 0) {
        serverId = m_serverIdLogic.mapServerId(externalData.serverId);
        source = ServerIdSource::REQUESTED;
    }
    if (serverId == 0 && incoming && incoming->carriesServerId()) {
        const std::int32_t linkServerId = incoming->getServerId();
        if (linkServerId != 0) {
            serverId = m_serverIdLogic.mapServerId(linkServerId);
            source = ServerIdSource::LINK;
        }
    }
    if (serverId == 0 && incoming) {
        if (const OptionalTraceId traceId = incoming->getTraceId()) {
            serverId = m_serverIdLogic.getServerIdForTraceId(traceId->bytes());
            source = ServerIdSource::KNOWN_TRACE_ID;
        }
    }
    if (serverId == 0) {
        serverId = m_serverIdLogic.getRandomServerId();
        source = ServerIdSource::TRACE_ID;
    }
    if (serverId < 1 && m_config.current().requireSpecificServerIds.get()) {
        if (logWarnings) {
            util::Log::logMessage(&m_log, util::Log::LEVEL_WARNING,
                                  "startPath returns INVALID_PATH because serverId<=ANY_SERVER_ID");
        }
        return 0;
    }

    SubPathUniquePtr path =
        allocateSubPath(counters.values[CorrelationState::PATHS].load(std::memory_order_relaxed),
                        threadContext.laneSelector());
    if (!path) {
        if (!m_config.current().skippedAsIgnoredPath.get()) {
            return 0;
        }
        // Not recorded, but the trace passes on through a sub-path context.
        if (incoming) {
            return startSkippedPathContext(tagId, threadContext.laneSelector(), std::move(incoming),
                                           false,
                                           static_cast<std::int32_t>(optionalData.taggingMode));
        }
        return startSkippedRootPathContext(tagId, threadContext.laneSelector(), externalData,
                                           &optionalData, trafficManagementExponent());
    }

    path->setIdentity(id::ClusterId{this->clusterId()}, m_tenantId);
    path->setTagId(tagId);
    path->setServerId(serverId);
    const bool subAgentGiven = externalData.subAgentId != 0;
    path->setSubAgentId(subAgentGiven         ? externalData.subAgentId
                        : m_agentId.isValid() ? m_agentId.get()
                                              : 0,
                        subAgentGiven);
    const int linkTagVersion = incoming ? incoming->getTagVersion() : 0;
    path->setTaggingVersion(static_cast<std::uint8_t>(
        std::max<int>(linkTagVersion, static_cast<int>(m_config.current().taggingVersion.get()))));

    const std::int64_t osStart = getTimestampOrNow(startTime);
    const std::int64_t start =
        m_clockProvider
            ->interpolate(util::IClockProvider::os_time_point(std::chrono::nanoseconds(osStart)))
            .time_since_epoch()
            .count();
    SubPath::StartData data;
    data.osStartNanos = osStart;
    data.startNanos = start;
    data.osLinkCreationNanos = osStart;
    data.linkCreationNanos = start;
    data.sensorId = sensorId;
    data.serverIdSource = static_cast<std::uint8_t>(source);
    data.sensorSampled = externalData.sensorSampled;
    data.externalData = &externalData;
    data.optionalData = &optionalData;
    // Another vendor's link becomes the path's foreign link; a W3C link stays its incoming
    // link and hands over the foreign part it carries.
    std::shared_ptr<Link> parentLink;
    std::shared_ptr<Link> foreignLink;
    if (incoming) {
        const std::uint8_t kind = static_cast<std::uint8_t>(incoming->getFlagWord() & 0xFFu);
        if (kind == Link::TYPE_FOREIGN) {
            foreignLink = incoming;
        } else {
            parentLink = incoming;
            if (kind == Link::TYPE_TRACE_CONTEXT) {
                incoming->takeForeignLink(foreignLink);
            }
        }
    }
    if (!foreignLink && externalData.foreignTag) {
        // The caller read another vendor's tag of the request itself: without a foreign link
        // of the incoming link, that tag is the path's (an empty one makes none).
        foreignLink = ForeignLink::create(*externalData.foreignTag, util::ccsid::UTF8);
    }
    data.hasForeignLink = foreignLink != nullptr;
    data.hasIncomingLink = parentLink != nullptr;
    std::string incomingTracestate;
    if (parentLink) {
        data.incomingLinkStartsTrace = parentLink->isRootPath();
        if (const auto& kept = parentLink->getKeptTraceState()) {
            incomingTracestate = *kept;
        } else {
            incomingTracestate = parentLink->getRawTraceState();
        }
        if (!incomingTracestate.empty()) {
            data.incomingTracestate = incomingTracestate;
        }
    }
    path->start(*this, SubPath::Type::PATH, data);
    if (parentLink || foreignLink) {
        // The path's messages carry the fields of the links it continues.
        path->setLinks(parentLink, foreignLink);
    }
    if (foreignLink && firstTime(LoggedOnce::FOREIGN_LINK_CREATED)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "Foreign Link was created (skip logging from now): Foreign({}) "
                                "Parent({})",
                                foreignLink->toString().text(),
                                parentLink ? parentLink->toString().text() : std::string("<null>"));
    }
    if (incoming && incoming->hasSamplingDecision()) {
        path->setLinkSamplingDecision(SubPath::LinkSamplingDecision{
            incoming->isIgnored(),
            static_cast<std::uint8_t>(incoming->getSamplingExponent() & 0xF)});
    }

    if (incoming && !path->traceId()) {
        // The path continues the incoming link's trace.
        if (const OptionalTraceId linkTraceId = incoming->getTraceId()) {
            path->setTraceId(std::make_shared<TraceId>(*linkTraceId));
        }
    }
    path->ensureTraceId(*this);
    path->applyServerIdSource(*this);
    setupPathSampling(PathCreationContext{sensorId, externalData, optionalData}, path);
    signalTrafficControl(*this, path->isRoot(), path->isIgnored());
    path->setPathInfo(*this, externalData.pathInfo);
    if (orphaned) {
        markOrphaned(path.get());
    }
    std::optional<std::pair<std::string, std::string>> debugText;
    if (m_debugFlags.logPath.get() || m_debugFlags.logTagging.get() ||
        m_debugFlags.logSubPathContext.get()) {
        PathDebugFacts facts;
        facts.tagAndTraceId = path->getTagAndTraceIdString();
        if (path->traceId()) {
            facts.traceId = path->traceId()->bytes();
        }
        facts.sensorId = sensorId;
        facts.serverId = serverId;
        facts.serverIdSource = static_cast<std::uint8_t>(source);
        facts.pathInfo = path->pathInfo();
        facts.startNanos = start;
        facts.subPathSampled = path->isSubPathSamplingEnabled();
        if (incoming) {
            facts.link = PathDebugFacts::ResolvedLink{logging::getLinkString(*incoming),
                                                      incoming->isRootPath()};
        }
        if (foreignLink) {
            facts.foreignLinkText = logging::getLinkString(*foreignLink);
        }
        facts.linkHandle = link;
        facts.orphaned = orphaned;
        facts.startTimeArgument = startTime;
        facts.external = &externalData;
        facts.optional = &optionalData;
        debugText = buildPathDebugText(*this, facts);
    }
    if (m_localPathsEnabled.load(std::memory_order_relaxed) && !orphaned) {
        path->subPathV2AddOn.ensureMainPathUnpublished(path.get());
        counters.increment(CorrelationState::MAIN_PATHS);
    }
    const HTrelline h = m_accessor->startPathProcessing(*this, threadContext.laneSelector(), path,
                                                        path->isMainPath());
    if (h == 0) {
        if (firstTime(LoggedOnce::ACCESSOR_LIMIT_REACHED)) {
            const std::uint32_t lanes = m_accessor->activeLanes();
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "startPath: LIMIT-REACHED: PathAccessor table limit reached, "
                                    "{} lane(s) in use, Max {} paths",
                                    lanes, lanes * m_accessor->perLaneSize());
        }
        counters.increment(CorrelationState::SKIPPED_PATH_ACCESSOR);
        reportPathCreationSkipped(
            counters.values[CorrelationState::PATHS].load(std::memory_order_relaxed),
            "Pathaccessor limitation");
        return 0;
    }
    if (debugText) {
        logPathDebugText(*this, h, *debugText);
    }
    wakeSender();
    return h;
}

void Correlation::markOrphaned(SubPath* path)
{
    UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
    auto& counters = m_state->counters();
    counters.increment(CorrelationState::MAIN_PATHS);
    counters.increment(CorrelationState::ORPHANED);
    path->setOrphaned();
    path->subPathV2AddOn.ensureMainPath(path);
    path->subPathV2AddOn.main()->finalizingTimeout = INT64_MAX;
    if (shallReport(ORPHANED_PATHS)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_INFO,
            "ORPHANED-PATH: {} of {} SubPath(s) have been marked as orphaned",
            counters.values[CorrelationState::ORPHANED].load(std::memory_order_relaxed),
            counters.values[CorrelationState::PATHS].load(std::memory_order_relaxed));
    }
    if (m_debugFlags.logPathLimitationReached.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "ORPHANED-PATH: {} has been marked as orphaned",
                                path->getTagAndTraceIdString());
    }
}

bool Correlation::endPath(HTrelline h, std::int64_t endTime)
{
    if (handle::isSubPathContext(h)) {
        return endSubPathContext(h);
    }
    const bool ignoredLocalPath = (h & (handle::LOCAL_LINK_BIT | handle::IGNORED_BIT)) ==
                                  (handle::LOCAL_LINK_BIT | handle::IGNORED_BIT);
    if (!ignoredLocalPath) {
        const auto [stop, result] = checkHandle(h);
        if (stop) {
            return result;
        }
    }
    PathAccessGuard guard;
    const auto [slotPath, path] = m_accessor->endPath(*this, h, guard);
    if (ignoredLocalPath && slotPath != nullptr) {
        slotPath->decIgnoredLocalPaths();
        return true;
    }
    if (path == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "endPath: {} access not valid",
                                    logging::getPathHandleString(h));
        }
        return false;
    }
    const char* refusal = !path->isStarted()                        ? "was not started"
                          : (path->isEnded() || path->isTimedOut()) ? "has already ended/timedout"
                                                                    : nullptr;
    if (refusal != nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING, "endPath: {}, {}",
                                    path->getDebugString(), refusal);
        }
        return false;
    }
    const std::int64_t end = getTimestampOrNow(endTime);
    const std::int64_t duration = std::max<std::int64_t>(0, end - path->osLinkCreationNanos());
    if (path->end(*this, std::chrono::nanoseconds(duration))) {
        if (m_debugFlags.logPath.get() || (m_debugFlags.logTagging.get() && !path->isLocalPath())) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "endPath: {}, duration({}) {}",
                                    path->getDebugString(), logging::getNanosecondsString(duration),
                                    endTime);
        }
        if (path->isNodeLimitLogged()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                    "NODE-PER-PATH-LIMIT: truncated path ended: {}",
                                    path->getDebugString());
        }
        // Completed before the local path leaves its main path's slots: once no local path is
        // processing, the sending thread may finalize the main path and write its last
        // message, and that message must already carry this local path's end.
        path->setCompleted();
        if (handle::localIndexOf(h) != 0 && slotPath != nullptr && slotPath != path) {
            slotPath->deregisterLocalPath(path, h);
            if (m_localPathDeregisteredHook != nullptr) {
                m_localPathDeregisteredHook(m_localPathDeregisteredContext);
            }
        }
    }
    return true;
}

bool Correlation::isIgnoredPath(HTrelline h)
{
    const bool ignored = h != 0 && (handle::isIgnored(h) || m_accessor->isIgnored(h));
    if (m_debugFlags.logPath.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "isIgnoredPath: {} = {}",
                                logging::getPathHandleString(h), yesNo(ignored));
    }
    return ignored;
}

bool Correlation::isValidPath(HTrelline h)
{
    const auto [stop, result] = checkHandle(h);
    const bool valid = stop ? result : m_accessor->isRunning(h);
    if (m_debugFlags.logPath.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "isValidPath: {} = {}",
                                logging::getPathHandleString(h), yesNo(valid));
    }
    return valid;
}

bool Correlation::signalError(HTrelline h, std::uint8_t code)
{
    if (code == 0) {
        return false;
    }
    const auto [stop, result] = checkHandle(h);
    if (stop) {
        return result;
    }
    PathAccessGuard guard;
    SubPath* path =
        m_accessor->accessPath(*this, h & ~handle::LOCAL_PART_MASK, guard, "signalError");
    if (path == nullptr) {
        return false;
    }
    if (!path->isIgnored()) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "signalError: {}, AgentError({})", path->getDebugString(),
                                    code);
        }
        path->setAgentError(code);
        path->setErrorSignalled();
    }
    return true;
}

} // namespace correlation
