// The operations of a sub-path on its current and root node: attributes, span events and
// span links.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/node/NodePin.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace correlation {

using util::detail::SpinWordGuard;

namespace {
const char* const NO_CURRENT_NODE = "No current open node";
const char* const NO_NODES = "Path has no nodes";

} // namespace

Node* SubPath::pinCurrentNode()
{
    SpinWordGuard lock(m_nodeListLock);
    Node* current = currentNode();
    if (current != nullptr) {
        current->apiUseCount().fetch_add(1, std::memory_order_acq_rel);
    }
    return current;
}

Node* SubPath::pinNodeBySerialNo(SerialNo serialNo)
{
    SpinWordGuard lock(m_nodeListLock);
    for (Node* node = currentNode(); node != nullptr; node = node->parent) {
        if (node->serialNo == serialNo) {
            node->apiUseCount().fetch_add(1, std::memory_order_acq_rel);
            return node;
        }
    }
    return nullptr;
}

Attachment* SubPath::getNodeAttachment(Correlation& correlation,
                                       const AttachmentCreationContext& request, Node* node)
{
    if (node == nullptr || node->type != Node::Method || node->isCompleted() ||
        node->isFinished()) {
        return nullptr;
    }
    const auto type = static_cast<std::int32_t>(request.attachmentId);
    if (std::shared_ptr<Attachment> existing = node->getAttachment(type)) {
        if (existing->serialNo() != 0 && request.serialNo != 0 &&
            existing->serialNo() != request.serialNo) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "Prohibit accessing attachment of type {} because its "
                                        "serialNo({}) differs from given serialNo({}). {}, {}",
                                        type, existing->serialNo(), request.serialNo,
                                        getDebugString(), node->toDebugString(correlation));
            }
            return nullptr;
        }
        node->setContentChanged(true);
        markPathDataUpdated(type);
        return existing.get();
    }
    try {
        std::shared_ptr<Attachment> attachment = correlation.createAttachment(request);
        if (!node->addAttachment(correlation, this, attachment, false)) {
            return nullptr;
        }
        registerAttachment(attachment);
        return attachment.get();
    } catch (const std::exception&) {
        return nullptr;
    }
}

Attachment* SubPath::getCurrentNodeAttachment(Correlation& correlation,
                                              const AttachmentCreationContext& request)
{
    NodePin pin(pinCurrentNode());
    Attachment* attachment = getNodeAttachment(correlation, request, pin.get());
    if (attachment != nullptr && (correlation.debugFlags().logPath.get() ||
                                  correlation.debugFlags().logAttachmentCreation.get())) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "getCurrentNodeAttachment: {}, {}", getDebugString(),
                                logging::formatAttachment(attachment));
    }
    return attachment;
}

Attachment* SubPath::getSpecificNodeAttachment(Correlation& correlation,
                                               const AttachmentCreationContext& request)
{
    NodePin pin(pinNodeBySerialNo(request.serialNo));
    Attachment* attachment = getNodeAttachment(correlation, request, pin.get());
    if (attachment != nullptr && (correlation.debugFlags().logPath.get() ||
                                  correlation.debugFlags().logAttachmentCreation.get())) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "getSpecificNodeAttachment: {}, {}", getDebugString(),
                                logging::formatAttachment(attachment));
    }
    return attachment;
}

util::Result SubPath::addRootNodeSpanAttributes(const SpanAttributes& attributes)
{
    if (attributes.empty()) {
        return {};
    }
    try {
        SpinWordGuard lock(m_nodeListLock);
        if (m_nodeHead == nullptr) {
            return util::Result(NO_NODES);
        }
        return m_nodeHead->addSpanAttributes(attributes, Node::SPAN_ATTRIBUTES,
                                             Node::OverwritePolicy::KeepExisting);
    } catch (const std::exception& e) {
        return util::Result(fmt::format("Got exception: {}", e.what()));
    }
}

void SubPath::applyTopNodeSpanAttributes(Node& root, Correlation& correlation, bool verbose)
{
    std::optional<SpanAttributes> staged;
    {
        SpinWordGuard lock(m_nodeListLock);
        staged = takeTopNodeSpanAttributes();
    }
    if (!staged) {
        return;
    }
    const util::Result added = root.addSpanAttributes(*staged);
    if (added.isError()) {
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Failed to apply top-node SpanAttributes on {} to {}: {}",
                                    getDebugString(), root.toDebugString(correlation),
                                    added.message());
        }
    } else if (verbose) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "Applied top-node SpanAttributes ({}) on {} {}", staged->toString(),
                                getDebugString(), root.toDebugString(correlation));
    }
}

void SubPath::releaseContent(Correlation&)
{
    if (m_contentReleased.exchange(true)) {
        return;
    }
    cleanupNextEventData();
    takeTopNodeSpanAttributes();
    releaseNodes();
    m_attachmentTable.clear();
}

util::Result SubPath::addCurrentNodeResourceAttribute(util::HashableString key, CaptureValue value)
{
    ResourceAttributes attributes;
    attributes.add(std::move(key), std::move(value));
    return addCurrentNodeResourceAttributes(attributes);
}

util::Result SubPath::addCurrentNodeResourceAttributes(const ResourceAttributes& attributes)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    if (pinned == nullptr) {
        return util::Result(NO_CURRENT_NODE);
    }
    if (pinned->localLinkDataPresent || pinned->isLocalLinkAnchor()) {
        return util::Result("Can't add resource attributes to a node that already has a LocalLink");
    }
    util::Result added = pinned->setResourceAttributes(attributes);
    if (added.isSuccess()) {
        pinned->setContentChanged(true);
    }
    return added;
}

util::Result SubPath::addRootNodeResourceAttributes(const ResourceAttributes& attributes)
{
    SpinWordGuard lock(m_nodeListLock);
    if (m_nodeHead == nullptr) {
        return util::Result(NO_NODES);
    }
    if (m_nodeHead->areResourceAttributesSerialized()) {
        return util::Result("ResourceAttributes on root node were already serialized");
    }
    return m_nodeHead->setResourceAttributes(attributes);
}

util::Result SubPath::addCurrentNodeSpanAttributes(const SpanAttributes& attributes)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    if (pinned == nullptr) {
        return util::Result(NO_CURRENT_NODE);
    }
    util::Result added = pinned->addSpanAttributes(attributes);
    if (added.isSuccess()) {
        markNodesUpdated();
    }
    return added;
}

namespace {

template <typename Add>
bool onCurrentNode(Correlation& correlation, SubPath& path, Node* node, const char* api,
                   const char* what, const std::string& itemText, bool appendForm, Add&& add)
{
    const bool debug = correlation.debugFlags().logPath.get() ||
                       (appendForm && correlation.debugFlags().logAttachmentCreation.get());
    if (node == nullptr) {
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "{}: {} {}, no open Node existing {}", api, what,
                                    what[4] == 'E' ? "couldn't be added" : "can't be added",
                                    path.getDebugString());
        }
        return false;
    }
    try {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "{}: {}, {}, adding {}", api, path.getDebugString(),
                                    node->toDebugString(correlation), itemText);
        }
        if (!add(*node)) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "{}: {} {} to {}, {}", api, what,
                                        what[4] == 'E' ? "couldn't be added" : "can't be added",
                                        path.getDebugString(), node->toDebugString(correlation));
            }
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (appendForm && correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "{}: an exception occurred {}, {}, {}", api,
                                    path.getDebugString(), node->toDebugString(correlation),
                                    e.what());
        }
        return false;
    }
}

} // namespace

bool SubPath::addSpanLinkToCurrentNode(Correlation& correlation, const SpanLink& link)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    const std::uint32_t maxLinks = correlation.config().current().maxSpanLinksPerNode;
    return onCurrentNode(correlation, *this, pinned, "addSpanLinkToCurrentNode", "SpanLink",
                         link.toShortString(), false,
                         [&](Node& node) { return node.addSpanLink(link, maxLinks); });
}

bool SubPath::appendCurrentNodeSpanLink(Correlation& correlation, const SpanLink& link)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    const bool added = onCurrentNode(
        correlation, *this, pinned, "appendCurrentNodeSpanLink", "SpanLink", link.toShortString(), true,
        [&](Node& node) { return node.appendSpanLink(correlation, link); });
    if (added) {
        markPathDataUpdated(0);
    }
    return added;
}

bool SubPath::appendCurrentNodeSpanEvent(Correlation& correlation, SpanEvent& event)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    if (pinned != nullptr) {
        event.time = std::max<std::int64_t>(0, correlation.getTimestampOrNow(-1) - osStartNanos());
    }
    const bool added = onCurrentNode(correlation, *this, pinned, "appendCurrentNodeSpanEvent",
                                     "SpanEvent", event.toAppendString(), true,
                                     [&](Node& node) { return node.appendSpanEvent(correlation, event); });
    if (added) {
        markPathDataUpdated(0);
    }
    return added;
}

std::string SubPath::currentNodeDebugText(const Correlation& correlation)
{
    Node* pinned = pinCurrentNode();
    NodePin pin(pinned);
    return pinned != nullptr ? pinned->toDebugString(correlation) : std::string();
}

} // namespace correlation
