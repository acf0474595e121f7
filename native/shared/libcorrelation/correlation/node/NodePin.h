#pragma once

#include <correlation/node/Node.h>

#include <atomic>

namespace correlation {

/// Keeps a node from going back to the pool while an API call uses it: takes over a node
/// pinned by SubPath::pinCurrentNode or pinNodeBySerialNo and unpins it when the call ends.
class NodePin {
public:
    explicit NodePin(Node* node) noexcept : m_node(node) {}
    ~NodePin()
    {
        if (m_node != nullptr) {
            m_node->apiUseCount().fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    NodePin(const NodePin&) = delete;
    NodePin& operator=(const NodePin&) = delete;
    Node* get() const noexcept { return m_node; }

private:
    Node* m_node;
};

} // namespace correlation
