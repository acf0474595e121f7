// The attachments, attributes, span links and span events of a node.

#include <correlation/node/Node.h>
#include <correlation/subpath/MainPathInfo.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Prefetch.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace correlation {

using util::detail::SpinWordGuard;

namespace {

/// The attachment may be added at exit too: not entry-only, or the one exception of agent
/// type 7 for type 25.
bool entryAllows(const Correlation& correlation, const Attachment& attachment, bool entryCheck)
{
    // With entryCheck false every attachment passes. With it true, an entry-only attachment of
    // type 25 passes for agent type Z, while an entry-only one of another type, or of type 25
    // under another agent type, is refused.
    return !entryCheck || !attachment.isEntryOnly() ||
           (correlation.agentType() == agent::AgentType::Z && attachment.getType() == 25);
}

void warnRefused(Correlation& correlation, SubPath* subPath, const std::string& text)
{
    // A path that has already skipped nodes gets no refusal lines. The order matters:
    // shallLogWarning is asked only once the path has qualified.
    if ((subPath == nullptr || subPath->skippedNodeCount() == 0) && correlation.shallLogWarning()) {
        util::Log::logMessage(&correlation.log(), util::Log::LEVEL_WARNING, text.c_str());
    }
}

// The marks an added attachment sets (under the node lock): database, external-call and
// custom-service nodes carry aggregation data; service-call attributes, uplink tags, URIs and
// host names wait for the sending thread; a call attachment makes the node a call node.
void markAttachmentKind(Correlation& correlation, Node& node,
                        const std::shared_ptr<Attachment>& attachment, std::int32_t type)
{
    // Two separate chains, because SERVICE_CALL_ATTRIBUTES has to match in both: here it requests
    // the attributes, and below it makes the node a custom-service node with aggregation data.
    // Joined into one chain, the second effect would be lost.
    if (type == attachmenttype::SQL || type == attachmenttype::CONNECTION_POOL) {
        node.databaseNode = true;
        node.aggregationInfo = true;
    } else if (type == attachmenttype::SERVICE_CALL_ATTRIBUTES) {
        node.requestServiceCallAttributes = true;
    } else if (type == attachmenttype::UPLINK) {
        node.requestUplink = true;
    }
    if (type == attachmenttype::EXTERNAL_CALL) {
        node.externalCallNode = true;
        node.aggregationInfo = true;
    } else if (type == attachmenttype::CUSTOM_SERVICE ||
               type == attachmenttype::SERVICE_CALL_ATTRIBUTES) {
        node.customServiceNode = true;
        node.aggregationInfo = true;
    } else if (type == attachmenttype::SQL_RESULT_SET_AGGREGATION) {
        node.resultSetAggregationPresent = true;
    } else if (type == attachmenttype::SPAN) {
        // These three kinds count for aggregation only on a node of the matching type: an
        // EXCEPTION attachment on a Method node sets nothing here.
        node.spanAttachmentPresent = true;
    } else if ((type == attachmenttype::EXCEPTION && node.type == Node::Exception) ||
               (type == attachmenttype::LOGGING && node.type == Node::Logging) ||
               (type == attachmenttype::CICS_FILE && node.type == Node::Method)) {
        node.aggregationInfo = true;
    }
    // The remaining marks depend on what the attachment reports about itself, not on its type
    // number, so they are checked for whatever type came in.
    if (attachment->isUriPending()) {
        node.uriPending = true;
    }
    if (attachment->isHostnameResolvable() && correlation.hasHostnameResolving()) {
        node.requestHostName = true;
    }
    node.markIfCallAttachment(correlation, attachment);
}

} // namespace

// The refusal checks and their log texts run before the lock, the insert and its marks under it,
// and the change notices after it. False means the attachment is not on the node: it was null,
// refused by a rule, or met a full table. Only the rule refusals can write a log line.
bool Node::addAttachment(Correlation& correlation, SubPath* subPath,
                         std::shared_ptr<Attachment> attachment, bool entryCheck)
{
    if (!attachment) {
        return false;
    }
    // Built only for a refusal line: the path's text costs microseconds on every call.
    const auto pathText = [subPath] {
        return subPath != nullptr ? subPath->getDebugString() : std::string();
    };
    if (!entryAllows(correlation, *attachment, entryCheck)) {
        warnRefused(correlation, subPath,
                    fmt::format("Not adding {} (Node-serialNo={}) as it may only be added as an "
                                "entry attachment. {}",
                                logging::formatAttachment(attachment.get()), serialNo, pathText()));
        return false;
    }
    // A serial number of 0 on either side means there is nothing to compare. An attachment with 0
    // goes onto node 7, and one with 3 goes onto a node with 0, but one with 3 is refused by node
    // 7.
    if (attachment->serialNo() != 0 && serialNo != 0 && attachment->serialNo() != serialNo) {
        warnRefused(correlation, subPath,
                    fmt::format("Not adding {} as its serialNo differs from Node-serialNo({}) {}",
                                logging::formatAttachment(attachment.get()), serialNo, pathText()));
        return false;
    }
    const std::int32_t type = attachment->getType();
    {
        SpinWordGuard lock(m_lock);
        // The table receives a copy of the pointer, so the attachment can still be read for the
        // marks below. When the table is full the function leaves before any flag is touched.
        if (m_attachments.insert(attachment, type) < 0) {
            return false;
        }
        // Set in the same lock hold as the insert, so another holder of the lock does not find the
        // attachment without its marks.
        markAttachmentKind(correlation, *this, attachment, type);
        serviceData = true;
        attachmentsAdded = true;
    }
    // Reached only after a successful insert, so a refused attachment does not count as a content
    // change.
    setContentChanged(true);
    if (subPath != nullptr) {
        subPath->markPathDataUpdated(type);
    }
    return true;
}

// Adds the whole batch in one lock hold, so no other thread's attachment lands between its
// entries. Each entry is judged on its own, and a refusal does not stop the rest. The batch's
// pointers are all null on return, and the caller gets no result: what was refused shows only in
// the log and in the handles released on the path.
void Node::addAttachments(Correlation& correlation, SubPath* subPath,
                          std::span<std::pair<std::int32_t, std::shared_ptr<Attachment>>> batch,
                          bool entryCheck, bool duplicateCheck)
{
    std::vector<std::shared_ptr<Attachment>> refused;
    // Built only for a refusal line: the path's text costs microseconds on every call.
    const auto pathText = [subPath] {
        return subPath != nullptr ? subPath->getDebugString() : std::string();
    };
    {
        SpinWordGuard lock(m_lock);
        for (auto& [stagedType, attachment] : batch) {
            if (!attachment) {
                continue;
            }
            bool accepted = true;
            // For agent type Z the entry rule is not applied to a batch at all, whereas
            // addAttachment exempts only type 25 for it.
            if (correlation.agentType() != agent::AgentType::Z &&
                !entryAllows(correlation, *attachment, entryCheck)) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} (Node-serialNo={}) as it may only be "
                                        "added as an entry attachment. {}",
                                        logging::formatAttachment(attachment.get()), serialNo,
                                        pathText()));
                accepted = false;
            } else if (attachment->serialNo() != 0 && serialNo != 0 &&
                       attachment->serialNo() != serialNo) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} as its serialNo differs from "
                                        "Node-serialNo({}) {}",
                                        logging::formatAttachment(attachment.get()), serialNo,
                                        pathText()));
                // The lookup also sees what this batch has already inserted: of two entries of
                // type 27 in one batch, the second is refused when duplicateCheck is set.
                accepted = false;
            } else if (duplicateCheck && m_attachments.findByType(attachment->getType())) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} because it already exists on this Node, {}",
                                        logging::formatAttachment(attachment.get()), pathText()));
                accepted = false;
            }
            // Named apart from `type`, which in this function is the node's own type and is tested
            // a few lines below.
            const std::int32_t kind = attachment->getType();
            // The insert takes a copy, since the pointer may still be needed for the refused list.
            // An entry that finds the table full falls through to that list without a log line.
            if (accepted && m_attachments.insert(attachment, kind) >= 0) {
                markAttachmentKind(correlation, *this, attachment, kind);
                serviceData = true;
                if (subPath != nullptr) {
                    subPath->markPathDataUpdated(kind);
                }
                // On Logging and Exception nodes an accepted attachment goes on to the list as
                // well: the node keeps it in its table, yet its handle on the path is released
                // after the lock.
                if (type != Logging && type != Exception) {
                    continue;
                }
            }
            // Moving the pointer keeps the attachment alive until the list is destroyed at the end
            // of the function, so dropping a refused one does not run its destructor under the
            // spin lock.
            refused.push_back(std::move(attachment));
        }
        // Only accepted entries still hold a pointer here. The node's table has its own reference
        // to each, so these resets destroy nothing while the lock is held.
        for (auto& entry : batch) {
            entry.second.reset();
        }
        attachmentsAdded = true;
    }
    setContentChanged(true);
    if (subPath != nullptr) {
        // Handles are released once the node lock is free. Without a path there is none to
        // release, and the list merely drops its references.
        for (const auto& attachment : refused) {
            subPath->releaseAttachmentHandle(attachment->handle());
        }
    }
}

// The result is a reference of the caller's own, so the attachment outlives its removal from the
// node. Null means there is none of that type.
std::shared_ptr<Attachment> Node::getAttachment(std::int32_t type) const
{
    SpinWordGuard lock(m_lock);
    return m_attachments.findByType(type);
}

// Finds the attachment of the type or creates it, with the entry rule switched off. Null means the
// allocation gave nothing or the node refused the new one, for example because its eight slots
// were taken.
std::shared_ptr<Attachment> Node::ensureAttachment(Correlation& correlation, std::int32_t type)
{
    if (std::shared_ptr<Attachment> existing = getAttachment(type)) {
        return existing;
    }
    std::shared_ptr<Attachment> made = correlation.allocateAttachment(type);
    if (!made || !addAttachment(correlation, nullptr, made, false)) {
        return nullptr;
    }
    // Looked up again rather than returning `made`, because the lock is free between the first
    // lookup and the insert. If two threads both insert, say into slots 2 and 3, the lookup gives
    // both of them the attachment in slot 2.
    return getAttachment(type);
}

void Node::copyAttachments(std::vector<std::shared_ptr<Attachment>>& out) const
{
    // The fixed array takes the copies under the lock in the other overload. The vector, which may
    // have to allocate, is filled only afterwards.
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> copies;
    const std::size_t count = copyAttachments(copies);
    out.assign(std::make_move_iterator(copies.begin()),
               std::make_move_iterator(copies.begin() + static_cast<std::ptrdiff_t>(count)));
}

void Node::prefetchAttachments() const noexcept
{
    // Plain pointers keep the lock hold short, with no reference counts to touch. They serve only
    // as addresses for the prefetch hint and are not dereferenced in this function.
    std::array<const Attachment*, NodeAttachments::CAPACITY> attachments{};
    std::size_t count = 0;
    std::int8_t webRequest = -1;
    {
        SpinWordGuard lock(m_lock);
        count = m_attachments.count();
        webRequest = m_attachments.webRequestIndex();
        for (std::size_t i = 0; i < count; ++i) {
            attachments[i] = m_attachments.at(i).get();
        }
    }
    // Without a web request the index is -1, which no slot equals, so every entry gets the
    // 256-byte hint.
    for (std::size_t i = 0; i < count; ++i) {
        // A web request's record is large and read nearly whole; of the others the start.
        util::prefetchForRead(attachments[i], static_cast<std::int8_t>(i) == webRequest
                                                  ? sizeof(WebRequestAttachment)
                                                  : std::size_t{256});
    }
}

// Packs the filled slots together: with A, an emptied slot and C in the table, `out` starts with A
// and C and the result is 2. Elements of `out` from the returned count onwards are left as they
// were.
std::size_t
Node::copyAttachments(std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY>& out) const
{
    std::size_t count = 0;
    SpinWordGuard lock(m_lock);
    for (std::size_t i = 0; i < m_attachments.count(); ++i) {
        // An entry aggregation emptied keeps its slot.
        if (m_attachments.at(i)) {
            out[count++] = m_attachments.at(i);
        }
    }
    return count;
}

// Counts the slots used, emptied ones included, so it can be larger than the number
// copyAttachments returns.
std::uint8_t Node::attachmentCount() const
{
    SpinWordGuard lock(m_lock);
    return m_attachments.count();
}

// Works on a copy of the table, so the path is called without the node's lock. The attachments
// stay on the node, and global ones keep their handles.
void Node::releaseAttachmentHandles(SubPath& subPath)
{
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> table;
    const std::size_t count = copyAttachments(table);
    for (std::size_t i = 0; i < count; ++i) {
        const std::shared_ptr<Attachment>& attachment = table[i];
        if (attachment && !attachment->isGlobal()) {
            subPath.releaseAttachmentHandle(attachment->handle());
        }
    }
}

namespace {

// Gives the first reason that applies, or null when the attributes may still be set. Both setters
// call it with the node lock held.
const char* resourceAttributesRefusal(const Node& node, std::uint8_t resolutionState,
                                      std::uint8_t serializedState)
{
    if (node.isCompleted()) {
        return "Can't set resource attributes: Node is already finished";
    }
    if (resolutionState != 0) {
        return "Can't set resource attributes: Node is being prepared for serialization";
    }
    if (serializedState != 0) {
        return "Can't set resource attributes: Node was serialized at least once";
    }
    return nullptr;
}

} // namespace

// An empty set succeeds before the state is looked at, even on a finished node. Otherwise the
// values join the node's set, and a new value replaces the old one under the same key.
util::Result Node::setResourceAttributes(ResourceAttributes attributes)
{
    if (attributes.empty()) {
        return {};
    }
    // The check and the change share one lock hold. resolveResourceAttributes raises the
    // resolution state under the same lock, so resolution cannot start between the two.
    SpinWordGuard lock(m_lock);
    if (const char* refusal = resourceAttributesRefusal(*this, m_resourceResolutionState.load(),
                                                        m_serializedState.load())) {
        return util::Result(refusal);
    }
    if (m_resourceAttributes) {
        return m_resourceAttributes->addAll(std::move(attributes), ResourceAttributes::Overwrite);
    }
    m_resourceAttributes = std::make_shared<ResourceAttributes>(std::move(attributes));
    return {};
}

util::Result Node::setResourceAttribute(util::HashableString key, CaptureValue value)
{
    SpinWordGuard lock(m_lock);
    if (const char* refusal = resourceAttributesRefusal(*this, m_resourceResolutionState.load(),
                                                        m_serializedState.load())) {
        return util::Result(refusal);
    }
    if (!m_resourceAttributes) {
        m_resourceAttributes = std::make_shared<ResourceAttributes>();
    }
    return m_resourceAttributes->add(std::move(key), std::move(value),
                                     ResourceAttributes::Overwrite);
}

// Replaces the node's set instead of merging into it, and drops the new one silently when it comes
// too late. The limit is looser than in the setters: states of 1 are still accepted here, only 2
// refuses.
void Node::takeResourceAttributes(std::shared_ptr<ResourceAttributes> attributes)
{
    if (!attributes || attributes->empty()) {
        return;
    }
    SpinWordGuard lock(m_lock);
    if (isCompleted() || m_resourceResolutionState.load() == 2 || m_serializedState.load() == 2) {
        return;
    }
    // The released set goes with `attributes`, after the lock.
    m_resourceAttributes.swap(attributes);
}

// Hands out the node's own set, not a copy, so later changes to it are visible to the caller.
// resourceAttributes() gives an independent copy.
std::shared_ptr<ResourceAttributes> Node::getResourceAttributes() const
{
    SpinWordGuard lock(m_lock);
    return m_resourceAttributes;
}

// The node's own values win over the merged ones: with env=a here and env=b, zone=c coming in, the
// result is env=a, zone=c. A node without a set simply shares the given one.
void Node::mergeResourceAttributes(const std::shared_ptr<ResourceAttributes>& attributes)
{
    if (!attributes || attributes->empty()) {
        return;
    }
    SpinWordGuard lock(m_lock);
    if (!m_resourceAttributes) {
        m_resourceAttributes = attributes;
        return;
    }
    // The two nodes may already share one set, as the assignment above arranges. There is nothing
    // to add then, and addAll would be reading the very container it writes to.
    if (m_resourceAttributes == attributes) {
        return;
    }
    // The set may be shared with the node it came from: a copy, never a move.
    static_cast<void>(m_resourceAttributes->addAll(*attributes, ResourceAttributes::KeepExisting));
}

// Climbs first and merges on the way back, so the nearest value wins: with k=1 on the grandparent
// and k=2 on the parent, the child gets k=2. A second run while the state is 1 repeats the climb
// but only adds keys that are still missing.
void Node::resolveResourceAttributes(const MainPathInfo* mainPathInfo)
{
    {
        SpinWordGuard lock(m_lock);
        if (m_resourceResolutionState.load() == 2) {
            return;
        }
        // From here on both setters refuse, so the node's own values no longer change through them
        // while the inherited ones are gathered.
        m_resourceResolutionState.store(1);
    }
    // One lock at a time: this node's is released before its caller's is taken.
    if (parent != nullptr && parent != this) {
        parent->resolveResourceAttributes(mainPathInfo);
        mergeResourceAttributes(parent->getResourceAttributes());
        return;
    }
    // A link id of 0 means that the node has no link to inherit through.
    if (mainPathInfo == nullptr || pathLocalLinkId == 0) {
        return;
    }
    const auto source =
        mainPathInfo->getLinkNodeAndAttributes(pathLocalLinkId, pathLocalLinkGeneration);
    if (!source) {
        return;
    }
    // Attributes recorded with the link take precedence. The creating node is consulted only when
    // there are none, and not when it is this node itself.
    if (source->second) {
        mergeResourceAttributes(source->second);
    } else if (source->first != nullptr && source->first != this) {
        // The creating node is still held by the main path: it resolves what it inherits
        // (under its own lock and atomics) before this node takes it.
        Node* creator = const_cast<Node*>(source->first);
        creator->resolveResourceAttributes(mainPathInfo);
        mergeResourceAttributes(creator->getResourceAttributes());
    }
}

ResourceAttributes Node::resourceAttributes() const
{
    SpinWordGuard lock(m_lock);
    return m_resourceAttributes ? *m_resourceAttributes : ResourceAttributes{};
}

bool Node::areResourceAttributesSerialized() const
{
    return m_serializedState.load() != 0;
}

// Only moves the state from 0 to 1. A repeated call changes nothing, and a state of 2 is not
// lowered.
void Node::setResourceAttributesSerialized()
{
    std::uint8_t expected = 0;
    m_serializedState.compare_exchange_strong(expected, 1);
}

util::Result Node::addSpanAttributes(SpanAttributes attributes, SpanAttributeTarget target,
                                     OverwritePolicy policy)
{
    SpinWordGuard lock(m_lock);
    return addSpanAttributesLocked(std::move(attributes), target, policy);
}

// Needs m_lock held by the caller. Targets other than the two tested below go straight to the
// propagated set.
util::Result Node::addSpanAttributesLocked(SpanAttributes attributes, SpanAttributeTarget target,
                                           OverwritePolicy policy)
{
    if (attributes.empty()) {
        return {};
    }
    if (target == SPAN_ATTRIBUTES) {
        if (m_spanAttributes) {
            return m_spanAttributes->addAll(std::move(attributes), policy);
        }
        m_spanAttributes = std::make_unique<SpanAttributes>(std::move(attributes));
        return {};
    }
    if (target == BOTH_SPAN_ATTRIBUTE_SETS) {
        // For both sets the values are copied here and moved only into the propagated set further
        // down, since a move at this point would leave nothing for the second one.
        if (!m_spanAttributes) {
            m_spanAttributes = std::make_unique<SpanAttributes>();
        }
        // A refused copy leaves the propagated set as it was.
        util::Result copied = m_spanAttributes->addAll(attributes, policy);
        if (copied.isError()) {
            return copied;
        }
    }
    if (m_propagatedSpanAttributes) {
        util::Result added = m_propagatedSpanAttributes->addAll(std::move(attributes), policy);
        if (added.isSuccess()) {
            setContentChanged(true);
        }
        return added;
    }
    m_propagatedSpanAttributes = std::make_unique<SpanAttributes>(std::move(attributes));
    return {};
}

SpanAttributes Node::spanAttributes() const
{
    SpinWordGuard lock(m_lock);
    return m_spanAttributes ? *m_spanAttributes : SpanAttributes{};
}

// Leaves an empty set behind, not null, so the next propagated attributes take the merging branch
// of addSpanAttributesLocked, which reports a content change. Null comes back only if the node had
// no such set; a second take returns an empty one.
std::unique_ptr<SpanAttributes> Node::takePropagatedSpanAttributes()
{
    // Allocated before the lock is taken, to keep the allocation out of the spin section, at the
    // price of a wasted one when there is nothing to take.
    auto empty = std::make_unique<SpanAttributes>();
    SpinWordGuard lock(m_lock);
    if (!m_propagatedSpanAttributes) {
        return nullptr;
    }
    return std::exchange(m_propagatedSpanAttributes, std::move(empty));
}

// Accepts links up to maxLinks: with 2, the third is refused. A limit of 0 turns links off, and a
// finished node takes none.
bool Node::addSpanLink(SpanLink link, std::uint32_t maxLinks)
{
    if (maxLinks == 0 || isCompleted()) {
        return false;
    }
    {
        SpinWordGuard lock(m_lock);
        if (m_spanLinks.size() >= maxLinks) {
            return false;
        }
        m_spanLinks.push_back(std::move(link));
    }
    attachmentsAdded = true;
    setContentChanged(true);
    return true;
}

// The value and its flags change together under the lock. A later call replaces the earlier value.
void Node::setCustomService(util::HashableString value)
{
    {
        SpinWordGuard lock(m_lock);
        m_customService = std::move(value);
        customServicePresent = true;
        serviceData = true;
    }
    setContentChanged(true);
}

// Empty until setCustomService has been called.
std::optional<util::HashableString> Node::customService() const
{
    SpinWordGuard lock(m_lock);
    return m_customService;
}

void Node::setSpanName(std::string name)
{
    SpinWordGuard lock(m_lock);
    m_spanName = std::move(name);
}

std::optional<std::string> Node::spanName() const
{
    SpinWordGuard lock(m_lock);
    return m_spanName;
}

// Appends when the node already has items: two held and one given make three. The first call
// stores even an empty list, after which hasHostnameItems returns true.
void Node::setHostnameItems(std::vector<HostnameItem> items)
{
    SpinWordGuard lock(m_lock);
    if (!m_hostnameItems) {
        m_hostnameItems = std::make_unique<std::vector<HostnameItem>>(std::move(items));
        return;
    }
    for (auto& item : items) {
        m_hostnameItems->push_back(std::move(item));
    }
}

} // namespace correlation
