#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// A process-wide cached monotonic time stamp (basics::time::monotonicNanos), which the hot
/// paths read instead of a clock. It is refreshed at a few chosen moments: at the start of each
/// sending cycle, and, after the sender asked for it before waiting, by the next path start.
class CoarseClock {
public:
    /// The cached stamp: one atomic load, inlined into the hot paths.
    static std::int64_t now() noexcept { return s_stamp.load(std::memory_order_relaxed); }
    /// With true: stores the current time and clears a pending request.
    static void update(bool doUpdate) noexcept;
    static void requestUpdate() noexcept;
    /// The current time, stored, when a request was pending; otherwise 0 and the stamp stays.
    static std::int64_t updateIfRequested() noexcept;

private:
    static inline std::atomic<std::int64_t> s_stamp{0};
    static inline std::atomic<bool> s_updateRequested{false};
};

} // namespace correlation
