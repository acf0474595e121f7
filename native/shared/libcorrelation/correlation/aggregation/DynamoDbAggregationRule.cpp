/*
 * Recognises DynamoDB calls, builds their content hash and merges repeated ones. process() adds
 * the hashes of both database attachments, the method type and, depending on settings,
 * span-attribute values and a counter for failed calls to the state of the node's depth. The
 * aggregator turns that sum into a verdict. A node that opens a key gets its service types from
 * processInitialContent(), later ones are merged by processContent(), and an overflow node has its
 * attachments made generic at the end.
 */
#include <correlation/aggregation/DynamoDbAggregationRule.h>

#include <correlation/Correlation.h>
#include <correlation/aggregation/AggregationMerges.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <memory>

namespace correlation {

namespace dynamodbrule {

constexpr std::int32_t SERVICE_TYPE_UNDEFINED = 100;
constexpr std::int32_t SERVICE_TYPE_CONNECTION_UNDEFINED = 200;

// The node's connection pool and SQL attachment, both present or both null.
struct DatabasePair {
    // The holders share ownership, so the raw pointers below stay valid as long as this object
    // lives.
    std::shared_ptr<Attachment> poolHolder;
    std::shared_ptr<Attachment> sqlHolder;
    ConnectionPoolAttachment* pool = nullptr;
    SQLAttachment* sql = nullptr;

    explicit DatabasePair(const Node& node)
        : poolHolder(node.getAttachment(attachmenttype::CONNECTION_POOL)),
          sqlHolder(node.getAttachment(attachmenttype::SQL)),
          pool(dynamic_cast<ConnectionPoolAttachment*>(poolHolder.get())),
          sql(dynamic_cast<SQLAttachment*>(sqlHolder.get()))
    {
        // If one is missing or of another class, both are cleared, so testing the pool alone is
        // enough to know that the pair is complete.
        if (pool == nullptr || sql == nullptr) {
            pool = nullptr;
            sql = nullptr;
        }
    }
    explicit operator bool() const noexcept { return pool != nullptr; }

    std::int32_t methodType() const
    {
        AttachmentLockGuard lock(sqlHolder.get());
        return sql->methodType();
    }
    void setServiceTypes(std::int32_t sqlType, std::int32_t poolType) const
    {
        {
            // The inner block releases the SQL lock before the pool lock is taken. The two are
            // never held together here, so no lock order has to be kept.
            AttachmentLockGuard lock(sqlHolder.get());
            sql->setServiceType(sqlType);
        }
        AttachmentLockGuard lock(poolHolder.get());
        pool->setServiceType(poolType);
    }
};

} // namespace dynamodbrule

std::int32_t DynamoDbAggregationRule::serviceTypeOf(std::int32_t methodType) noexcept
{
    // For example, 112 gives 600, 115 gives 601, 122 gives 602 and 123 falls through to undefined.
    if (methodType >= 110 && methodType <= 113) {
        return 600; // DB_SERVICE_TYPE_DYNAMO_DB_READ
    }
    if (methodType >= 114 && methodType <= 117) {
        return 601; // DB_SERVICE_TYPE_DYNAMO_DB_WRITE
    }
    if (methodType >= 118 && methodType <= 122) {
        return 602; // DB_SERVICE_TYPE_DYNAMO_DB_TABLE_OPERATION
    }
    return dynamodbrule::SERVICE_TYPE_UNDEFINED;
}

AggregationRule* DynamoDbAggregationRule::process(AggregationCtx& context, bool& remove)
{
    static_cast<void>(remove);
    Node* node = context.node;
    // Each null return in this method comes before the hash is touched, so the next rule starts
    // from an unchanged sum.
    if (node == nullptr || context.aggregator == nullptr || node->type != Node::Method ||
        !context.aggregator->featureControl().isEnabled(FeatureControl::DB)) {
        return nullptr;
    }
    const dynamodbrule::DatabasePair db(*node);
    if (!db || getAggregationMechanism(node) != MECHANISM_DYNAMO_DB) {
        return nullptr;
    }
    const std::int32_t methodType = db.methodType();
    if (methodType < FIRST_METHOD_TYPE || methodType > LAST_METHOD_TYPE) {
        // The attachments are changed although the rule declines the node: a method type of 109
        // leaves 100 on the SQL attachment and 200 on the pool.
        db.setServiceTypes(dynamodbrule::SERVICE_TYPE_UNDEFINED,
                           dynamodbrule::SERVICE_TYPE_CONNECTION_UNDEFINED);
        return nullptr;
    }
    Correlation& correlation = context.correlation;
    // 64-bit wrap-around sums: the order of the parts does not matter, and no text is compared.
    std::uint64_t& hash = context.aggregator->levelState(node->depth).hash;
    {
        // Each attachment is locked only while its own hash is computed.
        AttachmentLockGuard lock(db.poolHolder.get());
        hash += db.pool->getAggregationHash(correlation);
    }
    {
        AttachmentLockGuard lock(db.sqlHolder.get());
        hash += db.sql->getAggregationHash(correlation);
    }
    // Keeps operations apart when all other parts are equal: method types 110 and 114 then give
    // sums that differ by 4.
    hash += static_cast<std::uint64_t>(static_cast<std::int64_t>(methodType));
    const auto& settings = correlation.config().current();
    // With this setting on, calls that differ only in their key values normally get separate
    // aggregated nodes.
    if (settings.respectDynamoDbSpanAttributes.get()) {
        hash += node->hashAggregationKeyValues(aggregationAttributeKeys(correlation));
    }
    // The counter belongs to the rule, not to a depth or a sub-path. It is raised before use, so
    // the first failed call adds 1 and differs from a successful call with the same content.
    if (settings.stopDbAggregationByExceptionOccurrence.get() &&
        node->getAttachment(attachmenttype::EXCEPTION) != nullptr) {
        // Every failed call keeps a key of its own.
        hash += ++m_counter;
    }
    return this;
}

bool DynamoDbAggregationRule::hasIntermediateState(const Node* node) const
{
    return node != nullptr && node->getAttachment(attachmenttype::CONNECTION_POOL) != nullptr;
}

bool DynamoDbAggregationRule::processInitialContent(Correlation& correlation, SubPath& subPath,
                                                    Node& node) const
{
    const dynamodbrule::DatabasePair db(node);
    // Returning true keeps the node as it is; false would drop it.
    if (!db) {
        return true;
    }
    const std::int32_t methodType = db.methodType();
    const std::int32_t serviceType = serviceTypeOf(methodType);
    // The types 110 to 122 that process() accepts all map to a known service type, so the warning
    // needs a method type outside that range.
    if (serviceType == dynamodbrule::SERVICE_TYPE_UNDEFINED && correlation.shallLogWarning()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "DynamoDbAggregationRule: unknown method-type {} on {} {}: ",
                                methodType, subPath.getDebugString(),
                                node.toDebugString(correlation));
    }
    db.setServiceTypes(serviceType, dynamodbrule::SERVICE_TYPE_CONNECTION_UNDEFINED);
    return true;
}

void DynamoDbAggregationRule::processContent(Correlation& correlation, SubPath& subPath,
                                             Node& aggregated, Node& node)
{
    // The node is dropped after the merge, so whatever should outlive it has to be handed over in
    // these steps.
    defaultProcessContent(&aggregated, &node, reservoirMode(correlation));
    updateAutosensorAttachment(correlation, subPath, aggregated, node);
    moveRemoteCallClientAttachment(correlation, subPath, aggregated, node);
    mergeRowCounts(&aggregated, &node);
    removeAggregationSpanAttributes(correlation, &aggregated);
}

void DynamoDbAggregationRule::finalizeOverflowNode(Correlation& correlation, Node& node)
{
    static_cast<void>(correlation);
    for (const std::int32_t type : {attachmenttype::CONNECTION_POOL, attachmenttype::SQL}) {
        // Each attachment is handled on its own, so a node that has only one of the two still gets
        // that one made generic. The change mark is set under the same lock as the change.
        const std::shared_ptr<Attachment> attachment = node.getAttachment(type);
        if (attachment != nullptr) {
            AttachmentLockGuard lock(attachment.get());
            attachment->makeOthersEntry();
            attachment->setChanged(true);
        }
    }
}

} // namespace correlation
