#pragma once

#include <correlation/Handles.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace correlation {

class Attachment;
class AttachmentLockGuard;

/// The per-path table that turns attachment handles back into attachments. A handle is
/// generation << 32 | slot; the generation only grows, so a handle whose slot was freed and
/// reused no longer matches. Slots run 0..65534; 0xFFFF is never a slot.
class AttachmentTable {
public:
    static constexpr std::uint16_t NO_FREE_SLOT = 0xFFFF;
    /// Entries a pooled path is given at birth: a request's attachments fit, so a path that
    /// served none before takes no heap block for its first.
    static constexpr std::size_t BIRTH_ROOM = 4;

    /// Registers the attachment and writes its handle into it; 0 when the table is full or
    /// the pointer is empty.
    HAttachment registerAttachment(std::shared_ptr<Attachment> attachment);
    /// The attachment of a handle or null. With a lock guard that holds nothing yet, the
    /// attachment's spin word is taken (inside the table lock) into the guard.
    Attachment* findAttachment(AttachmentLockGuard* lock, HAttachment handle,
                               std::shared_ptr<Attachment>* owner = nullptr);
    /// Whether the handle names a registered attachment.
    bool isValid(HAttachment handle);
    /// Clears the handle's entry; the slot becomes the next free one.
    void releaseHandle(HAttachment handle);
    /// Room for `entries` entries without a heap block later; false when memory ran out (the
    /// table then simply grows at its registrations).
    bool reserveRoom(std::size_t entries) noexcept;
    /// Drops every entry; the generation keeps counting.
    void clear();
    /// The same for a table no other thread can reach (its path was released): no lock.
    void clearUnshared() noexcept;
    /// The generation the next registration increments from (set when the path starts, before
    /// any other thread can reach it: no lock).
    void setGeneration(std::uint32_t generation) noexcept { m_generation = generation; }
    std::uint32_t usedCount() const noexcept { return m_used.load(std::memory_order_relaxed); }
    void resetLockAfterFork() noexcept { m_lock = 0; }

private:
    struct Entry {
        HAttachment handle = 0;
        std::shared_ptr<Attachment> attachment;
    };
    std::int32_t m_lock = 0;
    std::vector<Entry> m_entries;
    std::uint32_t m_generation = 0;
    std::uint16_t m_nextFree = 0;
    /// Changed under the lock; read without it by usedCount (every method exit asks).
    std::atomic<std::uint16_t> m_used{0};
};

} // namespace correlation
