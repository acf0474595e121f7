#pragma once

#include <correlation/aggregation/AggregationRule.h>

#include <agent/AgentType.h>

#include <cstdint>
#include <vector>

namespace correlation {

class LowContributorAggregationRule;
class Node;

/// The aggregation rules of one Correlation, in registration order (one per rule type). Used
/// on the thread that registers rules and the one that processes paths; no locking.
class AggregationRuleContainer {
public:
    AggregationRuleContainer() = default;
    virtual ~AggregationRuleContainer() = default;
    AggregationRuleContainer(const AggregationRuleContainer&) = delete;
    AggregationRuleContainer& operator=(const AggregationRuleContainer&) = delete;

    /// Registers a rule that applies to the agent type (replacing one of the same type);
    /// false when it does not apply. A null rule fails an assertion.
    bool registerRule(agent::AgentType agentType, AggregationRule* rule);
    /// The first rule that handles the context's node, or null.
    AggregationRule* processRules(AggregationRule::AggregationCtx& context, bool& remove);
    /// Whether any rule keeps intermediate state on the node. A null node fails an assertion.
    bool hasIntermediateState(const Node* node) const;

    /// Set by the first successful registration.
    bool isEnabled() const noexcept { return m_enabled; }
    /// Whether the rules apply to method nodes too (not only to nodes with attachments).
    bool isMethodNodeAggregation() const noexcept { return m_methodNodeAggregation; }
    void setMethodNodeAggregation(bool enabled) noexcept { m_methodNodeAggregation = enabled; }

    const std::vector<AggregationRule*>& rules() const noexcept { return m_rules; }
    LowContributorAggregationRule* lowContributorRule() const noexcept
    {
        return m_lowContributorRule;
    }
    /// Whether nodes of the sensor are low-contributor candidates (never when excluded).
    bool isLowContributorSensor(std::int32_t sensorId, bool excluded) const noexcept;
    /// Empties the low-contributor rule's per-depth slots.
    void resetLowContributors() noexcept;

private:
    std::vector<AggregationRule*> m_rules;
    LowContributorAggregationRule* m_lowContributorRule = nullptr;
    bool m_enabled = false;
    bool m_methodNodeAggregation = false;
};

} // namespace correlation
