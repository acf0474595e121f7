#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace correlation {

class Correlation;
class Node;
class SubPath;

/// What the node processor needs to know of the path whose nodes it processes.
struct NodeProcessingContext {
    SubPath* path = nullptr;
    bool pathFinished = false;
    /// Whether web request server names are to be processed.
    bool processServerNames = false;
    /// The time of the pass (ns of the agent clock); the node encoders keep it.
    std::int64_t passTime = 0;
};

/// Runs the deferred node tasks on the node vector that the message preparation collected
/// for one path, on the sending thread, in their fixed order. A task that throws ends the
/// processing of that vector with a warning; the path is still sent.
class NodeProcessor {
public:
    using Task =
        std::function<void(Correlation&, std::vector<Node*>&, const NodeProcessingContext&)>;

    /// Appends a task; tasks run in the order they were added.
    void addTask(Task task);

    void process(Correlation& correlation, std::vector<Node*>& nodes,
                 const NodeProcessingContext& context);

private:
    std::vector<Task> m_tasks;
};

} // namespace correlation
