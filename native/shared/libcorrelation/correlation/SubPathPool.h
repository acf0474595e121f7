#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace correlation {

class SubPath;

/// The pool of sub-path objects: one sub-pool for ordinary sub-paths and one for local paths,
/// each bounded by a configured limit, with an allowance of ignored sub-paths beyond the
/// ordinary limit. The in-use counts and their peaks live in the correlation state.
///
/// Objects are never freed while the pool lives: lookups by handle read a sub-path without a
/// lock and may still hold one that went back to the pool. A released object that an API call
/// still holds waits until a later release finds it free.
///
/// Each sub-pool keeps its free objects in shards with a lock each; a thread takes from the
/// shard of its hint (the path start's lane selector) and a path goes back to the shard it came
/// from, so threads that start paths at once rarely meet on a lock. An object is reset before
/// it goes back, outside every lock.
class SubPathPool {
public:
    enum Kind : int { ORDINARY = 0, LOCAL = 1 };
    static constexpr std::uint32_t SHARDS = 8;

    struct SubPoolSettings {
        /// Read at every allocation, so a configuration update applies at once.
        const std::atomic<std::uint32_t>* limit = nullptr;
        /// Free-list entries reserved at construction (over all shards).
        std::uint32_t reserve = 0;
        /// Released objects kept ready for reuse per shard; the others wait in the shard's
        /// reserve list.
        std::uint32_t keepMax = 0;
        std::atomic<std::int64_t>* inUse = nullptr;
        std::atomic<std::int64_t>* peak = nullptr;
    };

    SubPathPool(const SubPoolSettings& ordinary, const SubPoolSettings& local,
                const std::atomic<std::uint32_t>* ignoredAllowance,
                std::atomic<std::int64_t>* ignoredCount, std::atomic<std::int64_t>* ignoredPeak);
    ~SubPathPool();
    SubPathPool(const SubPathPool&) = delete;
    SubPathPool& operator=(const SubPathPool&) = delete;

    /// A sub-path in its default state, or null when the sub-pool's limit is reached (or
    /// memory is exhausted). An ordinary path is refused when (in use - ignored) reaches the
    /// ordinary limit, or in use reaches the limit plus the ignored allowance. `shardHint`
    /// picks the shard tried first.
    SubPath* allocate(int kind, std::uint32_t shardHint = 0);
    /// Gives a sub-path back (null is ignored). Its handle is cleared first, so a lookup that
    /// counts itself in afterwards sees the change.
    void release(SubPath* path) noexcept;
    /// Gives many sub-paths back (null entries are skipped), with each shared count and each
    /// free list changed once for all of them.
    void releaseAll(std::span<SubPath* const> paths) noexcept;
    /// A path became ignored: counted once per path, however often it is met.
    void countIgnored(SubPath& path) noexcept;

    std::uint32_t getLimit() const noexcept { return load(m_ordinary.settings.limit); }
    std::uint32_t getLocalLimit() const noexcept { return load(m_local.settings.limit); }
    std::uint32_t getIgnoredAllowance() const noexcept { return load(m_ignoredAllowance); }
    /// Ordinary limit plus the ignored allowance.
    std::uint64_t getCapacity() const noexcept;
    std::int64_t getInUse() const noexcept { return m_ordinary.inUse(); }
    std::int64_t getLocalInUse() const noexcept { return m_local.inUse(); }
    /// Whether a path of either kind is in use, read sequentially consistent as the counts are
    /// raised: the sender's idle check (SubPathSender::wakeUp).
    bool anyInUseOrdered() const noexcept
    {
        return m_ordinary.settings.inUse->load(std::memory_order_seq_cst) > 0 ||
               m_local.settings.inUse->load(std::memory_order_seq_cst) > 0;
    }
    std::int64_t getIgnoredCount() const noexcept
    {
        return m_ignoredCount->load(std::memory_order_relaxed);
    }
    /// (in use - ignored) * 100 / ordinary limit, rounded; 0 for a limit of 0.
    std::uint32_t getFillPercent() const noexcept;
    /// Objects released while an API call still held them.
    std::size_t getDeferredCount() const noexcept;
    /// Objects ready in a sub-pool's free lists, the reserve lists not counted.
    std::size_t getFreeCount(int kind) const noexcept;

    /// Every sub-path the pool made so far (a steady flow makes none).
    std::size_t getMadeCount() const noexcept;

    /// In a forked child: the free-list locks and the access counts of the parent's other
    /// threads are dropped; deferred objects become free.
    void resetAfterFork() noexcept;
    /// Every sub-path the pool ever made, in use or not. Takes no lock: for a forked child,
    /// where only the forking thread runs.
    template <typename F> void forEachPathAfterFork(F&& visit)
    {
        for (SubPath* path : m_all) {
            visit(*path);
        }
    }

private:
    struct alignas(64) Shard {
        mutable std::int32_t lock = 0;
        /// Free plus reserve entries, read without the lock to pass over an empty shard.
        std::atomic<std::uint32_t> available{0};
        std::vector<SubPath*> free;
        /// Released beyond keepMax: kept (never freed), used after the free list.
        std::vector<SubPath*> reserve;
    };
    struct SubPool {
        SubPoolSettings settings;
        std::array<Shard, SHARDS> shards;

        std::int64_t inUse() const noexcept
        {
            return settings.inUse->load(std::memory_order_relaxed);
        }
    };

    static std::uint32_t load(const std::atomic<std::uint32_t>* cell) noexcept
    {
        return cell != nullptr ? cell->load(std::memory_order_relaxed) : 0;
    }
    SubPath* take(SubPool& pool, int kind, std::uint32_t shardHint);
    SubPath* popFree(SubPool& pool, std::uint32_t shardHint) noexcept;
    SubPath* makeNew(int kind) noexcept;
    /// Resets a path nobody holds and files it in its shard.
    void park(SubPath* path) noexcept;
    /// Files a reset path in the shard (whose lock the caller holds).
    void file(SubPool& pool, Shard& shard, SubPath* path) noexcept;
    /// Keeps a path an API call still holds until a later release finds it free.
    void defer(SubPath* path) noexcept;
    /// The path's shard among both sub-pools' (local shards after the ordinary ones).
    static std::uint32_t shardBit(const SubPath& path) noexcept;
    void giveBack(SubPath* path) noexcept;
    /// Marks a released path (its handle cleared, its ignored count given back); true for a
    /// local path.
    bool leave(SubPath* path) noexcept;
    /// Parks the deferred objects that are free by now.
    void parkFreedDeferred() noexcept;
    static void raisePeak(std::atomic<std::int64_t>& peak, std::int64_t value) noexcept;

    SubPool m_ordinary;
    SubPool m_local;
    /// Every object made (both kinds), and the released objects an API call still held.
    mutable std::int32_t m_listLock = 0;
    std::vector<SubPath*> m_all;
    std::vector<SubPath*> m_deferred;
    std::atomic<std::size_t> m_deferredCount{0};
    const std::atomic<std::uint32_t>* m_ignoredAllowance;
    std::atomic<std::int64_t>* m_ignoredCount;
    std::atomic<std::int64_t>* m_ignoredPeak;
};

} // namespace correlation
