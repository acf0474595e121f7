#pragma once

#include <vector>

namespace correlation {

class Correlation;
class Node;
class SubPath;

/// After a path's message was written: gives the nodes sent for the last time back to the
/// node pool, or releases the whole content of a finished path, deferring that while another
/// thread's API call holds the path. Runs on the sending thread.
class DeletionTask {
public:
    struct Context {
        SubPath* path = nullptr;
        bool pathFinished = false;
    };

    static void execute(Correlation& correlation, const std::vector<Node*>& nodes,
                        const Context& context);
};

} // namespace correlation
