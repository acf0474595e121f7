#include <correlation/aggregation/AggregationCounts.h>

#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/subpath/SubPath.h>

#include <protostream/attachment/AggregationAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

namespace correlation {

namespace aggregationcounts {
constexpr std::int64_t NANOS_PER_MICRO = 1000;
} // namespace aggregationcounts

using aggregationcounts::NANOS_PER_MICRO;

void AggregationCounts::addNode(const Node& node, ReservoirMode mode)
{
    addDuration(node.duration < 0 ? -1 : node.duration - node.childrenDuration, mode);
    hasData = true;
    if (node.exitByException) {
        ++exceptionCount;
    }
    ++executionCount;
}

void AggregationCounts::addDuration(std::int64_t duration, ReservoirMode mode)
{
    if (duration < 0) {
        return;
    }
    hasData = true;
    if (durationSum < 0) {
        durationSum = durationMin = durationMax = duration;
    } else {
        durationSum += duration;
        if (durationMin == -1 || durationMin > duration) {
            durationMin = duration;
        }
        if (duration > durationMax) {
            durationMax = duration;
        }
    }
    if (mode == ReservoirMode::KeepSamples) {
        samples.push_back(duration);
    }
}

void AggregationCounts::serializeAggregation(NodeSerializationContext& context, std::int32_t kind,
                                             std::int32_t minimum)
{
    if (!hasData || (kind != KIND_SQL_PREPARE && executionCount <= minimum)) {
        return; // the samples stay for a later pass
    }
    if (kind == KIND_AGGREGATION) {
        const Node& node = context.node;
        if (context.path != nullptr && context.path->isLocalPath() && node.depth == 0 &&
            node.type == Node::Method) {
            // A local path's root stands for the whole path: its aggregated calls cannot have
            // taken longer than the path itself.
            const std::int64_t nodeMicros = logging::roundHalfEven(node.duration, NANOS_PER_MICRO);
            const std::int64_t sumMicros = logging::roundHalfEven(durationSum, NANOS_PER_MICRO);
            if (nodeMicros <= 0 || sumMicros <= 0) {
                return;
            }
            if (sumMicros > nodeMicros) {
                durationSum = nodeMicros * NANOS_PER_MICRO;
            }
        }
        auto message = context.nodeEncoder->startAggregationAttachmentMessage();
        AggregationAttachmentBase::writeAggregationCounts(*this, context, message);
    } else if (kind == KIND_SQL_PREPARE) {
        auto message = context.nodeEncoder->startSqlPrepareAggregationAttachmentMessage();
        SQLPrepareAggregationAttachment::writeCounts(*this, context, message);
    }
    std::vector<std::int64_t>().swap(samples);
}

void ResultSetAggregation::serialize(NodeSerializationContext& context) const
{
    if (!hasData) {
        return;
    }
    auto message = context.nodeEncoder->startSqlResultSetAggregation();
    message.writeExecCount(rowCount);
    if (duration >= 0) {
        message.writeDurationSum(logging::roundHalfEven(duration, NANOS_PER_MICRO));
    }
    message.close();
}

} // namespace correlation
