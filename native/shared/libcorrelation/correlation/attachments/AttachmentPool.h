#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace correlation {

class Attachment;

/// The attachment limit is reached.
class PoolShortageException : public std::exception {};

/// The one place where attachments are made: a counting allocator with a hard limit. Each
/// attachment goes out as a shared pointer whose deleter counts it back, once it can take the
/// attachment's spin word (a thread still working on it keeps it alive).
class AttachmentPool {
public:
    AttachmentPool() noexcept = default;
    /// A pool with a fixed limit of its own.
    explicit AttachmentPool(std::uint32_t limit) noexcept : m_ownLimit(limit)
    {
        m_limit = &m_ownLimit;
    }
    AttachmentPool(const AttachmentPool&) = delete;
    AttachmentPool& operator=(const AttachmentPool&) = delete;

    /// The limit is read from the given cell at every allocation, so a configuration update
    /// reaches the pool at once; the cell must outlive the binding.
    void bindLimit(const std::atomic<std::uint32_t>* limit) noexcept { m_limit = limit; }
    /// The bound limit; 0 while none is bound.
    std::uint32_t getLimit() const noexcept
    {
        const std::atomic<std::uint32_t>* limit = m_limit;
        return limit != nullptr ? limit->load(std::memory_order_relaxed) : 0;
    }
    std::uint32_t getInUse() const noexcept { return m_inUse.load(std::memory_order_relaxed); }

    /// A new attachment of the kind. Throws PoolShortageException at the limit and
    /// util::IllegalArgumentException "Can't allocate unknown attachment type: <type>".
    /// Concurrent callers at the limit may overshoot it by their number.
    std::shared_ptr<Attachment> getAttachment(std::int32_t type);

    /// Called when the tracing core that used the pool goes: the limit binding is dropped.
    void release() noexcept { m_limit = m_limit == &m_ownLimit ? m_limit : nullptr; }

private:
    struct Deleter {
        AttachmentPool* pool;
        void operator()(Attachment* attachment) const noexcept;
    };

    std::atomic<std::uint32_t> m_ownLimit{0};
    const std::atomic<std::uint32_t>* m_limit = nullptr;
    std::atomic<std::uint32_t> m_inUse{0};
};

} // namespace correlation
