// The link API of the tracing core: the link table and the thread's link slot, duplication and
// deletion of free-standing links, and the removal of links nobody claimed.

#include <correlation/Correlation.h>
#include <correlation/node/NodePin.h>

#include <correlation/CoarseClock.h>
#include <correlation/LinkAccessor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/linking/IgnoredLinks.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceParent.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <algorithm>

namespace correlation {

namespace {

// The node of a link on a recorded path (an ignored path gets none); false when the pool
// refuses it, after the data staged for the next node was dropped.
bool allocateLinkNode(Correlation& correlation, SubPath& path, Node::UniquePtr& node)
{
    // An ignored path succeeds with the node still empty, so callers must test the node as well as
    // the result: true with an empty node means there is nothing to record, false means the pool
    // refused.
    if (path.isIgnored()) {
        return true;
    }
    node = path.allocateNode(correlation.nodePool(), correlation);
    if (!node) {
        path.dropNextNodeData();
        return false;
    }
    return true;
}

// The link's time relative to the path's start, which becomes the path's last node time.
std::int64_t moveToLinkTime(const Correlation& correlation, SubPath& path, std::int64_t timestamp)
{
    // A time before the path's start clamps to 0 instead of going negative, while the stored last
    // node time is at least 1. With a start of 5000, a time of 5300 returns and stores 300, but a
    // time of 4000 returns 0 and stores 1.
    const std::int64_t time = correlation.getTimestampOrNow(timestamp);
    const std::int64_t relative = std::max<std::int64_t>(0, time - path.osStartNanos());
    path.setLastNodeTime(std::max<std::int64_t>(relative, 1));
    return relative;
}

// What createLink returns for a dropped local path. The value names no link: duplicateLink hands
// it back unchanged, addLink counts it as success and deleteLink ignores it.
constexpr HLink NO_LINK_WANTED = -4;

} // namespace

// Must run before the other link methods, which use the table and the ignored links without a null
// check. The thread slot is cleared for the calling thread only.
void Correlation::initLinks()
{
    m_linkAccessor = std::make_unique<LinkAccessor>();
    m_ignoredLinks = std::make_unique<IgnoredLinks>(m_agentId, m_tenantId.get());
    threadLinkSlot().reset();
}

void Correlation::resetLinksAfterFork()
{
    // The parent's links (and handles) mean nothing in the child.
    m_linkAccessor->reset();
    m_ignoredLinks->reset();
    // Clearing the calling thread's slot is enough, since only the thread that called fork lives
    // on in the child.
    threadLinkSlot().reset();
    // Deletions the parent counted but had not yet reported would otherwise show up in the child's
    // first warning.
    m_unownedLinksTotal.store(0, std::memory_order_relaxed);
}

// One owning slot per thread, empty at first and shared by all Correlation objects used on that
// thread. It is returned by reference so that callers can move links in and out. A link kept here
// can be found by its handle only from the same thread.
std::shared_ptr<Link>& Correlation::threadLinkSlot() noexcept
{
    static thread_local std::shared_ptr<Link> slot;
    return slot;
}

void Correlation::logLinkCreation(const char* apiName, const Link& link, HLink handle,
                                  const char* place)
{
    // With all three switches off the method ends here, so payload problems are neither examined
    // nor counted.
    if (!m_debugFlags.logPath.get() && !m_debugFlags.logTagging.get() &&
        !m_debugFlags.logSubPathContext.get()) {
        return;
    }
    const char* problems = link.getPayloadProblems();
    if (problems == nullptr) {
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}: {}, {} created {}",
                                    apiName, link.toDebugString(),
                                    logging::getLinkHandleString(handle), place);
        }
        return;
    }
    if (util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG, "{}: {}, {} created {}, ParsingError({})", apiName,
            link.toDebugString(), logging::getLinkHandleString(handle), place, problems);
    }
    // Each problem is counted, but the summary line appears only when the report limiter and the
    // log level admit it. The exchange then fetches the sum and restarts it at 0: four problems
    // held back and a fifth admitted give "5 time(s)".
    m_unknownPayloadLinks.fetch_add(1, std::memory_order_relaxed);
    if (shallReport(UNKNOWN_TAG_PAYLOAD) && util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "RA4-TAGS Unknown payload occurred {} time(s). E.g. {} : {}",
                                m_unknownPayloadLinks.exchange(0, std::memory_order_relaxed),
                                link.toDebugString(), problems);
    }
}

// Takes over the link and returns the handle under which the other methods find it. ACCESSOR uses
// the table's handle and TLS the link's address. RAW stores nothing, so the caller gets
// INVALID_LINK and this reference to the link is dropped on return.
HLink Correlation::storeLink(const char* apiName, LinkStorage storage, std::shared_ptr<Link> link)
{
    if (!link) {
        return INVALID_LINK;
    }
    switch (storage) {
    case LinkStorage::ACCESSOR: {
        // Taken before the move empties the pointer, and read only if the table accepted the link;
        // after a refusal the object may already be gone.
        const Link& stored = *link;
        const HLink handle = m_linkAccessor->store(std::move(link));
        if (handle != INVALID_LINK) {
            logLinkCreation(apiName, stored, handle, "LinkAccessor");
        }
        return handle;
    }
    case LinkStorage::TLS: {
        std::shared_ptr<Link>& slot = threadLinkSlot();
        // The address serves as the handle, and the lookups compare it with the address in the
        // slot. It has to be read before the link is moved.
        const auto handle = static_cast<HLink>(reinterpret_cast<std::uintptr_t>(link.get()));
        // A thread holds one such link at a time. Storing a second one replaces the first, whose
        // handle then no longer matches the slot.
        if (slot && shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: {}, {} created on TLS, but deleting {} from TLS", apiName,
                                    link->toDebugString(), logging::getLinkHandleString(handle),
                                    logging::getLinkHandleString(static_cast<HLink>(
                                        reinterpret_cast<std::uintptr_t>(slot.get()))));
        }
        // Logged before the move, because the pointer is empty afterwards.
        logLinkCreation(apiName, *link, handle, "TLS");
        slot = std::move(link);
        return handle;
    }
    case LinkStorage::RAW:
        break;
    }
    return INVALID_LINK;
}

std::shared_ptr<Link> Correlation::ignoredLink()
{
    // The link is chosen by the tagging version in force at the time of the call, so a changed
    // setting shows from the next call on.
    return m_ignoredLinks->getIgnoredLink(m_config.current().taggingVersion.get());
}

// Looks up a handle without removing the link: first the ignored link, then this thread's slot,
// then the table. The returned pointer shares ownership, so the link stays alive for the caller
// even if its handle is deleted meanwhile.
std::shared_ptr<Link> Correlation::resolveLink(HLink link)
{
    if (link == IGNORED_LINK) {
        return ignoredLink();
    }
    const std::shared_ptr<Link>& slot = threadLinkSlot();
    // The slot must be tested for content first, since the null address of an empty slot would
    // match a handle of 0.
    if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
        return slot;
    }
    return m_linkAccessor->get(link);
}

// Same lookup order as resolveLink, but a link in the slot is returned without touching its
// reference count. In that case keeper is left as it was, and the pointer holds only while the
// slot keeps the link, so nothing may be stored to or taken from the slot meanwhile. Otherwise
// keeper owns the link and must outlive the pointer.
const Link* Correlation::borrowLink(HLink link, std::shared_ptr<Link>& keeper)
{
    if (link == IGNORED_LINK) {
        keeper = ignoredLink();
        return keeper.get();
    }
    const std::shared_ptr<Link>& slot = threadLinkSlot();
    if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
        return slot.get();
    }
    keeper = m_linkAccessor->get(link);
    return keeper.get();
}

// Hands the ownership held by the slot or the table to the caller. There is no case for the
// ignored link, so callers sort out that value beforehand, as addLink and deleteLink do.
std::shared_ptr<Link> Correlation::takeLink(HLink link)
{
    std::shared_ptr<Link>& slot = threadLinkSlot();
    if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
        // Moving from the slot also empties it, so the handle stops matching and the thread can
        // store its next link without the replacement warning.
        return std::move(slot);
    }
    return m_linkAccessor->take(link);
}

// The copy goes to the table even when its source sits in the thread's slot, so its handle is not
// tied to this thread. The source stays where it is, and each of the two handles has to be added
// or deleted on its own.
HLink Correlation::duplicateLink(HLink link)
{
    if (isPathCreationDisabled()) {
        return IGNORED_LINK;
    }
    // Neither value names a link to copy, so the same value serves as the handle of the duplicate.
    if (link == IGNORED_LINK || link == NO_LINK_WANTED) {
        return link;
    }
    try {
        std::shared_ptr<Link> source;
        const std::shared_ptr<Link>& slot = threadLinkSlot();
        if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
            source = slot;
        } else {
            source = m_linkAccessor->get(link);
        }
        // A handle stops resolving once its link was taken, for example by addLink, which moves it
        // to a node.
        if (!source) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "duplicateLink: {} access not valid, might be already "
                                        "deleted or owned by path/node.",
                                        logging::getLinkHandleString(link));
            }
            return INVALID_LINK;
        }
        std::shared_ptr<Link> duplicate = source->clone();
        if (!duplicate) {
            return INVALID_LINK;
        }
        // The clone must not carry its source's handle, because it gets one of its own when it is
        // stored.
        UTIL_ASSERT_TEXT(duplicate->getHandle() == INVALID_LINK,
                         "duplicatedLink->getHandle()==INVALID_LINK");
        const Link& stored = *duplicate;
        const HLink handle = m_linkAccessor->store(std::move(duplicate));
        if (handle != INVALID_LINK && m_debugFlags.logPath.get() &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "duplicateLink: {}, {} created, using {}",
                                    stored.toDebugString(), logging::getLinkHandleString(handle),
                                    logging::getLinkHandleString(link));
        }
        return handle;
    } catch (const util::AssertionErrorException&) {
        // Assertion failures go on to the caller, while other standard exceptions end as
        // INVALID_LINK. This handler stands first because handlers are tried in order and the next
        // one is broader.
        throw;
    } catch (const std::exception& e) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "duplicateLink: {} link couldn't be duplicated, {}",
                                    logging::getLinkHandleString(link), e.what());
        }
        return INVALID_LINK;
    }
}

void Correlation::deleteLink(HLink link)
{
    // These values name no link that the caller owns, so there is nothing to take or release.
    if (link == INVALID_LINK || link == IGNORED_LINK || link == IGNORED_ROOTPATH_NOLINK ||
        link == NO_LINK_WANTED) {
        return;
    }
    std::shared_ptr<Link> taken = takeLink(link);
    // Released here, outside the table's lock.
}

std::uint32_t Correlation::deleteUnownedLinks(std::int64_t maxAgeNanos)
{
    const std::uint32_t count = m_linkAccessor->deleteUnowned(maxAgeNanos, CoarseClock::now());
    // fetch_add returns the value before the addition, so the count is added once more to get the
    // new total: 5 unreported links and 3 deleted now give 8.
    const std::uint32_t total =
        m_unownedLinksTotal.fetch_add(count, std::memory_order_relaxed) + count;
    // The total decides, not this run's count. Deletions held back by the report limiter are thus
    // still reported by a later run, even one that deletes nothing itself.
    if (total != 0 && shallReport(UNOWNED_LINKS)) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "Deserialized but not owned Links detected. Deleted {} Links.",
                                m_unownedLinksTotal.exchange(0, std::memory_order_relaxed));
    }
    // Only the links of this run, whatever was reported above.
    return count;
}

} // namespace correlation

namespace correlation {

// Turns a stored link into a link node of the path, moving its ownership from the slot or the
// table to the node. After success the handle no longer resolves.
bool Correlation::addLink(HTrelline h, bool sync, std::int32_t linkSensorId, HLink link,
                          std::int64_t timestamp)
{
    // Sub-path contexts are handled before checkHandle, which could otherwise end the call with a
    // result of its own.
    if (handle::isSubPathContext(h)) {
        return addSubPathContextLink(h, link);
    }
    const auto [stop, result] = checkHandle(h);
    if (stop) {
        return result;
    }
    // Having nothing to add is not a failure, so the caller sees success.
    if (link == IGNORED_LINK || link == NO_LINK_WANTED) {
        return true;
    }
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, h, guard, "addLink");
    if (path == nullptr) {
        // With no path to own it, the link is deleted here, and the caller must not use its handle
        // again. INVALID_LINK passes without a warning because there is nothing to delete.
        if (link != INVALID_LINK) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "addLink: {} not existing or ended/timedout, "
                                        "linkSensorId({}), {} will be deleted",
                                        logging::getPathHandleString(h), linkSensorId,
                                        logging::getLinkHandleString(link));
            }
            deleteLink(link);
        }
        return false;
    }
    Node::UniquePtr node;
    // The node is obtained before the link is taken. If the pool refuses, the link therefore still
    // sits under its handle.
    if (!allocateLinkNode(*this, *path, node)) {
        return false;
    }
    try {
        const std::int64_t relative = moveToLinkTime(*this, *path, timestamp);
        // A path that has skipped nodes keeps its previous activity time.
        if (path->skippedNodeCount() == 0) {
            path->touchCoarseLastActivity(CoarseClock::now());
        }
        // Yields nothing for a handle already used up or for one that belongs to another thread's
        // slot. The unused node is then given up by its owning pointer on return.
        std::shared_ptr<Link> taken = takeLink(link);
        if (taken) {
            // A link created on this path stops being staged once it is a link node.
            path->removeStagedLink(link);
        }
        if (!taken) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "addLink: {} exists but {} does not exist.",
                                        path->getDebugString(), logging::getLinkHandleString(link));
            }
            return false;
        }
        if (!node) {
            return true; // an ignored path: the link is released
        }
        const std::uint16_t depth = linkNodeDepth(*path);
        // The link is logged while this method still owns it; the call below moves both the link
        // and the node away.
        if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_DEBUG,
                "addLink: {}, {}, linkSensorId({}), depth({}) {} {} {}", path->getDebugString(),
                logging::getLinkHandleString(link), linkSensorId, depth, sync ? "SYNC" : "ASYNC",
                taken->toDebugString(), logging::getExtTimesString(timestamp, -1));
        }
        addLinkNode(*path, std::move(node), std::move(taken), sync, linkSensorId, relative, depth);
        return true;
    } catch (const std::exception&) {
        // Data staged for the failed node must not end up on the next one, and the lost node is
        // recorded as skipped. Failures inside the try block thus reach the caller only as false.
        path->dropNextNodeData();
        path->addSkippedNode();
        return false;
    }
}

} // namespace correlation

namespace correlation {

std::uint16_t Correlation::linkNodeDepth(const SubPath& path) noexcept
{
    // A link node sits one level below the current node: depth 3 gives 4. Without a current node
    // it becomes a top-level node at depth 0.
    const Node* current = path.currentNode();
    return current != nullptr ? static_cast<std::uint16_t>(current->depth + 1) : 0;
}

// Shared last step of addLink and createAddSerializeLinkInternal. The node must not be null; both
// callers return earlier when an ignored path gave them none. The entry time is relative to the
// path's start, as moveToLinkTime returns it.
void Correlation::addLinkNode(SubPath& path, Node::UniquePtr node, std::shared_ptr<Link> link,
                              bool sync, std::int32_t linkSensorId, std::int64_t entryTime,
                              std::uint16_t depth)
{
    node->type = Node::Link;
    node->depth = depth;
    node->entryTime = entryTime;
    node->sensorId = linkSensorId;
    node->indexNo = -1;
    node->setLink(std::move(link), sync);
    // The fields are all set by now, since the move leaves the local pointer empty.
    path.addNonMethodNode(*this, std::move(node), nullptr);
    if (isSpanProtocol()) {
        if (Node* current = path.currentNode()) {
            // The entry time counts from the path's start, so the start is added back: a start of
            // 2000 and an entry time of 300 give 2300.
            current->setSpanLastPropagateTime(path.startNanos() + entryTime);
        }
    }
    // Links are counted only while the switch is on, so the counter misses those added before it
    // was turned on.
    if (m_debugFlags.logLinkCreationStatistics.get()) {
        m_stateData->nodeLinks.fetch_add(1, std::memory_order_relaxed);
    }
}

// Creates an outgoing link on the path without adding a node. The table stores it under the
// returned handle and the path keeps it registered until addLink turns it into a node. Callers
// must expect the special handles too, as an ignored or dropped path yields one instead of a
// stored link.
HLink Correlation::createLink(HTrelline h, Link::SpanIdUniqueness uniqueness,
                              const Link::ExternalData& external)
{
    try {
        if (isPathCreationDisabled()) {
            return IGNORED_LINK;
        }
        if (handle::isSubPathContext(h)) {
            return createSubPathContextLink(h);
        }
        HTrelline pathHandle = h;
        const bool localLink = (h & handle::LOCAL_LINK_BIT) != 0;
        // Tested before the ignored cases, so a dropped local path answers "no link wanted"
        // whatever its other bits say.
        if (handle::isDroppedLocalPath(h)) {
            return NO_LINK_WANTED;
        }
        // An ignored handle normally gets the ignored link. With the local-link bit set it goes on
        // instead, because the link then belongs to the main path.
        if (handle::isIgnored(h) && !localLink) {
            return IGNORED_LINK;
        }
        if (handle::isIgnored(h) && localLink) {
            // A local link's handle names its main path once its own bits are cleared.
            pathHandle = h & ~HTrelline{0xFFFF8000};
        }
        PathAccessGuard guard;
        SubPath* path = m_accessor->accessPath(*this, pathHandle, guard, "createLink");
        if (path == nullptr) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "createLink: {} access not valid",
                                        logging::getPathHandleString(h));
            }
            return INVALID_LINK;
        }
        // The two handles differ only if the local bits were cleared above. For such a local link,
        // a main path that has ended or skipped nodes is no reason to refuse.
        if (pathHandle == h && (path->isEnded() || path->skippedNodeCount() != 0)) {
            return INVALID_LINK;
        }
        std::shared_ptr<Link> link =
            path->createOutgoingLink(*this, Link::ORIGIN_CREATE_LINK,
                                     static_cast<std::uint8_t>(uniqueness), false, external);
        // A second owner, because store takes the first. It keeps the link alive for the log line
        // even if the table refuses it, and is handed to the path once the table has accepted it.
        std::shared_ptr<Link> staged = link;
        const Link& stored = *link;
        const HLink handle = m_linkAccessor->store(std::move(link));
        if (m_debugFlags.logPath.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_DEBUG, "createLink: {} for {}, {} {}{}",
                logging::getLinkHandleString(handle), path->getDebugString(),
                stored.toDebugString(), external.toString(),
                uniqueness == Link::SpanIdUniqueness::ENFORCED ? " EnforcedSpanId" : "");
        }
        if (handle != INVALID_LINK) {
            // Registered only with a valid handle, since addLink later uses that handle to remove
            // the link from the path's staged ones.
            path->registerLink(*m_linkAccessor, std::move(staged));
        } else if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "createLink: {} failed, too many links",
                                    path->getDebugString());
        }
        return handle;
    } catch (const util::AssertionErrorException&) {
        // As in duplicateLink, assertion failures are passed on and other standard exceptions
        // become INVALID_LINK.
        throw;
    } catch (const std::exception& e) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "createLink: {} link couldn't be created, {}",
                                    logging::getPathHandleString(h), e.what());
        }
        return INVALID_LINK;
    }
}

} // namespace correlation

namespace correlation {

// Collects the trace id and span id that identify the current position on a path. Callers must
// check valid first: it is set only once the other fields are filled, and failures come back
// without it. The API name serves only the log and the access check.
TraceParentInfo Correlation::getTraceParentOfCurrentNode(HTrelline h, const char* apiName)
{
    TraceParentInfo info;
    try {
        if (handle::isSubPathContext(h)) {
            // A sub-path context has no path to open here. Its trace context is copied into a new
            // TraceId, and the result is marked as ignored.
            auto context = getSubPathContextTraceContext(apiName, h);
            if (context) {
                info.traceId = std::make_shared<TraceId>(context->first);
                info.spanId = context->second;
                info.spanIdSet = true;
                info.ignored = true;
                info.valid = true;
            }
            return info;
        }
        // Only the stop flag counts here; the boolean result that comes with it has no meaning for
        // a trace parent.
        if (checkHandle(h).first) {
            return info;
        }
        PathAccessGuard guard;
        SubPath* path = m_accessor->accessPath(*this, h, guard, apiName);
        if (path == nullptr) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "{}: {} access not valid", apiName,
                                        logging::getPathHandleString(h));
            }
            return info;
        }
        // Without a trace id there is nothing to report, so the result stays invalid even though
        // the path exists.
        if (!path->traceId()) {
            return info;
        }
        Node* current = path->pinCurrentNode();
        if (current != nullptr) {
            info.spanId = current->spanId;
            info.spanIdSet = current->hasSpanId;
            // Ends the use that pinCurrentNode began, so it must follow the last read of the node.
            // The release ordering keeps the reads above from moving past the decrement.
            current->apiUseCount().fetch_sub(1, std::memory_order_acq_rel);
        } else {
            // With no open node, the path's own span id stands in and counts as set.
            info.spanId = path->pathSpanId();
            info.spanIdSet = true;
        }
        info.traceId = path->traceId();
        info.ignored = path->isIgnored();
        info.valid = true;
        if (m_debugFlags.logPath.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_DEBUG, "{}: {}: TraceParent({})", apiName,
                path->getDebugString(),
                formatTraceParent(*info.traceId, info.spanId, info.ignored ? 0 : 1));
        }
        return info;
    } catch (const std::exception&) {
        // A fresh object, so that a half-filled result never reaches the caller.
        return TraceParentInfo{};
    }
}

// Passes on the ids but not the ignored flag, so callers cannot tell an ignored path from a
// recorded one here. The span id counts only if spanIdSet is true, because an open node may not
// have one yet.
std::optional<CurrentNodeContext> Correlation::getCurrentNodeContext(HTrelline h)
{
    const TraceParentInfo info = getTraceParentOfCurrentNode(h, "getCurrentNodeContext");
    if (!info.valid) {
        return std::nullopt;
    }
    return CurrentNodeContext{info.traceId, info.spanId, info.spanIdSet};
}

} // namespace correlation

namespace correlation {

// Builds the headers that tell a caller which trace and node answered it. A null result means that
// no headers are to be sent, be it for the mode, an unwanted answer, a missing id or an exception.
std::unique_ptr<ResponseTaggingHeaders>
Correlation::createCurrentNodeResponseTaggingHeaders(HTrelline h)
{
    constexpr const char* API = "createCurrentNodeResponseTaggingHeaders";
    const auto mode = static_cast<int>(m_config.current().responseTaggingMode.get());
    if (mode != 1 && mode != 2) {
        return nullptr;
    }
    // As in addLink, contexts are served before checkHandle can end the call.
    if (handle::isSubPathContext(h)) {
        return createSubPathContextResponseTaggingHeaders(h);
    }
    if (checkHandle(h).first) {
        return nullptr;
    }
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, h, guard, API);
    if (path == nullptr) {
        return nullptr;
    }
    // Mode 2 answers only callers whose tag asked: the incoming link first, then the foreign.
    if (!tagoutput::isResponseTaggingWanted(mode, path->incomingLink().get(),
                                            path->foreignLink().get())) {
        return nullptr;
    }
    // The pin covers the remaining returns and exceptions, so no exit has to release the node by
    // hand.
    NodePin current(path->pinCurrentNode());
    // Declared outside the try block so that the handler can still log it. It keeps this value if
    // there is no node or if describing the node throws.
    std::string nodeText = "NO-NODE";
    try {
        if (current.get() != nullptr) {
            nodeText = current.get()->toDebugString(*this);
        }
        SpanId spanId{};
        bool spanIdSet = false;
        if (current.get() != nullptr) {
            spanId = current.get()->spanId;
            spanIdSet = current.get()->hasSpanId;
        } else if (path->isIgnored()) {
            spanId = generateRandomSpanId();
            spanIdSet = true;
        } else {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "{}: response tagging headers couldn't be created, no "
                                        "open Node existing {}",
                                        API, path->getDebugString());
            }
            return nullptr;
        }
        const std::shared_ptr<TraceId>& traceId = path->traceId();
        // An open node can still lack a span id, and headers need both ids.
        if (!spanIdSet || !traceId) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "{}: no SpanId or TraceId existing {}, {}", API,
                                        path->getDebugString(), nodeText);
            }
            return nullptr;
        }
        // The last argument is 0 for an ignored path and 1 for a recorded one, the same values
        // getTraceParentOfCurrentNode logs.
        std::unique_ptr<ResponseTaggingHeaders> headers = tagoutput::createResponseTaggingHeaders(
            m_tenantId.get(), clusterId(), *traceId, spanId, path->isIgnored() ? 0 : 1);
        if (headers && (m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}: {}, {}, setting {}", API,
                                    path->getDebugString(), nodeText, headers->toString());
        }
        return headers;
    } catch (const std::exception& e) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: an exception occurred {}, {}, {}", API,
                                    path->getDebugString(), nodeText, e.what());
        }
        return nullptr;
    }
}

// Attaches response headers received from a called service to the current node. True means they
// were attached or the path is ignored; a handle that stops at checkHandle returns the result
// given there.
bool Correlation::setCurrentNodeResponseTaggingHeaders(
    HTrelline h, std::unique_ptr<ResponseTaggingHeaders>& headers)
{
    constexpr const char* API = "setCurrentNodeResponseTaggingHeaders";
    const auto mode = m_config.current().responseTaggingMode.get();
    if (mode != 1 && mode != 2) {
        return false;
    }
    const auto [stop, result] = checkHandle(h);
    if (stop) {
        return result;
    }
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, h, guard, API);
    if (path == nullptr) {
        return false;
    }
    // Tested before the headers, so an ignored path reports success even when none were passed.
    if (path->isIgnored()) {
        return true;
    }
    if (!headers || headers->empty()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: no response tagging headers are set {}", API,
                                    path->getDebugString());
        }
        return false;
    }
    // Logs the incorrect headers itself; only a cut second entry may go on.
    if (!checkResponseTaggingHeaders(*path, *headers)) {
        return false;
    }
    NodePin current(path->pinCurrentNode());
    // The headers can only be kept on a node, so without an open one the call fails.
    if (current.get() == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: response tagging headers couldn't be set, no open Node "
                                    "existing {}",
                                    API, path->getDebugString());
        }
        return false;
    }
    std::string nodeText;
    try {
        nodeText = current.get()->toDebugString(*this);
        // Logged before the node receives the headers by reference, as they may be changed there.
        if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}: {}, {}, setting {}", API,
                                    path->getDebugString(), nodeText, headers->toString());
        }
        if (current.get()->setResponseTaggingHeaders(*this, headers)) {
            return true;
        }
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: response tagging headers couldn't be added to {}, {}", API,
                                    path->getDebugString(), nodeText);
        }
        return false;
    } catch (const std::exception& e) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: an exception occurred {}, {}, {}", API,
                                    path->getDebugString(), nodeText, e.what());
        }
        return false;
    }
}

} // namespace correlation

namespace correlation {

// Creates the link, writes its tags to the outputs and adds its node in one pass under a single
// path guard. The link never enters the table or the thread's slot, so the caller gets no handle
// and has nothing to delete.
bool Correlation::createAddSerializeLinkInternal(HTrelline h, Link::SpanIdUniqueness uniqueness,
                                                 bool sync, std::int32_t linkSensorId,
                                                 std::int64_t timestamp,
                                                 const Link::ExternalData* external,
                                                 const Link::ExternalTraceContextData* incoming,
                                                 Link::SerializationData* outputs, bool flag)
{
    constexpr const char* API = "createAddSerializeLink";
    // Success with the outputs left untouched: no tags are to be sent in these cases.
    if (isPathCreationDisabled() || handle::isDroppedLocalPath(h)) {
        return true;
    }
    const bool localLink = (h & handle::LOCAL_LINK_BIT) != 0;
    // An ignored path adds no node but still writes tags, taken from the shared ignored link.
    // Without outputs there is nothing left to do.
    if (handle::isIgnored(h) && !localLink) {
        if (outputs == nullptr) {
            return true;
        }
        if (handle::isSubPathContext(h)) {
            return createAddSerializeSubPathContextLink(h, linkSensorId, *outputs, sync);
        }
        try {
            const std::shared_ptr<Link> ignored = ignoredLink();
            return tagoutput::fillOutgoingTags(*ignored, nullptr, *outputs, 0,
                                               m_config.current().settingTraceParentDisabled.get(),
                                               flag);
        } catch (const std::exception&) {
            return false;
        }
    }
    // The mask is applied here whenever the local-link bit is set, whereas createLink applies it
    // only to handles that are also ignored.
    const HTrelline pathHandle = localLink ? h & ~HTrelline{0xFFFF8000} : h;
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, pathHandle, guard, API);
    if (path == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: {} not existing or ended/timedout, linkSensorId({})", API,
                                    logging::getPathHandleString(h), linkSensorId);
        }
        return false;
    }
    if (path->skippedNodeCount() == 0) {
        path->touchCoarseLastActivity(CoarseClock::now());
    }
    Node::UniquePtr node;
    // The node comes before the link and its tags, so a refusal by the pool leaves the outputs
    // unwritten.
    if (!allocateLinkNode(*this, *path, node)) {
        return false;
    }
    try {
        const std::int64_t relative = moveToLinkTime(*this, *path, timestamp);
        // Asking for either of the two W3C values is enough; a call without outputs never counts
        // as a wish.
        const bool w3cWish = outputs != nullptr &&
                             (outputs->traceParent != nullptr || outputs->traceState != nullptr);
        std::shared_ptr<Link> link = path->createOutgoingLink(
            *this, Link::ORIGIN_CREATE_ADD_SERIALIZE, static_cast<std::uint8_t>(uniqueness),
            w3cWish, external != nullptr ? *external : Link::ExternalData{});
        if (!link) {
            return false;
        }
        const std::uint16_t depth = linkNodeDepth(*path);
        // Stays true if no outputs were passed, so the link node is then added without any tags
        // being written.
        bool result = true;
        if (outputs != nullptr) {
            result = tagoutput::fillOutgoingTags(
                *link, incoming, *outputs, static_cast<int>(path->optionalPathData().taggingMode),
                m_config.current().settingTraceParentDisabled.get(), flag);
        }
        if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(
                &m_log, util::Log::LEVEL_DEBUG, "{}: {},{} {} linkSensorId({}), depth({}) {}{} {}",
                API, path->getDebugString(), external != nullptr ? external->toString() : "",
                incoming != nullptr ? incoming->toString() : "", linkSensorId, node ? depth : 0,
                sync ? "SYNC " : "ASYNC ", Link::formatSamplingExponent(*link),
                outputs != nullptr ? tagoutput::formatOutgoingTags(*outputs)
                                   : link->toDebugString());
        }
        // Tags that could not be written leave no link node behind. An ignored path has no node
        // either, but keeps the result of writing its tags.
        if (!result || !node) {
            return result; // a refused node goes back to the pool with its link
        }
        addLinkNode(*path, std::move(node), std::move(link), sync, linkSensorId, relative, depth);
        return true;
    } catch (const std::exception&) {
        // Same recovery as in addLink. Outputs already filled at this point are not reset.
        path->dropNextNodeData();
        path->addSkippedNode();
        return false;
    }
}

} // namespace correlation

namespace correlation {

// Turns received tag data into a value that refers to another trace. The Link made on the way is
// temporary and is never stored, so there is no handle to delete. Failures yield an empty
// SpanLink.
SpanLink Correlation::createSpanLink(const char* vendorTag, const char* traceParent,
                                     const char* traceState)
{
    // Maps null to an empty string, so the emptiness tests and the log formatting never meet a
    // null pointer.
    const auto text = [](const char* value) { return value != nullptr ? value : ""; };
    const auto failed = [&](const char* why) {
        if (shallReport(SPAN_LINK_FAILURES) &&
            util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "createSpanLink: Failed to create SpanLink: {} (zqTag '{}' "
                                    "TP '{}' TS '{}')",
                                    why, text(vendorTag), text(traceParent), text(traceState));
        }
        return SpanLink{};
    };
    try {
        // A trace state alone does not count as tag data; it needs a vendor tag or a trace parent
        // beside it.
        if (*text(vendorTag) == '\0' && *text(traceParent) == '\0') {
            return failed("Tag data is not valid");
        }
        IncomingTags tags;
        tags.vendorTag = vendorTag;
        tags.traceParent = traceParent;
        tags.traceState = traceState;
        // With trace context disabled the W3C values are dropped and only the vendor tag can still
        // form a link. A call that passed just a trace parent fails here.
        if (m_config.current().traceContextDisabled.get() && tags.hasTraceContext()) {
            tags.traceParent = nullptr;
            tags.traceState = nullptr;
            if (!tags.hasTags()) {
                return failed("Tag data is not valid");
            }
        }
        const std::unique_ptr<Link> link =
            Link::fromIncomingTags(m_tenantId.get(), clusterId(), tags);
        if (!link) {
            return failed("Failed to create a Link");
        }
        // Reads the value in tags, not the parameter, so a trace state dropped above is not kept
        // after all.
        if (*text(tags.traceState) != '\0' && m_config.current().traceStateWriteMode.get() == 2) {
            link->keepTraceState(tags.traceState);
        }
        const SpanLink spanLink = SpanLink::fromLink(*link);
        if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "createSpanLink: Created SpanLink {} from zqTag {} TP {} TS {}",
                                    spanLink.toDebugString(), text(vendorTag), text(traceParent),
                                    text(traceState));
        }
        return spanLink;
    } catch (const std::exception&) {
        // Unlike the failures above, an exception is not logged.
        return SpanLink{};
    }
}

} // namespace correlation
