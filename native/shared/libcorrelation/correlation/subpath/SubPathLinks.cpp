// Outgoing links of a running path and the links staged on it until they become link nodes.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LinkAccessor.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/subpath/PathInfo.h>

#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>

namespace correlation {

using util::detail::SpinWordGuard;

// Settles the link id and span id first, then picks the link format from the tagging version and
// path info, and last wraps the result in a trace-context link if the tagging mode asks for one.
// Both exits mark the outgoing link as created.
std::unique_ptr<Link> SubPath::createOutgoingLink(Correlation& correlation, std::uint8_t origin,
                                                  std::uint8_t uniqueness, bool /*w3cWish*/,
                                                  const Link::ExternalData& external)
{
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const bool enforced =
        uniqueness == static_cast<std::uint8_t>(Link::SpanIdUniqueness::ENFORCED);

    // An external link id of -1 asks for a new id; any other value is used unchanged.
    const bool newLinkId = external.linkId == -1;
    // A local path draws link ids from its main path, so they are unique across the trace's
    // work in this process.
    const std::int32_t linkId =
        !newLinkId ? external.linkId
        : isLocalPath()
            ? subPathV2AddOn.getNextLinkId()
            : static_cast<std::int32_t>(m_linkCounter.fetch_add(1, std::memory_order_relaxed));

    std::optional<SpanId> spanId;
    if (external.hasSpanId) {
        spanId = external.spanId;
    } else if (m_traceId) {
        const Node* current = currentNode();
        // The current node's span id is reused only if uniqueness is not enforced and the link
        // node version is 1; otherwise a random one is drawn. With neither an external span id nor
        // a trace id, spanId stays empty.
        if (!enforced && settings.linkNodeVersion.get() == 1 && current != nullptr &&
            current->hasSpanId) {
            spanId = current->spanId;
        } else {
            spanId = generateRandomSpanId();
        }
    }

    ZemboLinkBase::OutgoingTagIds ids;
    ids.tagId = m_tagId;
    ids.serverId = m_serverId;
    // A throw here comes after a new link id was drawn, so that number is skipped and not handed
    // out again.
    ids.agentId = correlation.agentId().get(); // throws while the agent id is not known
    ids.tenantId = correlation.tenantId().get();
    ids.clusterId = correlation.clusterId();
    // A new id carries the path's sampling state; a given one is taken as it stands.
    const std::int32_t linkIdWord =
        newLinkId ? Link::makeLinkIdWord(linkId, isIgnored(), multiplicityExponent()) : linkId;

    // The outgoing tag continues the one the path came in with: its tag depth, entry ids and
    // flags, its forwarded payload and its W3C trace context.
    const Link* parent = m_incomingLink.get();
    std::unique_ptr<Link> link;
    if (m_taggingVersion == 4) {
        const auto [depth, tagFlags] = deriveOutgoingTagIds(
            settings.ra4Extensions, ids,
            parent != nullptr ? parent->getTagDepthInfo() : Link::TagDepthInfo{},
            incomingTagFlags(parent));
        const bool traceContext = settings.ra4TraceContextExtension;
        const std::array<std::uint8_t, 10> reasons = settings.traceCaptureReasonExtension
                                                         ? m_traceCaptureReason.bytes()
                                                         : std::array<std::uint8_t, 10>{};
        link = ZemboV4Link::create(ids, linkIdWord, m_pathInfo, depth, tagFlags, parent,
                                   traceContext ? traceIdValue(m_traceId) : std::nullopt,
                                   traceContext ? spanId : std::nullopt, reasons);
    } else if (m_pathInfo == pathinfo::NONE) {
        link = ZemboLink::create(ids, linkIdWord);
    } else {
        link = ZemboV3Link::create(ids, linkIdWord, m_pathInfo);
    }

    // A given id brings its own sampling state, so the path adopts it from the finished link. An
    // ignored link turns the path's ignored flag on and leaves the exponent alone; a link that is
    // not ignored never turns the flag off.
    if (!newLinkId) {
        if (link->isIgnored()) {
            setIgnored(true);
        } else {
            setMultiplicityExponent(static_cast<std::uint8_t>(link->getSamplingExponent()));
        }
    }

    const TaggingMode mode = m_optionalPathData.taggingMode;
    const auto linkOrigin = static_cast<Link::Origin>(origin);
    const auto linkUniqueness = static_cast<Link::SpanIdUniqueness>(uniqueness);
    if (mode == TaggingMode::ZQ_AND_TC || mode == TaggingMode::TC_ONLY) {
        TraceContextLink::CreationOptions options;
        options.traceContextMode = static_cast<int>(mode);
        options.flags = settings.ra4CustomTagExtension ? 1 : 0;
        options.traceId = traceIdValue(m_traceId);
        options.spanId = spanId;
        // The inner link moves into the wrapper and link is null from here on, so origin and
        // uniqueness are set on the wrapper.
        std::unique_ptr<Link> wrapped =
            TraceContextLink::create(parent, std::shared_ptr<Link>(std::move(link)), options);
        wrapped->setOrigin(linkOrigin);
        wrapped->setUniqueness(linkUniqueness);
        markOutgoingLinkCreated();
        return wrapped;
    }
    link->setOrigin(linkOrigin);
    if (settings.ra4TraceContextExtension) {
        link->setUniqueness(linkUniqueness);
    }
    markOutgoingLinkCreated();
    return link;
}

// Stages a link that already has a valid handle and takes over the caller's reference. Only the
// table passed last is remembered, and deleteStagedLinks looks up every staged handle in it, so
// all links staged together must belong to the same table.
void SubPath::registerLink(LinkAccessor& table, std::shared_ptr<Link>&& link)
{
    UTIL_ASSERT_TEXT(link != nullptr && link->getHandle() != INVALID_LINK,
                     "link!=nullptr && link->getHandle()!=INVALID_LINK");
    SpinWordGuard lock(m_nextEventLock);
    if (m_stagedLinks.capacity() == 0) {
        m_stagedLinks.reserve(4);
    }
    m_stagedLinkTable = &table;
    m_stagedLinks.push_back(std::move(link));
    setFlag(m_hasStagedLinks, true);
}

bool SubPath::removeStagedLink(HLink handle)
{
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // link is destroyed once the spin lock is free.
    std::shared_ptr<Link> removed;
    SpinWordGuard lock(m_nextEventLock);
    const auto it = std::find_if(m_stagedLinks.begin(), m_stagedLinks.end(),
                                 [handle](const auto& link) { return link->getHandle() == handle; });
    if (it == m_stagedLinks.end()) {
        return false;
    }
    removed = std::move(*it);
    m_stagedLinks.erase(it);
    // The flag has to follow the vector, because deleteStagedLinks tests it before taking the
    // lock.
    setFlag(m_hasStagedLinks, !m_stagedLinks.empty());
    return true;
}

void SubPath::deleteStagedLinks() noexcept
{
    if (!hasStagedLinks()) {
        return;
    }
    // Both vectors outlive the locked block. One holds the staged references, the other those
    // taken out of the table, so no link is destroyed while a lock is held.
    std::vector<std::shared_ptr<Link>> dropped;
    std::vector<std::shared_ptr<Link>> fromTable;
    {
        SpinWordGuard lock(m_nextEventLock);
        dropped.swap(m_stagedLinks);
        setFlag(m_hasStagedLinks, false);
        if (m_stagedLinkTable != nullptr) {
            fromTable.reserve(dropped.size());
            for (const auto& link : dropped) {
                // The table lock ranks below the next-event lock.
                fromTable.push_back(m_stagedLinkTable->take(link->getHandle()));
            }
        }
    }
    // Released outside the locks.
}

// The id is drawn on the first call and kept. Test and assignment share one lock, so concurrent
// first callers get the same id.
SpanId SubPath::pathSpanId()
{
    SpinWordGuard lock(m_nextEventLock);
    if (!m_pathSpanId) {
        m_pathSpanId = generateRandomSpanId();
    }
    return *m_pathSpanId;
}

} // namespace correlation
