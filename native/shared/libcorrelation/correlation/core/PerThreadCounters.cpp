#include <correlation/core/PerThreadCounters.h>

#include <algorithm>
#include <new>
#include <vector>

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
    // The last set used: the fast path of increment.
    std::uint64_t lastId = 0;
    std::atomic<std::int64_t>* lastCells = nullptr;

    ~ThreadSlots()
    {
        for (Entry& entry : entries) {
            if (const auto registry = entry.registry.lock()) {
                registry->retire(*static_cast<PerThreadCounters::Registry::Slot*>(entry.slot));
            }
        }
    }
};

thread_local ThreadSlots t_slots;

} // namespace

PerThreadCounters::PerThreadCounters()
    : m_registry(std::make_shared<Registry>()),
      m_id(g_nextId.fetch_add(1, std::memory_order_relaxed))
{
}

PerThreadCounters::~PerThreadCounters() = default;

std::atomic<std::int64_t>* PerThreadCounters::cellsOfThisThread() noexcept
{
    ThreadSlots& slots = t_slots;
    for (const ThreadSlots::Entry& entry : slots.entries) {
        if (entry.id == m_id) {
            slots.lastId = m_id;
            slots.lastCells = entry.cells;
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
        slots.lastId = m_id;
        slots.lastCells = slot->cells.data();
        return slot->cells.data();
    } catch (...) {
        return nullptr;
    }
}

void PerThreadCounters::increment(std::size_t index) noexcept
{
    ThreadSlots& slots = t_slots;
    std::atomic<std::int64_t>* cells =
        slots.lastId == m_id ? slots.lastCells : cellsOfThisThread();
    if (cells == nullptr) [[unlikely]] {
        m_registry->overflow[index].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only this thread writes its cells: a load and a store make the increment.
    cells[index].store(cells[index].load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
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
