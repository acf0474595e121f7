#pragma once

#include <correlation/core/CorrelationState.h>
#include <correlation/node/Node.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace correlation {

/// The pool of nodes: a bounded number in use, freed nodes kept for reuse up to a keep limit,
/// so that a steady flow of nodes allocates nothing.
///
/// Each thread keeps a small cache of free nodes of the pool it used last, filled from and
/// drained to the shared free list in batches, so that a take or give-back on a warm thread
/// takes no lock. A cache names its pool by a generation that is never reused: a pool destroyed
/// while other threads still cache its nodes leaves them to be freed by those threads, at their
/// next use of a pool or at their exit. The keep limit bounds the shared list; caches add at
/// most CACHE_CAPACITY nodes per thread, and pools whose keep limit is below
/// CACHE_MIN_KEEP_LIMIT use no cache at all.
///
/// The shared list hands out the node freed longest ago first. Most nodes are freed by the
/// sending thread right after it read them: the one freed last still sits in that thread's
/// core, and the first writes of its taker wait for every line to come over, while one freed
/// long ago has left that core's caches.
class NodePool {
public:
    /// Free-list capacity reserved at construction and the largest number of free nodes kept.
    static constexpr std::size_t DEFAULT_RESERVED = 1024;
    static constexpr std::size_t DEFAULT_KEEP_LIMIT = 16384;
    /// Free nodes one thread keeps for itself, and the number moved at once between its cache
    /// and the shared list.
    static constexpr std::uint32_t CACHE_CAPACITY = 64;
    static constexpr std::uint32_t CACHE_BATCH = CACHE_CAPACITY / 2;
    static constexpr std::size_t CACHE_MIN_KEEP_LIMIT = 4 * CACHE_CAPACITY;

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
    /// Free nodes in the shared list and in every thread's cache.
    std::size_t getFreeCount() const noexcept;
    std::size_t getKeepLimit() const noexcept { return m_keepLimit; }
    /// Nodes created with new since construction (a steady flow adds none).
    std::uint64_t getCreatedCount() const noexcept
    {
        return m_created.load(std::memory_order_relaxed);
    }

    /// Whether a new path is refused for want of nodes: nodes in use reached 80 % of the
    /// limit. The threshold is recomputed only when the limit changed.
    bool isOnLimit() noexcept;
    /// The admission threshold of the current limit (limit x 80 / 100, rounded down).
    std::uint32_t getThreshold() noexcept;

    /// Frees the shared list and the calling thread's cache of this pool (destruction, and a
    /// forked child whose parent's nodes are gone). Other threads' caches stay theirs.
    void clearFree() noexcept;
    /// In a forked child: the spin words may be held by a thread of the parent, and the caches
    /// of the parent's other threads are gone (their nodes are simply lost to the child).
    void resetAfterFork() noexcept;

    /// The pool's identity for the thread caches; unique in the process's life.
    std::uint64_t getGeneration() const noexcept { return m_generation; }

private:
    friend struct NodeCacheAccess;

    Node* takeSlow() noexcept;
    void giveBackSlow(Node* node) noexcept;
    /// Moves the given free nodes to the shared list under the spin word; frees those past the
    /// keep limit.
    void putFree(Node* const* nodes, std::size_t count) noexcept;
    /// The shared list, oldest first (under m_lock): a ring in m_free of m_freeCount entries
    /// from m_freeHead. False when the node was not kept (keep limit, or no memory to grow).
    bool pushFreeLocked(Node* node) noexcept;
    Node* popOldestFreeLocked() noexcept;

    std::atomic<std::int64_t>& inUse() const noexcept { return *m_inUse; }
    std::atomic<std::int64_t>& maxSinceLast() const noexcept { return *m_maxSinceLast; }

    const std::atomic<std::uint32_t>* m_limit;
    CorrelationState::PoolData* m_poolData;
    // Stand-ins when no pool data is given.
    mutable std::atomic<std::int64_t> m_ownInUse{0};
    mutable std::atomic<std::int64_t> m_ownMax{0};
    // The cells in use: the pool data's, or the stand-ins (chosen once, read at every take).
    std::atomic<std::int64_t>* const m_inUse;
    std::atomic<std::int64_t>* const m_maxSinceLast;
    const std::size_t m_keepLimit;
    const std::uint64_t m_generation;
    const bool m_cached;
    mutable std::int32_t m_lock = 0;
    std::vector<Node*> m_free;
    std::size_t m_freeHead = 0;
    std::size_t m_freeCount = 0;
    std::atomic<std::uint64_t> m_created{0};
    // The admission threshold and the limit it was computed for; two threads recomputing it
    // store the same values.
    std::atomic<std::uint32_t> m_thresholdLimit{0};
    std::atomic<std::uint32_t> m_threshold{0};
};

} // namespace correlation
