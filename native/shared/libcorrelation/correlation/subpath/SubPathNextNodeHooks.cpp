// The meeting points of the next-node event data with the node list. Nothing is staged yet:
// the next-node event data replace these bodies.

#include <correlation/subpath/SubPath.h>

namespace correlation {

void SubPath::moveNextNodeDataTo(Node& node, bool exit)
{
    static_cast<void>(node);
    static_cast<void>(exit);
}

void SubPath::dropNextNodeData() noexcept {}

} // namespace correlation
