#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace correlation {

namespace perthreadcounters {
// The last set the thread used, the fast path of increment: plain thread-locals, reached
// without the initialisation check that a thread-local with a destructor brings to every use.
constinit inline thread_local std::uint64_t t_lastId = 0;
constinit inline thread_local std::atomic<std::int64_t>* t_lastCells = nullptr;
} // namespace perthreadcounters

/// A few counters that every tracing thread bumps on each call: each thread counts in cells of
/// its own (a plain load and store, no locked instruction, no shared cache line), and a reader
/// sums the cells of all threads. A thread that ends adds its counts to the retired sums.
class PerThreadCounters {
public:
    static constexpr std::size_t COUNTERS = 5;

    PerThreadCounters();
    ~PerThreadCounters();
    PerThreadCounters(const PerThreadCounters&) = delete;
    PerThreadCounters& operator=(const PerThreadCounters&) = delete;

    /// Inlined: a method enter bumps two of these on every call.
    void increment(std::size_t index) noexcept
    {
        std::atomic<std::int64_t>* cells = perthreadcounters::t_lastId == m_id
                                               ? perthreadcounters::t_lastCells
                                               : cellsOfThisThread();
        if (cells == nullptr) [[unlikely]] {
            incrementShared(index);
            return;
        }
        // Only this thread writes its cells: a load and a store make the increment.
        cells[index].store(cells[index].load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    }
    /// All threads' counts of the counter since construction (a moment's view).
    std::int64_t sum(std::size_t index) const noexcept;

    struct Registry;

private:
    std::atomic<std::int64_t>* cellsOfThisThread() noexcept;
    /// The count of a thread without cells of its own (exiting, or none left).
    void incrementShared(std::size_t index) noexcept;

    std::shared_ptr<Registry> m_registry;
    std::uint64_t m_id;
};

} // namespace correlation
