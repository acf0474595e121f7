#pragma once

#include <correlation/aggregation/AggregationRule.h>

namespace correlation {

/// Folds repeated DynamoDB calls of one operation on one table at a depth into one node. A
/// node is a candidate when it is a method node with a connection pool of the DynamoDB
/// mechanism (15) and an SQL attachment whose method type (110 to 122) names the operation;
/// other method types are marked undefined and left alone.
class DynamoDbAggregationRule final : public AggregationRule {
public:
    static constexpr std::int32_t MECHANISM_DYNAMO_DB = 15;
    static constexpr std::int32_t FIRST_METHOD_TYPE = 110;
    static constexpr std::int32_t LAST_METHOD_TYPE = 122;

    using AggregationRule::AggregationRule;

    AggregationRule* process(AggregationCtx& context, bool& remove) override;
    int getType() const override { return DynamoDbRule; }
    const char* getName() const override { return "Dynamo-DB"; }
    /// Whether the node holds a connection-pool attachment.
    bool hasIntermediateState(const Node* node) const override;
    bool isApplicable(agent::AgentType /*agentType*/) const override { return true; }
    /// Gives the SQL attachment the read, write or table-operation service type of its method
    /// type (undefined, with a warning, for others) and the pool the undefined connection type.
    bool processInitialContent(Correlation& correlation, SubPath& subPath,
                               Node& node) const override;
    void processContent(Correlation& correlation, SubPath& subPath, Node& aggregated,
                        Node& node) override;
    /// The overflow node stands for many statements: both attachments become generic.
    void finalizeOverflowNode(Correlation& correlation, Node& node) override;

    /// The SQL service type of a DynamoDB method type: 600 read, 601 write, 602 table
    /// operation, 100 undefined.
    static std::int32_t serviceTypeOf(std::int32_t methodType) noexcept;
};

} // namespace correlation
