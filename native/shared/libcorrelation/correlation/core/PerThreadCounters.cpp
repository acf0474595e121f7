#include <correlation/core/PerThreadCounters.h>

#include <util/ThreadExitKey.h>

#include <algorithm>
#include <new>
#include <vector>

#include <pthread.h>

namespace correlation {

namespace {

constexpr std::size_t SLOTS = 256;

std::atomic<std::uint64_t> g_nextId{1};

} // namespace

/// The cells of up to SLOTS threads, each slot claimed by one thread at a time; threads beyond
/// that count in the shared overflow cells.
struct PerThreadCounters::Registry {
    struct alignas(64) Slot {
        std::atomic<bool> claimed{false};
        std::array<std::atomic<std::int64_t>, COUNTERS> cells{};
    };
    std::array<Slot, SLOTS> slots;
    alignas(64) std::array<std::atomic<std::int64_t>, COUNTERS> overflow{};

    /// A free slot, its cells zero, or null.
    Slot* claim() noexcept
    {
        for (Slot& slot : slots) {
            bool expected = false;
            if (!slot.claimed.load(std::memory_order_relaxed) &&
                slot.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                return &slot;
            }
        }
        return nullptr;
    }

    /// Moves a slot's counts to the overflow cells and frees it.
    void retire(Slot& slot) noexcept
    {
        for (std::size_t i = 0; i < COUNTERS; ++i) {
            overflow[i].fetch_add(slot.cells[i].exchange(0, std::memory_order_relaxed),
                                  std::memory_order_relaxed);
        }
        slot.claimed.store(false, std::memory_order_release);
    }
};

namespace {

using perthreadcounters::t_lastCells;
using perthreadcounters::t_lastId;

// Set once the thread's slots are given back: later counts of the exiting thread go to the
// shared cells.
constinit thread_local bool t_slotsGone = false;

// The slots this thread holds, by counter set; given back when the thread ends, if their set
// still exists.
struct ThreadSlots {
    struct Entry {
        std::uint64_t id;
        std::weak_ptr<PerThreadCounters::Registry> registry;
        std::atomic<std::int64_t>* cells;
        void* slot;
    };
    std::vector<Entry> entries;

    ~ThreadSlots()
    {
        t_lastId = 0;
        t_lastCells = nullptr;
        t_slotsGone = true;
        for (Entry& entry : entries) {
            if (const auto registry = entry.registry.lock()) {
                registry->retire(*static_cast<PerThreadCounters::Registry::Slot*>(entry.slot));
            }
        }
    }
};

// Made at the thread's first count, freed by its thread-exit hook when the thread ends. A
// thread-local object with a destructor would do the same, but registering it costs each new
// thread a search through every loaded object under the dynamic linker's lock (a server that
// runs each request on a thread of its own pays it per request).
constinit thread_local ThreadSlots* t_slots = nullptr;

void releaseSlots(void* slots) noexcept
{
    t_slots = nullptr;
    delete static_cast<ThreadSlots*>(slots);
}

/// The calling thread's slots, made at its first call; null when they cannot be made.
ThreadSlots* slotsOfThisThread() noexcept
{
    if (t_slots != nullptr) {
        return t_slots;
    }
    // Without the key (none could be made) the thread counts in the shared cells.
    if (util::threadExitKey<&releaseSlots>() == nullptr) {
        return nullptr;
    }
    auto* slots = new (std::nothrow) ThreadSlots;
    if (slots == nullptr) {
        return nullptr;
    }
    if (!util::runAtThreadExit<&releaseSlots>(slots)) {
        delete slots;
        return nullptr;
    }
    t_slots = slots;
    return slots;
}

} // namespace

PerThreadCounters::PerThreadCounters()
    : m_registry(std::make_shared<Registry>()),
      m_id(g_nextId.fetch_add(1, std::memory_order_relaxed))
{
}

PerThreadCounters::~PerThreadCounters() = default;

std::atomic<std::int64_t>* PerThreadCounters::cellsOfThisThread() noexcept
{
    if (t_slotsGone) {
        return nullptr;
    }
    ThreadSlots* own = slotsOfThisThread();
    if (own == nullptr) {
        return nullptr;
    }
    ThreadSlots& slots = *own;
    for (const ThreadSlots::Entry& entry : slots.entries) {
        if (entry.id == m_id) {
            t_lastId = m_id;
            t_lastCells = entry.cells;
            return entry.cells;
        }
    }
    try {
        // Entries of sets that are gone make room first.
        std::erase_if(slots.entries,
                      [](const ThreadSlots::Entry& entry) { return entry.registry.expired(); });
        Registry::Slot* slot = m_registry->claim();
        if (slot == nullptr) {
            return nullptr;
        }
        try {
            slots.entries.push_back({m_id, m_registry, slot->cells.data(), slot});
        } catch (...) {
            m_registry->retire(*slot);
            return nullptr;
        }
        t_lastId = m_id;
        t_lastCells = slot->cells.data();
        return slot->cells.data();
    } catch (...) {
        return nullptr;
    }
}

void PerThreadCounters::incrementShared(std::size_t index) noexcept
{
    m_registry->overflow[index].fetch_add(1, std::memory_order_relaxed);
}

std::int64_t PerThreadCounters::sum(std::size_t index) const noexcept
{
    std::int64_t total = m_registry->overflow[index].load(std::memory_order_relaxed);
    for (const Registry::Slot& slot : m_registry->slots) {
        total += slot.cells[index].load(std::memory_order_relaxed);
    }
    return total;
}

} // namespace correlation
