#include <correlation/node/NodeProcessor.h>

#include <correlation/Correlation.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <exception>
#include <string>
#include <utility>

namespace correlation {

void NodeProcessor::addTask(Task task)
{
    m_tasks.push_back(std::move(task));
}

void NodeProcessor::process(Correlation& correlation, std::vector<Node*>& nodes,
                            const NodeProcessingContext& context)
{
    if (nodes.empty()) {
        return; // nothing to do, and no aggregation state is made for it
    }
    try {
        for (const Task& task : m_tasks) {
            task(correlation, nodes, context);
        }
    } catch (const std::exception& e) {
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_WARNING, "NodeProcessor failed in {} with {}",
                context.path != nullptr ? context.path->getDebugString() : std::string("(no path)"),
                e.what());
        }
    }
}

} // namespace correlation
