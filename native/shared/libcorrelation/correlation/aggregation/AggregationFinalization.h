#pragma once

#include <vector>

namespace correlation {

class Correlation;
class Node;
struct NodeProcessingContext;

/// Closes the aggregation sequences of a path's prepared nodes: where the call depth returns
/// to a level, at every link node and when the path is finished, the aggregation heads from
/// that level down are marked finished. Nodes ready for aggregation that no aggregation
/// state takes are marked not aggregated.
void finalizeAggregationNodes(Correlation& correlation, std::vector<Node*>& nodes,
                              const NodeProcessingContext& context);

} // namespace correlation
