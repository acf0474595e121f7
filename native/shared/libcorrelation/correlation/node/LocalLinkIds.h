#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace correlation {

/// The id of a local link: its record is element id - 1 of the main path's link records.
using LocalLinkId = std::uint16_t;
/// The generation of a link record; a (id, generation) pair names a record only while the
/// record keeps that generation (records are reused).
using LocalLinkGeneration = std::uint16_t;

/// One local link created on a node.
struct LocalLinkIdEntry {
    LocalLinkId id = 0;
    LocalLinkGeneration generation = 0;
    /// The link's record has learnt the node's index number.
    bool registered = false;

    bool operator==(const LocalLinkIdEntry&) const = default;
};
static_assert(sizeof(LocalLinkIdEntry) == 6, "an entry is packed into six bytes");

/// What reading a node's local links answers: nothing, one entry, or several. Most nodes
/// anchor none or one link, so a single entry takes no allocation.
class LocalLinkIdOptionalResults {
public:
    LocalLinkIdOptionalResults() = default;
    explicit LocalLinkIdOptionalResults(LocalLinkIdEntry single) noexcept
        : m_single(single), m_hasSingle(true)
    {
    }
    explicit LocalLinkIdOptionalResults(std::vector<LocalLinkIdEntry> entries) noexcept
        : m_entries(std::move(entries)), m_hasEntries(true)
    {
    }

    bool hasSingle() const noexcept { return m_hasSingle; }
    bool hasEntries() const noexcept { return m_hasEntries; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t size() const noexcept
    {
        return m_hasSingle ? 1 : (m_hasEntries ? m_entries.size() : 0);
    }
    template <typename F>
    void forEach(F&& f) const
    {
        if (m_hasSingle) {
            f(m_single);
        } else if (m_hasEntries) {
            for (const LocalLinkIdEntry& entry : m_entries) {
                f(entry);
            }
        }
    }

private:
    LocalLinkIdEntry m_single{};
    std::vector<LocalLinkIdEntry> m_entries;
    bool m_hasSingle = false;
    bool m_hasEntries = false;
};

/// The local links created on one node, in creation order, and the node's allowance of
/// local-path children. The creating application thread adds; the thread that serialises the
/// node reads: the spin word guards the list, the counts, the anchor mark and the allowance
/// are atomics, so that the anchor test and the allowance need no lock.
class LocalLinkIds {
public:
    /// The allowance is capped here; -1 is unlimited.
    static constexpr std::int32_t MAX_ALLOWANCE = 100000;
    static constexpr std::size_t INITIAL_CAPACITY = 8;

    LocalLinkIds() noexcept = default;
    LocalLinkIds(const LocalLinkIds&) = delete;
    LocalLinkIds& operator=(const LocalLinkIds&) = delete;

    /// A local link was created on the node: updates the allowance by the delta (0 makes it
    /// unlimited, a positive delta adds, a negative one replaces), makes the node an anchor
    /// and appends the link as not registered. Throws std::bad_alloc for the first entry's
    /// list when memory is out; the allowance is updated already then.
    void add(LocalLinkId id, LocalLinkGeneration generation, std::int32_t allowanceDelta);
    /// The entries not yet registered, newest first, now marked registered; nothing for a
    /// node that anchors no link or has none pending.
    LocalLinkIdOptionalResults takeUnregistered();
    /// Every entry (registered or not); nothing for a node that anchors no link.
    LocalLinkIdOptionalResults snapshot() const;
    bool isAnchor() const noexcept { return m_anchor.load(std::memory_order_acquire); }
    /// In a forked child: a thread of the parent may have held the spin word.
    void resetLockAfterFork() noexcept { m_lock = 0; }
    /// Allowed local-path children; -1 unlimited, 0 unchanged since the node was made.
    std::int32_t allowance() const noexcept { return m_allowance.load(std::memory_order_relaxed); }
    /// Counted by the sub-path's link creation for some kinds of node; cleared with the
    /// pending count.
    void countSecond() noexcept { m_second.fetch_add(1, std::memory_order_relaxed); }
    std::uint16_t pendingCount() const noexcept
    {
        return m_pending.load(std::memory_order_relaxed);
    }
    std::uint16_t secondCount() const noexcept { return m_second.load(std::memory_order_relaxed); }

private:
    void updateAllowance(std::int32_t delta) noexcept;

    std::atomic<std::int32_t> m_allowance{0};
    mutable std::int32_t m_lock = 0;
    std::atomic<std::uint16_t> m_pending{0};
    std::atomic<std::uint16_t> m_second{0};
    std::atomic<bool> m_anchor{false};
    /// Made on the first link; a node without local links allocates nothing.
    std::unique_ptr<std::vector<LocalLinkIdEntry>> m_entries;
};

} // namespace correlation
