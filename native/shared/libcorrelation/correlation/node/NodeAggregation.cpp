// The node's side of aggregation: applying the aggregator's verdict, the aggregation content,
// the result-set rows passed on to the SQL attachment and the service-call-attribute budget.

#include <correlation/node/Node.h>

#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/ServiceCallAttributesAttachment.h>
#include <correlation/attachments/UplinkAttachment.h>

#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace correlation {

using util::detail::SpinWordGuard;

void Node::aggregate(Correlation& correlation, SubPath& subPath, Aggregator* aggregator)
{
    if (aggregator == nullptr) {
        return;
    }
    AggregationResult result;
    result.action = AggregationResult::Removed;
    aggregator->aggregate(correlation, subPath, this, result);
    switch (result.getAction()) {
    case AggregationResult::Unprocessed:
        UTIL_ASSERT_TEXT(false, "result.getAction()!=Aggregator::Result::Unprocessed");
        return;
    case AggregationResult::NotAggregated:
        return;
    case AggregationResult::Aggregating:
        if (result.rule == nullptr) {
            return;
        }
        if (result.rule->processInitialContent(correlation, subPath, *this)) {
            if (!unused) {
                aggregationRoot = true;
                aggregationHead = true;
                // The sequence stays open until the finalisation closes it.
                aggregationSequenceOpen = true;
                aggregationSequenceClosed = false;
                hasAggregatedAttachments = result.overflow != 0;
            }
        } else {
            unused = true;
        }
        return;
    case AggregationResult::Aggregated:
        if (result.aggregatedNode == nullptr || result.rule == nullptr) {
            return;
        }
        if (result.aggregatedNode != this && result.aggregatedNode->aggregationRoot) {
            Node& head = *result.aggregatedNode;
            result.rule->processContent(correlation, subPath, head, *this);
            head.allocatedBytes +=
                std::max<std::int64_t>(0, allocatedBytes - childrenAllocatedBytes);
            head.setContentChanged(true);
        }
        unused = true;
        return;
    case AggregationResult::Removed:
        unused = true;
        return;
    default:
        UTIL_ASSERT_TEXT(false, "result.getAction()==Aggregator::Result::Aggregating");
    }
}

void Node::ensureAggregationContent()
{
    SpinWordGuard lock(m_lock);
    if (!m_aggregationContent) {
        m_aggregationContent = std::make_unique<NodeAggregationContent>();
    }
}

void Node::updateAggregationContent(const std::function<void(NodeAggregationContent&)>& change)
{
    SpinWordGuard lock(m_lock);
    if (!m_aggregationContent) {
        m_aggregationContent = std::make_unique<NodeAggregationContent>();
    }
    change(*m_aggregationContent);
}

std::optional<NodeAggregationContent> Node::aggregationContent() const
{
    SpinWordGuard lock(m_lock);
    if (!m_aggregationContent) {
        return std::nullopt;
    }
    return *m_aggregationContent;
}

void Node::serializeAggregationContent(NodeSerializationContext& context)
{
    SpinWordGuard lock(m_lock);
    if (!m_aggregationContent) {
        return;
    }
    NodeAggregationContent& content = *m_aggregationContent;
    if (type != Method) {
        content.counts.serializeAggregation(context, AggregationCounts::KIND_AGGREGATION, 1);
        return;
    }
    content.prepareCounts.serializeAggregation(context, AggregationCounts::KIND_SQL_PREPARE, 0);
    content.resultSet.serialize(context);
    // A node whose prepared statements ran sends its own executions even when only one.
    const std::int32_t minimum = content.prepareCounts.executionCount > 0 ? 0 : 1;
    content.counts.serializeAggregation(context, AggregationCounts::KIND_AGGREGATION, minimum);
}

void Node::setResultSetAggregation(std::int32_t rowCount, std::int32_t fetchSize,
                                   std::int64_t duration)
{
    updateAggregationContent([&](NodeAggregationContent& content) {
        content.resultSet.hasData = true;
        content.resultSet.rowCount = rowCount;
        content.resultSet.fetchSize = fetchSize;
        content.resultSet.duration = duration;
    });
    attachmentResultPending = true;
}

ResultSetAggregation Node::getResultSetAggregation() const
{
    SpinWordGuard lock(m_lock);
    return m_aggregationContent ? m_aggregationContent->resultSet : ResultSetAggregation{};
}

void Node::passAttachmentResult(Correlation& correlation)
{
    static_cast<void>(correlation);
    attachmentResultPending = false;
    const std::shared_ptr<Attachment> attachment = getAttachment(attachmenttype::SQL);
    auto* sql = dynamic_cast<SQLAttachment*>(attachment.get());
    if (sql == nullptr) {
        return;
    }
    const ResultSetAggregation resultSet = getResultSetAggregation();
    if (!resultSet.hasData) {
        return;
    }
    AttachmentLockGuard lock(attachment.get());
    sql->addRowsReturned(resultSet.rowCount);
    if (sql->fetchSize() < 0 && resultSet.fetchSize >= 0) {
        sql->setFetchSize(resultSet.fetchSize);
    }
}

namespace {

// Runs `work` on the node's attachment of the type under the attachment's lock; nothing
// without one. Another class under the kind's type id is an inconsistency and throws.
template <typename Kind, typename Work>
void withAttachment(const Node& node, std::int32_t type, const char* kindName, Work&& work)
{
    const std::shared_ptr<Attachment> attachment = node.getAttachment(type);
    if (attachment == nullptr) {
        return;
    }
    auto* kind = dynamic_cast<Kind*>(attachment.get());
    if (kind == nullptr) {
        throw std::logic_error(std::string("no ") + kindName +
                               " under its type id: " + attachment->getName());
    }
    AttachmentLockGuard lock(attachment.get());
    work(*kind);
}

} // namespace

void Node::limitServiceCallAttributes(std::int32_t& budget)
{
    if (depth == 0) {
        return;
    }
    withAttachment<ServiceCallAttributesAttachment>(
        *this, attachmenttype::SERVICE_CALL_ATTRIBUTES, "service-call attributes",
        [&](ServiceCallAttributesAttachment& attributes) { attributes.applyPathBudget(budget); });
}

void Node::processUplinkTags(Correlation& correlation)
{
    withAttachment<UplinkAttachment>(
        *this, attachmenttype::UPLINK, "uplink attachment",
        [&](UplinkAttachment& uplink) { uplink.processTags(correlation); });
}

} // namespace correlation
