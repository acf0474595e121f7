/*
 * Supplies what concrete rules share: the default merge of one node into another, and the choice
 * of whether durations are sampled during it. A rule's processContent() passes the chosen mode
 * into the merge.
 */
#include <correlation/aggregation/AggregationRule.h>

#include <correlation/Correlation.h>
#include <correlation/node/Node.h>

#include <util/Preconditions.h>

namespace correlation {

ReservoirMode AggregationRule::reservoirMode(const Correlation& correlation) noexcept
{
    return correlation.config().current().aggregationDurationReservoirSize.get() <= 1
               ? ReservoirMode::NoSamples
               : ReservoirMode::KeepSamples;
}

bool AggregationRule::defaultProcessContent(Node* aggregatedNode, Node* node, ReservoirMode mode)
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    UTIL_ASSERT_TEXT(aggregatedNode != nullptr, "aggregatedNode!=nullptr");
    aggregatedNode->updateAggregationContent([&](NodeAggregationContent& content) {
        // Folding B and then C into A adds A and B on the first call and only C on the second.
        if (!content.counts.hasData) {
            content.counts.addNode(*aggregatedNode, mode);
        }
        content.counts.addNode(*node, mode);
    });
    if (aggregatedNode != node) {
        aggregatedNode->mergeTimesFrom(*node);
    }
    return true;
}

} // namespace correlation
