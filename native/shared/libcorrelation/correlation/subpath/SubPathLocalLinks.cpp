// The sub-path half of local links and local paths: the link on the creating path's current
// node, the registration of a prepared local path with its main path, and the trace context a
// local link hands on.

#include <correlation/subpath/SubPath.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathDebugText.h>
#include <correlation/linking/TraceId.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/OptionalPathData.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

namespace correlation {

namespace {

// The bits that mark a link handle without a record. createLocalLink joins them with the
// main-handle bits of the creating path.
constexpr HTrelline DROPPED_LOCAL_LINK = handle::DROPPED_LOCAL_PATH_BIT | handle::LOCAL_LINK_BIT;

// A link handle keeps its link id where a local path handle keeps its index, so the same extractor
// serves both; the result is narrowed to 16 bits.
std::uint16_t linkIdOf(HLink link) noexcept
{
    return static_cast<std::uint16_t>(handle::localIndexOf(static_cast<HTrelline>(link)));
}

std::uint16_t linkGenerationOf(HLink link) noexcept
{
    return static_cast<std::uint16_t>(handle::localGenerationOf(static_cast<HTrelline>(link)));
}

// The span sensors whose local paths an aggregated node drops with its link (OpenTracing,
// OpenTelemetry and the span sensors of other technologies).
bool isSpanSensorSubPathLocalLinks(std::int32_t sensorId) noexcept
{
    switch (sensorId) {
    case 46:
    case 47:
    case 82:
    case 106:
    case 171:
    case 336:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string LocalLinkBehaviour::toString() const
{
    return fmt::format("{}, linkSensorId({}), maxLocalPath({})", sync ? "SYNC" : "ASYNC",
                       logging::getTechnologyTypeString(linkSensorId), maxLocalPath);
}

// Starts this path from an adjusted copy of the start data, then writes the main path's identity,
// tagging, sampling and trace over it. The copying comes after start() so that the main path's
// values stand, whatever start() left in those fields.
void SubPath::startAsLocalPathOf(Correlation& correlation, const SubPath& main,
                                 const StartData& data, const OptionalPathData& callerData)
{
    m_tagId = main.m_tagId;
    OptionalPathData optional;
    optional.parameterBits = main.m_optionalPathData.parameterBits;
    optional.taggingMode = main.m_optionalPathData.taggingMode;
    // Thread id and name are taken as a pair as soon as either is given; otherwise both keep their
    // defaults.
    if (callerData.threadId != 0 || !callerData.threadName.empty()) {
        optional.threadId = callerData.threadId;
        optional.threadName = callerData.threadName;
    }
    // A sampling choice that is absent on the main path becomes an explicit false on the local
    // one.
    optional.subPathSampling = main.m_optionalPathData.subPathSampling.value_or(false);
    StartData local = data;
    // Points into this stack frame, so the pointer is good only until this method returns.
    local.optionalData = &optional;
    local.externalData = nullptr;
    local.hasIncomingLink = main.m_hasIncomingLink;
    local.hasForeignLink = false;
    local.incomingLinkStartsTrace = false;
    local.incomingTracestate.reset();
    start(correlation, Type::LOCAL, local);

    // The local path continues the main path's trace: same identity, links and sampling.
    setFlag(m_root, main.isRoot());
    m_serverId = main.m_serverId;
    m_serverIdSource = main.m_serverIdSource;
    m_subAgentId = main.m_subAgentId;
    m_subAgentIdGiven = main.m_subAgentIdGiven;
    m_clusterId = main.m_clusterId;
    m_tenantId = main.m_tenantId;
    m_taggingVersion = main.m_taggingVersion;
    m_traceContextInUse = main.m_traceContextInUse;
    setIgnored(main.isIgnored());
    setMultiplicityExponent(main.multiplicityExponent());
    m_pathInfo = main.m_pathInfo;
    m_incomingLink = main.m_incomingLink;
    m_traceId = main.m_traceId;
    m_traceCaptureReason = main.m_traceCaptureReason;
}

// Returns 0 if there is no current node or the main path has no room for another record. A
// non-zero handle may still carry the dropped bit, which means that local paths started from it
// are dropped. The main path owns the link records, even when a local path creates the link.
HLink SubPath::createLocalLink(Correlation& correlation, SubPath* mainPath,
                               const LocalLinkBehaviour& behaviour, std::chrono::nanoseconds offset)
{
    UTIL_ASSERT_TEXT(mainPath != nullptr, "mainPath!=nullptr");
    Node* node = currentNode();
    if (node == nullptr) {
        util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                "createLocalLink: {} linkSensorId({}) failed, no method-node "
                                "existing",
                                getDetailedDebugString(&correlation),
                                logging::getSensorIdString(behaviour.linkSensorId));
        return 0;
    }
    mainPath->subPathV2AddOn.ensureMainPath(mainPath);
    MainPathInfo* mainPathInfo = mainPath->subPathV2AddOn.main();
    UTIL_ASSERT_TEXT(mainPathInfo != nullptr, "mainPathInfo!=nullptr");
    const LocalPathInfo* local = subPathV2AddOn.local();
    // Creator id 0 stands for the main path; a local path passes its own id.
    const std::int32_t creatorId = this == mainPath || local == nullptr ? 0 : local->localPathId;
    const bool logPath = correlation.debugFlags().logPath.get();
    const auto logLink = [&](const char* what, HLink link, std::uint16_t linkId) {
        if (logPath) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "createLocalLink: {} {}, {} LocalLink LLId({},P:{}) behavior: "
                                    "{} on {} {}",
                                    what, logging::getLinkHandleString(link),
                                    getDetailedDebugString(&correlation), linkId, creatorId,
                                    behaviour.toString(), node->toDebugString(correlation), "");
        }
    };
    // Decided before addLinkInfo, so a dropped link beneath a database node uses up none of the
    // limited records. Its handle holds no link id or generation, and the log shows id 0.
    if (node->databaseNode && correlation.config().current().droppingLocalPathBeneathDbNode.get()) {
        // No record: every local path started from the link is dropped.
        const HLink dropped =
            static_cast<HLink>((handle() & handle::MAIN_HANDLE_MASK) | DROPPED_LOCAL_LINK);
        logLink("DROPPED", dropped, 0);
        return dropped;
    }

    const LocalLinkCreationResult created =
        mainPathInfo->addLinkInfo(correlation, node, creatorId, behaviour, offset);
    if (created.linkId == 0) {
        // The exchange comes last so that the pending mark is used up only when a warning may be
        // logged, and only one of several competing threads logs it. The plain load first spares
        // the later calls the other two tests.
        if (mainPathInfo->limitWarningPending.load(std::memory_order_relaxed) &&
            correlation.shallLogWarning() &&
            mainPathInfo->limitWarningPending.exchange(false, std::memory_order_relaxed)) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "createLocalLink: {} reached LocalLink limit of {}",
                                    getDetailedDebugString(&correlation), MAX_LOCAL_LINK_RECORDS);
        }
        return 0;
    }
    // A new local link counts as activity of the main path, unless that path is truncated.
    if (!mainPath->isTruncated()) {
        mainPath->touchCoarseLastActivity(CoarseClock::now());
    }
    // The generation travels with the link id, and getNodeContext passes both to the record
    // lookup.
    HTrelline link = handle::makeLocalLinkHandle(handle(), created.linkId, created.generation);
    // Unlike the database case above, this link has a record and keeps its id; only the dropped
    // bit is added. An aggregated node's links from other sensors stay usable.
    if (created.aggregationData != nullptr &&
        isSpanSensorSubPathLocalLinks(behaviour.linkSensorId)) {
        // The node is aggregated: its span-sensor work is not traced on.
        link |= handle::DROPPED_LOCAL_PATH_BIT;
        logLink("DROPPED", static_cast<HLink>(link), created.linkId);
    } else {
        if (node->databaseNode && correlation.firstDatabaseNodeLocalLink()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                    "createLocalLink: NO aggregation of this DB node possible, "
                                    "logging once: {} {}",
                                    getDetailedDebugString(&correlation),
                                    node->toDebugString(correlation));
        }
        logLink("created", static_cast<HLink>(link), created.linkId);
    }
    // Reached only when a record was made; the early returns leave the path's marks as they were.
    markLocalLinksCreated();
    markPathDataUpdated(UPDATED_DATA);
    return static_cast<HLink>(link);
}

// Must be called on the main path. Ownership of the local path moves into the registration
// whatever its outcome. A failed one is reported as handle 0 with local path id -1, and the main
// path's activity time is then left alone.
std::pair<HTrelline, std::int32_t> SubPath::startLocalPath(Correlation& correlation, HLink link,
                                                           SubPathUniquePtr localPath)
{
    UTIL_ASSERT_TEXT(isMainPath(), "isMainPath()");
    UTIL_ASSERT_TEXT(localPath != nullptr && localPath->isNormalPath(),
                     "localPath!=nullptr && localPath->isNormalPath()");
    const auto registered =
        subPathV2AddOn.main()->registerLocalPath(correlation, link, std::move(localPath));
    if (registered.first == 0) {
        return {0, -1};
    }
    if (!isTruncated()) {
        touchCoarseLastActivity(CoarseClock::now());
    }
    return registered;
}

// An empty result means that no context was found for this link id and generation. A context that
// was found but has no span id still yields the trace id, paired with an empty span id, so callers
// have to tell the two cases apart.
std::optional<std::pair<std::shared_ptr<TraceId>, OptionalSpanId>>
SubPath::getNodeContext(HLink link) const
{
    UTIL_ASSERT_TEXT(isMainPath(), "isMainPath()");
    const auto context =
        subPathV2AddOn.main()->getLinkNodeContext(linkIdOf(link), linkGenerationOf(link));
    if (!context) {
        return std::nullopt;
    }
    return std::make_pair(m_traceId,
                          context->present ? OptionalSpanId(context->spanId) : std::nullopt);
}

// Null if this path has no main-path data or the handle matches no registered local path.
SubPath* SubPath::findRegisteredLocalPath(HTrelline h) const
{
    const MainPathInfo* info = subPathV2AddOn.main();
    return info != nullptr ? info->getLocalPath(h).first : nullptr;
}

// A path without main-path data never reports a stop. The relaxed load gives the flag alone and
// orders no other data.
bool SubPath::isLocalPathStartStopped() const noexcept
{
    const MainPathInfo* info = subPathV2AddOn.main();
    return info != nullptr && info->stop.load(std::memory_order_relaxed);
}

} // namespace correlation
