#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace correlation {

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

    void increment(std::size_t index) noexcept;
    /// All threads' counts of the counter since construction (a moment's view).
    std::int64_t sum(std::size_t index) const noexcept;

    struct Registry;

private:
    std::atomic<std::int64_t>* cellsOfThisThread() noexcept;

    std::shared_ptr<Registry> m_registry;
    std::uint64_t m_id;
};

} // namespace correlation
