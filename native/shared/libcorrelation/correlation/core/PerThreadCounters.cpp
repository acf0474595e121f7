#include <correlation/core/PerThreadCounters.h>

#include <util/ThreadExitKey.h>

#include <new>
#include <utility>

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
// still exists. A process has one or two sets alive (one a correlation core), so a few entries
// in place do: a thread with more live sets than that counts the rest in their shared cells.
struct ThreadSlots {
    static constexpr std::size_t ENTRIES = 4;
    struct Entry {
        std::uint64_t id = 0;
        std::weak_ptr<PerThreadCounters::Registry> registry;
        std::atomic<std::int64_t>* cells = nullptr;
        void* slot = nullptr;
    };
    std::array<Entry, ENTRIES> entries{};
    std::size_t used = 0;

    ~ThreadSlots()
    {
        t_lastId = 0;
        t_lastCells = nullptr;
        t_slotsGone = true;
        for (std::size_t i = 0; i < used; ++i) {
            if (const auto registry = entries[i].registry.lock()) {
                registry->retire(*static_cast<PerThreadCounters::Registry::Slot*>(entries[i].slot));
            }
        }
    }

    /// Drops the entries of sets that are gone.
    void dropExpired() noexcept
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < used; ++i) {
            if (!entries[i].registry.expired()) {
                if (kept != i) {
                    entries[kept] = std::move(entries[i]);
                }
                ++kept;
            }
        }
        for (std::size_t i = kept; i < used; ++i) {
            entries[i] = Entry{};
        }
        used = kept;
    }
};

// The thread's slots live in its thread-local block, made at its first count and destroyed by
// its thread-exit hook (the block outlives the thread's key destructors): no heap block for a
// thread's first path. A thread-local object with a destructor would do the same, but
// registering it costs each new thread a search through every loaded object under the dynamic
// linker's lock (a server that runs each request on a thread of its own pays it per request).
alignas(ThreadSlots) constinit thread_local unsigned char t_slotsRoom[sizeof(ThreadSlots)];
constinit thread_local ThreadSlots* t_slots = nullptr;

void releaseSlots(void* slots) noexcept
{
    t_slots = nullptr;
    static_cast<ThreadSlots*>(slots)->~ThreadSlots();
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
    auto* slots = new (t_slotsRoom) ThreadSlots;
    if (!util::runAtThreadExit<&releaseSlots>(slots)) {
        slots->~ThreadSlots();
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
    for (std::size_t i = 0; i < slots.used; ++i) {
        if (slots.entries[i].id == m_id) {
            t_lastId = m_id;
            t_lastCells = slots.entries[i].cells;
            return slots.entries[i].cells;
        }
    }
    // Entries of sets that are gone make room first.
    slots.dropExpired();
    if (slots.used == ThreadSlots::ENTRIES) {
        return nullptr;
    }
    Registry::Slot* slot = m_registry->claim();
    if (slot == nullptr) {
        return nullptr;
    }
    slots.entries[slots.used++] = {m_id, m_registry, slot->cells.data(), slot};
    t_lastId = m_id;
    t_lastCells = slot->cells.data();
    return slot->cells.data();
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
