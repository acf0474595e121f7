#pragma once

#include <correlation/aggregation/AggregationResult.h>
#include <correlation/aggregation/FeatureControl.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace correlation {

class Correlation;
class Node;
class SubPath;

/// The aggregation state of one sub-path: per call depth, the aggregated node of each content
/// key the rules computed. The first `threshold` candidates of a rule type at a depth stay
/// alone; up to `maxDistinct` different contents get an aggregated node each; every further
/// content of that rule type and depth falls into one overflow node. Used by the sending
/// thread alone.
class Aggregator {
public:
    using Result = AggregationResult;

    /// Rule types lie in [0, RULE_TYPES).
    static constexpr std::size_t RULE_TYPES = 13;
    /// Nodes deeper than this are never aggregated.
    static constexpr std::uint16_t MAX_DEPTH = 255;

    /// The sequence state of one call depth.
    struct LevelState {
        /// The rules add the node's content hash here (64-bit wrap-around sums).
        std::uint64_t hash = 0;
        /// Content hash (or overflow key) to its aggregated node; open addressing, so that a
        /// lookup touches one cache line in the common case.
        boost::unordered_flat_map<std::uint64_t, Node*> keys;
        std::array<std::uint16_t, RULE_TYPES> seen{};
        std::array<std::uint16_t, RULE_TYPES> distinct{};
    };

    explicit Aggregator(std::uint16_t maxDistinct, std::size_t initialDepths = 0);

    /// Decides for the node and stores the verdict in it. A node decided before answers
    /// NotAggregated and keeps its stored verdict.
    void aggregate(Correlation& correlation, SubPath& subPath, Node* node, Result& result);
    /// Clears the sequences of `fromDepth` and deeper.
    void reset(std::size_t fromDepth) noexcept;
    /// The state of a depth, created when missing.
    LevelState& levelState(std::uint16_t depth);
    /// The state of a depth, or null.
    const LevelState* findLevelState(std::uint16_t depth) const noexcept;

    std::uint16_t maxDistinct() const noexcept { return m_maxDistinct; }
    void setMaxDistinct(std::uint16_t value) noexcept { m_maxDistinct = value; }
    /// The switches of the sub-path it serves (FeatureControl::DEFAULT until it gives them).
    FeatureControl featureControl() const noexcept { return m_featureControl; }
    void setFeatureControl(FeatureControl value) noexcept { m_featureControl = value; }

private:
    std::vector<std::unique_ptr<LevelState>> m_levels;
    std::uint16_t m_maxDistinct;
    FeatureControl m_featureControl;
};

} // namespace correlation
