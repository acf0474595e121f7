#pragma once

#include <correlation/core/CorrelationState.h>
#include <correlation/node/Node.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace correlation {

/// The pool of nodes: a bounded number in use, freed nodes kept for reuse up to a keep limit,
/// so that a steady flow of nodes allocates nothing.
class NodePool {
public:
    /// Free-list capacity reserved at construction and the largest number of free nodes kept.
    static constexpr std::size_t DEFAULT_RESERVED = 1024;
    static constexpr std::size_t DEFAULT_KEEP_LIMIT = 16384;

    /// The limit is read from the given cell at every take, so a configuration update reaches
    /// the pool at once; the cell must outlive the pool. The in-use count and its since-last
    /// maximum are kept in the pool data (which must outlive the pool too; null: kept here).
    NodePool(const std::atomic<std::uint32_t>* limit, CorrelationState::PoolData* poolData,
             std::size_t reserved = DEFAULT_RESERVED, std::size_t keepLimit = DEFAULT_KEEP_LIMIT);
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    /// A fresh node, or null when the limit is reached or memory is exhausted. Never throws.
    Node::UniquePtr take() noexcept;
    /// Destroys the node's content and keeps it for reuse (or frees it past the keep limit).
    void giveBack(Node* node) noexcept;

    std::uint32_t getLimit() const noexcept
    {
        return m_limit != nullptr ? m_limit->load(std::memory_order_relaxed) : 0;
    }
    std::int64_t getInUse() const noexcept { return inUse().load(std::memory_order_relaxed); }
    std::size_t getFreeCount() const noexcept;
    std::size_t getKeepLimit() const noexcept { return m_keepLimit; }
    /// Nodes created with new since construction (a steady flow adds none).
    std::uint64_t getCreatedCount() const noexcept
    {
        return m_created.load(std::memory_order_relaxed);
    }

    /// Frees every cached node (destruction, and a forked child whose parent's nodes are gone).
    void clearFree() noexcept;
    /// In a forked child: the spin word may be held by a thread of the parent.
    void resetAfterFork() noexcept { m_lock = 0; }

private:
    std::atomic<std::int64_t>& inUse() const noexcept;
    std::atomic<std::int64_t>& maxSinceLast() const noexcept;

    const std::atomic<std::uint32_t>* m_limit;
    CorrelationState::PoolData* m_poolData;
    // Stand-ins when no pool data is given.
    mutable std::atomic<std::int64_t> m_ownInUse{0};
    mutable std::atomic<std::int64_t> m_ownMax{0};
    const std::size_t m_keepLimit;
    mutable std::int32_t m_lock = 0;
    std::vector<Node*> m_free;
    std::atomic<std::uint64_t> m_created{0};
};

} // namespace correlation
