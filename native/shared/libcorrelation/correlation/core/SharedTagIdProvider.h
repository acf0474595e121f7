#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// The tag-id counter shared by the worker processes of a forking server, so that their paths
/// never get the same tag id. The counter word lies in memory shared between the processes;
/// its creator keeps it mapped for as long as this provider lives.
class SharedTagIdProvider {
public:
    explicit SharedTagIdProvider(std::atomic<std::uint32_t>* sharedCounter) noexcept
        : m_counter(sharedCounter)
    {
    }

    /// The counter's value before this call; the counter moves on by one.
    std::uint32_t next() noexcept { return m_counter->fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t>* m_counter;
};

} // namespace correlation
