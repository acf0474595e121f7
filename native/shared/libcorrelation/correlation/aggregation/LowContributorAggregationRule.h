#pragma once

#include <correlation/aggregation/AggregationRule.h>

#include <cstdint>
#include <vector>

namespace correlation {

using MethodId = std::uint64_t;

/// Folds the calls of one sensor whose own time is small: repeated calls of one method at a
/// depth first become one aggregated node (the common aggregation), then, after the
/// aggregation is finished, the aggregated nodes of a depth whose self time stays below the
/// threshold merge into the first of them, which is relabelled with the rule's method id.
class LowContributorAggregationRule : public AggregationRule {
public:
    /// `selfTimeThreshold` in nanoseconds; 0 switches the merging of low contributors off.
    LowContributorAggregationRule(std::int32_t sensorId, std::int64_t selfTimeThreshold,
                                  MethodId methodId, std::uint8_t threshold = 0) noexcept;

    AggregationRule* process(AggregationCtx& context, bool& remove) override;
    int getType() const override { return LowContributorRule; }
    const char* getName() const override { return "LowContributors"; }
    std::string getDescription() const override;
    bool isApplicable(agent::AgentType /*agentType*/) const override { return true; }
    void processContent(Correlation& correlation, SubPath& subPath, Node& aggregated,
                        Node& node) override;
    void finalizeOverflowNode(Correlation& correlation, Node& node) override;

    /// Merges a node whose own time is below the threshold into the first such node of its
    /// depth; false when the node is no low contributor. A null node fails an assertion.
    bool processLowContributingNode(Node* node);
    /// Forgets the first nodes of every depth (at the start of a pass and after a link).
    void reset() noexcept { m_slots.clear(); }

    std::int32_t sensorId() const noexcept { return m_sensorId; }
    std::int64_t selfTimeThreshold() const noexcept { return m_selfTimeThreshold; }
    MethodId methodId() const noexcept { return m_methodId; }

    /// Nodes deeper than this are left alone.
    static constexpr std::uint16_t MAX_DEPTH = 256;

private:
    std::int32_t m_sensorId;
    std::vector<Node*> m_slots;
    std::int64_t m_selfTimeThreshold;
    MethodId m_methodId;
};

} // namespace correlation
