// The method node that method enter adds to a path.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/linking/Link.h>
#include <correlation/subpath/LocalPathInfo.h>

#include <util/Log.h>

namespace correlation {

namespace {

/// The span id of the link the caller names for the node; none for a link that is gone.
std::optional<SpanId> linkSpanId(Correlation& correlation, HLink handle)
{
    if (handle == IGNORED_LINK) {
        return std::nullopt;
    }
    const std::shared_ptr<Link> link = correlation.resolveLink(handle);
    return link ? link->getSpanId() : std::nullopt;
}

} // namespace

void SubPath::addMethodNode(Correlation& correlation, Node::UniquePtr node,
                            const MethodNodeParameter& parameter)
{
    if (Node* parent = currentNode()) {
        parent->childCall = true;
        parent->setContentChanged(true);
        // Only spans of the span protocol are stamped: no other node carries one.
        if (correlation.isSpanProtocol()) {
            parent->setSpanLastPropagateTime(m_startNanos + node->entryTime);
        }
    }
    if (nodeListSize() == 0) {
        m_rootNodeFlags.store(node->flagWord(), std::memory_order_relaxed);
    }
    if (const LocalPathInfo* local = subPathV2AddOn.local();
        local != nullptr && correlation.config().current().resourceAttributes.get()) {
        node->pathLocalLinkId = local->localLinkId;
        node->pathLocalLinkGeneration = local->localLinkGeneration;
    }
    OptionalSpanId spanId;
    if (parameter.hasExternalSpanId) {
        spanId = parameter.externalSpanId;
    }
    if (parameter.externalLinkHandle != 0) {
        const auto link = static_cast<HLink>(parameter.externalLinkHandle);
        if (parameter.hasExternalSpanId) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(
                    &correlation.warningLog(), util::Log::LEVEL_WARNING,
                    "methodEnter try to use Link's {} SpanId, but a (preferred) external SpanId "
                    "{} is also set, {} {}",
                    logging::getLinkHandleString(link), toHexString(parameter.externalSpanId),
                    getDebugString(), node->toDebugString(correlation));
            }
        } else if (const std::optional<SpanId> fromLink = linkSpanId(correlation, link)) {
            spanId = *fromLink;
        }
    }
    addNodeInternal(correlation, std::move(node), spanId);
    markNodesUpdated();
}

} // namespace correlation
