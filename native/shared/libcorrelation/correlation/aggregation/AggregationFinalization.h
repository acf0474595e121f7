#pragma once

#include <vector>

namespace correlation {

class Correlation;
class Node;
struct NodeProcessingContext;

/// Aggregates the prepared nodes of a path and closes its aggregation sequences: where the
/// call depth returns to a level, at every boundary (link nodes; on main and local paths also
/// nodes with local links) and when the path is finished, the aggregated nodes from that level
/// down are finished. Nodes ready for aggregation that no aggregation state takes are marked
/// not aggregated. Nothing happens on a path the local-path aggregation merged.
void finalizeAggregationNodes(Correlation& correlation, std::vector<Node*>& nodes,
                              const NodeProcessingContext& context);

/// Merges the finished aggregated nodes of the low-contributor rule whose own time is small
/// into the first such node of their depth; a link node starts afresh.
void aggregateLowContributors(Correlation& correlation, std::vector<Node*>& nodes);

} // namespace correlation
