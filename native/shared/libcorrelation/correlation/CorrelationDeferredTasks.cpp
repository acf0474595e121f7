/*
 * Sets up the list of tasks run over a batch of nodes and offers two helpers, one that hands nodes
 * back to their pool and one that reports failed attachment steps. Startup and current settings
 * decide which tasks are registered; attachment processing and span attributes are registered in
 * every case.
 */
#include <correlation/Correlation.h>

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/SqlNormalizingTask.h>
#include <correlation/aggregation/AggregationFinalization.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/node/NodeProcessor.h>

#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

namespace correlation {

void Correlation::releaseNode(Node* node)
{
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    // A node goes back to the pool it names; the correlation's own pool serves only nodes that
    // name none.
    NodePool* pool = node->pool() != nullptr ? node->pool() : m_nodePool.get();
    pool->giveBack(node);
}

void Correlation::configureNodeProcessingTasks()
{
    m_nodeProcessor = std::make_unique<NodeProcessor>();
    m_attachmentProcessingTask = std::make_unique<AttachmentProcessingTask>(m_startup);
    // The setting is read twice: here to register the task, and in the task on each run. Switching
    // it off later takes effect, but switching it on later does nothing if it was off here.
    if (m_config.current().sqlNormalization) {
        m_nodeProcessor->addTask(
            [](Correlation& correlation, std::vector<Node*>& nodes,
               const NodeProcessingContext& context) {
                // The settings may have switched it off since.
                if (correlation.config().current().sqlNormalization) {
                    normalizeSqlStatements(correlation, nodes, context.path);
                }
            });
    }
    if (m_startup.nodeAggregation) {
        m_nodeProcessor->addTask([](Correlation& correlation, std::vector<Node*>& nodes,
                                    const NodeProcessingContext& context) {
            // Only a path with an aggregation state aggregates.
            if (nodes.empty() || context.path == nullptr ||
                context.path->getAggregationState(correlation) == nullptr) {
                return;
            }
            finalizeAggregationNodes(correlation, nodes, context);
            // Low contributors are aggregated only after the finalization above, and only if a
            // rule for them exists.
            if (correlation.aggregationRuleContainer().lowContributorRule() != nullptr) {
                aggregateLowContributors(correlation, nodes);
            }
        });
    }
    // The lambda holds a bare pointer; m_attachmentProcessingTask owns the task and must outlive
    // its use by the node processor.
    m_nodeProcessor->addTask([task = m_attachmentProcessingTask.get()](
                                 Correlation& correlation, std::vector<Node*>& nodes,
                                 const NodeProcessingContext& context) {
        task->process(correlation, nodes, context);
    });
    m_nodeProcessor->addTask(
        [](Correlation& correlation, std::vector<Node*>& nodes,
           const NodeProcessingContext& context) {
            correlation.processSpanAttributes(nodes, context.path);
        });
}

void Correlation::logAttachmentProcessingFailure(const char* step, const SubPath& path,
                                                 const std::exception& failure)
{
    if (!shallLogWarning()) {
        return;
    }
    util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                            "AttachmentProcessing: {}, {} with {}", step, path.getDebugString(),
                            failure.what());
}

} // namespace correlation
