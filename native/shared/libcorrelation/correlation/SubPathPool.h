#pragma once

#include <atomic>
#include <cstdint>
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
class SubPathPool {
public:
    enum Kind : int { ORDINARY = 0, LOCAL = 1 };

    struct SubPoolSettings {
        /// Read at every allocation, so a configuration update applies at once.
        const std::atomic<std::uint32_t>* limit = nullptr;
        /// Free-list entries reserved at construction.
        std::uint32_t reserve = 0;
        /// Released objects kept ready for reuse; the others wait in the reserve list.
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
    /// ordinary limit, or in use reaches the limit plus the ignored allowance.
    SubPath* allocate(int kind);
    /// Gives a sub-path back (null is ignored). Its handle is cleared first, so a lookup that
    /// counts itself in afterwards sees the change.
    void release(SubPath* path) noexcept;
    /// A path became ignored: counted once per path, however often it is met.
    void countIgnored(SubPath& path) noexcept;

    std::uint32_t getLimit() const noexcept { return load(m_ordinary.settings.limit); }
    std::uint32_t getLocalLimit() const noexcept { return load(m_local.settings.limit); }
    std::uint32_t getIgnoredAllowance() const noexcept { return load(m_ignoredAllowance); }
    /// Ordinary limit plus the ignored allowance.
    std::uint64_t getCapacity() const noexcept;
    std::int64_t getInUse() const noexcept { return m_ordinary.inUse(); }
    std::int64_t getLocalInUse() const noexcept { return m_local.inUse(); }
    std::int64_t getIgnoredCount() const noexcept
    {
        return m_ignoredCount->load(std::memory_order_relaxed);
    }
    /// (in use - ignored) * 100 / ordinary limit, rounded; 0 for a limit of 0.
    std::uint32_t getFillPercent() const noexcept;
    /// Objects released while an API call still held them.
    std::size_t getDeferredCount() const noexcept;
    /// Objects ready in a sub-pool's free list, the reserve list not counted.
    std::size_t getFreeCount(int kind) const noexcept;

    /// In a forked child: the free-list locks and the access counts of the parent's other
    /// threads are dropped; deferred objects become free.
    void resetAfterFork() noexcept;
    /// Every sub-path the pool ever made, in use or not. Takes no lock: for a forked child,
    /// where only the forking thread runs.
    template <typename F> void forEachPathAfterFork(F&& visit)
    {
        for (SubPool* pool : {&m_ordinary, &m_local}) {
            for (SubPath* path : pool->all) {
                visit(*path);
            }
        }
    }

private:
    struct SubPool {
        SubPoolSettings settings;
        mutable std::int32_t lock = 0;
        std::vector<SubPath*> free;
        /// Released beyond keepMax: kept (never freed), used after the free list.
        std::vector<SubPath*> reserve;
        std::vector<SubPath*> deferred;
        std::vector<SubPath*> all;

        std::int64_t inUse() const noexcept
        {
            return settings.inUse->load(std::memory_order_relaxed);
        }
    };

    static std::uint32_t load(const std::atomic<std::uint32_t>* cell) noexcept
    {
        return cell != nullptr ? cell->load(std::memory_order_relaxed) : 0;
    }
    SubPath* take(SubPool& pool, int kind);
    void giveBack(SubPool& pool, SubPath* path) noexcept;
    static void raisePeak(std::atomic<std::int64_t>& peak, std::int64_t value) noexcept;

    SubPool m_ordinary;
    SubPool m_local;
    const std::atomic<std::uint32_t>* m_ignoredAllowance;
    std::atomic<std::int64_t>* m_ignoredCount;
    std::atomic<std::int64_t>* m_ignoredPeak;
};

} // namespace correlation
