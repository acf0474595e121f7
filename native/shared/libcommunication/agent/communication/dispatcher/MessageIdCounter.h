#pragma once

#include <atomic>
#include <cstdint>

namespace agent::communication::dispatcher {

/// The ids of outgoing messages, shared by every sender of the process: 1, 2, 3, ...
class MessageIdCounter {
public:
    /// The current value; the counter then moves on by one.
    std::uint32_t next() noexcept { return m_value.fetch_add(1, std::memory_order_relaxed); }
    /// The id the next call of next() returns.
    std::uint32_t current() const noexcept { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> m_value{1};
};

} // namespace agent::communication::dispatcher
