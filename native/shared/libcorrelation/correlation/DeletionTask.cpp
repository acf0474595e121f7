#include <correlation/DeletionTask.h>

#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

namespace correlation {

void DeletionTask::execute(Correlation& correlation, const std::vector<Node*>& nodes,
                           const Context& context)
{
    SubPath* path = context.path;
    if (path == nullptr) {
        return;
    }
    if (context.pathFinished && !path->isMainPath()) {
        PathAccessGuard guard;
        if (!guard.enterApi(path, "DeletionTask: Release content", true)) {
            // The content goes with the path when the release list returns it to the pool
            // once no API call holds it.
            util::Log& log = correlation.log();
            if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                        "DeletionTask: finished path {}, used by other thread "
                                        "API: '{}'. Delay releasing",
                                        path->getDebugString(), path->apiName());
            }
            return;
        }
        path->releaseContent(correlation);
        return;
    }
    std::vector<Node*> released;
    for (Node* node : nodes) {
        if (node != nullptr && node->done && !node->kept) {
            released.push_back(node);
        }
    }
    if (released.empty()) {
        return;
    }
    // Only nodes that were still in the list go back: a node is never released twice.
    for (Node* node : path->unlinkNodes(released)) {
        node->releaseResources(correlation, path);
        correlation.releaseNode(node);
    }
}

} // namespace correlation
