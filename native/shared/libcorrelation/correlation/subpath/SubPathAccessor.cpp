#include <correlation/subpath/SubPathAccessor.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/TimeoutHandler.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace correlation {

namespace {

constexpr std::uint32_t ENFORCED_LANES = 6;
constexpr std::uint32_t FIRST_PASS_VISITS = 8;
constexpr std::uint32_t MAIN_MARKS_PER_KEPT_VISIT = 200;

std::vector<std::uint64_t> bitSet(std::uint32_t bits, bool value)
{
    return std::vector<std::uint64_t>((bits + 63) / 64, value ? ~std::uint64_t{0} : 0);
}

} // namespace

// ---- Lane ----

SubPathAccessor::Lane::Lane(std::uint32_t size, TimeoutHandler* timeoutHandler)
    : m_capacity(size + 1), m_timeoutHandler(timeoutHandler)
{
    UTIL_ASSERT_TEXT(m_capacity > 1, "mInitialSize>1");
    m_finished.reserve(m_capacity);
    m_freeSlots = bitSet(m_capacity, true);
    m_keptSlots = bitSet(m_capacity, false);
    m_slotWords = std::make_unique<SlotWord[]>(m_capacity);
    m_slotPaths = std::make_unique<std::atomic<SubPath*>[]>(m_capacity);
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
        m_slotPaths[i].store(nullptr, std::memory_order_relaxed);
    }
}

std::size_t SubPathAccessor::Lane::memoryBytes() const noexcept
{
    return sizeof(Lane) + std::size_t{m_capacity} * (sizeof(SlotWord) + sizeof(SubPath*) * 2) +
           (m_freeSlots.capacity() + m_keptSlots.capacity()) * sizeof(std::uint64_t);
}

SubPath* SubPathAccessor::Lane::nextOf(const SubPath* p) noexcept
{
    return p->m_listNext;
}

std::uint16_t SubPathAccessor::Lane::nextGeneration(std::uint32_t slot) noexcept
{
    std::uint16_t generation = static_cast<std::uint16_t>(m_slotWords[slot].generation + 1);
    if (generation == 0) {
        generation = 1;
    }
    m_slotWords[slot].generation = generation;
    return generation;
}

std::uint32_t SubPathAccessor::Lane::findSetBit(const std::vector<std::uint64_t>& bits,
                                                std::uint32_t from, std::uint32_t to) const noexcept
{
    // First set bit in [from, to), else 0.
    for (std::uint32_t i = from; i < to;) {
        std::uint64_t w = bits[i >> 6] >> (i & 63);
        if (w != 0) {
            const std::uint32_t found = i + static_cast<std::uint32_t>(std::countr_zero(w));
            return found < to ? found : 0;
        }
        i = (i | 63) + 1;
    }
    return 0;
}

std::uint32_t SubPathAccessor::Lane::findFreeSlot(std::uint32_t start) const noexcept
{
    std::uint32_t slot = findSetBit(m_freeSlots, start + 1, m_capacity);
    if (slot == 0) {
        slot = findSetBit(m_freeSlots, 1, m_capacity);
    }
    return slot;
}

std::uint32_t SubPathAccessor::Lane::findNextKeptSlot(std::uint32_t start) const noexcept
{
    std::uint32_t slot = findSetBit(m_keptSlots, start + 1, m_capacity);
    if (slot == 0) {
        slot = findSetBit(m_keptSlots, 1, m_capacity);
    }
    return slot;
}

HTrelline SubPathAccessor::Lane::unlockedStartProcessing(std::uint32_t laneId, SubPath* subPath,
                                                         bool mark)
{
    UTIL_ASSERT_TEXT(subPath != nullptr && laneId < MAX_SUBPATHACCESSOR_LANES,
                     "subPath!=nullptr && laneId<MAX_SUBPATHACCESSOR_LANES");
    std::uint32_t slot = m_nextFree;
    if (slot == 0) {
        slot = findFreeSlot(m_lastTaken);
    }
    if (slot == 0 || slot >= m_capacity) {
        return 0;
    }
    const std::uint16_t generation = nextGeneration(slot);
    m_slotPaths[slot].store(subPath, std::memory_order_release);
    m_slotWords[slot].word.store(generation | (mark ? MARK_BIT : 0u), std::memory_order_release);
    setBit(m_freeSlots, slot, false);
    setBit(m_keptSlots, slot, false);
    // Written under the lane lock only: a plain store, no read-modify-write.
    m_used.store(m_used.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_nextFree = 0;
    m_lastTaken = slot;
    if (mark) {
        ++m_mainMarks;
    }
    const HTrelline h = handle::makeSlotHandle(laneId, generation, slot);
    subPath->publishHandle(h);
    subPath->m_listNext = nullptr;
    subPath->m_listPrev = m_tail;
    if (m_tail != nullptr) {
        m_tail->m_listNext = subPath;
    } else {
        m_head = subPath;
    }
    m_tail = subPath;
    ++m_processingCount;
    return h;
}

void SubPathAccessor::Lane::unlink(SubPath* p) noexcept
{
    if (p->m_listPrev != nullptr) {
        p->m_listPrev->m_listNext = p->m_listNext;
    } else {
        m_head = p->m_listNext;
    }
    if (p->m_listNext != nullptr) {
        p->m_listNext->m_listPrev = p->m_listPrev;
    } else {
        m_tail = p->m_listPrev;
    }
    p->m_listPrev = nullptr;
    p->m_listNext = nullptr;
}

SubPath* SubPathAccessor::Lane::remove(HTrelline h, bool queueFinished)
{
    const std::uint32_t slot = handle::slotOf(h);
    if (slot == 0 || slot >= m_capacity) {
        return nullptr;
    }
    const std::uint32_t word = m_slotWords[slot].word.load(std::memory_order_relaxed);
    if ((word & 0xFFFF) == 0 || (word & 0xFFFF) != handle::generationOf(h)) {
        return nullptr;
    }
    SubPath* path = m_slotPaths[slot].load(std::memory_order_relaxed);
    if ((word & MARK_BIT) != 0) {
        --m_mainMarks;
    }
    m_slotWords[slot].word.store(0, std::memory_order_release);
    m_slotPaths[slot].store(nullptr, std::memory_order_release);
    m_used.store(m_used.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    unlink(path);
    --m_processingCount;
    if (queueFinished) {
        m_finished.push_back(path);
    }
    setBit(m_freeSlots, slot, true);
    setBit(m_keptSlots, slot, false);
    m_nextFree = slot;
    // Every way out of a slot passes here, so a long-runner's place cannot stay taken.
    if (m_timeoutHandler != nullptr) {
        m_timeoutHandler->pathLeftSlot(*path);
    }
    return path;
}

std::pair<SubPath*, bool> SubPathAccessor::Lane::endPath(HTrelline h, PathAccessGuard& guard)
{
    auto [path, mark] = find(h);
    if (path == nullptr) {
        return {nullptr, false};
    }
    const bool keep = mark && path->isLocalLinkRequested();
    if (handle::localIndexOf(h) != 0 && !keep) {
        return {nullptr, false}; // only a kept main path has local paths to end
    }
    if (keep) {
        setBit(m_keptSlots, handle::slotOf(h), true);
        return {path, true};
    }
    guard.enterApi(path, "endPath", false);
    remove(h, true);
    if (mark) {
        path->switchOffV2Addon();
    }
    return {path, false};
}

bool SubPathAccessor::Lane::isCandidate(SubPath* p) const noexcept
{
    return p->isEnded() && p->isMainPath() && !p->isFinalized() && !p->isInUse();
}

bool SubPathAccessor::Lane::finalizeCandidate(SubPath* p)
{
    if (!isCandidate(p)) {
        return false;
    }
    PathAccessGuard guard;
    if (!guard.enterApi(p, "emergencyFinalize", true)) {
        return false;
    }
    if (!p->hasMainPathInfo() || !p->tryToEmergencyDisableLocalPaths()) {
        return false;
    }
    return remove(p->handle(), true) != nullptr;
}

std::uint32_t SubPathAccessor::Lane::emergencyFinalize(std::uint32_t thresholdPercent,
                                                       std::uint32_t maxCount)
{
    if (m_mainMarks == 0 || thresholdPercent == 0 ||
        std::uint64_t{used()} * 100 / (m_capacity - 1) < thresholdPercent) {
        return 0;
    }
    std::uint32_t count = 0;
    std::uint32_t visits = 0;
    for (SubPath* p = m_head; p != nullptr && visits < FIRST_PASS_VISITS; ++visits) {
        SubPath* next = p->m_listNext;
        if (finalizeCandidate(p) && ++count >= maxCount) {
            return count;
        }
        p = next;
    }
    if (m_mainMarks + 1 >= MAIN_MARKS_PER_KEPT_VISIT) {
        std::uint32_t budget = (m_mainMarks + 1) / MAIN_MARKS_PER_KEPT_VISIT;
        while (budget-- > 0) {
            const std::uint32_t slot = findNextKeptSlot(m_keptCursor);
            if (slot == 0) {
                break;
            }
            m_keptCursor = slot;
            SubPath* p = m_slotPaths[slot].load(std::memory_order_relaxed);
            if (p != nullptr && finalizeCandidate(p) && ++count >= maxCount) {
                return count;
            }
        }
    }
    return count;
}

// ---- SubPathAccessor ----

SubPathAccessor::SubPathAccessor(std::uint32_t perLaneSize, std::uint32_t initialLaneCount,
                                 bool adaptive, TimeoutHandler* timeoutHandler)
    : m_perLaneSize(perLaneSize), m_adaptive(adaptive), m_timeoutHandler(timeoutHandler)
{
    UTIL_ASSERT_TEXT(initialLaneCount >= 1u && initialLaneCount <= MAX_SUBPATHACCESSOR_LANES,
                     "initialLaneCount>=1u && initialLaneCount<=MAX_SUBPATHACCESSOR_LANES");
    addLanes(initialLaneCount);
}

SubPathAccessor::~SubPathAccessor() = default;

SubPathAccessor::Lane* SubPathAccessor::laneOf(HTrelline h) const noexcept
{
    if (h == 0) {
        return nullptr;
    }
    const std::uint32_t lane = handle::laneOf(h);
    if (lane >= activeLanes()) {
        return nullptr;
    }
    return m_lanes[lane].get();
}

template <typename F>
void SubPathAccessor::forEachLaneLocked(F&& f)
{
    const std::uint32_t lanes = activeLanes();
    for (std::uint32_t i = 0; i < lanes; ++i) {
        Lane& lane = *m_lanes[i];
        util::detail::SpinWordGuard lock(lane.lockWord());
        f(lane);
    }
}

HTrelline SubPathAccessor::startPathProcessing(Correlation& correlation, std::uint32_t laneSelector,
                                               SubPathUniquePtr& subPath, bool mark)
{
    const std::uint32_t activeLanes = this->activeLanes();
    UTIL_ASSERT_TEXT(activeLanes > 0u && activeLanes <= MAX_SUBPATHACCESSOR_LANES,
                     "activeLanes>0u && activeLanes<=MAX_SUBPATHACCESSOR_LANES");
    const std::uint32_t laneId = laneSelector % activeLanes;
    Lane& lane = *m_lanes[laneId];
    util::detail::SpinWordGuard lock(lane.lockWord());
    const auto& settings = correlation.config().current();
    const std::uint32_t finalized = lane.emergencyFinalize(settings.maxMainPathPercentage,
                                                           settings.maxEmergencyFinalizablePaths);
    if (finalized > 0) {
        correlation.state().counters().values[CorrelationState::EMERGENCY_FINALIZED].fetch_add(
            finalized, std::memory_order_relaxed);
    }
    const HTrelline h = lane.unlockedStartProcessing(laneId, subPath.get(), mark);
    if (h != 0) {
        static_cast<void>(subPath.release());
    }
    return h;
}

std::pair<SubPath*, bool> SubPathAccessor::find(HTrelline h) const noexcept
{
    const Lane* lane = laneOf(h);
    return lane == nullptr ? std::pair<SubPath*, bool>{nullptr, false} : lane->find(h);
}

SubPath* SubPathAccessor::accessPath(Correlation& correlation, HTrelline h, PathAccessGuard& guard,
                                     const char* apiName, SubPath** found)
{
    auto [path, mark] = find(h);
    if (found != nullptr) {
        *found = path;
    }
    // Pooled sub-paths are never freed while the Correlation lives, but one found here may
    // have left its slot and been handed to another path since; its handle tells.
    if (path == nullptr) {
        return nullptr;
    }
    if (handle::localIndexOf(h) != 0) {
        if (!mark) {
            return nullptr;
        }
        // A local path is reached through its main path's registry; the main path is held
        // (by its access count) so that it and its local paths stay while the call works.
        SubPath* mainPath = path;
        guard.attachSecond(mainPath);
        if (mainPath->handle() != (h & handle::MAIN_HANDLE_MASK) || mainPath->isFinalized() ||
            !mainPath->hasMainPathInfo()) {
            return nullptr;
        }
        path = mainPath->subPathV2AddOn.main()->getLocalPath(h).first;
        if (found != nullptr) {
            *found = path;
        }
        if (path == nullptr) {
            return nullptr;
        }
    } else if (path->handle() != h) {
        return nullptr;
    } else if (mark && path->isFinalized()) {
        return nullptr;
    }
    const char* other = path->apiName();
    if (!guard.enterApi(path, apiName, false)) {
        if (path->handle() == h) {
            path->warnAccessConflict(correlation, apiName, other);
        }
        return nullptr;
    }
    // Counted in: the path cannot go back to the pool now, so one more look settles whether
    // it is still the path of this handle.
    if (path->handle() != h) {
        guard.release();
        return nullptr;
    }
    // The path's own add-on says whether it may still be used after its end.
    if ((path->isEnded() && (path->isNormalPath() || path->isV2AddonSwitchedOff())) ||
        path->isTimedOut() || path->isStopped() || path->isAccessConflictWarned()) {
        return nullptr;
    }
    return path;
}

bool SubPathAccessor::isIgnored(HTrelline h)
{
    Lane* lane = laneOf(h);
    if (lane == nullptr) {
        return false;
    }
    util::detail::SpinWordGuard lock(lane->lockWord());
    SubPath* path = lane->find(h).first;
    return path != nullptr && path->isIgnored();
}

bool SubPathAccessor::isRunning(HTrelline h)
{
    Lane* lane = laneOf(h);
    if (lane == nullptr) {
        return false;
    }
    util::detail::SpinWordGuard lock(lane->lockWord());
    auto [path, mark] = lane->find(h);
    if (path != nullptr && handle::localIndexOf(h) != 0) {
        if (!mark || path->handle() != (h & handle::MAIN_HANDLE_MASK) || path->isFinalized() ||
            !path->hasMainPathInfo()) {
            return false;
        }
        path = path->subPathV2AddOn.main()->getLocalPath(h).first;
    } else if (path != nullptr && mark && path->isFinalized()) {
        return false;
    }
    if (path == nullptr || path->isCompleted()) {
        return false;
    }
    return !path->isEnded() && !path->isTimedOut() && !path->isStopped();
}

std::pair<SubPath*, SubPath*> SubPathAccessor::endPath(Correlation& /*correlation*/, HTrelline h,
                                                       PathAccessGuard& guard)
{
    Lane* lane = laneOf(h);
    if (lane == nullptr) {
        return {nullptr, nullptr};
    }
    std::pair<SubPath*, bool> ended;
    {
        util::detail::SpinWordGuard lock(lane->lockWord());
        ended = lane->endPath(h, guard);
    }
    SubPath* path = ended.first;
    if (path == nullptr) {
        return {nullptr, nullptr};
    }
    if (path->skippedNodeCount() == 0) {
        path->touchCoarseLastActivity(CoarseClock::now());
    }
    if (ended.second && handle::localIndexOf(h) != 0) {
        // The main path stays in its slot; the local path of the handle is the one that ends.
        guard.attachSecond(path);
        if (path->handle() != (h & handle::MAIN_HANDLE_MASK) || !path->hasMainPathInfo()) {
            return {path, nullptr};
        }
        SubPath* local = path->subPathV2AddOn.main()->getLocalPath(h).first;
        if (local == nullptr) {
            return {path, nullptr};
        }
        guard.enterApi(local, "endPath", false);
        if (local->handle() != h) {
            return {path, nullptr};
        }
        if (local->skippedNodeCount() == 0) {
            local->touchCoarseLastActivity(CoarseClock::now());
        }
        return {path, local};
    }
    guard.enterApi(path, "endPath", false);
    return {path, path};
}

bool SubPathAccessor::timeOutPath(Correlation& correlation, int kind, SubPath* subPath, HTrelline h)
{
    Lane* lane = laneOf(h);
    if (lane == nullptr || subPath == nullptr) {
        return false;
    }
    {
        util::detail::SpinWordGuard lock(lane->lockWord());
        PathAccessGuard guard;
        if (lane->find(h).first != subPath || !guard.enterApi(subPath, "timeOutPath", true) ||
            lane->remove(h, true) == nullptr) {
            return false;
        }
    }
    subPath->setSendDelayRounds(5);
    auto& counters = correlation.state().counters();
    if (kind == 1) {
        subPath->timeOut(correlation);
        counters.increment(CorrelationState::TIMED_OUT);
    } else {
        subPath->stop(correlation);
        counters.increment(CorrelationState::STOPPED);
    }
    subPath->setCompleted();
    return true;
}

SubPath* SubPathAccessor::removePath(HTrelline h)
{
    Lane* lane = laneOf(h);
    if (lane == nullptr) {
        return nullptr;
    }
    util::detail::SpinWordGuard lock(lane->lockWord());
    return lane->remove(h, false);
}

void SubPathAccessor::takeFinishedPaths(std::vector<SubPath*>& out)
{
    out.clear();
    forEachLaneLocked([&](Lane& lane) {
        out.insert(out.end(), lane.finished().begin(), lane.finished().end());
        lane.finished().clear();
    });
}

void SubPathAccessor::collectFinishedPaths(std::vector<SubPath*>& out)
{
    out.clear();
    forEachLaneLocked(
        [&](Lane& lane) { out.insert(out.end(), lane.finished().begin(), lane.finished().end()); });
}

void SubPathAccessor::collectProcessingPaths(std::vector<SubPath*>& out)
{
    out.clear();
    forEachLaneLocked(
        [&](Lane& lane) { lane.forEachProcessing([&](SubPath* p) { out.push_back(p); }); });
}

void SubPathAccessor::returnUnprocessedPaths(const std::vector<SubPath*>& paths)
{
    for (SubPath* p : paths) {
        Lane* lane = laneOf(p->handle());
        if (lane == nullptr) {
            lane = m_lanes[0].get();
        }
        util::detail::SpinWordGuard lock(lane->lockWord());
        lane->finished().push_back(p);
    }
}

void SubPathAccessor::snapshotProcessingPaths(std::vector<SubPath*>& paths,
                                              std::vector<HTrelline>& handles)
{
    paths.clear();
    handles.clear();
    forEachLaneLocked([&](Lane& lane) {
        lane.forEachProcessing([&](SubPath* p) {
            paths.push_back(p);
            handles.push_back(p->handle());
        });
    });
}

void SubPathAccessor::enforceFinalizeAllMainPaths()
{
    forEachLaneLocked([](Lane& lane) {
        lane.forEachProcessing([](SubPath* p) {
            if (p->isMainPath() && !p->isFinalized()) {
                p->setFinalized();
            }
        });
    });
}

void SubPathAccessor::finalizeAllFinalizableMainPaths()
{
    forEachLaneLocked([](Lane& lane) {
        lane.forEachProcessing([&](SubPath* p) {
            if (p->isMainPath() && !p->isFinalized() && p->tryToEmergencyDisableLocalPaths()) {
                lane.remove(p->handle(), true);
            }
        });
    });
}

void SubPathAccessor::deleteAllWithoutProcessing(Correlation& correlation)
{
    std::vector<SubPath*> release;
    forEachLaneLocked([&](Lane& lane) {
        lane.forEachProcessing([&](SubPath* p) {
            if (p->isMainPath() && !p->isFinalized()) {
                p->setFinalized();
            }
            lane.remove(p->handle(), true);
        });
        release.insert(release.end(), lane.finished().begin(), lane.finished().end());
        lane.finished().clear();
    });
    // Released outside the lane locks: the pool has its own lock.
    for (SubPath* p : release) {
        correlation.releaseSubPath(p);
    }
}

void SubPathAccessor::addLanes(std::uint32_t newCount)
{
    newCount = std::min(newCount, MAX_SUBPATHACCESSOR_LANES);
    for (std::uint32_t i = activeLanes(); i < newCount; ++i) {
        m_lanes[i] = std::make_unique<Lane>(m_perLaneSize, m_timeoutHandler);
    }
    if (newCount > activeLanes()) {
        m_activeLanes.store(newCount, std::memory_order_release);
    }
}

bool SubPathAccessor::growToConfiguredLanes(std::uint32_t configuredCount, util::Log& log)
{
    const std::uint32_t target = std::min(configuredCount, MAX_SUBPATHACCESSOR_LANES);
    const std::uint32_t old = activeLanes();
    if (old >= target) {
        return false;
    }
    addLanes(target);
    util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                            "SubPathAccessor: active lanes grown from {} to {} (configured lane "
                            "count, max capacity now {})",
                            old, target, getMaxCapacity());
    return true;
}

bool SubPathAccessor::expandLanesOnHighLoad(bool enabled, bool pathsSkipped, util::Log& log)
{
    const std::uint32_t old = activeLanes();
    if (!enabled || !m_adaptive || old >= ENFORCED_LANES || !pathsSkipped) {
        return false;
    }
    addLanes(ENFORCED_LANES);
    util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                            "SubPathAccessor: high load (paths skipped due to pool / accessor "
                            "limits) detected, expanded active lanes from {} to {} (max capacity "
                            "now {})",
                            old, ENFORCED_LANES, getMaxCapacity());
    return true;
}

void SubPathAccessor::resetLocksAfterFork() noexcept
{
    const std::uint32_t lanes = activeLanes();
    for (std::uint32_t i = 0; i < lanes; ++i) {
        m_lanes[i]->lockWord() = 0;
    }
}

std::uint32_t SubPathAccessor::getMaxCapacity() const noexcept
{
    return (m_lanes[0]->capacity() - 1) * activeLanes();
}

std::size_t SubPathAccessor::getMemoryBytes() const noexcept
{
    std::size_t bytes = 0;
    const std::uint32_t lanes = activeLanes();
    for (std::uint32_t i = 0; i < lanes; ++i) {
        bytes += m_lanes[i]->memoryBytes();
    }
    return bytes;
}

std::uint32_t SubPathAccessor::getUsedCount() const noexcept
{
    std::uint32_t used = 0;
    const std::uint32_t lanes = activeLanes();
    for (std::uint32_t i = 0; i < lanes; ++i) {
        used += m_lanes[i]->used();
    }
    return used;
}

std::string SubPathAccessor::getCurrentStateString() const
{
    const std::uint32_t used = getUsedCount();
    const std::uint32_t max = getMaxCapacity();
    const std::uint32_t lanes = activeLanes();
    std::string state = fmt::format("ALL={}%({}/{}) lanes={}/{} ", std::uint64_t{used} * 100 / max,
                                    used, max, lanes, MAX_SUBPATHACCESSOR_LANES);
    for (std::uint32_t i = 0; i < lanes; ++i) {
        const Lane& lane = *m_lanes[i];
        fmt::format_to(std::back_inserter(state), "L{}={}%({}),", i,
                       std::uint64_t{lane.used()} * 100 / (lane.capacity() - 1), lane.used());
    }
    UTIL_ASSERT_TEXT(!state.empty(), "! state.empty()");
    state.pop_back();
    return state;
}

void SubPathAccessor::logShutdownCounts(util::Log& log)
{
    const auto report = [&log](const std::vector<SubPath*>& paths, const char* listName) {
        std::uint64_t count = 0;
        std::uint64_t notEnded = 0;
        std::uint64_t mainPaths = 0;
        std::uint64_t mainNotEnded = 0;
        std::uint64_t localPaths = 0;
        for (const SubPath* p : paths) {
            if (p->isMainPath()) {
                // A main path that has not ended counts itself among its local paths.
                const MainPathInfo& info = *p->subPathV2AddOn.main();
                ++mainPaths;
                localPaths += (p->isEnded() ? 0 : 1) + info.currentLocalPaths();
                mainNotEnded += (p->isEnded() ? 0 : 1) + info.unfinishedLocalPaths();
            } else {
                ++count;
                notEnded += p->isEnded() ? 0 : 1;
            }
        }
        if (count > 0) {
            util::Log::logFormatted(
                &log, util::Log::LEVEL_INFO,
                "Correlation shutdown: There are {} Paths (not ended {}) in {} Path List", count,
                notEnded, listName);
        }
        if (mainPaths > 0) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                    "Correlation shutdown: There are {} MainPaths, containing {} "
                                    "LocalPaths (not ended {}) in {} Path List",
                                    mainPaths, localPaths, mainNotEnded, listName);
        }
    };
    std::vector<SubPath*> paths;
    collectProcessingPaths(paths);
    report(paths, "Processing");
    paths.clear();
    collectFinishedPaths(paths);
    report(paths, "Finished");
}

} // namespace correlation
