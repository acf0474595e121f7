#pragma once

// The heap block of an attachment made with new: ahead of the attachment, room for the control
// block of the shared pointer the pool wraps it in, and a count of the block's two owners (the
// attachment and that control block). The pair thus takes one allocation instead of two, and
// the block goes when the later of the two goes: a weak pointer may keep the control block after
// the attachment, and the deferred list the attachment after its control block.
//
//   [ control block room | owners, size | attachment ... ]
//   ^ block              ^ header       ^ what operator new answers
//
// The last owner hands the block to the process's cache of freed blocks, which keeps it for
// the next attachment of the same size or frees it.

#include <correlation/attachments/detail/AttachmentBlockCache.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace correlation::detail {

struct AttachmentBlockHeader {
    std::atomic<std::uint32_t> owners;
    /// The whole block's size, prefix included.
    std::uint32_t bytes;
};

/// Room for libstdc++'s control block of a pointer, a deleter and an allocator of one pointer
/// each: a table pointer, two counts and those three (40 bytes).
constexpr std::size_t CONTROL_BLOCK_ROOM = 48;
constexpr std::size_t BLOCK_ALIGNMENT = alignof(std::max_align_t);
constexpr std::size_t HEADER_ROOM =
    (sizeof(AttachmentBlockHeader) + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT;
constexpr std::size_t BLOCK_PREFIX = CONTROL_BLOCK_ROOM + HEADER_ROOM;
static_assert(CONTROL_BLOCK_ROOM % BLOCK_ALIGNMENT == 0);

inline std::byte* blockOf(void* attachment) noexcept
{
    return static_cast<std::byte*>(attachment) - BLOCK_PREFIX;
}

inline AttachmentBlockHeader* headerOf(std::byte* block) noexcept
{
    return std::launder(reinterpret_cast<AttachmentBlockHeader*>(block + CONTROL_BLOCK_ROOM));
}

/// Drops one owner of the block; the last frees it.
inline void releaseBlockOwner(std::byte* block) noexcept
{
    AttachmentBlockHeader* const header = headerOf(block);
    if (header->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const std::size_t bytes = header->bytes;
        header->~AttachmentBlockHeader();
        if (!AttachmentBlockCache::process().keep(block, bytes)) {
            ::operator delete(block);
        }
    }
}

/// The allocator that places a shared pointer's control block in the room ahead of an
/// attachment made with new (the most derived object's address), and frees the block with the
/// block's last owner.
template <typename T>
class ControlBlockRoom {
public:
    using value_type = T;

    explicit ControlBlockRoom(void* attachment) noexcept : m_block(blockOf(attachment)) {}
    template <typename U>
    ControlBlockRoom(const ControlBlockRoom<U>& other) noexcept : m_block(other.block())
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(sizeof(T) <= CONTROL_BLOCK_ROOM && alignof(T) <= BLOCK_ALIGNMENT,
                      "the control block outgrew the room ahead of an attachment");
        if (n != 1) {
            throw std::bad_alloc();
        }
        headerOf(m_block)->owners.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<T*>(m_block);
    }
    void deallocate(T*, std::size_t) noexcept { releaseBlockOwner(m_block); }

    std::byte* block() const noexcept { return m_block; }
    template <typename U>
    bool operator==(const ControlBlockRoom<U>& other) const noexcept
    {
        return m_block == other.block();
    }

private:
    std::byte* m_block;
};

} // namespace correlation::detail
