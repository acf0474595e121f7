// The next-node event data of a sub-path and its attachment-handle table.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <utility>

namespace correlation {

using util::detail::SpinWordGuard;

bool SubPath::setNextEventAttachment(std::shared_ptr<Attachment> attachment, std::int32_t type,
                                     bool replace)
{
    std::shared_ptr<Attachment> replaced;
    SpinWordGuard lock(m_nextEventLock);
    if (!attachment) {
        return false;
    }
    if (replace) {
        for (std::size_t i = 0; i < m_stagedCount; ++i) {
            if (m_stagedAttachments[i].first == type) {
                replaced = std::exchange(m_stagedAttachments[i].second, std::move(attachment));
                return true;
            }
        }
    }
    if (m_stagedCount >= MAX_STAGED_ATTACHMENTS) {
        return false;
    }
    m_stagedAttachments[m_stagedCount++] = {type, std::move(attachment)};
    setFlag(m_hasStagedAttachments, true);
    return true;
}

Attachment* SubPath::findNextEventAttachment(std::int32_t type, SerialNo serialNo)
{
    SpinWordGuard lock(m_nextEventLock);
    for (std::size_t i = 0; i < m_stagedCount; ++i) {
        Attachment* attachment = m_stagedAttachments[i].second.get();
        if (attachment != nullptr && attachment->getType() == type &&
            attachment->serialNo() == serialNo) {
            return attachment;
        }
    }
    return nullptr;
}

std::string SubPath::getStagedAttachmentsText()
{
    SpinWordGuard lock(m_nextEventLock);
    std::string text;
    for (std::size_t i = 0; i < m_stagedCount; ++i) {
        if (m_stagedAttachments[i].second) {
            text += m_stagedAttachments[i].second->getName();
            text += ' ';
        }
    }
    return text.empty() ? "<none>" : text;
}

std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> SubPath::stagedAttachments()
{
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> copy;
    SpinWordGuard lock(m_nextEventLock);
    copy.reserve(m_stagedCount);
    for (std::size_t i = 0; i < m_stagedCount; ++i) {
        if (m_stagedAttachments[i].second) {
            copy.push_back(m_stagedAttachments[i]);
        }
    }
    return copy;
}

std::size_t SubPath::takeStagedAttachments(StagedAttachments& out)
{
    SpinWordGuard lock(m_nextEventLock);
    const std::size_t taken = m_stagedCount;
    for (std::size_t i = 0; i < taken; ++i) {
        out[i] = std::exchange(m_stagedAttachments[i], {});
    }
    m_stagedCount = 0;
    setFlag(m_hasStagedAttachments, false);
    return taken;
}

void SubPath::setNextNodeCustomService(util::HashableString value)
{
    SpinWordGuard lock(m_nextEventLock);
    m_nextCustomService = std::move(value);
    setFlag(m_hasNextNodeData, true);
}

std::optional<util::HashableString> SubPath::nextNodeCustomService()
{
    SpinWordGuard lock(m_nextEventLock);
    return m_nextCustomService;
}

util::Result SubPath::addNextNodeResourceAttribute(util::HashableString key, CaptureValue value)
{
    SpinWordGuard lock(m_nextEventLock);
    if (!m_nextResourceAttributes) {
        m_nextResourceAttributes = std::make_shared<ResourceAttributes>();
    }
    setFlag(m_hasNextNodeData, true);
    return m_nextResourceAttributes->add(std::move(key), std::move(value));
}

util::Result SubPath::addNextNodeResourceAttributes(const ResourceAttributes& attributes)
{
    SpinWordGuard lock(m_nextEventLock);
    if (!m_nextResourceAttributes) {
        m_nextResourceAttributes = std::make_shared<ResourceAttributes>();
    }
    setFlag(m_hasNextNodeData, true);
    return m_nextResourceAttributes->addAll(attributes);
}

std::shared_ptr<ResourceAttributes> SubPath::nextNodeResourceAttributes()
{
    SpinWordGuard lock(m_nextEventLock);
    return m_nextResourceAttributes;
}

void SubPath::addNextNodeResolvableSpanAttribute(HostnameItem record)
{
    SpinWordGuard lock(m_nextEventLock);
    if (!m_nextResolvable) {
        m_nextResolvable = std::make_unique<std::vector<HostnameItem>>();
    }
    m_nextResolvable->push_back(std::move(record));
    setFlag(m_hasNextNodeData, true);
}

std::vector<HostnameItem> SubPath::nextNodeResolvableSpanAttributes()
{
    SpinWordGuard lock(m_nextEventLock);
    return m_nextResolvable ? *m_nextResolvable : std::vector<HostnameItem>{};
}

void SubPath::setNextNodeSpanKind(Correlation& correlation, std::int32_t kind)
{
    if (correlation.debugFlags().logPath.get()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "setNextNodeSpanKind: Will set SpanKind to '{}' in {}", kind,
                                getDebugString());
    }
    SpinWordGuard lock(m_nextEventLock);
    m_nextSpanKind = kind;
    setFlag(m_hasNextNodeData, true);
}

std::int32_t SubPath::nextNodeSpanKind()
{
    SpinWordGuard lock(m_nextEventLock);
    return m_nextSpanKind;
}

void SubPath::setNextNodeSpanName(std::string name)
{
    SpinWordGuard lock(m_nextEventLock);
    m_nextSpanName = std::move(name);
    setFlag(m_hasNextNodeData, true);
}

util::Result SubPath::addNextNodeSpanAttributes(const SpanAttributes& attributes)
{
    SpinWordGuard lock(m_nextEventLock);
    setFlag(m_hasNextNodeData, true);
    if (m_nextSpanAttributes) {
        return m_nextSpanAttributes->addAll(attributes);
    }
    m_nextSpanAttributes = attributes;
    return {};
}

std::optional<SpanAttributes> SubPath::nextNodeSpanAttributes()
{
    SpinWordGuard lock(m_nextEventLock);
    return m_nextSpanAttributes;
}

void SubPath::setTopNodeSpanAttributes(SpanAttributes attributes)
{
    SpinWordGuard lock(m_nextEventLock);
    m_topNodeSpanAttributes = std::move(attributes);
}

std::optional<SpanAttributes> SubPath::takeTopNodeSpanAttributes()
{
    SpinWordGuard lock(m_nextEventLock);
    return std::exchange(m_topNodeSpanAttributes, std::nullopt);
}

void SubPath::cleanupNextEventData()
{
    // Links created on the path that no link node took leave the link table.
    deleteStagedLinks();
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> dropped;
    std::shared_ptr<ResourceAttributes> resources;
    std::unique_ptr<std::vector<HostnameItem>> resolvable;
    {
        SpinWordGuard lock(m_nextEventLock);
        for (std::size_t i = 0; i < m_stagedCount; ++i) {
            if (m_stagedAttachments[i].second) {
                // The table lock ranks below the next-event lock.
                m_attachmentTable.releaseHandle(m_stagedAttachments[i].second->handle());
            }
            dropped.push_back(std::move(m_stagedAttachments[i]));
            m_stagedAttachments[i] = {};
        }
        m_stagedCount = 0;
        setFlag(m_hasStagedAttachments, false);
        m_nextCustomService.reset();
        resources = std::move(m_nextResourceAttributes);
        m_nextSpanAttributes.reset();
        resolvable = std::move(m_nextResolvable);
        m_nextSpanKind = 0;
        m_nextSpanName.reset();
        setFlag(m_hasNextNodeData, false);
    }
    // The attachments go back to the pool outside the lock (their deleter may wait).
}

void SubPath::resetNextEventData() noexcept
{
    // Only the pool's release comes here, when no other thread can reach the path any more:
    // no lock. The slots beyond the staged count are empty already.
    for (std::size_t i = 0; i < m_stagedCount; ++i) {
        m_stagedAttachments[i] = {};
    }
    m_stagedCount = 0;
    setFlag(m_hasStagedAttachments, false);
    m_nextCustomService.reset();
    m_nextResourceAttributes.reset();
    m_nextSpanAttributes.reset();
    m_topNodeSpanAttributes.reset();
    m_nextResolvable.reset();
    m_nextSpanKind = 0;
    m_nextSpanName.reset();
    setFlag(m_hasNextNodeData, false);
    setFlag(m_attachmentDataUpdated, false);
    setFlag(m_autosensorDataUpdated, false);
    m_contentReleased.store(false, std::memory_order_relaxed);
    m_attachmentTable.clearUnshared();
}

void SubPath::markPathDataUpdated(std::int32_t attachmentType) noexcept
{
    for (SubPath* path = this; path != nullptr; path = path->mainPathOfLocal()) {
        setFlag(attachmentType == 2 ? path->m_autosensorDataUpdated : path->m_attachmentDataUpdated,
                true);
        if (path->mainPathOfLocal() == path) {
            break;
        }
    }
}

} // namespace correlation
