#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace correlation {

class Attachment;

/// The attachment limit is reached.
class PoolShortageException : public std::exception {};

/// The one place where attachments are made: a counting allocator with a hard limit. Each
/// attachment goes out as a shared pointer whose deleter counts it back once it can take the
/// attachment's spin word. When another thread still holds the word, the deleter neither waits
/// nor gives up: it hands the attachment to a deferred-release list, which the sender thread
/// (and every later allocation) retries, so the count always comes back down.
class AttachmentPool {
public:
    AttachmentPool() noexcept = default;
    /// A pool with a fixed limit of its own.
    explicit AttachmentPool(std::uint32_t limit) noexcept : m_limit(limit)
    {
        m_limitRef.store(&m_limit, std::memory_order_relaxed);
    }
    AttachmentPool(const AttachmentPool&) = delete;
    AttachmentPool& operator=(const AttachmentPool&) = delete;
    /// Waits for each deferred attachment's holder to let go, then destroys it.
    virtual ~AttachmentPool();

    /// The limit is read from the given cell at every allocation, so a configuration update
    /// reaches the pool at once; the cell must outlive the binding.
    void bindLimit(const std::atomic<std::uint32_t>* limit) noexcept
    {
        m_limitRef.store(limit, std::memory_order_relaxed);
    }
    /// The bound limit; 0 while none is bound.
    std::uint32_t getLimit() const noexcept
    {
        const std::atomic<std::uint32_t>* limit = m_limitRef.load(std::memory_order_relaxed);
        return limit != nullptr ? limit->load(std::memory_order_relaxed) : 0;
    }
    /// The attachments alive, those waiting on the deferred list included.
    std::uint32_t getInUse() const noexcept { return m_inUse.load(std::memory_order_relaxed); }

    /// A new attachment of the kind. Throws PoolShortageException at the limit and
    /// util::IllegalArgumentException "Can't allocate unknown attachment type: <type>".
    /// Concurrent callers at the limit may overshoot it by their number.
    std::shared_ptr<Attachment> getAttachment(std::int32_t type);

    /// Destroys the deferred attachments whose spin word is free now and counts them back;
    /// answers how many are left waiting. Never blocks and allocates nothing; the sender thread
    /// calls it each cycle, and the next attachment taken when any wait.
    std::size_t releaseDeferred() noexcept;
    std::size_t getDeferredCount() const noexcept
    {
        return m_deferredCount.load(std::memory_order_relaxed);
    }

    /// Called when the tracing core that used the pool goes: the limit binding is dropped.
    void release() noexcept;

protected:
    /// An attachment of the type to use again instead of a new one; this pool keeps none. It
    /// must have been made with new (its control block goes into the room ahead of it).
    virtual std::unique_ptr<Attachment> takeRecycled(std::int32_t type, std::uint64_t inUse);

private:
    struct Deleter {
        AttachmentPool* pool;
        void operator()(Attachment* attachment) const noexcept;
    };
    void destroy(Attachment* attachment) noexcept;
    void defer(Attachment* attachment) noexcept;

    std::atomic<std::uint32_t> m_limit{0};
    std::atomic<const std::atomic<std::uint32_t>*> m_limitRef{nullptr};
    std::atomic<std::uint32_t> m_inUse{0};
    std::mutex m_deferredMutex;
    std::vector<Attachment*> m_deferred;
    std::atomic<std::size_t> m_deferredCount{0};
};

} // namespace correlation
