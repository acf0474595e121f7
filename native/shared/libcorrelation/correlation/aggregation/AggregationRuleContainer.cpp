/*
 * Keeps the registered rules in a list and offers a node to them in order until one takes it.
 * Registration filters by agent type and also remembers the low-contributor rule by its concrete
 * class, so that sensor checks and resets reach it without a search. The list holds plain pointers
 * and deletes none of them.
 */
#include <correlation/aggregation/AggregationRuleContainer.h>

#include <correlation/aggregation/LowContributorAggregationRule.h>

#include <util/Preconditions.h>

#include <algorithm>

namespace correlation {

bool AggregationRuleContainer::registerRule(agent::AgentType agentType, AggregationRule* rule)
{
    UTIL_ASSERT_TEXT(rule != nullptr, "aggregationRule!=nullptr");
    if (!rule->isApplicable(agentType)) {
        return false;
    }
    if (rule->getType() == AggregationRule::LowContributorRule) {
        m_lowContributorRule = dynamic_cast<LowContributorAggregationRule*>(rule);
        m_enabled = true;
    }
    const auto same = std::find_if(m_rules.begin(), m_rules.end(), [rule](AggregationRule* r) {
        return r->getType() == rule->getType();
    });
    // Replacing in place keeps the rule's position, and position decides which rule sees a node
    // first.
    if (same != m_rules.end()) {
        *same = rule;
    } else {
        m_rules.push_back(rule);
        m_enabled = true;
    }
    return true;
}

AggregationRule* AggregationRuleContainer::processRules(AggregationRule::AggregationCtx& context,
                                                        bool& remove)
{
    UTIL_ASSERT_TEXT(context.node != nullptr, "ctx.node!=nullptr");
    remove = false;
    for (AggregationRule* rule : m_rules) {
        // The first rule to return non-null wins, and later ones never see the node. A rule that
        // returns null may still have set the flag, which then reaches the caller.
        if (AggregationRule* handled = rule->process(context, remove)) {
            return handled;
        }
    }
    return nullptr;
}

bool AggregationRuleContainer::hasIntermediateState(const Node* node) const
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    return std::any_of(m_rules.begin(), m_rules.end(),
                       [node](const AggregationRule* r) { return r->hasIntermediateState(node); });
}

} // namespace correlation

namespace correlation {

bool AggregationRuleContainer::isLowContributorSensor(std::int32_t sensorId,
                                                      bool excluded) const noexcept
{
    if (m_lowContributorRule == nullptr || excluded) {
        return false;
    }
    return m_lowContributorRule->sensorId() == sensorId;
}

void AggregationRuleContainer::resetLowContributors() noexcept
{
    if (m_lowContributorRule != nullptr) {
        m_lowContributorRule->reset();
    }
}

} // namespace correlation
