#include <correlation/aggregation/AggregationFinalization.h>

#include <correlation/Correlation.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace correlation {

namespace {

// Marks finished every open aggregation head among nodes[0..last] at `level` or deeper.
void finalizeUpTo(const std::vector<Node*>& nodes, std::size_t last, std::uint32_t level)
{
    for (std::size_t i = 0; i <= last && i < nodes.size(); ++i) {
        Node* node = nodes[i];
        if (node == nullptr || !node->aggregationHead || node->done ||
            node->aggregationFinished || node->depth < level) {
            continue;
        }
        node->aggregationFinished = true;
    }
}

void logFinished(Correlation& correlation, const NodeProcessingContext& context)
{
    if (!correlation.debugFlags().logPathProcessing.get()) {
        return;
    }
    util::Log::logFormatted(
        &correlation.log(), util::Log::LEVEL_DEBUG, "finalizeAggregationNodes(path is finished): {}",
        context.path != nullptr ? context.path->getDebugString() : std::string("(no path)"));
}

} // namespace

void finalizeAggregationNodes(Correlation& correlation, std::vector<Node*>& nodes,
                              const NodeProcessingContext& context)
{
    if (nodes.empty()) {
        return;
    }
    std::uint32_t max = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node* node = nodes[i];
        if (node == nullptr || node->done) {
            continue;
        }
        const std::uint32_t depth = node->depth;
        if (node->type == Node::Link) {
            // A link ends every sequence before it: what follows may run elsewhere.
            if (depth < max) {
                finalizeUpTo(nodes, i, depth + 1);
            }
            finalizeUpTo(nodes, i, 0);
            if (depth > max) {
                max = depth;
            }
            continue;
        }
        if ((context.pathFinished || node->completedForAggregation) && !node->aggregationHead) {
            // No aggregation state takes the node in: it goes out as it is.
            node->notAggregated = true;
        }
        if (depth > max) {
            max = depth;
        } else if (depth < max) {
            finalizeUpTo(nodes, i, depth + 1);
        }
    }
    if (context.pathFinished) {
        finalizeUpTo(nodes, nodes.size() - 1, 0);
        logFinished(correlation, context);
    }
}

} // namespace correlation
