// The sending thread's work on a node's attachments (host names, URIs, the database service
// type, aggregation readiness and the result-set rows), call-node lookup, span links within
// the per-node limit and the aggregation key set applied to the node's span attributes.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/ResultSetRows.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <array>
#include <span>
#include <string>
#include <vector>

namespace correlation {

std::shared_ptr<Attachment> Node::removeAttachment(std::int32_t type)
{
    std::shared_ptr<Attachment> removed;
    {
        util::detail::SpinWordGuard lock(m_lock);
        removed = m_attachments.remove(type);
    }
    if (removed) {
        setContentChanged(true);
    }
    return removed;
}

bool Node::appendAttachmentEntry(std::int32_t type, std::shared_ptr<Attachment> attachment)
{
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (m_attachments.insert(std::move(attachment), type) < 0) {
            return false;
        }
    }
    setContentChanged(true);
    return true;
}

bool Node::replaceAttachment(std::int32_t type, std::shared_ptr<Attachment> attachment)
{
    if (!attachment) {
        return false;
    }
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (!m_attachments.replace(type, attachment)) {
            return false;
        }
    }
    // `attachment` now holds the replaced one, released after the lock.
    setContentChanged(true);
    return true;
}

bool Node::hasHostnameOrUriWork() const noexcept
{
    util::detail::SpinWordGuard lock(m_lock);
    return requestHostName || uriPending;
}

bool Node::processHostnameAndUri(Correlation& correlation, const NodeProcessingContext& context)
{
    HostnameProcessing* processing = correlation.hostnameProcessing();
    const bool debug = correlation.debugFlags().logHostResolution.get() &&
                       util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    const std::string nodeText = debug ? toDebugString(correlation) : std::string();
    const std::string pathText =
        debug && context.path != nullptr ? context.path->getDebugString() : std::string();
    // The requests are taken before the table is copied: an attachment added meanwhile
    // raises them again and is handled in the next cycle instead of being passed over.
    {
        util::detail::SpinWordGuard lock(m_lock);
        requestHostName = false;
        uriPending = false;
    }
    // Copies: an attachment's lock is never taken while the node lock is held.
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> table;
    const std::size_t count = copyAttachments(table);
    const std::span<const std::shared_ptr<Attachment>> attachments(table.data(), count);
    const bool resolving = correlation.hostnameResolving() != nullptr;
    bool pending = false;
    for (const std::shared_ptr<Attachment>& attachment : attachments) {
        if (attachment == nullptr) {
            continue;
        }
        if (attachment->hostnameFieldId() != Attachment::NO_FIELD) {
            // Takes the attachment's lock itself.
            const bool done = processing->processAttachment(correlation, attachment.get());
            if (!done && resolving) {
                AttachmentLockGuard lock(attachment.get());
                // Asked again in the next cycle only while a query is still out.
                pending = pending || attachment->isHostnameResolvable();
            }
            if (debug) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "HostnameProcessing(Node::processHostnameAndUri) "
                                        "processAttachment({}) {}, {}, {}",
                                        done ? "TRUE" : "FALSE",
                                        logging::formatAttachment(attachment.get()), nodeText,
                                        pathText);
            }
        }
        AttachmentLockGuard lock(attachment.get());
        if (attachment->isUriPending()) {
            attachment->processUri(correlation);
        }
    }
    if (pending) {
        util::detail::SpinWordGuard lock(m_lock);
        requestHostName = true;
    }
    return !pending;
}

void Node::applyConnectionPoolToSql()
{
    std::shared_ptr<Attachment> pool;
    std::shared_ptr<Attachment> sql;
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (connectionPoolApplied) {
            return;
        }
        pool = m_attachments.findByType(attachmenttype::CONNECTION_POOL);
        sql = m_attachments.findByType(attachmenttype::SQL);
        if (pool == nullptr || sql == nullptr) {
            return;
        }
        connectionPoolApplied = true;
    }
    auto* poolKind = dynamic_cast<ConnectionPoolAttachment*>(pool.get());
    auto* sqlKind = dynamic_cast<SQLAttachment*>(sql.get());
    if (poolKind == nullptr || sqlKind == nullptr) {
        return;
    }
    bool derived = false;
    {
        AttachmentLockGuard lock(pool.get());
        derived = poolKind->deriveServiceType();
    }
    AttachmentLockGuard lock(sql.get());
    sqlKind->deriveServiceType(derived);
}

bool Node::isAggregationInfoReady(const Correlation& correlation) const
{
    std::shared_ptr<Attachment> pool;
    std::shared_ptr<Attachment> sql;
    bool applied = false;
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (!aggregationInfo) {
            return true;
        }
        pool = m_attachments.findByType(attachmenttype::CONNECTION_POOL);
        sql = m_attachments.findByType(attachmenttype::SQL);
        applied = connectionPoolApplied;
    }
    auto* sqlKind = dynamic_cast<SQLAttachment*>(sql.get());
    if (sqlKind == nullptr) {
        return true;
    }
    // The SQL attachment's service type comes from the pool on the same node: until it has
    // been handed over the node's aggregation key is not final.
    if (auto* poolKind = dynamic_cast<ConnectionPoolAttachment*>(pool.get());
        poolKind != nullptr && !applied) {
        AttachmentLockGuard lock(pool.get());
        if (poolKind->isServiceTypeOpen()) {
            return false;
        }
    }
    AttachmentLockGuard lock(sql.get());
    return sqlKind->isReadyForSending(correlation);
}

Node* Node::findCallNodeAncestor() noexcept
{
    for (Node* node = this; node != nullptr; node = node->parent) {
        if (node->isCallNode()) {
            return node;
        }
        if (node->parent == node) {
            break;
        }
    }
    return nullptr;
}

void Node::takeResultSetAggregation()
{
    const std::shared_ptr<Attachment> sql = getAttachment(attachmenttype::SQL);
    const std::shared_ptr<Attachment> resultSet =
        getAttachment(attachmenttype::SQL_RESULT_SET_AGGREGATION);
    auto* sqlKind = dynamic_cast<SQLAttachment*>(sql.get());
    const auto* rows = dynamic_cast<const ResultSetRows*>(resultSet.get());
    if (sqlKind == nullptr || rows == nullptr) {
        return;
    }
    std::int32_t rowCount = 0;
    std::int64_t value = -1;
    {
        AttachmentLockGuard lock(resultSet.get());
        rowCount = rows->resultSetRowCount();
        value = rows->resultSetValue();
    }
    if (rowCount <= 0) {
        return;
    }
    std::int32_t fetchSize = -1;
    {
        AttachmentLockGuard lock(sql.get());
        fetchSize = sqlKind->fetchSize();
    }
    setResultSetAggregation(rowCount, fetchSize, value);
}

void Node::mergeAggregationKeyValues(const AttributeKeySet& keys, std::int32_t scope,
                                     const Node& source)
{
    if (&source == this) {
        return;
    }
    // One node lock at a time: the source's values are copied first.
    const SpanAttributes values = source.spanAttributes();
    if (values.empty()) {
        return;
    }
    util::detail::SpinWordGuard lock(m_lock);
    if (m_spanAttributes) {
        keys.mergeNumericValues(scope, *m_spanAttributes, values);
    }
}

void Node::removeAggregationKeys(const AttributeKeySet& keys)
{
    util::detail::SpinWordGuard lock(m_lock);
    if (aggregationKeysRemoved) {
        return;
    }
    if (m_spanAttributes) {
        keys.removeKeys(*m_spanAttributes);
    }
    aggregationKeysRemoved = true;
}

std::uint64_t Node::hashAggregationKeyValues(const AttributeKeySet& keys) const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_spanAttributes ? keys.hashStringValues(*m_spanAttributes) : 0;
}

} // namespace correlation
