#include <correlation/aggregation/AggregationFinalization.h>

#include <correlation/Correlation.h>
#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/aggregation/LowContributorAggregationRule.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace correlation {

namespace {

// Nodes sent for the last time and nodes folded into others take no part any more.
bool isPassedOver(const Node* node) noexcept
{
    return node == nullptr || node->done || node->sentFinal || node->unused;
}

// Where a main or local path continues elsewhere: a node that anchors local links.
// TODO(local paths): the anchor counts as a boundary only while its local links differ in
// their two counters; wire that test here once the local-path add-on keeps them.
bool holdsOpenLocalLinks(const Node& node) noexcept
{
    return node.isLocalLinkAnchor();
}

class Finalizer {
public:
    Finalizer(Correlation& correlation, const std::vector<Node*>& nodes, SubPath& path,
              Aggregator* state, bool pathFinished)
        : m_correlation(correlation), m_nodes(nodes), m_path(path), m_state(state),
          m_pathFinished(pathFinished),
          m_stopBySerialization(
              correlation.config().current().stopAggregationBySerialization.get()),
          m_logCreation(correlation.debugFlags().logAttachmentCreation.get())
    {
    }

    void run();

private:
    // Clears the sequences of `level` and deeper and finishes the aggregated nodes among
    // nodes[0..last] at that level or deeper.
    void finalize(std::size_t level, std::size_t last);
    void noteIfOpen(Node* node, std::size_t position);

    struct OpenHead {
        std::size_t position;
        Node* node;
    };

    Correlation& m_correlation;
    const std::vector<Node*>& m_nodes;
    SubPath& m_path;
    Aggregator* m_state;
    const bool m_pathFinished;
    const bool m_stopBySerialization;
    const bool m_logCreation;
    std::vector<OpenHead> m_open;
};

void Finalizer::finalize(std::size_t level, std::size_t last)
{
    if (m_state != nullptr) {
        m_state->reset(level);
    }
    // Only the open aggregated nodes are looked at, so that a path whose depth changes often
    // costs no walk over all its nodes each time.
    auto keep = m_open.begin();
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
        Node* node = it->node;
        if (it->position > last || node->depth < level) {
            *keep++ = *it;
            continue;
        }
        AggregationRule* rule = node->aggregationResult.rule;
        if (node->hasAggregatedAttachments && rule != nullptr) {
            rule->finalizeOverflowNode(m_correlation, *node);
            if (m_logCreation) {
                util::Log::logFormatted(&m_correlation.log(), util::Log::LEVEL_DEBUG,
                                        "Too many Aggregations in {}: Node {}",
                                        m_path.getDebugString(),
                                        node->toDebugString(m_correlation));
            }
        }
        node->aggregationFinished = true;
        node->aggregationSequenceOpen = false;
        node->aggregationSequenceClosed = true;
        if (m_logCreation && !m_pathFinished && m_stopBySerialization) {
            util::Log::logFormatted(&m_correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Aggregation finished but path not ended: {} {}",
                                    m_path.getDebugString(), node->toDebugString(m_correlation));
        }
    }
    m_open.erase(keep, m_open.end());
}

void Finalizer::noteIfOpen(Node* node, std::size_t position)
{
    if (node->aggregationHead && !node->done && !node->aggregationFinished) {
        m_open.push_back({position, node});
    }
}

void Finalizer::run()
{
    const bool localBoundaries = !m_path.isNormalPath();
    const bool stopByException =
        m_correlation.config().current().stopDbAggregationByExceptionOccurrence.get();
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (!isPassedOver(m_nodes[i])) {
            noteIfOpen(m_nodes[i], i);
        }
    }
    std::uint32_t max = 0;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        Node* node = m_nodes[i];
        if (isPassedOver(node)) {
            continue;
        }
        const std::uint32_t depth = node->depth;
        if (node->type == Node::Link || (localBoundaries && holdsOpenLocalLinks(*node))) {
            // What follows a boundary may run elsewhere: every sequence before it ends.
            if (depth < max) {
                finalize(depth + 1, i);
            }
            if (node->attachmentResultPending) {
                node->passAttachmentResult(m_correlation);
            }
            finalize(0, i);
            if (depth > max) {
                max = depth;
            }
            continue;
        }
        // The exit writes the aggregation marks before it completes the node: only a completed
        // node's marks are read while the path runs.
        if ((m_pathFinished || (node->isCompleted() && node->completedForAggregation)) &&
            !node->aggregationHead) {
            if (node->aggregationCandidate && m_state != nullptr) {
                node->aggregate(m_correlation, m_path, m_state);
                noteIfOpen(node, i);
            } else {
                node->notAggregated = true;
            }
            if (stopByException && node->exceptionSeen && node->attachmentResultPending) {
                // A failing database call ends the sequence of its level.
                finalize(depth, i);
                continue;
            }
        }
        if (depth > max) {
            max = depth;
        } else if (depth < max) {
            finalize(depth + 1, i);
        }
    }
    const bool log = m_correlation.debugFlags().logPathProcessing.get();
    if (m_stopBySerialization) {
        if (log) {
            util::Log::logFormatted(&m_correlation.log(), util::Log::LEVEL_DEBUG,
                                    "finalizeAggregationNodes(stopped by "
                                    "debugEnableStopAggregationBySerializationNative): {}",
                                    m_path.getDebugString());
        }
        finalize(0, m_nodes.size() - 1);
    } else if (m_pathFinished) {
        finalize(0, m_nodes.size() - 1);
        if (log) {
            util::Log::logFormatted(&m_correlation.log(), util::Log::LEVEL_DEBUG,
                                    "finalizeAggregationNodes(path is finished): {}",
                                    m_path.getDebugString());
        }
    }
}

} // namespace

void finalizeAggregationNodes(Correlation& correlation, std::vector<Node*>& nodes,
                              const NodeProcessingContext& context)
{
    if (nodes.empty() || context.path == nullptr) {
        return;
    }
    SubPath& path = *context.path;
    if (path.isAggregatedAway() || path.isLocalPathAggregate()) {
        return;
    }
    Finalizer(correlation, nodes, path, path.getAggregationState(correlation), context.pathFinished)
        .run();
}

void aggregateLowContributors(Correlation& correlation, std::vector<Node*>& nodes)
{
    AggregationRuleContainer& container = correlation.aggregationRuleContainer();
    LowContributorAggregationRule* rule = container.lowContributorRule();
    if (rule == nullptr) {
        return;
    }
    container.resetLowContributors();
    for (Node* node : nodes) {
        if (isPassedOver(node)) {
            continue;
        }
        if (node->aggregationFinished && node->aggregationResult.rule == rule) {
            rule->processLowContributingNode(node);
        }
        if (node->type == Node::Link) {
            container.resetLowContributors();
        }
    }
}

} // namespace correlation
