#pragma once

#include <correlation/aggregation/AggregationCounts.h>

#include <agent/AgentType.h>

#include <cstdint>
#include <string>

namespace correlation {

class Aggregator;
class Correlation;
class Node;
class SubPath;

/// A rule that folds similar nodes of one call level into an aggregated node. Rules are owned
/// by whoever registers them and must outlive the Correlation.
class AggregationRule {
public:
    /// Rule types lie in [FirstRule, LastRule).
    static constexpr int FirstRule = 0;
    static constexpr int LastRule = 13;
    static constexpr int DynamoDbRule = 5;
    static constexpr int LowContributorRule = 7;

    /// What process() works on.
    struct AggregationCtx {
        Correlation& correlation;
        Aggregator* aggregator;
        SubPath* subPath;
        Node* node;
    };

    explicit AggregationRule(std::uint8_t threshold = 0) noexcept : m_threshold(threshold) {}
    virtual ~AggregationRule() = default;
    AggregationRule(const AggregationRule&) = delete;
    AggregationRule& operator=(const AggregationRule&) = delete;

    /// Whether the rule handles the node: if so it adds the node's content hash to the level's
    /// state and returns itself, else null; it may set `remove`.
    virtual AggregationRule* process(AggregationCtx& context, bool& remove) = 0;
    virtual int getType() const = 0;
    virtual const char* getName() const = 0;
    virtual std::string getDescription() const { return {}; }
    virtual bool hasIntermediateState(const Node* /*node*/) const { return false; }
    virtual bool isApplicable(agent::AgentType agentType) const = 0;
    /// Prepares a node that becomes an aggregated node; false drops the node.
    virtual bool processInitialContent(Correlation& /*correlation*/, SubPath& /*subPath*/,
                                       Node& /*node*/) const
    {
        return true;
    }
    virtual void processContent(Correlation& correlation, SubPath& subPath, Node& aggregated,
                                Node& node) = 0;
    virtual void finalizeOverflowNode(Correlation& correlation, Node& node) = 0;

    std::uint8_t threshold() const noexcept { return m_threshold; }

    /// The reservoir mode of the merges: no samples when the configured reservoir holds at
    /// most one duration.
    static ReservoirMode reservoirMode(const Correlation& correlation) noexcept;
    /// The common merge: the aggregated node counts itself once (on its first merge) and the
    /// node, and takes over the node's times.
    static bool defaultProcessContent(Node* aggregatedNode, Node* node, ReservoirMode mode);

protected:
    std::uint32_t m_counter = 0;

private:
    const std::uint8_t m_threshold;
};

/// The rule kind of simple custom-service aggregation; registered only while
/// "debugEnableSimpleCustomServiceAggregationNative" is on.
class CustomServiceAggregationRule : public AggregationRule {
public:
    using AggregationRule::AggregationRule;
};

} // namespace correlation
