#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// Allocation of attachments. So far only what the tracing core binds at construction and
/// reports: the limit it follows, the number in use and the release at the core's end.
class AttachmentPool {
public:
    /// The limit is read from the given cell at every allocation, so a configuration update
    /// reaches the pool at once; the cell must outlive the binding.
    void bindLimit(const std::atomic<std::uint32_t>* limit) noexcept { m_limit = limit; }
    /// The bound limit; 0 while none is bound.
    std::uint32_t getLimit() const noexcept
    {
        return m_limit != nullptr ? m_limit->load(std::memory_order_relaxed) : 0;
    }
    std::uint32_t getInUse() const noexcept { return m_inUse.load(std::memory_order_relaxed); }

    /// Called when the tracing core that used the pool goes: the limit binding is dropped.
    void release() noexcept { m_limit = nullptr; }

private:
    const std::atomic<std::uint32_t>* m_limit = nullptr;
    std::atomic<std::uint32_t> m_inUse{0};
};

} // namespace correlation
