/*
 * Hands out tokens for attachments and resolves them again, with a fixed table of entries that are
 * built on demand and reused through a free list. A token carries the entry's index and
 * generation; opening and closing both advance the generation, which makes older tokens stale. The
 * free list and the building of entries are guarded by m_freeLock, the content of an entry by its
 * own spin word, and the two are taken one after the other, not nested. Lookups reach an entry
 * without a lock and must then check the token under the entry's spin word.
 */
#include <correlation/attachments/FastAccessRegistry.h>

#include <correlation/attachments/Attachment.h>

#include <util/detail/SpinLockWord.h>

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>

namespace correlation {

namespace {
constexpr std::uint32_t MAX_CAPACITY = 0x10000;
// 31 bits, so that a generation shifted up by 32 leaves bit 63 of the token clear.
constexpr std::uint32_t GENERATION_MASK = 0x7FFFFFFF;
constexpr int GENERATION_SHIFT = 32;
constexpr HAttachment INDEX_MASK = 0xFFFF;
// Everything but the index, the mark and the generation must be clear.
constexpr HAttachment RESERVED_BITS = static_cast<HAttachment>(0x80000000FFFE0000ULL);

/// The room for count entries, mapped by itself: pages that malloc hands out may have been
/// touched before (a freed block's), which would make the whole room resident at once.
template <class Entry>
Entry* mapEntries(std::uint32_t count)
{
    void* room = ::mmap(nullptr, sizeof(Entry) * count, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<Entry*>(room);
}
} // namespace

// A capacity of 0 becomes 1, and the upper limit is what a 16-bit index can name. m_capacity is
// declared before m_entries, so it is already set when the mapping is sized.
FastAccessRegistry::FastAccessRegistry(std::uint32_t capacity)
    : m_capacity(std::clamp<std::uint32_t>(capacity, 1, MAX_CAPACITY)),
      m_entries(mapEntries<Entry>(m_capacity), Release{m_capacity})
{
}

void FastAccessRegistry::Release::operator()(Entry* entries) const noexcept
{
    // The registry destroyed its built entries before.
    ::munmap(entries, sizeof(Entry) * count);
}

FastAccessRegistry::~FastAccessRegistry()
{
    try {
        clear();
    } catch (...) {
        // The references go with the entries.
    }
    // Entries were built by placement new in raw memory, so their destructors are run by hand
    // here; the mapping itself goes afterwards, with m_entries.
    const std::uint32_t built = m_built.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < built; ++i) {
        m_entries.get()[i].~Entry();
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

bool FastAccessRegistry::indexOf(HAttachment token, std::uint32_t capacity,
                                 std::uint32_t& index) noexcept
{
    // For example 0x0000000300010005 has the mark, index 5 and generation 3; with any of the bits
    // 17 to 31 or 63 set it is refused.
    if ((token & TOKEN_MARK) == 0 || (token & RESERVED_BITS) != 0) {
        return false;
    }
    index = static_cast<std::uint32_t>(token & INDEX_MASK);
    return index < capacity;
}

// Does not compare the generation: the caller must take the entry's spin word and ask matches
// before using the content. The acquire load pairs with the release store in open, so an index
// below m_built names a fully built entry.
FastAccessRegistry::Entry* FastAccessRegistry::entryOf(HAttachment token) const noexcept
{
    std::uint32_t index = 0;
    // An entry not built yet was never opened: no token of it can match.
    if (!indexOf(token, m_capacity, index) || index >= m_built.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return &m_entries.get()[index];
}

bool FastAccessRegistry::matches(const Entry& entry, HAttachment token) noexcept
{
    const auto generation = static_cast<std::uint32_t>(token >> GENERATION_SHIFT);
    return entry.attachment != nullptr && generation != 0 && entry.generation == generation;
}

FastAccessRegistry::Access FastAccessRegistry::accessOf(const Entry& entry) noexcept
{
    // Call this under the spin word and before the reference is moved out: a count of 1 means that
    // the entry is the last owner.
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
        // Closed entries are reused before a new one is built, which keeps the number of touched
        // pages low. Once off the free list, the entry belongs to this call until it is filled
        // below.
        if (m_freeHead != 0) {
            index = m_freeHead - 1;
            m_freeHead = m_entries.get()[index].nextFree;
        } else {
            index = m_built.load(std::memory_order_relaxed);
            if (index == m_capacity) {
                return 0;
            }
            new (&m_entries.get()[index]) Entry();
            m_built.store(index + 1, std::memory_order_release);
        }
    }
    Entry& entry = m_entries.get()[index];
    EntryLock lock(entry);
    // The first opening of an entry gives generation 1, its closing 2, the next opening 3. After
    // 0x7FFFFFFF the mask yields 0, which matches refuses, so 1 is taken instead.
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
        // Moved to a local, so that the attachment's destructor cannot run while the spin word is
        // held.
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
    // Words are overwritten rather than acquired, because a holder may not exist in this process;
    // no other thread may use the registry meanwhile.
    m_freeLock = 0;
    const std::uint32_t built = m_built.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < built; ++i) {
        Entry& entry = m_entries.get()[i];
        entry.lock = 0;
        entry.attachment.reset();
        entry.generation = (entry.generation + 1) & GENERATION_MASK;
        entry.path = 0;
        entry.counted = nullptr;
        // Links are index + 1: with 3 built entries they become 2, 3 and 0, and the head is 1.
        entry.nextFree = i + 1 < built ? i + 2 : 0;
    }
    m_freeHead = built > 0 ? 1 : 0;
    m_open.store(0, std::memory_order_relaxed);
}

std::uint32_t FastAccessRegistry::clear(const std::function<void(const Access&)>& onClosed)
{
    std::uint32_t cleared = 0;
    const std::uint32_t built = m_built.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < built; ++i) {
        Entry& entry = m_entries.get()[i];
        std::uint32_t generation = 0;
        {
            EntryLock lock(entry);
            generation = entry.generation;
        }
        const HAttachment token =
            static_cast<HAttachment>(std::uint64_t{generation} << GENERATION_SHIFT) |
            TOKEN_MARK | static_cast<HAttachment>(i);
        Access closed;
        // The spin word was released in between, so close checks the token again; an entry that is
        // not open, or was closed meanwhile, gives null and is not counted. The local reference
        // keeps closed.attachment valid during onClosed.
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
