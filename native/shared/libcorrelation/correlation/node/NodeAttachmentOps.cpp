// The attachments, attributes, span links and span events of a node.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

namespace correlation {

using util::detail::SpinWordGuard;

namespace {

/// The attachment may be added at exit too: not entry-only, or the one exception of agent
/// type 7 for type 25.
bool entryAllows(const Correlation& correlation, const Attachment& attachment, bool entryCheck)
{
    return !entryCheck || !attachment.isEntryOnly() ||
           (correlation.agentType() == agent::AgentType::Z && attachment.getType() == 25);
}

void warnRefused(Correlation& correlation, SubPath* subPath, const std::string& text)
{
    if ((subPath == nullptr || subPath->skippedNodeCount() == 0) &&
        correlation.shallLogWarning()) {
        util::Log::logMessage(&correlation.log(), util::Log::LEVEL_WARNING, text.c_str());
    }
}

// The marks an added attachment of the type sets: database nodes carry aggregation data,
// service-call attributes and uplink tags wait for the sending thread.
void markAttachmentKind(Node& node, std::int32_t type)
{
    if (type == 27 || type == 28) {
        node.databaseNode = true;
        node.aggregationInfo = true;
    } else if (type == attachmenttype::SERVICE_CALL_ATTRIBUTES) {
        node.requestServiceCallAttributes = true;
    } else if (type == attachmenttype::UPLINK) {
        node.requestUplink = true;
    }
}

} // namespace

bool Node::addAttachment(Correlation& correlation, SubPath* subPath,
                         std::shared_ptr<Attachment> attachment, bool entryCheck)
{
    if (!attachment) {
        return false;
    }
    const std::string pathText = subPath != nullptr ? subPath->getDebugString() : "";
    if (!entryAllows(correlation, *attachment, entryCheck)) {
        warnRefused(correlation, subPath,
                    fmt::format("Not adding {} (Node-serialNo={}) as it may only be added as an "
                                "entry attachment. {}",
                                logging::formatAttachment(attachment.get()), serialNo, pathText));
        return false;
    }
    if (attachment->serialNo() != 0 && serialNo != 0 && attachment->serialNo() != serialNo) {
        warnRefused(correlation, subPath,
                    fmt::format("Not adding {} as its serialNo differs from Node-serialNo({}) {}",
                                logging::formatAttachment(attachment.get()), serialNo, pathText));
        return false;
    }
    const std::int32_t type = attachment->getType();
    {
        SpinWordGuard lock(m_lock);
        if (m_attachments.insert(std::move(attachment), type) < 0) {
            return false;
        }
        markAttachmentKind(*this, type);
        serviceData = true;
        attachmentsAdded = true;
    }
    setContentChanged(true);
    if (subPath != nullptr) {
        subPath->markPathDataUpdated(type);
    }
    return true;
}

void Node::addAttachments(Correlation& correlation, SubPath* subPath,
                          std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>>& batch,
                          bool entryCheck, bool duplicateCheck)
{
    std::vector<std::shared_ptr<Attachment>> refused;
    const std::string pathText = subPath != nullptr ? subPath->getDebugString() : "";
    {
        SpinWordGuard lock(m_lock);
        for (auto& [stagedType, attachment] : batch) {
            if (!attachment) {
                continue;
            }
            bool accepted = true;
            if (correlation.agentType() != agent::AgentType::Z &&
                !entryAllows(correlation, *attachment, entryCheck)) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} (Node-serialNo={}) as it may only be "
                                        "added as an entry attachment. {}",
                                        logging::formatAttachment(attachment.get()), serialNo,
                                        pathText));
                accepted = false;
            } else if (attachment->serialNo() != 0 && serialNo != 0 &&
                       attachment->serialNo() != serialNo) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} as its serialNo differs from "
                                        "Node-serialNo({}) {}",
                                        logging::formatAttachment(attachment.get()), serialNo,
                                        pathText));
                accepted = false;
            } else if (duplicateCheck && m_attachments.findByType(attachment->getType())) {
                warnRefused(correlation, subPath,
                            fmt::format("Not adding {} because it already exists on this Node, {}",
                                        logging::formatAttachment(attachment.get()), pathText));
                accepted = false;
            }
            const std::int32_t kind = attachment->getType();
            if (accepted && m_attachments.insert(attachment, kind) >= 0) {
                markAttachmentKind(*this, kind);
                serviceData = true;
                if (subPath != nullptr) {
                    subPath->markPathDataUpdated(kind);
                }
                if (type != Logging && type != Exception) {
                    continue;
                }
            }
            refused.push_back(std::move(attachment));
        }
        batch.clear();
        attachmentsAdded = true;
    }
    setContentChanged(true);
    if (subPath != nullptr) {
        for (const auto& attachment : refused) {
            subPath->releaseAttachmentHandle(attachment->handle());
        }
    }
}

std::shared_ptr<Attachment> Node::getAttachment(std::int32_t type) const
{
    SpinWordGuard lock(m_lock);
    return m_attachments.findByType(type);
}

void Node::copyAttachments(std::vector<std::shared_ptr<Attachment>>& out) const
{
    out.clear();
    SpinWordGuard lock(m_lock);
    for (std::size_t i = 0; i < m_attachments.count(); ++i) {
        out.push_back(m_attachments.at(i));
    }
}

std::uint8_t Node::attachmentCount() const
{
    SpinWordGuard lock(m_lock);
    return m_attachments.count();
}

void Node::releaseAttachmentHandles(SubPath& subPath)
{
    std::vector<std::shared_ptr<Attachment>> attachments;
    copyAttachments(attachments);
    for (const auto& attachment : attachments) {
        if (attachment && !attachment->isGlobal()) {
            subPath.releaseAttachmentHandle(attachment->handle());
        }
    }
}

util::Result Node::addResourceAttributes(const ResourceAttributes& attributes)
{
    SpinWordGuard lock(m_lock);
    if (!m_resourceAttributes) {
        m_resourceAttributes = std::make_shared<ResourceAttributes>();
    }
    return m_resourceAttributes->addAll(attributes);
}

util::Result Node::addResourceAttribute(util::HashableString key, CaptureValue value)
{
    SpinWordGuard lock(m_lock);
    if (!m_resourceAttributes) {
        m_resourceAttributes = std::make_shared<ResourceAttributes>();
    }
    return m_resourceAttributes->add(std::move(key), std::move(value));
}

ResourceAttributes Node::resourceAttributes() const
{
    SpinWordGuard lock(m_lock);
    return m_resourceAttributes ? *m_resourceAttributes : ResourceAttributes{};
}

bool Node::areResourceAttributesSerialized() const
{
    SpinWordGuard lock(m_lock);
    return m_resourceAttributesSerialized;
}

void Node::setResourceAttributesSerialized()
{
    SpinWordGuard lock(m_lock);
    m_resourceAttributesSerialized = true;
}

util::Result Node::addSpanAttributes(const SpanAttributes& attributes)
{
    SpinWordGuard lock(m_lock);
    if (!m_spanAttributes) {
        m_spanAttributes = std::make_unique<SpanAttributes>();
    }
    return m_spanAttributes->addAll(attributes);
}

SpanAttributes Node::spanAttributes() const
{
    SpinWordGuard lock(m_lock);
    return m_spanAttributes ? *m_spanAttributes : SpanAttributes{};
}

bool Node::addSpanLink(const SpanLink& link, std::uint32_t maxLinks)
{
    SpinWordGuard lock(m_lock);
    if (m_spanLinks.size() >= maxLinks) {
        return false;
    }
    m_spanLinks.push_back(link);
    return true;
}

bool Node::appendSpanEvent(const SpanEvent& event)
{
    SpinWordGuard lock(m_lock);
    m_spanEvents.push_back(event);
    return true;
}

std::vector<SpanLink> Node::spanLinks() const
{
    SpinWordGuard lock(m_lock);
    return m_spanLinks;
}

std::vector<SpanEvent> Node::spanEvents() const
{
    SpinWordGuard lock(m_lock);
    return m_spanEvents;
}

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

void Node::addResolvableSpanAttributes(std::vector<ResolvableSpanAttribute> records)
{
    SpinWordGuard lock(m_lock);
    for (auto& record : records) {
        m_resolvableSpanAttributes.push_back(std::move(record));
    }
}

} // namespace correlation
