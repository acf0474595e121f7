/*
 * Decides whether a node of a sub-path stands alone, opens a new aggregated node or folds into an
 * existing one. A rule adds the node's content hash to the state of its depth, and aggregate()
 * looks that sum up among the keys of the same depth. The tables hold plain node pointers, so a
 * keyed node must stay alive until reset() clears its depth.
 */
#include <correlation/aggregation/Aggregator.h>

#include <correlation/Correlation.h>
#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/node/Node.h>

#include <util/Preconditions.h>

#include <algorithm>

namespace correlation {

Aggregator::Aggregator(std::uint16_t maxDistinct, std::size_t initialDepths)
    : m_maxDistinct(maxDistinct)
{
    m_levels.resize(initialDepths);
}

Aggregator::LevelState& Aggregator::levelState(std::uint16_t depth)
{
    if (m_levels.size() <= depth) {
        // Depth 0 grows the vector to 4 slots, depth 6 to 7. The states sit behind pointers, so a
        // reference handed out earlier survives the growth; aggregate() holds one while the rules
        // call in here again.
        m_levels.resize(std::max<std::size_t>(depth + 1u, 4u));
    }
    std::unique_ptr<LevelState>& slot = m_levels[depth];
    if (!slot) {
        slot = std::make_unique<LevelState>();
    }
    return *slot;
}

const Aggregator::LevelState* Aggregator::findLevelState(std::uint16_t depth) const noexcept
{
    return depth < m_levels.size() ? m_levels[depth].get() : nullptr;
}

void Aggregator::reset(std::size_t fromDepth) noexcept
{
    // The state objects stay allocated for reuse. Verdicts already stored in nodes are not
    // touched.
    for (std::size_t d = fromDepth; d < m_levels.size(); ++d) {
        if (LevelState* level = m_levels[d].get()) {
            level->hash = 0;
            level->keys.clear();
            level->seen.fill(0);
            level->distinct.fill(0);
        }
    }
}

void Aggregator::aggregate(Correlation& correlation, SubPath& subPath, Node* node, Result& result)
{
    // Set first, so that the early returns below answer NotAggregated.
    result = Result{nullptr, nullptr, Result::NotAggregated, 0};
    if (!correlation.aggregationRuleContainer().isEnabled() || node == nullptr) {
        return;
    }
    if (node->aggregationResult.action != Result::Unprocessed) {
        // Decided before: the caller is told to leave the node alone, and the node keeps its
        // verdict, whose rule and overflow mark the finalisation still reads (an overflow node
        // that lost its mark would keep one specific statement for all it folded).
        return;
    }
    const std::uint16_t depth = node->depth;
    if (depth > MAX_DEPTH) {
        node->aggregationResult = result;
        return;
    }
    LevelState& level = levelState(depth);
    if (node->excludedFromAggregation || !node->aggregationCandidate) {
        node->aggregationResult = result;
        return;
    }
    bool remove = false;
    AggregationRule::AggregationCtx context{correlation, this, &subPath, node};
    AggregationRule* rule = correlation.aggregationRuleContainer().processRules(context, remove);
    if (remove) {
        result = Result{nullptr, nullptr, Result::Removed, 0};
        return;
    }
    if (rule == nullptr) {
        level.hash = 0;
        node->aggregationResult = result;
        return;
    }
    const int type = rule->getType();
    UTIL_ASSERT_TEXT(type >= AggregationRule::FirstRule && type < AggregationRule::LastRule,
                     "type>=AggregationRule::FirstRule && type<AggregationRule::LastRule");
    const auto t = static_cast<std::size_t>(type);
    // The count is per rule type and depth, whatever the content. With a threshold of 2, contents
    // A, B, A, A give NotAggregated twice, then Aggregating, then Aggregated.
    if (level.seen[t] < rule->threshold()) {
        ++level.seen[t];
        level.hash = 0;
        node->aggregationResult = result;
        return;
    }
    const std::uint64_t hash = level.hash;
    if (auto found = level.keys.find(hash); found != level.keys.end()) {
        result = Result{found->second, rule, Result::Aggregated, 0};
    } else if (level.distinct[t] < m_maxDistinct) {
        // The pointer stays null because the node itself becomes the aggregated one. With a
        // maximum of 2, contents A and B get keys, C opens the overflow node and D folds into it,
        // while a later A still finds its own key because the lookup comes first.
        result = Result{nullptr, rule, Result::Aggregating, 0};
        ++level.distinct[t];
        level.keys.emplace(hash, node);
    } else {
        // Too many different contents: one overflow node per rule type and depth, keyed by
        // the rule type itself.
        const auto overflowKey = static_cast<std::uint64_t>(type);
        if (auto overflow = level.keys.find(overflowKey); overflow != level.keys.end()) {
            result = Result{overflow->second, rule, Result::Aggregated, 1};
        } else {
            result = Result{nullptr, rule, Result::Aggregating, 1};
            ++level.distinct[t];
            level.keys.emplace(overflowKey, node);
        }
    }
    // The hash is a running sum, so it must start from zero for the next node of this depth.
    level.hash = 0;
    node->aggregationResult = result;
}

} // namespace correlation
