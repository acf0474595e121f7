#include <correlation/SubPathPool.h>

#include <correlation/subpath/SubPath.h>

#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace correlation {

SubPathPool::SubPathPool(const SubPoolSettings& ordinary, const SubPoolSettings& local,
                         const std::atomic<std::uint32_t>* ignoredAllowance,
                         std::atomic<std::int64_t>* ignoredCount,
                         std::atomic<std::int64_t>* ignoredPeak)
    : m_ignoredAllowance(ignoredAllowance), m_ignoredCount(ignoredCount), m_ignoredPeak(ignoredPeak)
{
    m_ordinary.settings = ordinary;
    m_local.settings = local;
    m_ordinary.free.reserve(ordinary.reserve);
    m_local.free.reserve(local.reserve);
}

SubPathPool::~SubPathPool()
{
    for (SubPool* pool : {&m_ordinary, &m_local}) {
        for (SubPath* path : pool->all) {
            delete path;
        }
    }
}

void SubPathPool::raisePeak(std::atomic<std::int64_t>& peak, std::int64_t value) noexcept
{
    // A plain compare and store: under contention the peak may come out slightly low.
    if (peak.load(std::memory_order_relaxed) < value) {
        peak.store(value, std::memory_order_relaxed);
    }
}

SubPath* SubPathPool::allocate(int kind)
{
    if (kind != ORDINARY) {
        if (static_cast<std::uint32_t>(m_local.inUse()) >= getLocalLimit()) {
            return nullptr;
        }
        return take(m_local, LOCAL);
    }
    // Signed: the two counts are read one after the other, and a wrapped difference would
    // refuse every path.
    const std::int64_t inUse = std::max<std::int64_t>(0, m_ordinary.inUse());
    const std::int64_t sampled = std::max<std::int64_t>(0, inUse - getIgnoredCount());
    if (sampled >= std::int64_t{getLimit()} ||
        static_cast<std::uint64_t>(inUse) >= getCapacity()) {
        return nullptr;
    }
    return take(m_ordinary, ORDINARY);
}

SubPath* SubPathPool::take(SubPool& pool, int kind)
{
    SubPath* path = nullptr;
    {
        util::detail::SpinWordGuard lock(pool.lock);
        if (!pool.free.empty()) {
            path = pool.free.back();
            pool.free.pop_back();
        } else if (!pool.reserve.empty()) {
            path = pool.reserve.back();
            pool.reserve.pop_back();
        }
    }
    if (path == nullptr) {
        path = new (std::nothrow) SubPath();
        if (path == nullptr) {
            return nullptr;
        }
        path->setPoolKind(static_cast<std::uint8_t>(kind));
        util::detail::SpinWordGuard lock(pool.lock);
        try {
            pool.all.push_back(path);
        } catch (...) {
            delete path;
            return nullptr;
        }
    }
    const std::int64_t before = pool.settings.inUse->fetch_add(1, std::memory_order_relaxed);
    raisePeak(*pool.settings.peak, before);
    return path;
}

void SubPathPool::countIgnored(SubPath& path) noexcept
{
    if (path.poolKind() != ORDINARY || !path.markIgnoredCounted()) {
        return;
    }
    const std::int64_t before = m_ignoredCount->fetch_add(1, std::memory_order_relaxed);
    raisePeak(*m_ignoredPeak, before);
}

void SubPathPool::release(SubPath* path) noexcept
{
    if (path == nullptr) {
        return;
    }
    SubPool& pool = path->poolKind() == LOCAL ? m_local : m_ordinary;
    if (path->isIgnoredCounted()) {
        if (m_ignoredCount->fetch_sub(1, std::memory_order_relaxed) <= 0) {
            m_ignoredCount->store(0, std::memory_order_relaxed);
        }
    }
    // The handle goes first: a lookup that counts itself in after this sees the change; one
    // that counted itself in before keeps the object out of the free list until a later
    // release.
    path->setHandle(0);
    pool.settings.inUse->fetch_sub(1, std::memory_order_relaxed);
    giveBack(pool, path);
}

void SubPathPool::giveBack(SubPool& pool, SubPath* path) noexcept
{
    util::detail::SpinWordGuard lock(pool.lock);
    const auto park = [&pool](SubPath* p) noexcept {
        p->reset();
        try {
            if (pool.free.size() < pool.settings.keepMax) {
                pool.free.push_back(p);
            } else {
                pool.reserve.push_back(p);
            }
        } catch (...) {
            // Out of memory for the list entry: the object stays in the all-list and is freed
            // with the pool.
        }
    };
    if (path->isInUse()) {
        try {
            pool.deferred.push_back(path);
        } catch (...) {
        }
    } else {
        park(path);
    }
    auto it = std::remove_if(pool.deferred.begin(), pool.deferred.end(), [&](SubPath* p) {
        if (p == path || p->isInUse()) {
            return false;
        }
        park(p);
        return true;
    });
    pool.deferred.erase(it, pool.deferred.end());
}

std::uint64_t SubPathPool::getCapacity() const noexcept
{
    return std::uint64_t{getLimit()} + getIgnoredAllowance();
}

std::uint32_t SubPathPool::getFillPercent() const noexcept
{
    const std::uint32_t limit = getLimit();
    if (limit == 0) {
        return 0;
    }
    const auto used = static_cast<float>(getInUse() - getIgnoredCount());
    return static_cast<std::uint32_t>(std::max(0.0f, std::round(used * 100.0f / limit)));
}

std::size_t SubPathPool::getDeferredCount() const noexcept
{
    std::size_t count = 0;
    for (const SubPool* pool : {&m_ordinary, &m_local}) {
        util::detail::SpinWordGuard lock(pool->lock);
        count += pool->deferred.size();
    }
    return count;
}

std::size_t SubPathPool::getFreeCount(int kind) const noexcept
{
    const SubPool& pool = kind == LOCAL ? m_local : m_ordinary;
    util::detail::SpinWordGuard lock(pool.lock);
    return pool.free.size();
}

void SubPathPool::resetAfterFork() noexcept
{
    for (SubPool* pool : {&m_ordinary, &m_local}) {
        pool->lock = 0;
        for (SubPath* p : pool->deferred) {
            p->accessWord().store(0, std::memory_order_relaxed);
            p->accessCount().store(0, std::memory_order_relaxed);
        }
        std::vector<SubPath*> deferred;
        deferred.swap(pool->deferred);
        for (SubPath* p : deferred) {
            giveBack(*pool, p);
        }
    }
}

} // namespace correlation
