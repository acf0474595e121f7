#include <correlation/subpath/AttachmentTable.h>

#include <correlation/attachments/Attachment.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

namespace {
constexpr std::uint16_t slotOf(HAttachment handle) noexcept
{
    return static_cast<std::uint16_t>(handle & 0xFFFF);
}
} // namespace

HAttachment AttachmentTable::registerAttachment(std::shared_ptr<Attachment> attachment)
{
    std::shared_ptr<Attachment> replaced;
    util::detail::SpinWordGuard lock(m_lock);
    if (!attachment) {
        return 0;
    }
    ++m_generation;
    std::uint16_t slot = m_nextFree;
    if (slot == NO_FREE_SLOT) {
        return 0;
    }
    const HAttachment handle =
        static_cast<HAttachment>(std::uint64_t{m_generation} << 32 | slot);
    attachment->setHandle(handle);
    if (m_entries.empty() || m_used.load(std::memory_order_relaxed) >= m_entries.size()) {
        m_entries.push_back(Entry{handle, std::move(attachment)});
        slot = static_cast<std::uint16_t>(m_entries.size() < NO_FREE_SLOT ? m_entries.size()
                                                                          : NO_FREE_SLOT);
    } else {
        Entry& entry = m_entries[slot];
        replaced = std::move(entry.attachment);
        entry.handle = handle;
        entry.attachment = std::move(attachment);
        std::uint16_t next = NO_FREE_SLOT;
        for (std::size_t i = slot + 1u; i < m_entries.size(); ++i) {
            if (m_entries[i].handle == 0) {
                next = static_cast<std::uint16_t>(i);
                break;
            }
        }
        if (next == NO_FREE_SLOT) {
            for (std::size_t i = 0; i < slot; ++i) {
                if (m_entries[i].handle == 0) {
                    next = static_cast<std::uint16_t>(i);
                    break;
                }
            }
        }
        if (next == NO_FREE_SLOT && m_entries.size() < NO_FREE_SLOT) {
            // Every entry used: the next registration appends (no empty entry made ahead, so
            // the table never outgrows the attachments it held at once).
            next = static_cast<std::uint16_t>(m_entries.size());
        }
        slot = next;
    }
    m_used.store(static_cast<std::uint16_t>(m_used.load(std::memory_order_relaxed) + 1),
                 std::memory_order_relaxed);
    m_nextFree = slot;
    return handle;
}

bool AttachmentTable::reserveRoom(std::size_t entries) noexcept
{
    util::detail::SpinWordGuard lock(m_lock);
    try {
        m_entries.reserve(entries);
        return true;
    } catch (...) {
        return false;
    }
}

Attachment* AttachmentTable::findAttachment(AttachmentLockGuard* lock, HAttachment handle,
                                            std::shared_ptr<Attachment>* owner)
{
    util::detail::SpinWordGuard tableLock(m_lock);
    const std::uint16_t slot = slotOf(handle);
    if (handle == 0 || slot >= m_entries.size() || m_entries[slot].handle != handle) {
        return nullptr;
    }
    Attachment* attachment = m_entries[slot].attachment.get();
    if (owner != nullptr) {
        *owner = m_entries[slot].attachment;
    }
    if (lock != nullptr && !lock->holds()) {
        lock->lock(attachment);
    }
    return attachment;
}

bool AttachmentTable::isValid(HAttachment handle)
{
    util::detail::SpinWordGuard tableLock(m_lock);
    const std::uint16_t slot = slotOf(handle);
    return handle != 0 && slot < m_entries.size() && m_entries[slot].handle == handle;
}

void AttachmentTable::releaseHandle(HAttachment handle)
{
    std::shared_ptr<Attachment> released;
    util::detail::SpinWordGuard tableLock(m_lock);
    const std::uint16_t slot = slotOf(handle);
    if (handle == 0 || slot >= m_entries.size() || m_entries[slot].handle != handle ||
        !m_entries[slot].attachment) {
        return;
    }
    // An attachment still open for fast access stays alive through the fast-access entry's
    // own reference; the table simply lets go. The last reference goes after the table lock
    // (its deleter takes the attachment's spin word and may wait).
    released = std::move(m_entries[slot].attachment);
    m_entries[slot].handle = 0;
    m_used.store(static_cast<std::uint16_t>(m_used.load(std::memory_order_relaxed) - 1),
                 std::memory_order_relaxed);
    m_nextFree = slot;
}

void AttachmentTable::clear()
{
    std::vector<Entry> entries;
    {
        util::detail::SpinWordGuard tableLock(m_lock);
        m_nextFree = 0;
        if (m_used.load(std::memory_order_relaxed) == 0) {
            // Every entry is empty already; the table keeps its storage for the next path.
            return;
        }
        entries.swap(m_entries);
        m_used.store(0, std::memory_order_relaxed);
    }
    // The last references go outside the lock (an attachment's deleter may wait); the storage
    // comes back so that the next path registers without allocating.
    entries.clear();
    util::detail::SpinWordGuard tableLock(m_lock);
    if (m_entries.capacity() == 0) {
        m_entries.swap(entries);
    }
}

void AttachmentTable::clearUnshared() noexcept
{
    m_nextFree = 0;
    if (m_used.load(std::memory_order_relaxed) == 0) {
        return;
    }
    // Entries are emptied in place: the storage serves the next path.
    for (Entry& entry : m_entries) {
        entry.handle = 0;
        entry.attachment.reset();
    }
    m_used.store(0, std::memory_order_relaxed);
}

} // namespace correlation
