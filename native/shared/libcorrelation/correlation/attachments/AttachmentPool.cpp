#include <correlation/attachments/AttachmentPool.h>

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/detail/AttachmentBlock.h>

#include <util/IllegalArgumentException.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <array>
#include <thread>

namespace correlation {

namespace {
// A holder keeps the word for a few field writes; a short spin covers that without a sleep.
constexpr int DELETER_SPINS = 16;
// Deferred attachments destroyed per pass of releaseDeferred.
constexpr std::size_t RELEASE_BATCH = 16;
} // namespace

AttachmentPool::~AttachmentPool()
{
    std::vector<Attachment*> left;
    {
        std::lock_guard<std::mutex> guard(m_deferredMutex);
        left.swap(m_deferred);
        m_deferredCount.store(0, std::memory_order_relaxed);
    }
    for (Attachment* attachment : left) {
        while (!attachment->tryLock()) {
            std::this_thread::yield();
        }
        destroy(attachment);
    }
    // The agent's correlation goes: the blocks its attachments left need not wait for another.
    detail::AttachmentBlockCache::process().releaseAll();
}

std::unique_ptr<Attachment> AttachmentPool::takeRecycled(std::int32_t, std::uint64_t)
{
    return nullptr;
}

std::shared_ptr<Attachment> AttachmentPool::getAttachment(std::int32_t type)
{
    if (m_deferredCount.load(std::memory_order_relaxed) != 0) {
        releaseDeferred();
    }
    const std::uint32_t inUse = m_inUse.load(std::memory_order_relaxed);
    if (static_cast<std::int32_t>(inUse) >= static_cast<std::int32_t>(getLimit())) {
        throw PoolShortageException();
    }
    std::unique_ptr<Attachment> attachment = takeRecycled(type, inUse);
    if (!attachment) {
        attachment = constructAttachment(type);
    }
    if (!attachment) {
        UTIL_THROW(util::IllegalArgumentException(
            fmt::format("Can't allocate unknown attachment type: {}", type)));
    }
    m_inUse.fetch_add(1, std::memory_order_relaxed);
    // The control block goes into the room ahead of the attachment: one heap block a pair.
    // Should it fail, the deleter runs at once and the count goes back.
    void* const made = dynamic_cast<void*>(attachment.get());
    return std::shared_ptr<Attachment>(attachment.release(), Deleter{this},
                                       detail::ControlBlockRoom<Attachment>(made));
}

void AttachmentPool::destroy(Attachment* attachment) noexcept
{
    delete attachment;
    m_inUse.fetch_sub(1, std::memory_order_relaxed);
}

void AttachmentPool::defer(Attachment* attachment) noexcept
{
    try {
        std::lock_guard<std::mutex> guard(m_deferredMutex);
        m_deferred.push_back(attachment);
        m_deferredCount.store(m_deferred.size(), std::memory_order_relaxed);
        return;
    } catch (...) {
        // No memory for the list entry: waiting for the holder is all that is left.
    }
    while (!attachment->tryLock()) {
        std::this_thread::yield();
    }
    destroy(attachment);
}

std::size_t AttachmentPool::releaseDeferred() noexcept
{
    // Taken a batch at a time into room on the stack: a request thread's next attachment calls
    // this, and it takes no heap block there.
    std::size_t left = 0;
    for (;;) {
        std::array<Attachment*, RELEASE_BATCH> free{};
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> guard(m_deferredMutex);
            auto keep = m_deferred.begin();
            for (Attachment* attachment : m_deferred) {
                // Destroyed outside the mutex: a destructor may drop the last owner of another
                // attachment, whose deleter takes the mutex.
                if (taken < free.size() && attachment->tryLock()) {
                    free[taken++] = attachment;
                } else {
                    *keep++ = attachment;
                }
            }
            m_deferred.erase(keep, m_deferred.end());
            left = m_deferred.size();
            m_deferredCount.store(left, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < taken; ++i) {
            destroy(free[i]);
        }
        if (taken < free.size()) {
            return left;
        }
    }
}

void AttachmentPool::release() noexcept
{
    const std::atomic<std::uint32_t>* own = &m_limit;
    if (m_limitRef.load(std::memory_order_relaxed) != own) {
        m_limitRef.store(nullptr, std::memory_order_relaxed);
    }
    releaseDeferred();
}

void AttachmentPool::Deleter::operator()(Attachment* attachment) const noexcept
{
    for (int spin = 0; spin < DELETER_SPINS; ++spin) {
        if (attachment->tryLock()) {
            pool->destroy(attachment);
            return;
        }
        std::this_thread::yield();
    }
    // Another thread still works on it: never destroy it under that thread, never sleep on an
    // application thread, never leave it counted for good.
    pool->defer(attachment);
}

} // namespace correlation
