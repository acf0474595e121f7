/*
 * Parks shared links in an array of slots and finds them again by handle. A store fills the slot
 * that m_nextFree names and then looks for the next free one at once, so the table grows at the
 * end of a store. take and deleteUnowned empty slots through freeSlot, which points the next store
 * at the slot just emptied. The free bits, the slots and the counters describe one state and
 * change together under m_lock.
 */
#include <correlation/LinkAccessor.h>

#include <correlation/linking/Link.h>

#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <bit>

namespace correlation {

LinkAccessor::LinkAccessor()
{
    reset();
}

void LinkAccessor::reset()
{
    // The clear is needed because resize alone would keep the links in the first slots.
    m_slots.clear();
    m_slots.resize(INITIAL_SLOTS);
    m_free.assign(INITIAL_SLOTS / 64, ~std::uint64_t{0});
    m_creationCounter = 0;
    m_nextFree = 0;
    m_usedCount = 0;
}

bool LinkAccessor::decode(HLink handle, std::uint32_t& slot, std::uint32_t& generation) noexcept
{
    const auto bits = static_cast<std::uint64_t>(handle);
    const auto index = static_cast<std::uint32_t>(bits & 0xFFFFu);
    if (index == 0) {
        return false;
    }
    // Handle 0x0000000300000005 gives slot 4 and generation 3. The slot is not checked against the
    // table size here; callers do that under the lock.
    slot = index - 1;
    generation = static_cast<std::uint32_t>(bits >> 32);
    return true;
}

HLink LinkAccessor::store(std::shared_ptr<Link> link)
{
    if (!link || link->getHandle() != INVALID_LINK) {
        return INVALID_LINK;
    }
    Link* raw = link.get();
    HLink handle = INVALID_LINK;
    {
        util::detail::SpinWordGuard guard(m_lock);
        // In a full table m_nextFree is 0, a slot in use, so the count must be tested too.
        if (m_usedCount >= MAX_SLOTS || m_nextFree >= m_slots.size()) {
            return INVALID_LINK;
        }
        const std::uint32_t slot = m_nextFree;
        // Generation 0 marks a free slot; a wrapped counter skips it.
        if (++m_creationCounter == 0) {
            ++m_creationCounter;
        }
        const std::uint32_t generation = m_creationCounter;
        m_slots[slot].link = std::move(link);
        m_slots[slot].generation = generation;
        m_free[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
        advanceNextFree(slot);
        handle = static_cast<HLink>(std::uint64_t{generation} << 32 | (slot + 1));
        raw->setHandle(handle);
        ++m_usedCount;
    }
    return handle;
}

void LinkAccessor::advanceNextFree(std::uint32_t used)
{
    const auto words = static_cast<std::uint32_t>(m_free.size());
    auto findFrom = [&](std::uint32_t first) -> std::uint32_t {
        for (std::uint32_t w = first / 64; w < words; ++w) {
            std::uint64_t bits = m_free[w];
            if (w == first / 64) {
                // Masks out the slots below first: for first = 70 the shift is 6, which clears the
                // bits of slots 64 to 69.
                bits &= ~std::uint64_t{0} << (first % 64);
            }
            if (bits != 0) {
                const std::uint32_t slot =
                    w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
                if (slot < m_slots.size()) {
                    return slot;
                }
            }
        }
        return UINT32_MAX;
    };
    std::uint32_t next = used + 1 < m_slots.size() ? findFrom(used + 1) : UINT32_MAX;
    if (next == UINT32_MAX) {
        next = findFrom(0);
    }
    if (next == UINT32_MAX) {
        const auto oldSize = static_cast<std::uint32_t>(m_slots.size());
        if (oldSize >= MAX_SLOTS) {
            next = 0; // full: the next store fails unless a slot is freed first
        } else {
            // The size doubles from 256 to 32768 and then stops at 65535, so that slot + 1 still
            // fits the handle's 16 bits. In a fresh table with no removals, the 256th store
            // already brings the 512 slots.
            const std::uint32_t newSize = std::min(oldSize * 2, MAX_SLOTS);
            m_slots.resize(newSize);
            m_free.resize((newSize + 63) / 64, 0);
            for (std::uint32_t s = oldSize; s < newSize; ++s) {
                m_free[s / 64] |= std::uint64_t{1} << (s % 64);
            }
            next = oldSize;
        }
    }
    m_nextFree = next;
}

// The caller holds the lock and has already moved the link out; this only updates the bookkeeping.
void LinkAccessor::freeSlot(std::uint32_t slot) noexcept
{
    m_free[slot / 64] |= std::uint64_t{1} << (slot % 64);
    --m_usedCount;
    m_nextFree = slot;
    m_slots[slot].generation = 0;
}

std::shared_ptr<Link> LinkAccessor::take(HLink handle)
{
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    if (!decode(handle, slot, generation)) {
        return {};
    }
    std::shared_ptr<Link> link;
    {
        util::detail::SpinWordGuard guard(m_lock);
        // A free slot has generation 0, so a handle with generation 0 passes the compare; the test
        // for a link rejects it.
        if (slot >= m_slots.size() || m_slots[slot].generation != generation ||
            !m_slots[slot].link) {
            return {};
        }
        link = std::move(m_slots[slot].link);
        freeSlot(slot);
    }
    return link;
}

std::shared_ptr<Link> LinkAccessor::get(HLink handle) const
{
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    if (!decode(handle, slot, generation)) {
        return {};
    }
    util::detail::SpinWordGuard guard(m_lock);
    if (slot >= m_slots.size() || m_slots[slot].generation != generation) {
        return {};
    }
    return m_slots[slot].link;
}

std::uint32_t LinkAccessor::deleteUnowned(std::int64_t maxAgeNanos, std::int64_t nowNanos)
{
    std::vector<std::shared_ptr<Link>> released; // destroyed after the lock
    {
        util::detail::SpinWordGuard guard(m_lock);
        for (std::uint32_t slot = 0; slot < m_slots.size(); ++slot) {
            std::shared_ptr<Link>& link = m_slots[slot].link;
            // get copies the pointer under the same lock, so a count of 1 cannot rise through the
            // table before the move. The age must exceed the limit: with a limit of 500, a link
            // created at 100 is kept at 600.
            if (link && nowNanos - link->getCreationTime() > maxAgeNanos && link.use_count() == 1) {
                released.push_back(std::move(link));
                freeSlot(slot);
            }
        }
    }
    return static_cast<std::uint32_t>(released.size());
}

std::uint32_t LinkAccessor::usedCount() const
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_usedCount;
}

std::uint32_t LinkAccessor::creationCounter() const
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_creationCounter;
}

std::uint32_t LinkAccessor::slotCount() const
{
    util::detail::SpinWordGuard guard(m_lock);
    return static_cast<std::uint32_t>(m_slots.size());
}

} // namespace correlation
