/*
 * Takes a requested set of nodes out of the path's singly linked node list in one pass under the
 * node-list lock, and returns those it removed.
 */
#include <correlation/subpath/SubPath.h>

#include <util/detail/SpinLockWord.h>

#include <unordered_set>

namespace correlation {

std::vector<Node*> SubPath::unlinkNodes(const std::vector<Node*>& nodes)
{
    std::unordered_set<Node*> wanted(nodes.begin(), nodes.end());
    std::vector<Node*> unlinked;
    unlinked.reserve(nodes.size());
    util::detail::SpinWordGuard guard(m_nodeListLock);
    Node* previous = nullptr;
    for (Node* node = m_nodeHead; node != nullptr;) {
        Node* next = node->nextInPath();
        // The current node stays linked even when requested, so the result can be shorter than the
        // request.
        if (node != m_currentNode && wanted.count(node) != 0) {
            if (previous == nullptr) {
                m_nodeHead = next;
            } else {
                previous->setNextInPath(next);
            }
            if (m_nodeTail == node) {
                m_nodeTail = previous;
            }
            node->setNextInPath(nullptr);
            --m_nodeListSize;
            unlinked.push_back(node);
        } else {
            // Advances only past nodes that stay, so neighbouring removals share one predecessor.
            previous = node;
        }
        node = next;
    }
    return unlinked;
}

} // namespace correlation
