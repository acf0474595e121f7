#include <correlation/attachments/FastAccessRegistry.h>

#include <correlation/attachments/Attachment.h>

#include <util/detail/SpinLockWord.h>

#include <algorithm>

namespace correlation {

namespace {
constexpr std::uint32_t MAX_CAPACITY = 0x10000;
constexpr std::uint32_t GENERATION_MASK = 0x7FFFFFFF;
constexpr int GENERATION_SHIFT = 32;
constexpr HAttachment INDEX_MASK = 0xFFFF;
// Everything but the index, the mark and the generation must be clear.
constexpr HAttachment RESERVED_BITS = static_cast<HAttachment>(0x80000000FFFE0000ULL);
} // namespace

FastAccessRegistry::FastAccessRegistry(std::uint32_t capacity)
    : m_capacity(std::clamp<std::uint32_t>(capacity, 1, MAX_CAPACITY)),
      m_entries(new Entry[m_capacity]), m_freeHead(1)
{
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
        m_entries[i].nextFree = i + 1 < m_capacity ? i + 2 : 0;
    }
}

FastAccessRegistry::~FastAccessRegistry()
{
    try {
        clear();
    } catch (...) {
        // The references go with the entries.
    }
}

FastAccessRegistry::EntryLock::EntryLock(Entry& entry) noexcept : m_entry(entry)
{
    util::detail::spinLockAcquire(m_entry.lock);
}

FastAccessRegistry::EntryLock::~EntryLock()
{
    util::detail::spinLockRelease(m_entry.lock);
}

FastAccessRegistry::Entry* FastAccessRegistry::entryOf(HAttachment token) const noexcept
{
    if ((token & TOKEN_MARK) == 0 || (token & RESERVED_BITS) != 0) {
        return nullptr;
    }
    const auto index = static_cast<std::uint32_t>(token & INDEX_MASK);
    return index < m_capacity ? &m_entries[index] : nullptr;
}

bool FastAccessRegistry::matches(const Entry& entry, HAttachment token) noexcept
{
    const auto generation = static_cast<std::uint32_t>(token >> GENERATION_SHIFT);
    return entry.attachment != nullptr && generation != 0 && entry.generation == generation;
}

FastAccessRegistry::Access FastAccessRegistry::accessOf(const Entry& entry) noexcept
{
    return Access{entry.attachment.get(), entry.path, entry.counted,
                  entry.attachment.use_count() == 1};
}

HAttachment FastAccessRegistry::open(std::shared_ptr<Attachment> attachment, HTrelline path,
                                     SubPath* counted)
{
    if (!attachment) {
        return 0;
    }
    std::uint32_t index = 0;
    {
        util::detail::SpinWordGuard freeLock(m_freeLock);
        if (m_freeHead == 0) {
            return 0;
        }
        index = m_freeHead - 1;
        m_freeHead = m_entries[index].nextFree;
    }
    Entry& entry = m_entries[index];
    EntryLock lock(entry);
    entry.generation = (entry.generation + 1) & GENERATION_MASK;
    if (entry.generation == 0) {
        entry.generation = 1;
    }
    entry.path = path;
    entry.counted = counted;
    entry.attachment = std::move(attachment);
    m_open.fetch_add(1, std::memory_order_relaxed);
    return static_cast<HAttachment>(std::uint64_t{entry.generation} << GENERATION_SHIFT) |
           TOKEN_MARK | static_cast<HAttachment>(index);
}

std::shared_ptr<Attachment> FastAccessRegistry::close(HAttachment token, Access* closed)
{
    Entry* entry = entryOf(token);
    if (entry == nullptr) {
        return nullptr;
    }
    std::shared_ptr<Attachment> attachment;
    {
        EntryLock lock(*entry);
        if (!matches(*entry, token)) {
            return nullptr;
        }
        if (closed != nullptr) {
            *closed = accessOf(*entry);
        }
        attachment = std::move(entry->attachment);
        entry->attachment.reset();
        // The old token turns stale at once, before the entry is free for another open.
        entry->generation = (entry->generation + 1) & GENERATION_MASK;
        entry->path = 0;
        entry->counted = nullptr;
    }
    const auto index = static_cast<std::uint32_t>(entry - m_entries.get());
    {
        util::detail::SpinWordGuard freeLock(m_freeLock);
        entry->nextFree = m_freeHead;
        m_freeHead = index + 1;
    }
    m_open.fetch_sub(1, std::memory_order_relaxed);
    return attachment;
}

void FastAccessRegistry::resetAfterFork() noexcept
{
    m_freeLock = 0;
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
        Entry& entry = m_entries[i];
        entry.lock = 0;
        entry.attachment.reset();
        entry.generation = (entry.generation + 1) & GENERATION_MASK;
        entry.path = 0;
        entry.counted = nullptr;
        entry.nextFree = i + 1 < m_capacity ? i + 2 : 0;
    }
    m_freeHead = 1;
    m_open.store(0, std::memory_order_relaxed);
}

std::uint32_t FastAccessRegistry::clear(const std::function<void(const Access&)>& onClosed)
{
    std::uint32_t cleared = 0;
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
        Entry& entry = m_entries[i];
        std::uint32_t generation = 0;
        {
            EntryLock lock(entry);
            generation = entry.generation;
        }
        const HAttachment token =
            static_cast<HAttachment>(std::uint64_t{generation} << GENERATION_SHIFT) |
            TOKEN_MARK | static_cast<HAttachment>(i);
        Access closed;
        std::shared_ptr<Attachment> attachment = close(token, &closed);
        if (attachment != nullptr) {
            if (onClosed) {
                onClosed(closed);
            }
            ++cleared;
        }
    }
    return cleared;
}

} // namespace correlation
