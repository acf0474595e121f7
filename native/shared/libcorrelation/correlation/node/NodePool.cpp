#include <correlation/node/NodePool.h>

#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <new>

namespace correlation {

namespace {
constexpr int NODES_IN_USE = CorrelationState::PoolData::NODE_POOL_SIZE;
constexpr int NODES_MAX_SINCE_LAST = CorrelationState::PoolData::NODE_POOL_SIZE + 1;
} // namespace

NodePool::NodePool(const std::atomic<std::uint32_t>* limit, CorrelationState::PoolData* poolData,
                   std::size_t reserved, std::size_t keepLimit)
    : m_limit(limit), m_poolData(poolData), m_keepLimit(keepLimit)
{
    m_free.reserve(std::min(reserved, keepLimit));
}

NodePool::~NodePool()
{
    clearFree();
}

std::atomic<std::int64_t>& NodePool::inUse() const noexcept
{
    return m_poolData != nullptr ? m_poolData->values[NODES_IN_USE] : m_ownInUse;
}

std::atomic<std::int64_t>& NodePool::maxSinceLast() const noexcept
{
    return m_poolData != nullptr ? m_poolData->values[NODES_MAX_SINCE_LAST] : m_ownMax;
}

Node::UniquePtr NodePool::take() noexcept
{
    std::atomic<std::int64_t>& used = inUse();
    if (used.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(getLimit())) {
        return nullptr;
    }
    Node* node = nullptr;
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (!m_free.empty()) {
            node = m_free.back();
            m_free.pop_back();
        }
    }
    if (node == nullptr) {
        node = new (std::nothrow) Node();
        if (node == nullptr) {
            return nullptr;
        }
        m_created.fetch_add(1, std::memory_order_relaxed);
    }
    const std::int64_t before = used.fetch_add(1, std::memory_order_relaxed);
    std::atomic<std::int64_t>& max = maxSinceLast();
    std::int64_t seen = max.load(std::memory_order_relaxed);
    while (seen < before && !max.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
    }
    node->setPool(this);
    return Node::UniquePtr(node);
}

void NodePool::giveBack(Node* node) noexcept
{
    // The content goes first, outside the lock; the memory is reset to a fresh node.
    node->~Node();
    inUse().fetch_sub(1, std::memory_order_relaxed);
    bool kept = false;
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_free.size() < m_keepLimit) {
            new (node) Node();
            // The reserved capacity is used first; growing past it is the only allocation of
            // a give-back, and it happens once per size the pool reaches.
            try {
                m_free.push_back(node);
                kept = true;
            } catch (...) {
                node->~Node();
            }
        }
    }
    if (!kept) {
        ::operator delete(node);
    }
}

std::size_t NodePool::getFreeCount() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_free.size();
}

void NodePool::clearFree() noexcept
{
    std::vector<Node*> nodes;
    {
        util::detail::SpinWordGuard guard(m_lock);
        nodes.swap(m_free);
    }
    for (Node* node : nodes) {
        delete node;
    }
}

} // namespace correlation
