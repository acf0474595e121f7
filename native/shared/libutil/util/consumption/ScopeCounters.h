#pragma once

#include <osapi/InfoBase.h>
#include <util/AtomicReadWriteLock.h>
#include <util/RuntimeProperty.h>
#include <util/consumption/Consumption.h>

#include <atomic>
#include <cstdint>

namespace util::consumption {

/// The cumulative counters of one scope. Executions at the counting level only bump the
/// atomic call counter; timed executions add under the record's word. A snapshot folds the
/// call counter into the 64-bit total, so no count is lost between visits.
class ScopeCounters {
public:
    ScopeCounters(const RuntimeIntegerProperty& levelProperty, const osapi::InfoBase& osInfo);

    ScopeCounters(const ScopeCounters&) = delete;
    ScopeCounters& operator=(const ScopeCounters&) = delete;

    /// The level copied from the property when the counters were made or last visited.
    int getLevel() const noexcept { return m_level.load(std::memory_order_relaxed); }

    void addCall() noexcept { m_calls.fetch_add(1, std::memory_order_relaxed); }
    /// One execution with its elapsed time.
    void addCall(std::uint64_t realNanos) noexcept;
    /// One execution with its elapsed and CPU times.
    void addCall(std::uint64_t userNanos, std::uint64_t systemNanos,
                 std::uint64_t realNanos) noexcept;

    /// Refreshes the level from the property and returns the totals (user, system, real,
    /// calls).
    Consumption snapshot() noexcept;

    const osapi::InfoBase& getOsInfo() const noexcept { return m_osInfo; }

private:
    std::atomic<std::int32_t> m_level;
    AtomicReadWriteLock m_lock;
    // Guarded by m_lock.
    std::uint64_t m_user = 0;
    std::uint64_t m_system = 0;
    std::uint64_t m_real = 0;
    std::atomic<std::uint32_t> m_calls{0};
    osapi::InfoBase m_osInfo;
    RuntimeIntegerProperty m_levelProperty;
    // Guarded by m_lock: the values of the last snapshot and all calls folded in so far.
    Consumption m_lastVisit;
    std::uint64_t m_totalCalls = 0;
};

} // namespace util::consumption
