#pragma once

#include <correlation/Handles.h>
#include <correlation/subpath/SubPathUniquePtr.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {
class Log;
}

namespace correlation {

class Correlation;
class PathAccessGuard;
class SubPath;
class TimeoutHandler;

inline constexpr std::uint32_t MAX_SUBPATHACCESSOR_LANES = 8;

/// The lanes of path slots: the only way from a path handle to a running sub-path. Each lane
/// has its own spin lock; a thread always uses the lane of its selector, so threads that start
/// and end paths at once rarely meet on one lock. Lookups take no lock.
class SubPathAccessor {
public:
    /// The slots of one lane. Everything but the constructor and find runs under the lane lock.
    class Lane {
    public:
        /// `timeoutHandler` (may be null) gets back the long-runner place of every path that
        /// leaves a slot of the lane.
        explicit Lane(std::uint32_t size, TimeoutHandler* timeoutHandler = nullptr);
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;

        std::uint32_t capacity() const noexcept { return m_capacity; }
        std::uint32_t used() const noexcept { return m_used.load(std::memory_order_relaxed); }
        std::int32_t& lockWord() noexcept { return m_lock; }

        /// The slot path of a handle and its mark, or null; no lock needed. Inlined: every
        /// handle operation looks its path up here.
        std::pair<SubPath*, bool> find(HTrelline handle) const noexcept
        {
            const std::uint32_t slot = handle::slotOf(handle);
            if (slot == 0 || slot >= m_capacity) {
                return {nullptr, false};
            }
            const std::uint32_t generation = handle::generationOf(handle);
            const std::uint32_t word = m_slotWords[slot].word.load(std::memory_order_acquire);
            if ((word & 0xFFFF) == 0 || (word & 0xFFFF) != generation) {
                return {nullptr, false};
            }
            SubPath* path = m_slotPaths[slot].load(std::memory_order_acquire);
            // The slot may have been freed and taken again between the two reads.
            if (m_slotWords[slot].word.load(std::memory_order_acquire) != word) {
                return {nullptr, false};
            }
            return {path, (word & MARK_BIT) != 0};
        }

        HTrelline unlockedStartProcessing(std::uint32_t laneId, SubPath* subPath, bool mark);
        SubPath* remove(HTrelline handle, bool queueFinished);
        /// (path, kept); a kept path stays in its slot.
        std::pair<SubPath*, bool> endPath(HTrelline handle, PathAccessGuard& guard);
        std::uint32_t emergencyFinalize(std::uint32_t thresholdPercent, std::uint32_t maxCount);
        std::uint16_t nextGeneration(std::uint32_t slot) noexcept;
        std::uint32_t findFreeSlot(std::uint32_t start) const noexcept;
        std::uint32_t findNextKeptSlot(std::uint32_t start) const noexcept;

        template <typename F>
        void forEachProcessing(F&& f) const
        {
            for (SubPath* p = m_head; p != nullptr;) {
                SubPath* next = nextOf(p);
                f(p);
                p = next;
            }
        }
        std::vector<SubPath*>& finished() noexcept { return m_finished; }
        std::uint64_t processingCount() const noexcept { return m_processingCount; }
        std::uint32_t mainMarkCount() const noexcept { return m_mainMarks; }
        /// The bytes the lane holds for its slots.
        std::size_t memoryBytes() const noexcept;

    private:
        struct SlotWord {
            std::atomic<std::uint32_t> word{0}; // generation | mark << 16; 0 when free
            std::uint16_t generation = 0;       // survives the slot being freed
        };
        static constexpr std::uint32_t MARK_BIT = 1u << 16;

        static SubPath* nextOf(const SubPath* p) noexcept;
        static bool testBit(const std::vector<std::uint64_t>& bits, std::uint32_t i) noexcept
        {
            return (bits[i >> 6] >> (i & 63)) & 1;
        }
        static void setBit(std::vector<std::uint64_t>& bits, std::uint32_t i, bool v) noexcept
        {
            const std::uint64_t m = std::uint64_t{1} << (i & 63);
            bits[i >> 6] = v ? (bits[i >> 6] | m) : (bits[i >> 6] & ~m);
        }
        std::uint32_t findSetBit(const std::vector<std::uint64_t>& bits, std::uint32_t from,
                                 std::uint32_t to) const noexcept;
        void unlink(SubPath* p) noexcept;
        bool isCandidate(SubPath* p) const noexcept;
        bool finalizeCandidate(SubPath* p);

        const std::uint32_t m_capacity;
        TimeoutHandler* const m_timeoutHandler;
        std::int32_t m_lock = 0;
        std::atomic<std::uint32_t> m_used{0};
        std::uint32_t m_nextFree = 1;
        std::uint32_t m_lastTaken = 0;
        std::uint32_t m_mainMarks = 0;
        std::uint32_t m_keptCursor = 0;
        std::uint64_t m_processingCount = 0;
        SubPath* m_head = nullptr;
        SubPath* m_tail = nullptr;
        std::vector<SubPath*> m_finished;
        std::vector<std::uint64_t> m_freeSlots;
        std::vector<std::uint64_t> m_keptSlots;
        std::unique_ptr<SlotWord[]> m_slotWords;
        std::unique_ptr<std::atomic<SubPath*>[]> m_slotPaths;
    };

    SubPathAccessor(std::uint32_t perLaneSize, std::uint32_t initialLaneCount, bool adaptive,
                    TimeoutHandler* timeoutHandler = nullptr);
    ~SubPathAccessor();
    SubPathAccessor(const SubPathAccessor&) = delete;
    SubPathAccessor& operator=(const SubPathAccessor&) = delete;

    /// Puts a started sub-path into a free slot of the selector's lane; 0 (the sub-path stays
    /// with the caller) when that lane is full.
    HTrelline startPathProcessing(Correlation& correlation, std::uint32_t laneSelector,
                                  SubPathUniquePtr& subPath, bool mark);
    /// The slot path of a handle and its mark, or null; no lock.
    std::pair<SubPath*, bool> find(HTrelline handle) const noexcept;
    /// The sub-path an API call may work on, held by the guard, or null.
    SubPath* accessPath(Correlation& correlation, HTrelline handle, PathAccessGuard& guard,
                        const char* apiName, SubPath** found = nullptr);
    bool isIgnored(HTrelline handle);
    bool isRunning(HTrelline handle);
    /// (slot path, ended path); both null when the handle names no running slot path.
    std::pair<SubPath*, SubPath*> endPath(Correlation& correlation, HTrelline handle,
                                          PathAccessGuard& guard);
    /// kind 1 times the path out, kind 2 stops it; false when it is in use or gone.
    bool timeOutPath(Correlation& correlation, int kind, SubPath* subPath, HTrelline handle);

    /// Takes a running path out of its slot (not into the finished vector), under the lane
    /// lock; the path, or null when the handle names no running path.
    SubPath* removePath(HTrelline handle);
    void takeFinishedPaths(std::vector<SubPath*>& out);
    void collectFinishedPaths(std::vector<SubPath*>& out);
    void collectProcessingPaths(std::vector<SubPath*>& out);
    void returnUnprocessedPaths(const std::vector<SubPath*>& paths);
    void snapshotProcessingPaths(std::vector<SubPath*>& paths, std::vector<HTrelline>& handles);
    void enforceFinalizeAllMainPaths();
    void finalizeAllFinalizableMainPaths();
    void deleteAllWithoutProcessing(Correlation& correlation);
    /// At shutdown: the paths still in slots and those finished but not sent, at info.
    void logShutdownCounts(util::Log& log);

    bool growToConfiguredLanes(std::uint32_t configuredCount, util::Log& log);
    bool expandLanesOnHighLoad(bool enabled, bool pathsSkipped, util::Log& log);
    void addLanes(std::uint32_t newCount);
    /// In a forked child: the lane locks of the parent's other threads are dropped.
    void resetLocksAfterFork() noexcept;

    std::uint32_t getMaxCapacity() const noexcept;
    std::uint32_t getUsedCount() const noexcept;
    /// The bytes the lanes in use hold for their slots.
    std::size_t getMemoryBytes() const noexcept;
    std::string getCurrentStateString() const;
    std::uint32_t activeLanes() const noexcept
    {
        return m_activeLanes.load(std::memory_order_acquire);
    }
    std::uint32_t perLaneSize() const noexcept { return m_perLaneSize; }
    bool isAdaptive() const noexcept { return m_adaptive; }

private:
    Lane* laneOf(HTrelline handle) const noexcept;
    template <typename F>
    void forEachLaneLocked(F&& f);

    std::array<std::unique_ptr<Lane>, MAX_SUBPATHACCESSOR_LANES> m_lanes;
    const std::uint32_t m_perLaneSize;
    std::atomic<std::uint32_t> m_activeLanes{0};
    const bool m_adaptive;
    TimeoutHandler* const m_timeoutHandler;
};

} // namespace correlation
