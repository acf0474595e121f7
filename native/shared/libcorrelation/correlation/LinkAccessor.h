#pragma once

#include <correlation/Handles.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace correlation {

class Link;

/// The link table: where free-standing links live while a caller holds only their handle.
/// A handle names its slot (bits 0-15: slot + 1) and the generation the table gave the link
/// (bits 32-63), so a lookup is one array access and one compare under the table's spin lock;
/// a handle of a freed or reused slot finds nothing.
class LinkAccessor {
public:
    static constexpr std::uint32_t INITIAL_SLOTS = 256;
    static constexpr std::uint32_t MAX_SLOTS = 65535;

    LinkAccessor();
    LinkAccessor(const LinkAccessor&) = delete;
    LinkAccessor& operator=(const LinkAccessor&) = delete;

    /// Stores a link that has no handle yet and writes its handle into it; 0 (nothing stored)
    /// for an empty pointer, a link with a handle or a full table.
    HLink store(std::shared_ptr<Link> link);
    /// Removes the link from the table; empty when the handle names no stored link.
    std::shared_ptr<Link> take(HLink handle);
    /// A second reference to the stored link; empty when the handle names none.
    std::shared_ptr<Link> get(HLink handle) const;
    /// Frees the links older than maxAgeNanos (by the coarse clock) that only the table holds;
    /// returns their count.
    std::uint32_t deleteUnowned(std::int64_t maxAgeNanos, std::int64_t nowNanos);

    std::uint32_t usedCount() const;
    /// The generation the last stored link got (links stored so far, modulo 2^32).
    std::uint32_t creationCounter() const;
    std::uint32_t slotCount() const;
    /// Back to a fresh table (a forked child drops its parent's links); not thread-safe.
    void reset();

private:
    struct Slot {
        std::shared_ptr<Link> link;
        std::uint32_t generation = 0;
    };

    static bool decode(HLink handle, std::uint32_t& slot, std::uint32_t& generation) noexcept;
    void freeSlot(std::uint32_t slot) noexcept;
    bool isFree(std::uint32_t slot) const noexcept
    {
        return (m_free[slot / 64] >> (slot % 64) & 1u) != 0;
    }
    /// The next free slot after `used`, growing the table when none is left.
    void advanceNextFree(std::uint32_t used);

    mutable std::int32_t m_lock = 0;
    std::vector<Slot> m_slots;
    std::vector<std::uint64_t> m_free; // 1 = free
    std::uint32_t m_creationCounter = 0;
    std::uint32_t m_nextFree = 0;
    std::uint32_t m_usedCount = 0;
};

} // namespace correlation
