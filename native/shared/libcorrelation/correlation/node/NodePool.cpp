#include <correlation/node/NodePool.h>

#include <util/Prefetch.h>
#include <util/ThreadExitKey.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <new>
#include <utility>

#include <pthread.h>

namespace correlation {

namespace {
constexpr int NODES_IN_USE = CorrelationState::PoolData::NODE_POOL_SIZE;
constexpr int NODES_MAX_SINCE_LAST = CorrelationState::PoolData::NODE_POOL_SIZE + 1;

/// One thread's free nodes of one pool. Only the owning thread touches the nodes and the pool
/// pointer; other threads read the count and generation (to sum free nodes) and a destroyed
/// pool clears the generation of caches that still hold its nodes, all under the registry's
/// spin word. Trivially constructed and destroyed, so the hot path reaches it without a guard.
struct ThreadNodeCache {
    std::atomic<std::uint64_t> generation{0}; // 0: bound to no live pool
    std::atomic<std::uint32_t> count{0};
    NodePool* pool = nullptr;
    bool registered = false;
    bool exited = false;
    ThreadNodeCache* prev = nullptr;
    ThreadNodeCache* next = nullptr;
    Node* nodes[NodePool::CACHE_CAPACITY]{};
};

constinit thread_local ThreadNodeCache t_cache;

// Method enter and exit write a node's identity, times, span id, flags and list links, all in
// its first 384 bytes; the rest (attachments, attributes, span, aggregation result) only the
// calls that add those write. A line fetched for nothing travels to the taking core and back
// to the sending thread, which resets the whole node.
constexpr std::size_t CALL_WRITTEN_BYTES = std::min<std::size_t>(384, sizeof(Node));

/// Asks for the lines of the node the thread will take next, for writing. Freed nodes come
/// back from the sending thread, so their lines sit in another core's cache; fetched while the
/// current node is in use, the next take finds them here instead of waiting for each line.
/// The lines are asked for with the intent to write; only those that method enter and exit
/// write.
inline void prefetchForWrite(const Node* node) noexcept
{
    util::prefetchForWrite(node, CALL_WRITTEN_BYTES);
}

// Every registered thread cache, under one spin word (taken only off the hot path).
constinit std::int32_t g_registryLock = 0;
constinit ThreadNodeCache* g_caches = nullptr;
constinit std::atomic<std::uint64_t> g_nextGeneration{1};

void unlinkLocked(ThreadNodeCache& cache) noexcept
{
    (cache.prev != nullptr ? cache.prev->next : g_caches) = cache.next;
    if (cache.next != nullptr) {
        cache.next->prev = cache.prev;
    }
    cache.prev = cache.next = nullptr;
    cache.registered = false;
}

void deleteCached(ThreadNodeCache& cache) noexcept
{
    const std::uint32_t count = cache.count.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < count; ++i) {
        delete cache.nodes[i];
    }
    cache.count.store(0, std::memory_order_relaxed);
}

} // namespace

/// The cache operations that need the pool's private parts.
struct NodeCacheAccess {
    /// Empties the cache under the registry's spin word: to its pool while that lives,
    /// otherwise the nodes are freed.
    static void flushLocked(ThreadNodeCache& cache) noexcept
    {
        const std::uint32_t count = cache.count.load(std::memory_order_relaxed);
        if (count == 0) {
            return;
        }
        if (cache.generation.load(std::memory_order_relaxed) != 0) {
            cache.pool->putFree(cache.nodes, count);
            cache.count.store(0, std::memory_order_relaxed);
        } else {
            deleteCached(cache);
        }
    }
};

namespace {

/// Returns the thread's cached nodes when it exits (its thread-exit hook).
void reapThreadCache(void* /*cache*/) noexcept
{
    ThreadNodeCache& cache = t_cache;
    util::detail::SpinWordGuard guard(g_registryLock);
    NodeCacheAccess::flushLocked(cache);
    cache.generation.store(0, std::memory_order_relaxed);
    if (cache.registered) {
        unlinkLocked(cache);
    }
    // Nodes given back by later thread-exit work go to the shared list directly.
    cache.exited = true;
}

/// Binds the calling thread's cache to the pool (its former content returned or freed).
/// False once the thread is exiting: the caller then uses the shared list.
bool bindCache(ThreadNodeCache& cache, NodePool* pool, std::uint64_t generation) noexcept
{
    if (cache.exited) {
        return false;
    }
    if (!cache.registered) {
        // Arms the exit hook (outside the spin word: it may allocate). Without one the
        // thread's nodes would stay in its cache when it ends: it uses the shared list.
        if (!util::runAtThreadExit<&reapThreadCache>(&cache)) {
            return false;
        }
    }
    util::detail::SpinWordGuard guard(g_registryLock);
    if (cache.exited) {
        return false;
    }
    if (!cache.registered) {
        cache.next = g_caches;
        if (g_caches != nullptr) {
            g_caches->prev = &cache;
        }
        g_caches = &cache;
        cache.registered = true;
    }
    NodeCacheAccess::flushLocked(cache);
    cache.pool = pool;
    cache.generation.store(generation, std::memory_order_relaxed);
    return true;
}

} // namespace

NodePool::NodePool(const std::atomic<std::uint32_t>* limit, CorrelationState::PoolData* poolData,
                   std::size_t reserved, std::size_t keepLimit)
    : m_limit(limit), m_poolData(poolData),
      m_inUse(poolData != nullptr ? &poolData->values[NODES_IN_USE] : &m_ownInUse),
      m_maxSinceLast(poolData != nullptr ? &poolData->values[NODES_MAX_SINCE_LAST] : &m_ownMax),
      m_keepLimit(keepLimit),
      m_generation(g_nextGeneration.fetch_add(1, std::memory_order_relaxed)),
      m_cached(keepLimit >= CACHE_MIN_KEEP_LIMIT)
{
    // The ring's capacity; a failed reservation leaves it to grow at the first give-backs.
    try {
        m_free.resize(std::min(reserved, keepLimit));
    } catch (...) {
    }
}

NodePool::~NodePool()
{
    clearFree();
    // Other threads free the nodes they still cache for this pool at their next bind or their
    // exit.
    util::detail::SpinWordGuard guard(g_registryLock);
    for (ThreadNodeCache* cache = g_caches; cache != nullptr; cache = cache->next) {
        if (cache->generation.load(std::memory_order_relaxed) == m_generation) {
            cache->generation.store(0, std::memory_order_relaxed);
        }
    }
}

Node::UniquePtr NodePool::take() noexcept
{
    std::atomic<std::int64_t>& used = inUse();
    if (used.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(getLimit())) {
        return nullptr;
    }
    Node* node = nullptr;
    ThreadNodeCache& cache = t_cache;
    const std::uint32_t cached = cache.count.load(std::memory_order_relaxed);
    if (cached != 0 && cache.generation.load(std::memory_order_relaxed) == m_generation) {
        node = cache.nodes[cached - 1];
        cache.count.store(cached - 1, std::memory_order_relaxed);
        if (cached > 1) {
            prefetchForWrite(cache.nodes[cached - 2]);
        }
    } else {
        node = takeSlow();
        if (node == nullptr) {
            return nullptr;
        }
    }
    const std::int64_t before = used.fetch_add(1, std::memory_order_relaxed);
    std::atomic<std::int64_t>& max = maxSinceLast();
    std::int64_t seen = max.load(std::memory_order_relaxed);
    while (seen < before && !max.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
    }
    node->setPool(this);
    return Node::UniquePtr(node);
}

Node* NodePool::takeSlow() noexcept
{
    ThreadNodeCache& cache = t_cache;
    if (m_cached && (cache.generation.load(std::memory_order_relaxed) == m_generation ||
                     bindCache(cache, this, m_generation))) {
        // Refill a batch from the shared list.
        std::uint32_t moved = 0;
        {
            util::detail::SpinWordGuard guard(m_lock);
            while (moved < CACHE_BATCH && m_freeCount != 0) {
                cache.nodes[moved++] = popOldestFreeLocked();
            }
        }
        if (moved != 0) {
            cache.count.store(moved - 1, std::memory_order_relaxed);
            if (moved > 1) {
                prefetchForWrite(cache.nodes[moved - 2]);
            }
            return cache.nodes[moved - 1];
        }
    } else {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_freeCount != 0) {
            return popOldestFreeLocked();
        }
    }
    Node* node = new (std::nothrow) Node();
    if (node != nullptr) {
        m_created.fetch_add(1, std::memory_order_relaxed);
    }
    return node;
}

void NodePool::giveBack(Node* node) noexcept
{
    // The content goes first and the memory is reset to a fresh node, outside any lock.
    // Default-initialised: every member of a node has its initialiser, and `Node()` would
    // zero-fill the whole node (some 760 bytes) before the initialisers write it again.
    node->~Node();
    new (node) Node;
    inUse().fetch_sub(1, std::memory_order_relaxed);
    ThreadNodeCache& cache = t_cache;
    const std::uint32_t cached = cache.count.load(std::memory_order_relaxed);
    if (cached < CACHE_CAPACITY &&
        cache.generation.load(std::memory_order_relaxed) == m_generation) {
        cache.nodes[cached] = node;
        cache.count.store(cached + 1, std::memory_order_relaxed);
        return;
    }
    giveBackSlow(node);
}

void NodePool::giveBackSlow(Node* node) noexcept
{
    ThreadNodeCache& cache = t_cache;
    if (!m_cached || (cache.generation.load(std::memory_order_relaxed) != m_generation &&
                      !bindCache(cache, this, m_generation))) {
        putFree(&node, 1);
        return;
    }
    std::uint32_t cached = cache.count.load(std::memory_order_relaxed);
    if (cached == CACHE_CAPACITY) {
        // Drain the older half; the newer, warmer nodes stay.
        putFree(cache.nodes, CACHE_BATCH);
        std::copy(cache.nodes + CACHE_BATCH, cache.nodes + CACHE_CAPACITY, cache.nodes);
        cached -= CACHE_BATCH;
    }
    cache.nodes[cached] = node;
    cache.count.store(cached + 1, std::memory_order_relaxed);
}

bool NodePool::pushFreeLocked(Node* node) noexcept
{
    if (m_freeCount >= m_keepLimit) {
        return false;
    }
    if (m_freeCount == m_free.size()) {
        // The reserved capacity is used first; growing past it is the only allocation of a
        // give-back, and it happens once per size the pool reaches. The grown ring starts at
        // its oldest entry.
        std::vector<Node*> grown;
        try {
            grown.resize(std::min(std::max<std::size_t>(2 * m_free.size(), 16), m_keepLimit));
        } catch (...) {
            return false;
        }
        for (std::size_t i = 0; i < m_freeCount; ++i) {
            grown[i] = m_free[(m_freeHead + i) % m_free.size()];
        }
        m_free.swap(grown);
        m_freeHead = 0;
    }
    m_free[(m_freeHead + m_freeCount) % m_free.size()] = node;
    ++m_freeCount;
    return true;
}

Node* NodePool::popOldestFreeLocked() noexcept
{
    Node* node = m_free[m_freeHead];
    m_freeHead = m_freeHead + 1 == m_free.size() ? 0 : m_freeHead + 1;
    --m_freeCount;
    return node;
}

void NodePool::putFree(Node* const* nodes, std::size_t count) noexcept
{
    std::size_t kept = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        while (kept < count && pushFreeLocked(nodes[kept])) {
            ++kept;
        }
    }
    for (std::size_t i = kept; i < count; ++i) {
        delete nodes[i];
    }
}

std::uint32_t NodePool::getThreshold() noexcept
{
    const std::uint32_t limit = getLimit();
    if (limit != m_thresholdLimit.load(std::memory_order_acquire)) {
        // In 64 bits: limits above 53687091 would wrap in 32 and refuse every path.
        m_threshold.store(static_cast<std::uint32_t>(std::uint64_t{limit} * 80 / 100),
                          std::memory_order_relaxed);
        m_thresholdLimit.store(limit, std::memory_order_release);
        return static_cast<std::uint32_t>(std::uint64_t{limit} * 80 / 100);
    }
    return m_threshold.load(std::memory_order_relaxed);
}

bool NodePool::isOnLimit() noexcept
{
    return getInUse() >= static_cast<std::int64_t>(getThreshold());
}

std::size_t NodePool::getFreeCount() const noexcept
{
    std::size_t count = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        count = m_freeCount;
    }
    util::detail::SpinWordGuard guard(g_registryLock);
    for (const ThreadNodeCache* cache = g_caches; cache != nullptr; cache = cache->next) {
        if (cache->generation.load(std::memory_order_relaxed) == m_generation) {
            count += cache->count.load(std::memory_order_relaxed);
        }
    }
    return count;
}

void NodePool::clearFree() noexcept
{
    std::vector<Node*> nodes;
    std::size_t head = 0;
    std::size_t count = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        nodes.swap(m_free);
        head = std::exchange(m_freeHead, 0);
        count = std::exchange(m_freeCount, 0);
    }
    for (std::size_t i = 0; i < count; ++i) {
        delete nodes[(head + i) % nodes.size()];
    }
    ThreadNodeCache& cache = t_cache;
    if (cache.generation.load(std::memory_order_relaxed) == m_generation) {
        deleteCached(cache);
    }
}

void NodePool::resetAfterFork() noexcept
{
    m_lock = 0;
    // Only the forking thread lives on: its cache stays, the others leave the registry.
    g_registryLock = 0;
    ThreadNodeCache& cache = t_cache;
    g_caches = cache.registered ? &cache : nullptr;
    cache.prev = cache.next = nullptr;
}

} // namespace correlation
