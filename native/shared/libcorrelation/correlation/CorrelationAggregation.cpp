#include <correlation/Correlation.h>

#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/localpath/LocalPathAggregator.h>
#include <correlation/node/Node.h>

#include <basics/encoding/conversion/UtfConversion.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <iterator>

namespace correlation {

namespace {

// The span-attribute keys that node aggregation reads: key, first and second number. A first
// number of 1 mixes the attribute's value into the node's aggregation hash.
struct AttributeKeyRow {
    const char* key;
    std::uint32_t first;
    std::uint32_t second;
};
constexpr AttributeKeyRow AGGREGATION_ATTRIBUTE_KEYS[] = {
    {"db.cosmosdb.request_charge", 0, 1},
    {"aws.xray.trace_id", 1, 2},
    {"aws.request_id", 1, 2},
};

// The agent type whose attribute keys also come in UTF-16.
constexpr auto UTF16_AGENT_TYPE = static_cast<agent::AgentType>(2);

} // namespace

std::size_t Correlation::AggregationAttributeKeyHash::operator()(
    const AggregationAttributeKey& k) const noexcept
{
    return std::hash<std::string_view>{}(k.key.bytes());
}

bool Correlation::AggregationAttributeKeyEqual::operator()(
    const AggregationAttributeKey& a, const AggregationAttributeKey& b) const noexcept
{
    return a.key.ccsid() == b.key.ccsid() && a.key.bytes() == b.key.bytes();
}

bool Correlation::registerAggregationRule(agent::AgentType agentType,
                                          AggregationRule* aggregationRule)
{
    if (!isActive()) {
        return true;
    }
    UTIL_ASSERT_TEXT(aggregationRule != nullptr, "aggregationRule!=nullptr");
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

const Correlation::AggregationAttributeKeySet& Correlation::getAggregationAttributeKeys()
{
    // Built once; concurrent first callers wait for the one that builds.
    m_aggregationAttributeKeysOnce.run([this] {
        auto keys = std::make_unique<AggregationAttributeKeySet>();
        for (const AttributeKeyRow& row : AGGREGATION_ATTRIBUTE_KEYS) {
            keys->insert({util::HashableString(row.key), row.first, row.second});
            if (m_agentType == UTF16_AGENT_TYPE) {
                basics::string::EncodedString utf16;
                const std::string_view key(row.key);
                if (basics::encoding::conversion::utf8ToUtf16Le(
                        key.data(), key.size(), utf16,
                        basics::encoding::conversion::REPLACE_DROP) == 0 &&
                    utf16.length() != 0) {
                    utf16.setCcsid(util::ccsid::UTF16LE);
                    keys->insert({util::HashableString(std::move(utf16)), row.first, row.second});
                }
            }
        }
        m_aggregationAttributeKeys = std::move(keys);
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
    if (node.aggregationCandidate) {
        node.completedForAggregation = true;
    }
}

} // namespace correlation
