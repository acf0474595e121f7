#include <correlation/aggregation/AggregationMerges.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <memory>

namespace correlation {

const AttributeKeySet& aggregationAttributeKeys(const Correlation& correlation)
{
    // Agent type 2 hands its keys over in UTF-16 too; every other type shares one set.
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto& utf16Keys = *new AttributeKeySet(AttributeKeySet::create(2));
    static const auto& keys = *new AttributeKeySet(AttributeKeySet::create(0));
    return static_cast<std::int32_t>(correlation.agentType()) == 2 ? utf16Keys : keys;
}

void updateAutosensorAttachment(Correlation& correlation, SubPath& subPath, Node& aggregated,
                                Node& node)
{
    const std::shared_ptr<Attachment> own = node.getAttachment(attachmenttype::AUTOSENSOR);
    auto* source = dynamic_cast<AutosensorAttachment*>(own.get());
    if (source != nullptr) {
        const bool log = correlation.debugFlags().logAttachmentCreation.get();
        const std::shared_ptr<Attachment> target =
            aggregated.getAttachment(attachmenttype::AUTOSENSOR);
        if (auto* merged = dynamic_cast<AutosensorAttachment*>(target.get())) {
            {
                // One attachment lock at a time: the source's samples are copied out first.
                AttachmentLockGuard lock(own.get());
                source->assignSampleMethodIds(node.methodId);
            }
            {
                AttachmentLockGuard lock(target.get());
                merged->assignSampleMethodIds(aggregated.methodId);
            }
            AutosensorAttachment copy;
            {
                AttachmentLockGuard lock(own.get());
                copy.mergeSampleData(source);
                source->clearSamples();
            }
            {
                AttachmentLockGuard lock(target.get());
                merged->mergeSampleData(&copy);
            }
            if (log) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "updateAutosensorAttachment(Aggregation) MERGE: {}",
                                        subPath.getDebugString());
            }
        } else {
            const std::shared_ptr<Attachment> moved =
                node.removeAttachment(attachmenttype::AUTOSENSOR);
            if (moved != nullptr) {
                {
                    AttachmentLockGuard lock(moved.get());
                    source->assignSampleMethodIds(node.methodId);
                    moved->setSerialNo(0);
                }
                static_cast<void>(aggregated.addAttachment(correlation, &subPath, moved, false));
            }
            if (log) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "updateAutosensorAttachment(Aggregation) MOVE: {}",
                                        subPath.getDebugString());
            }
        }
    }
    moveExceptionAttachment(correlation, subPath, &aggregated, &node);
}

void moveExceptionAttachment(Correlation& correlation, SubPath& subPath, Node* aggregated,
                             Node* node)
{
    if (aggregated == nullptr || node == nullptr || !node->exitByException ||
        aggregated->getAttachment(attachmenttype::EXCEPTION) != nullptr) {
        return;
    }
    const std::shared_ptr<Attachment> moved = node->removeAttachment(attachmenttype::EXCEPTION);
    if (moved == nullptr) {
        return;
    }
    {
        AttachmentLockGuard lock(moved.get());
        moved->setSerialNo(0);
    }
    static_cast<void>(aggregated->addAttachment(correlation, &subPath, moved, false));
}

void moveRemoteCallClientAttachment(Correlation& correlation, SubPath& subPath, Node& aggregated,
                                    Node& node)
{
    if (aggregated.getAttachment(attachmenttype::REMOTE_CALL_CLIENT) != nullptr) {
        return;
    }
    std::shared_ptr<Attachment> call = node.getAttachment(attachmenttype::REMOTE_CALL_CLIENT);
    if (call == nullptr ||
        !aggregated.appendAttachmentEntry(attachmenttype::REMOTE_CALL_CLIENT, std::move(call))) {
        return;
    }
    if (correlation.shallLogWarning()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "REMOTE_CALL_CLIENT attachment moved to aggregated node {} {}",
                                subPath.getDebugString(), aggregated.toDebugString(correlation));
    }
}

void mergeRowCounts(Node* aggregated, Node* node)
{
    if (aggregated == nullptr || node == nullptr || aggregated == node) {
        return;
    }
    const std::shared_ptr<Attachment> source = node->getAttachment(attachmenttype::SQL);
    const std::shared_ptr<Attachment> target = aggregated->getAttachment(attachmenttype::SQL);
    const auto* sourceSql = dynamic_cast<const SQLAttachment*>(source.get());
    auto* targetSql = dynamic_cast<SQLAttachment*>(target.get());
    if (sourceSql == nullptr || targetSql == nullptr) {
        return;
    }
    std::int32_t rows = -1;
    {
        AttachmentLockGuard lock(source.get());
        rows = sourceSql->rowsReturned();
    }
    AttachmentLockGuard lock(target.get());
    targetSql->addRowsReturned(rows);
}

void mergeAggregationSpanAttributes(const Correlation& correlation, std::int32_t kind,
                                    Node* aggregated, Node* node)
{
    if (!correlation.config().current().spanAttributeAggregation.get() || aggregated == nullptr ||
        node == nullptr) {
        return;
    }
    // Both sets must hold values; mergeAggregationKeyValues copies the node's out first and
    // changes nothing when the aggregated node has none.
    aggregated->mergeAggregationKeyValues(aggregationAttributeKeys(correlation), kind, *node);
}

void removeAggregationSpanAttributes(const Correlation& correlation, Node* aggregated)
{
    if (correlation.config().current().respectDynamoDbSpanAttributes.get() ||
        aggregated == nullptr) {
        return;
    }
    aggregated->removeAggregationKeys(aggregationAttributeKeys(correlation));
}

} // namespace correlation
