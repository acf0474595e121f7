#include <correlation/aggregation/AggregationCounts.h>

#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/AggregationAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

namespace correlation {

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
        auto message = context.nodeEncoder->startAggregation();
        AggregationAttachmentBase::writeAggregationCounts(*this, context, message);
    }
    std::vector<std::int64_t>().swap(samples);
}

} // namespace correlation
