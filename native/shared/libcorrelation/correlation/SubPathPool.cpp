#include <correlation/SubPathPool.h>

#include <correlation/subpath/SubPath.h>

#include <util/Prefetch.h>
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
    for (SubPool* pool : {&m_ordinary, &m_local}) {
        const std::uint32_t perShard = (pool->settings.reserve + SHARDS - 1) / SHARDS;
        for (Shard& shard : pool->shards) {
            shard.free.reserve(perShard);
        }
    }
}

SubPathPool::~SubPathPool()
{
    // A path still deferred (released while a call held it) keeps its nodes, and a local
    // path's nodes hand their links back to its main path's records: every path gives its
    // nodes back while all of them still exist, whatever their order here.
    for (SubPath* path : m_all) {
        path->releaseNodes();
    }
    for (SubPath* path : m_all) {
        delete path;
    }
}

void SubPathPool::raisePeak(std::atomic<std::int64_t>& peak, std::int64_t value) noexcept
{
    // A plain compare and store: under contention the peak may come out slightly low.
    if (peak.load(std::memory_order_relaxed) < value) {
        peak.store(value, std::memory_order_relaxed);
    }
}

SubPath* SubPathPool::allocate(int kind, std::uint32_t shardHint)
{
    if (kind != ORDINARY) {
        if (static_cast<std::uint32_t>(m_local.inUse()) >= getLocalLimit()) {
            return nullptr;
        }
        return take(m_local, LOCAL, shardHint);
    }
    // Signed: the two counts are read one after the other, and a wrapped difference would
    // refuse every path.
    const std::int64_t inUse = std::max<std::int64_t>(0, m_ordinary.inUse());
    const std::int64_t sampled = std::max<std::int64_t>(0, inUse - getIgnoredCount());
    if (sampled >= std::int64_t{getLimit()} ||
        static_cast<std::uint64_t>(inUse) >= getCapacity()) {
        return nullptr;
    }
    return take(m_ordinary, ORDINARY, shardHint);
}

namespace {

// A free path was last written by the thread that released it (the sender, as a rule): asking
// for its lines ahead lets their transfer overlap instead of each waiting in turn at the first
// locked instruction of the start that writes them.
void prefetchForWrite(const SubPath* path) noexcept
{
    util::prefetchForWrite(path, sizeof(SubPath));
}

} // namespace

SubPath* SubPathPool::popFree(SubPool& pool, std::uint32_t shardHint) noexcept
{
    // The hinted shard first, then the others, so that no free object is overlooked before a
    // new one is made.
    for (std::uint32_t i = 0; i < SHARDS; ++i) {
        const std::uint32_t index = (shardHint + i) % SHARDS;
        Shard& shard = pool.shards[index];
        if (shard.available.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        SubPath* path = nullptr;
        const SubPath* following = nullptr;
        {
            util::detail::SpinWordGuard lock(shard.lock);
            if (!shard.free.empty()) {
                path = shard.free.back();
                shard.free.pop_back();
            } else if (!shard.reserve.empty()) {
                path = shard.reserve.back();
                shard.reserve.pop_back();
            } else {
                continue;
            }
            shard.available.store(
                static_cast<std::uint32_t>(shard.free.size() + shard.reserve.size()),
                std::memory_order_relaxed);
            following = !shard.free.empty()      ? shard.free.back()
                        : !shard.reserve.empty() ? shard.reserve.back()
                                                 : nullptr;
        }
        // Only a hint: the next start of this shard most likely takes the following path, and
        // by then its lines are here. The path taken now is not fetched: its start follows at
        // once, and the fetches would only queue ahead of the start's own accesses.
        if (following != nullptr) {
            prefetchForWrite(following);
        }
        return path;
    }
    return nullptr;
}

SubPath* SubPathPool::makeNew(int kind) noexcept
{
    auto* path = new (std::nothrow) SubPath();
    if (path == nullptr) {
        return nullptr;
    }
    path->setPoolKind(static_cast<std::uint8_t>(kind));
    // The table's room comes with the path, not with its first attachment: a path that served
    // only requests without attachments would otherwise allocate at the first one with.
    path->attachmentTable().reserveRoom(AttachmentTable::BIRTH_ROOM);
    util::detail::SpinWordGuard lock(m_listLock);
    try {
        m_all.push_back(path);
    } catch (...) {
        delete path;
        return nullptr;
    }
    return path;
}

std::size_t SubPathPool::getMadeCount() const noexcept
{
    util::detail::SpinWordGuard lock(m_listLock);
    return m_all.size();
}

SubPath* SubPathPool::take(SubPool& pool, int kind, std::uint32_t shardHint)
{
    const std::uint32_t home = shardHint % SHARDS;
    SubPath* path = popFree(pool, home);
    if (path == nullptr) {
        path = makeNew(kind);
        if (path == nullptr) {
            return nullptr;
        }
    }
    path->setPoolShard(static_cast<std::uint8_t>(home));
    // Sequentially consistent (the same locked add on x86-64): the path's start then looks
    // whether the sender sleeps, and one of the two sees the other (SubPathSender::wakeUp).
    const std::int64_t before = pool.settings.inUse->fetch_add(1, std::memory_order_seq_cst);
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

bool SubPathPool::leave(SubPath* path) noexcept
{
    if (path->isIgnoredCounted()) {
        if (m_ignoredCount->fetch_sub(1, std::memory_order_relaxed) <= 0) {
            m_ignoredCount->store(0, std::memory_order_relaxed);
        }
    }
    // The handle goes first: a lookup that counts itself in after this sees the change; one
    // that counted itself in before keeps the object out of the free list until a later
    // release.
    path->setHandle(0);
    return path->poolKind() == LOCAL;
}

void SubPathPool::release(SubPath* path) noexcept
{
    if (path == nullptr) {
        return;
    }
    SubPool& pool = leave(path) ? m_local : m_ordinary;
    pool.settings.inUse->fetch_sub(1, std::memory_order_relaxed);
    giveBack(path);
}

void SubPathPool::releaseAll(std::span<SubPath* const> paths) noexcept
{
    std::int64_t ordinary = 0;
    std::int64_t local = 0;
    for (SubPath* path : paths) {
        if (path != nullptr) {
            ++(leave(path) ? local : ordinary);
        }
    }
    if (ordinary != 0) {
        m_ordinary.settings.inUse->fetch_sub(ordinary, std::memory_order_relaxed);
    }
    if (local != 0) {
        m_local.settings.inUse->fetch_sub(local, std::memory_order_relaxed);
    }
    // In chunks of 64: reset outside every lock, then each shard's lock once for the chunk.
    constexpr std::size_t CHUNK = 64;
    for (std::size_t first = 0; first < paths.size(); first += CHUNK) {
        const std::size_t count = std::min(CHUNK, paths.size() - first);
        std::uint64_t reset = 0;
        std::uint32_t shards = 0;
        // Read before any is filed: a filed path may be taken at once, and its taker gives it
        // a shard of its own.
        std::array<std::uint8_t, CHUNK> bits{};
        for (std::size_t i = 0; i < count; ++i) {
            // The sending cycle gives paths back a cycle after it wrote them, by when they have
            // left this core's caches: the record two ahead is asked for while this one is
            // reset, so that its lines are not fetched one by one as the reset reaches them.
            if (first + i + 2 < paths.size()) {
                prefetchForWrite(paths[first + i + 2]);
            }
            SubPath* path = paths[first + i];
            if (path == nullptr) {
                continue;
            }
            if (path->isInUse()) {
                defer(path);
                continue;
            }
            path->reset();
            reset |= std::uint64_t{1} << i;
            bits[i] = static_cast<std::uint8_t>(shardBit(*path));
            shards |= 1u << bits[i];
        }
        for (std::uint32_t bit = 0; bit < 2 * SHARDS; ++bit) {
            if ((shards & (1u << bit)) == 0) {
                continue;
            }
            SubPool& pool = bit >= SHARDS ? m_local : m_ordinary;
            Shard& shard = pool.shards[bit % SHARDS];
            util::detail::SpinWordGuard lock(shard.lock);
            for (std::size_t i = 0; i < count; ++i) {
                SubPath* path = paths[first + i];
                if ((reset >> i & 1) != 0 && bits[i] == bit) {
                    file(pool, shard, path);
                }
            }
        }
    }
    if (m_deferredCount.load(std::memory_order_relaxed) != 0) {
        parkFreedDeferred();
    }
}

std::uint32_t SubPathPool::shardBit(const SubPath& path) noexcept
{
    return (path.poolKind() == LOCAL ? SHARDS : 0u) + path.poolShard() % SHARDS;
}

void SubPathPool::park(SubPath* path) noexcept
{
    path->reset();
    SubPool& pool = path->poolKind() == LOCAL ? m_local : m_ordinary;
    Shard& shard = pool.shards[path->poolShard() % SHARDS];
    util::detail::SpinWordGuard lock(shard.lock);
    file(pool, shard, path);
}

void SubPathPool::defer(SubPath* path) noexcept
{
    util::detail::SpinWordGuard lock(m_listLock);
    try {
        m_deferred.push_back(path);
        m_deferredCount.store(m_deferred.size(), std::memory_order_relaxed);
    } catch (...) {
    }
}

void SubPathPool::file(SubPool& pool, Shard& shard, SubPath* path) noexcept
{
    try {
        if (shard.free.size() < pool.settings.keepMax) {
            shard.free.push_back(path);
        } else {
            shard.reserve.push_back(path);
        }
        shard.available.store(static_cast<std::uint32_t>(shard.free.size() + shard.reserve.size()),
                              std::memory_order_relaxed);
    } catch (...) {
        // Out of memory for the list entry: the object stays in the all-list and is freed
        // with the pool.
    }
}

void SubPathPool::giveBack(SubPath* path) noexcept
{
    if (path->isInUse()) {
        defer(path);
    } else {
        park(path);
    }
    if (m_deferredCount.load(std::memory_order_relaxed) != 0) {
        parkFreedDeferred();
    }
}

void SubPathPool::parkFreedDeferred() noexcept
{
    // Rare: a lookup held the path while it was released. Those free by now are parked
    // outside the list lock (their reset may release nodes and attachments).
    std::array<SubPath*, 16> freed{};
    std::size_t count = 0;
    {
        util::detail::SpinWordGuard lock(m_listLock);
        auto it = std::remove_if(m_deferred.begin(), m_deferred.end(), [&](SubPath* p) {
            if (count == freed.size() || p->isInUse()) {
                return false;
            }
            freed[count++] = p;
            return true;
        });
        m_deferred.erase(it, m_deferred.end());
        m_deferredCount.store(m_deferred.size(), std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < count; ++i) {
        park(freed[i]);
    }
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
    util::detail::SpinWordGuard lock(m_listLock);
    return m_deferred.size();
}

std::size_t SubPathPool::getFreeCount(int kind) const noexcept
{
    const SubPool& pool = kind == LOCAL ? m_local : m_ordinary;
    std::size_t count = 0;
    for (const Shard& shard : pool.shards) {
        util::detail::SpinWordGuard lock(shard.lock);
        count += shard.free.size();
    }
    return count;
}

void SubPathPool::resetAfterFork() noexcept
{
    // Only the forking thread runs in the child: the locks are dropped, and objects that the
    // parent's other threads held are free.
    m_listLock = 0;
    for (SubPool* pool : {&m_ordinary, &m_local}) {
        for (Shard& shard : pool->shards) {
            shard.lock = 0;
        }
    }
    std::vector<SubPath*> deferred;
    deferred.swap(m_deferred);
    m_deferredCount.store(0, std::memory_order_relaxed);
    for (SubPath* p : deferred) {
        p->accessWord().store(0, std::memory_order_relaxed);
        p->accessCount().store(0, std::memory_order_relaxed);
        park(p);
    }
}

} // namespace correlation
