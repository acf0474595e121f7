#include <correlation/node/LocalLinkIds.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

using util::detail::SpinWordGuard;

void LocalLinkIds::updateAllowance(std::int32_t delta) noexcept
{
    // One thread adds (the one that creates links on the node); the reader needs no more
    // than the latest value.
    const std::int32_t current = m_allowance.load(std::memory_order_relaxed);
    std::int32_t next = current;
    if (delta == 0) {
        next = -1;
    } else if (current == -1) {
        next = -1;
    } else if (delta > 0) {
        const std::int64_t sum = std::int64_t{current} + delta;
        next = sum > MAX_ALLOWANCE ? MAX_ALLOWANCE : static_cast<std::int32_t>(sum);
    } else {
        next = delta;
    }
    m_allowance.store(next, std::memory_order_relaxed);
}

void LocalLinkIds::add(LocalLinkId id, LocalLinkGeneration generation, std::int32_t allowanceDelta)
{
    updateAllowance(allowanceDelta);
    // Only the thread that creates links on the node adds, so a node that is no anchor yet
    // has no list. The list is made before the lock: a spin word is no place to wait for
    // memory.
    std::unique_ptr<std::vector<LocalLinkIdEntry>> made;
    if (!isAnchor()) {
        made = std::make_unique<std::vector<LocalLinkIdEntry>>();
        made->reserve(INITIAL_CAPACITY);
    }
    SpinWordGuard lock(m_lock);
    if (!m_entries) {
        m_entries = std::move(made);
        m_anchor.store(true, std::memory_order_release);
    }
    m_entries->push_back(LocalLinkIdEntry{id, generation, false});
    m_pending.fetch_add(1, std::memory_order_relaxed);
}

LocalLinkIdOptionalResults LocalLinkIds::takeUnregistered()
{
    if (!isAnchor()) {
        return {};
    }
    std::vector<LocalLinkIdEntry> taken;
    // Room for what is pending now, before the lock (a single entry needs none); a link added
    // meanwhile may still grow it.
    if (const std::uint16_t pendingNow = m_pending.load(std::memory_order_relaxed);
        pendingNow > 1) {
        taken.reserve(pendingNow);
    }
    SpinWordGuard lock(m_lock);
    const std::uint16_t pending = m_pending.load(std::memory_order_relaxed);
    if (pending == 0 || !m_entries || m_entries->empty()) {
        return {};
    }
    if (pending == 1) {
        LocalLinkIdEntry& last = m_entries->back();
        last.registered = true;
        m_pending.store(0, std::memory_order_relaxed);
        return LocalLinkIdOptionalResults(last);
    }
    // Entries are registered from the front: the unregistered ones are the newest.
    for (auto it = m_entries->rbegin(); it != m_entries->rend() && !it->registered; ++it) {
        it->registered = true;
        taken.push_back(*it);
    }
    m_pending.store(0, std::memory_order_relaxed);
    m_second.store(0, std::memory_order_relaxed);
    return LocalLinkIdOptionalResults(std::move(taken));
}

LocalLinkIdOptionalResults LocalLinkIds::snapshot() const
{
    if (!isAnchor()) {
        return {};
    }
    SpinWordGuard lock(m_lock);
    if (!m_entries || m_entries->empty()) {
        return {};
    }
    if (m_entries->size() == 1) {
        return LocalLinkIdOptionalResults(m_entries->front());
    }
    return LocalLinkIdOptionalResults(*m_entries);
}

} // namespace correlation
