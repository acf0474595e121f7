#include <correlation/subpath/MainPathInfo.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/node/Node.h>
#include <correlation/node/SpanAggregationData.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ThrottleNotes.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace correlation {

using util::detail::SpinWordGuard;

namespace {

/// Span sensors whose local paths are dropped below an aggregated span (span-sensor dropping).
constexpr std::array<std::int32_t, 6> SPAN_SENSORS{46, 47, 82, 106, 171, 336};
/// Free link ids kept for reuse: the list is reserved on first use and never grows past this.
constexpr std::size_t FREE_LINK_IDS_RESERVE = 128;
constexpr std::size_t MAX_FREE_LINK_IDS = 512;
constexpr std::uint16_t MAX_LINK_GENERATION = 4095;

bool isSpanSensor(std::int32_t sensorId) noexcept
{
    return std::find(SPAN_SENSORS.begin(), SPAN_SENSORS.end(), sensorId) != SPAN_SENSORS.end();
}

/// The node's index as another thread may be setting it (the sender gives indexes).
std::int32_t loadIndexNo(Node& node) noexcept
{
    return std::atomic_ref<std::int32_t>(node.indexNo).load(std::memory_order_acquire);
}

/// The span aggregation data of a node (span-sensor dropping). Spans are not aggregated yet,
/// so no node has any.
SpanAggregationData* findSpanAggregationData(const Node& /*node*/) noexcept
{
    return nullptr;
}

void warn(Correlation& correlation, std::string_view format, fmt::format_args args)
{
    if (correlation.shallLogWarning()) {
        util::Log::logMessage(&correlation.log(), util::Log::LEVEL_WARNING,
                              fmt::vformat(format, args).c_str());
    }
}

} // namespace

MainPathInfo::MainPathInfo(SubPath* path) noexcept : mainPath(path)
{
    lastEnded.store(CoarseClock::now(), std::memory_order_relaxed);
}

MainPathInfo::~MainPathInfo() = default;

LocalLinkInfo* MainPathInfo::findLinkInfo(std::uint16_t linkId, std::uint16_t generation) noexcept
{
    const std::size_t index = static_cast<std::size_t>(linkId) - 1u;
    if (linkId == 0 || index >= linkInfoVector.size()) {
        return nullptr;
    }
    LocalLinkInfo& info = linkInfoVector[index];
    return generation != 0 && info.generation == generation ? &info : nullptr;
}

const LocalLinkInfo* MainPathInfo::findLinkInfo(std::uint16_t linkId,
                                                std::uint16_t generation) const noexcept
{
    return const_cast<MainPathInfo*>(this)->findLinkInfo(linkId, generation);
}

LocalLinkCreationResult MainPathInfo::addLinkInfo(Correlation& correlation, Node* node,
                                                  std::int32_t creatorLocalPathId,
                                                  const LocalLinkBehaviour& behaviour,
                                                  std::chrono::nanoseconds creationTime)
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    LocalLinkCreationResult result;
    if (correlation.config().current().spanSensorDropping.get()) {
        result.aggregationData = findSpanAggregationData(*node);
    }
    bool reused = false;
    {
        SpinWordGuard lock(linkLock);
        std::size_t index = 0;
        std::uint16_t generation = 1;
        if (!freeLinkIds.empty()) {
            index = freeLinkIds.back();
            freeLinkIds.pop_back();
            generation = std::max<std::uint16_t>(linkInfoVector[index].generation, 1);
            ++reusedCount;
            reused = true;
        } else if (linkInfoVector.size() >= MAX_LOCAL_LINK_RECORDS) {
            return result;
        } else {
            index = linkInfoVector.size();
            linkInfoVector.emplace_back();
        }
        ++linkCount;
        LocalLinkInfo& info = linkInfoVector[index];
        info = LocalLinkInfo{};
        info.generation = generation;
        info.creatorLocalPathId = creatorLocalPathId;
        info.behaviour = behaviour;
        info.linkCreationTime = creationTime.count();
        info.remaining = behaviour.maxLocalPath;
        info.spanId = node->spanId;
        info.hasSpanId = node->hasSpanId;
        info.aggregatable = result.aggregationData != nullptr;
        info.creatingNode = node;
        const std::int32_t indexNo = loadIndexNo(*node);
        if (indexNo >= 0) {
            info.parentNodeIndex = indexNo;
            info.parentNodeSentTime = CoarseClock::now();
        }
        if (linkInfoVector.size() > 1) {
            singleLink.store(false, std::memory_order_relaxed);
        }
        if (correlation.debugFlags().logLinkCreationStatistics.get()) {
            if (CorrelationState::Data* data = correlation.state().getData()) {
                data->localLinks.fetch_add(1, std::memory_order_relaxed);
                if (reused) {
                    data->reusedLocalLinks.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        result.linkId = static_cast<std::uint16_t>(index + 1);
        result.generation = generation;
    }
    // The sending thread reads the node's links (under their own lock) when it gives the node
    // its index.
    node->localLinkIds.add(result.linkId, result.generation, behaviour.maxLocalPath);
    // A node serialised meanwhile may have missed the new record.
    const std::int32_t indexNo = loadIndexNo(*node);
    if (indexNo >= 0) {
        SpinWordGuard lock(linkLock);
        LocalLinkInfo& info = linkInfoVector[result.linkId - 1u];
        if (info.generation == result.generation && info.parentNodeIndex < 0) {
            info.parentNodeIndex = indexNo;
            info.parentNodeSentTime = CoarseClock::now();
        }
    }
    return result;
}

std::pair<HTrelline, std::int32_t>
MainPathInfo::registerLocalPath(Correlation& correlation, HLink link, SubPathUniquePtr localPath)
{
    UTIL_ASSERT_TEXT(mainPath != nullptr, "mainPath!=nullptr");
    UTIL_ASSERT_TEXT(localPath != nullptr && localPath->subPathV2AddOn.local() == nullptr &&
                         localPath->subPathV2AddOn.main() == nullptr,
                     "localPath!=nullptr && ! localPath->subPathV2AddOn.local && ! "
                     "localPath->subPathV2AddOn.main");
    const std::int32_t wouldBeId = nextLocalPathId.load(std::memory_order_relaxed) + 1;
    const HTrelline linkHandle = static_cast<HTrelline>(link);
    const auto linkId = static_cast<std::uint16_t>(handle::localIndexOf(linkHandle));
    const auto generation = static_cast<std::uint16_t>(handle::localGenerationOf(linkHandle));
    const auto refuse = [&](std::string_view format, auto&&... args) {
        warn(correlation, format, fmt::make_format_args(wouldBeId, args...));
        return std::pair<HTrelline, std::int32_t>{0, -1};
    };
    SubPath* local = localPath.get();
    // The refused path goes back to the pool after the locks are released (the pool has its
    // own lock).
    SubPathUniquePtr refused;
    std::pair<HTrelline, std::int32_t> result{0, -1};
    std::int64_t delayedBy = -1;
    {
        SpinWordGuard pathLock(localPathLock);
        SpinWordGuard lock(linkLock);
        if (mainPath->isFinalized()) {
            // Finalized by the sending thread since the caller looked: the caller sees it.
            refused = std::move(localPath);
            return result;
        }
        const std::size_t index = static_cast<std::size_t>(linkId) - 1u;
        const std::string linkText = logging::getPathHandleString(linkHandle);
        if (linkId == 0 || index >= linkInfoVector.size()) {
            refused = std::move(localPath);
            return refuse("startLocalPath: local-path({}) was not added because local-link {} is "
                          "invalid. PARENT {}",
                          linkText, mainPath->getDebugString());
        }
        LocalLinkInfo& info = linkInfoVector[index];
        if (generation == 0 || generation != info.generation) {
            refused = std::move(localPath);
            return refuse("startLocalPath: local-path({}) was not added because local-link {} "
                          "has an outdated generation. PARENT {}",
                          linkText, mainPath->getDebugString());
        }
        if (info.remaining <= 0) {
            refused = std::move(localPath);
            return refuse("startLocalPath: local-path({}) was not added because local-path per "
                          "link limit is reached. PARENT {}",
                          mainPath->getDebugString());
        }
        if (info.aggregatable && isSpanSensor(local->sensorId())) {
            refused = std::move(localPath);
            return {handle::makeDroppedLocalPath(linkHandle), -1};
        }
        const std::uint32_t limit = correlation.config().current().maxLocalPathsPerMainPath.get();
        if (allCount.load(std::memory_order_relaxed) -
                droppedCount.load(std::memory_order_relaxed) >=
            limit) {
            stop.store(true, std::memory_order_relaxed);
            refused = std::move(localPath);
            return refuse("startLocalPath: local-path({}), stop adding local paths because "
                          "local-path per main-path limit {} is reached. PARENT {}",
                          limit, mainPath->getDebugString());
        }
        if (processingCount.load(std::memory_order_relaxed) > MAX_PROCESSING_LOCAL_PATHS - 1) {
            stop.store(true, std::memory_order_relaxed);
            refused = std::move(localPath);
            return refuse("startLocalPath: local-path({}), stop adding local paths because there "
                          "are more than {} processing local-paths. PARENT {}",
                          MAX_PROCESSING_LOCAL_PATHS, mainPath->getDebugString());
        }

        const std::int32_t id = nextLocalPathId.fetch_add(1, std::memory_order_relaxed);
        --info.remaining;
        ++info.users;
        LocalPathInfo& localInfo = local->subPathV2AddOn.makeLocalPath();
        localInfo.mainPath = mainPath;
        localInfo.localPathId = id;
        localInfo.localLinkId = linkId;
        localInfo.localLinkGeneration = generation;
        localInfo.parentLocalPathId = info.creatorLocalPathId;
        localInfo.parentSpanId = info.spanId;
        localInfo.hasParentSpanId = info.hasSpanId;
        localInfo.include = true;
        const std::int64_t now = CoarseClock::now();
        if (!local->isTruncated()) {
            local->touchCoarseLastActivity(now);
        }
        allCount.fetch_add(1, std::memory_order_relaxed);
        processingCount.fetch_add(1, std::memory_order_relaxed);
        if (info.parentNodeSentTime >= 0 && now - info.parentNodeSentTime > DELAYED_START_NANOS) {
            delayedBy = now - info.parentNodeSentTime;
        }

        std::size_t slot = 0;
        if (freeLocalPathIds.empty()) {
            if (plp.capacity() < 8) {
                plp.reserve(8);
                freeLocalPathIds.reserve(8);
            }
            plp.push_back(local);
            slot = plp.size() - 1;
        } else {
            const std::size_t localIndex = freeLocalPathIds.back();
            freeLocalPathIds.pop_back();
            UTIL_ASSERT_TEXT(localIndex < plp.size() + 1, "idx<plp.size()+1");
            slot = localIndex - 1;
            plp[slot] = local;
        }
        const HTrelline h = handle::makeLocalPathHandle(mainPath->handle(),
                                                        static_cast<std::uint32_t>(slot + 1), id);
        local->setHandle(h);
        static_cast<void>(localPath.release());
        result = {h, id};
    }
    if (delayedBy >= 0 && correlation.shallReport(Correlation::LATE_LOCAL_PATHS)) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_INFO,
            "LOCAL_PATH_DELAYED_STARTS (>25s) {} : Diff: LPStart-ParentNodeSent = {} : {}",
            util::occurrenceNote(correlation.reportThrottle(Correlation::LATE_LOCAL_PATHS)),
            logging::getNanosecondsString(delayedBy), local->getDebugString());
    }
    return result;
}

void MainPathInfo::appendFinished(SubPath* localPath) noexcept
{
    localPath->m_localListNext = nullptr;
    localPath->m_localListPrev = finishedTail;
    if (finishedTail != nullptr) {
        finishedTail->m_localListNext = localPath;
    } else {
        finishedHead = localPath;
    }
    finishedTail = localPath;
    finishedListCount.fetch_add(1, std::memory_order_relaxed);
}

bool MainPathInfo::deregisterLocalPath(SubPath* localPath, HTrelline h)
{
    SpinWordGuard lock(localPathLock);
    lastEnded.store(localPath->lastUsage(), std::memory_order_relaxed);
    const std::size_t localIndex = handle::localIndexOf(h);
    if (localIndex == 0 || localIndex > plp.size() || plp[localIndex - 1] != localPath) {
        return false;
    }
    freeLocalPathIds.push_back(static_cast<std::uint16_t>(localIndex));
    appendFinished(localPath);
    plp[localIndex - 1] = nullptr;
    processingCount.fetch_sub(1, std::memory_order_relaxed);
    finishedCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void MainPathInfo::addFinishedLocalPath(SubPath* localPath)
{
    UTIL_ASSERT_TEXT(mainPath != nullptr, "mainPath!=nullptr");
    SpinWordGuard lock(localPathLock);
    appendFinished(localPath);
}

void MainPathInfo::takeFinishedLocalPaths(std::vector<SubPath*>& out)
{
    SpinWordGuard lock(localPathLock);
    for (SubPath* p = finishedHead; p != nullptr;) {
        SubPath* next = p->m_localListNext;
        p->m_localListPrev = p->m_localListNext = nullptr;
        out.push_back(p);
        p = next;
    }
    finishedHead = finishedTail = nullptr;
    finishedListCount.store(0, std::memory_order_relaxed);
}

void MainPathInfo::collectRegisteredLocalPaths(std::vector<SubPath*>& out) const
{
    SpinWordGuard lock(localPathLock);
    for (SubPath* p : plp) {
        if (p != nullptr) {
            out.push_back(p);
        }
    }
}

void MainPathInfo::releaseLocalPaths(Correlation& correlation)
{
    UTIL_ASSERT_TEXT(mainPath != nullptr, "mainPath!=nullptr");
    SpinWordGuard lock(localPathLock);
    for (SubPath*& p : plp) {
        if (p != nullptr) {
            correlation.releaseSubPath(p);
            p = nullptr;
            processingCount.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    while (SubPath* p = finishedHead) {
        finishedHead = p->m_localListNext;
        p->m_localListPrev = p->m_localListNext = nullptr;
        finishedListCount.fetch_sub(1, std::memory_order_relaxed);
        correlation.releaseSubPath(p);
    }
    finishedTail = nullptr;
}

std::pair<SubPath*, std::uint32_t> MainPathInfo::getLocalPath(HTrelline h) const
{
    const std::uint32_t localIndex = handle::localIndexOf(h);
    SpinWordGuard lock(localPathLock);
    const auto slots = static_cast<std::uint32_t>(plp.size());
    if (localIndex == 0 || localIndex > slots) {
        return {nullptr, slots};
    }
    SubPath* p = plp[localIndex - 1];
    return {p != nullptr && p->handle() == h ? p : nullptr, slots};
}

std::optional<MainPathInfo::LinkNodeContext>
MainPathInfo::getLinkNodeContext(std::uint16_t linkId, std::uint16_t generation) const
{
    SpinWordGuard lock(linkLock);
    const LocalLinkInfo* info = findLinkInfo(linkId, generation);
    if (info == nullptr) {
        return std::nullopt;
    }
    return LinkNodeContext{info->spanId, info->hasSpanId};
}

std::optional<std::pair<const Node*, std::shared_ptr<ResourceAttributes>>>
MainPathInfo::getLinkNodeAndAttributes(std::uint16_t linkId, std::uint16_t generation) const
{
    SpinWordGuard lock(linkLock);
    const LocalLinkInfo* info = findLinkInfo(linkId, generation);
    if (info == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(info->creatingNode, info->attributes);
}

void MainPathInfo::setAttributesPtrInLocalLinkInfo(
    LocalLinkIdOptionalResults&& ids, const std::shared_ptr<ResourceAttributes>& attributes,
    const Node* node)
{
    SpinWordGuard lock(linkLock);
    ids.forEach([&](const LocalLinkIdEntry& id) {
        UTIL_ASSERT_TEXT(id.id != 0 && id.id != INVALID_LOCAL_LINK_ID &&
                             (id.id - 1u < linkInfoVector.size()),
                         "id != 0 && id != INVALID_LOCAL_LINK_ID && (id-1u < "
                         "linkInfoVector.size())");
        LocalLinkInfo& info = linkInfoVector[id.id - 1u];
        if (info.creatingNode == node && info.generation == id.generation) {
            info.attributes = attributes;
            info.creatingNode = nullptr;
        }
    });
}

bool MainPathInfo::releaseOneUse(LocalLinkInfo& info) noexcept
{
    const std::uint16_t users = info.users;
    if (users > 0) {
        --info.users;
    }
    return users == 1 && info.remaining <= 0 && !info.hasAutosensorData;
}

void MainPathInfo::recycle(std::size_t index)
{
    LocalLinkInfo& info = linkInfoVector[index];
    info.parentNodeIndex = -1;
    info.generation = info.generation >= MAX_LINK_GENERATION
                          ? 1
                          : static_cast<std::uint16_t>(info.generation + 1);
    if (freeLinkIds.size() < MAX_FREE_LINK_IDS) {
        if (freeLinkIds.capacity() == 0) {
            freeLinkIds.reserve(FREE_LINK_IDS_RESERVE);
        }
        freeLinkIds.push_back(static_cast<std::uint16_t>(index));
    }
}

bool MainPathInfo::resolveParentNodeIndex(LocalPathInfo& local, bool reuse)
{
    if (local.parentNodeIndex != -1 || local.resolved) {
        return local.parentNodeIndex != -1;
    }
    SpinWordGuard lock(linkLock);
    LocalLinkInfo* info = findLinkInfo(local.localLinkId, local.localLinkGeneration);
    if (info == nullptr || info->parentNodeIndex < 0) {
        return false;
    }
    local.linkCreationTimestamp = info->linkCreationTime;
    local.linkCreationSensorId = info->behaviour.linkSensorId;
    local.parentNodeIndex = info->parentNodeIndex;
    local.sync = info->behaviour.sync;
    local.hasAutosensorData = info->hasAutosensorData;
    local.resolved = true;
    if (releaseOneUse(*info) && reuse) {
        recycle(local.localLinkId - 1u);
    }
    return true;
}

void MainPathInfo::markDroppedPaths(LocalPathInfo& local, bool reuse)
{
    SpinWordGuard lock(linkLock);
    LocalLinkInfo* info = findLinkInfo(local.localLinkId, local.localLinkGeneration);
    if (info == nullptr) {
        local.resolved = true;
        return;
    }
    info->hasDroppedPaths = true;
    if (!local.resolved) {
        local.resolved = true;
        if (releaseOneUse(*info) && reuse) {
            recycle(local.localLinkId - 1u);
        }
    }
}

void MainPathInfo::setParentNodeIndex(const LocalLinkIdOptionalResults& ids, std::int32_t indexNo)
{
    SpinWordGuard lock(linkLock);
    ids.forEach([&](const LocalLinkIdEntry& id) {
        UTIL_ASSERT_TEXT(id.id - 1u < linkInfoVector.size(),
                         "localLinkId-1u<addon->linkInfoVector.size()");
        LocalLinkInfo& info = linkInfoVector[id.id - 1u];
        if (id.generation != 0 && info.generation == id.generation) {
            info.parentNodeIndex = indexNo;
        }
    });
}

void MainPathInfo::setParentNodeSent(const LocalLinkIdOptionalResults& ids, std::int64_t now)
{
    SpinWordGuard lock(linkLock);
    ids.forEach([&](const LocalLinkIdEntry& id) {
        UTIL_ASSERT_TEXT(id.id - 1u < linkInfoVector.size(),
                         "localLinkId-1u<addon->linkInfoVector.size()");
        LocalLinkInfo& info = linkInfoVector[id.id - 1u];
        if (id.generation != 0 && info.generation == id.generation) {
            info.parentNodeSentTime = now;
        }
    });
}

bool MainPathInfo::allLinksExhausted() const
{
    SpinWordGuard lock(linkLock);
    return allLinksExhaustedLocked();
}

bool MainPathInfo::allLinksExhaustedLocked() const noexcept
{
    return std::none_of(linkInfoVector.begin(), linkInfoVector.end(),
                        [](const LocalLinkInfo& info) { return info.remaining > 0; });
}

void MainPathInfo::setMainPathFinalized() noexcept
{
    mainPath->setFinalized();
}

bool MainPathInfo::hasLocalPathProgress()
{
    {
        SpinWordGuard lock(linkLock);
        const auto records = static_cast<std::uint16_t>(linkInfoVector.size());
        const std::uint32_t previous = progressLinkCount;
        progressLinkCount = records;
        if (previous < records) {
            return true;
        }
        if (records > 0 && allLinksExhaustedLocked()) {
            return true; // every link is used up
        }
    }
    SpinWordGuard lock(localPathLock);
    const std::uint32_t finished = finishedCount.load(std::memory_order_relaxed);
    if (finished > finishedHighWater) {
        finishedHighWater = finished;
        return true;
    }
    return false;
}

void MainPathInfo::forceEndLocalPaths(Correlation& correlation)
{
    SpinWordGuard lock(localPathLock);
    for (SubPath* p : plp) {
        if (p == nullptr) {
            continue;
        }
        // A local path that a call is working on right now ends through that call's thread
        // (its endPath) or a later time-out; ending it here would race with the call.
        PathAccessGuard guard;
        if (guard.enterApi(p, "forceEndLocalPaths", true)) {
            p->forceEnd(correlation);
        }
    }
}

std::uint32_t MainPathInfo::unfinishedLocalPaths() const
{
    SpinWordGuard lock(localPathLock);
    std::uint32_t count = 0;
    for (const SubPath* p : plp) {
        count += p != nullptr && !p->isEnded() ? 1 : 0;
    }
    for (const SubPath* p = finishedHead; p != nullptr; p = p->m_localListNext) {
        count += p->isEnded() ? 0 : 1;
    }
    return count;
}

std::string MainPathInfo::getDebugString() const
{
    std::string text;
    {
        SpinWordGuard pathLock(localPathLock);
        text = fmt::format("MAIN-DATA nextLocalPathId({}) LPaths: all({}) fin({} dropped({})) "
                           "CONTAINER: fin({}) proc({}) free({},{}) ",
                           nextLocalPathId.load(), allCount.load(), finishedCount.load(),
                           droppedCount.load(), finishedListCount.load(), processingCount.load(),
                           freeLocalPathIds.size(), freeLocalPathIds.capacity());
    }
    SpinWordGuard lock(linkLock);
    fmt::format_to(std::back_inserter(text), "LLinks: all({}) reused({}) infos({},{}) free({},{})",
                   linkCount, reusedCount, linkInfoVector.size(), linkInfoVector.capacity(),
                   freeLinkIds.size(), freeLinkIds.capacity());
    return text;
}

std::string MainPathInfo::getLocalLinksDebugString() const
{
    SpinWordGuard lock(linkLock);
    if (linkInfoVector.empty()) {
        return {};
    }
    std::string text = fmt::format("Cnt={}", linkInfoVector.size());
    for (std::size_t i = 0; i < linkInfoVector.size(); ++i) {
        const LocalLinkInfo& info = linkInfoVector[i];
        fmt::format_to(std::back_inserter(text), " LLId({},P:{},N:{},{})", i + 1,
                       info.creatorLocalPathId, info.parentNodeIndex,
                       info.behaviour.sync ? "S" : "A");
    }
    return text;
}

} // namespace correlation
