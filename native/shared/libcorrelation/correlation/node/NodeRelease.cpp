// The call-node mark, the back links from the main path's link records to a node, the
// preparation of a node for the span protocol and the release of what a node holds.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/linking/Link.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathV2Addon.h>

#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <utility>

namespace correlation {

using util::detail::SpinWordGuard;

void Node::markIfCallAttachment(Correlation& correlation, const std::shared_ptr<Attachment>& added)
{
    if (added && !isCallNode() && added->isCallAttachment(correlation, added, added->getType())) {
        m_callNode.store(true, std::memory_order_release);
    }
}

void Node::handBackLocalLinks(MainPathInfo& table, bool withAttributes)
{
    LocalLinkIdOptionalResults ids = localLinkIds.snapshot();
    if (ids.empty()) {
        return;
    }
    table.setAttributesPtrInLocalLinkInfo(std::move(ids),
                                          withAttributes ? getResourceAttributes() : nullptr, this);
}

void Node::releaseBackLink(Correlation& correlation, MainPathInfo* mainPathInfo,
                           bool withAttributes, const char* phase)
{
    if (mainPathInfo == nullptr) {
        return;
    }
    try {
        handBackLocalLinks(*mainPathInfo, withAttributes);
    } catch (const util::AssertionErrorException& e) {
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Failed to cleanup resource attributes backlink while {} "
                                    "node {} exception: {}",
                                    phase, toDebugString(correlation), e.what());
        }
    }
}

void Node::releaseResourceAttributeBackLink(Correlation& correlation, MainPathInfo* mainPathInfo)
{
    releaseBackLink(correlation, mainPathInfo, true, "serializing");
}

void Node::prepareSpanSerialization(Correlation& correlation, SubPath& path,
                                    MainPathInfo* mainPathInfo, bool final)
{
    if (final && path.hasCreatedLocalLinks() && isLocalLinkAnchor() && !path.isNormalPath()) {
        SubPathV2Addon::notifyParentNodeWasFinallySent(&path, this);
    }
    if (!correlation.config().current().resourceAttributes.get()) {
        return;
    }
    if (type == Method && m_serializedState.load() != 2) {
        resolveResourceAttributes(mainPathInfo);
    }
    releaseResourceAttributeBackLink(correlation, mainPathInfo);
    setResourceAttributesSerialized();
}

void Node::releaseResources(Correlation& correlation, SubPath* subPath)
{
    // Everything leaves the node under its lock and is destroyed after it: an attachment or a
    // link may take locks of its own while it goes.
    NodeAttachments attachments;
    std::shared_ptr<correlation::Link> link;
    std::optional<util::HashableString> customService;
    std::unique_ptr<NodeAggregationContent> aggregationContent;
    std::unique_ptr<NodeLoggingContent> loggingContent;
    {
        SpinWordGuard lock(m_lock);
        attachments = std::exchange(m_attachments, NodeAttachments{});
        link = std::move(m_link);
        customService = std::exchange(m_customService, std::nullopt);
        aggregationContent = std::move(m_aggregationContent);
        loggingContent = std::move(m_loggingContent);
    }
    // The link records forget the node whether or not resource attributes are on: a
    // released node must not be reachable from them.
    if (subPath != nullptr) {
        releaseBackLink(correlation, subPath->localLinkTable(),
                        correlation.config().current().resourceAttributes.get(), "releasing");
    }
    m_resourceResolutionState.store(2);
    std::shared_ptr<ResourceAttributes> resourceAttributes;
    std::unique_ptr<SpanAttributes> spanAttributes;
    std::unique_ptr<SpanAttributes> propagated;
    std::vector<SpanLink> links;
    std::unique_ptr<std::vector<HostnameItem>> hostnameItems;
    {
        SpinWordGuard lock(m_lock);
        hostnameItems = std::move(m_hostnameItems);
        resourceAttributes = std::move(m_resourceAttributes);
        spanAttributes = std::move(m_spanAttributes);
        propagated = std::move(m_propagatedSpanAttributes);
        links.swap(m_spanLinks);
    }
}

} // namespace correlation
