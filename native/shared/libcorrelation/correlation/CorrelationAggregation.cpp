/*
 * Registers aggregation rules and answers, node by node, whether aggregation still holds something
 * open or may take the node. registerAggregationRule fills m_aggregationRules, which
 * hasIntermediateState and finishAggregationState consult when node aggregation is switched on in
 * m_startup. With it off, the first falls back on the node's own open-sequence flag and the second
 * does nothing. The attribute keys and the local path aggregator are built on first use and kept
 * in the Correlation object.
 */
#include <correlation/Correlation.h>

#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/localpath/LocalPathAggregator.h>
#include <correlation/node/Node.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <iterator>

namespace correlation {

bool Correlation::registerAggregationRule(agent::AgentType agentType,
                                          AggregationRule* aggregationRule)
{
    if (!isActive()) {
        // An inactive core answers success before the null check, so callers can register rules
        // without testing the state first.
        return true;
    }
    UTIL_ASSERT_TEXT(aggregationRule != nullptr, "aggregationRule!=nullptr");
    // A custom-service rule is refused while its setting is off; other kinds of rule skip this
    // test.
    if (dynamic_cast<CustomServiceAggregationRule*>(aggregationRule) != nullptr &&
        !m_simpleCustomServiceAggregation.get()) {
        return false;
    }
    if (!m_aggregationRules->registerRule(agentType, aggregationRule)) {
        return false;
    }
    if (!m_workerMode && util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO, "Registered AggregationRule {} {}",
                                aggregationRule->getName(), aggregationRule->getDescription());
    }
    return true;
}

bool Correlation::hasIntermediateState(const Node* node) const
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    // A root-level node that others were folded into keeps nothing open.
    if (node->aggregationRoot && node->depth == 0) {
        return false;
    }
    if (m_startup.nodeAggregation) {
        return m_aggregationRules->hasIntermediateState(node);
    }
    return node->aggregationSequenceOpen;
}

const AttributeKeySet& Correlation::getAggregationAttributeKeys()
{
    // Built once; concurrent first callers wait for the one that builds.
    m_aggregationAttributeKeysOnce.run([this] {
        m_aggregationAttributeKeys = std::make_unique<AttributeKeySet>(
            AttributeKeySet::create(static_cast<std::int32_t>(m_agentType)));
    });
    return *m_aggregationAttributeKeys;
}

LocalPathAggregator& Correlation::localPathAggregator()
{
    if (!m_localPathAggregator) {
        m_localPathAggregator = std::make_unique<LocalPathAggregator>();
    }
    return *m_localPathAggregator;
}

void Correlation::finishAggregationState(Node& node) const noexcept
{
    if (!m_startup.nodeAggregation || !m_aggregationRules->isEnabled()) {
        return;
    }
    if (node.aggregationInfo ||
        m_aggregationRules->isLowContributorSensor(node.sensorId, node.excludedFromAggregation)) {
        node.aggregationCandidate = true;
    }
    // Also catches a node marked as a candidate before this call, so completion does not hang on
    // the test above alone.
    if (node.aggregationCandidate) {
        node.completedForAggregation = true;
    }
}

} // namespace correlation
