#include <correlation/attachments/AttachmentPool.h>

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <util/IllegalArgumentException.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

namespace correlation {

namespace {
constexpr int DELETE_ATTEMPTS = 5;
constexpr long DELETE_RETRY_NANOS = 20'000'000;

void sleepFully(long nanos) noexcept
{
    timespec rest{0, nanos};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
} // namespace

std::shared_ptr<Attachment> AttachmentPool::getAttachment(std::int32_t type)
{
    if (static_cast<std::int32_t>(m_inUse.load(std::memory_order_relaxed)) >=
        static_cast<std::int32_t>(getLimit())) {
        throw PoolShortageException();
    }
    std::unique_ptr<Attachment> attachment = constructAttachment(type);
    if (!attachment) {
        UTIL_THROW(util::IllegalArgumentException(
            fmt::format("Can't allocate unknown attachment type: {}", type)));
    }
    m_inUse.fetch_add(1, std::memory_order_relaxed);
    // Should the control block fail, the deleter runs at once and the count goes back.
    return std::shared_ptr<Attachment>(attachment.release(), Deleter{this});
}

void AttachmentPool::Deleter::operator()(Attachment* attachment) const noexcept
{
    for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
        if (attachment->tryLock()) {
            pool->m_inUse.fetch_sub(1, std::memory_order_relaxed);
            delete attachment;
            return;
        }
        sleepFully(DELETE_RETRY_NANOS);
    }
    // Still held by another thread: leaving it alive (and counted) is the lesser harm.
}

} // namespace correlation
