/*
 * Folds cheap calls of one sensor in two separate ways. Through the aggregator, process() keys
 * nodes by method id, and only an overflow node gets the rule's own method id.
 * processLowContributingNode() works without the aggregator: it compares self time with a
 * threshold and keeps one open node per depth in m_slots, into which later cheap nodes of any
 * method are merged.
 */
#include <correlation/aggregation/LowContributorAggregationRule.h>

#include <correlation/aggregation/Aggregator.h>
#include <correlation/node/Node.h>

#include <util/Preconditions.h>

#include <fmt/format.h>

namespace correlation {

LowContributorAggregationRule::LowContributorAggregationRule(std::int32_t sensorId,
                                                             std::int64_t selfTimeThreshold,
                                                             MethodId methodId,
                                                             std::uint8_t threshold) noexcept
    : AggregationRule(threshold), m_sensorId(sensorId), m_selfTimeThreshold(selfTimeThreshold),
      m_methodId(methodId)
{
}

std::string LowContributorAggregationRule::getDescription() const
{
    return fmt::format("sensorId={} selfTimeThreshold={}ns methodId={}", m_sensorId,
                       m_selfTimeThreshold, m_methodId);
}

AggregationRule* LowContributorAggregationRule::process(AggregationCtx& context, bool& remove)
{
    static_cast<void>(remove);
    Node* node = context.node;
    if (node == nullptr || context.aggregator == nullptr || node->sensorId != m_sensorId ||
        node->type != Node::Method) {
        return nullptr;
    }
    // Calls of one method at one depth share a content.
    context.aggregator->levelState(node->depth).hash += node->methodId;
    return this;
}

void LowContributorAggregationRule::processContent(Correlation& correlation, SubPath& subPath,
                                                   Node& aggregated, Node& node)
{
    static_cast<void>(subPath);
    defaultProcessContent(&aggregated, &node, reservoirMode(correlation));
}

void LowContributorAggregationRule::finalizeOverflowNode(Correlation& correlation, Node& node)
{
    static_cast<void>(correlation);
    // Calls of many methods went into the overflow node: it stands for all of them.
    node.methodId = m_methodId;
    node.relabelled = true;
    node.setContentChanged(true);
}

bool LowContributorAggregationRule::processLowContributingNode(Node* node)
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    // Self time is the duration less that of the children. With a threshold of 1000, a node of
    // 5000 whose children took 4200 has 800 and qualifies; exactly 1000 does not. A threshold of
    // zero turns this folding off.
    if (m_selfTimeThreshold == 0 ||
        node->duration - node->childrenDuration >= m_selfTimeThreshold) {
        return false;
    }
    if (node->depth > MAX_DEPTH) {
        return false;
    }
    // This shrinks as well as grows: a node at depth 2 leaves three slots and discards those of
    // depth 3 and deeper, so later nodes down there start a new slot instead of joining an earlier
    // one.
    m_slots.resize(static_cast<std::size_t>(node->depth) + 1u, nullptr);
    Node*& first = m_slots[node->depth];
    if (first == nullptr || first->indexNo >= 0) {
        // The first low contributor of the depth, or the one before was sent already.
        first = node;
        return true;
    }
    // The kept node now stands for calls of possibly different methods, so it takes the rule's
    // method id. The merged node is only marked unused, not deleted here.
    first->mergeTimesFrom(*node);
    first->relabelled = true;
    first->methodId = m_methodId;
    first->setContentChanged(true);
    node->unused = true;
    return true;
}

} // namespace correlation
