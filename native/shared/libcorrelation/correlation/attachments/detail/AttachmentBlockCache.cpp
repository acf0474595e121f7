#include <correlation/attachments/detail/AttachmentBlockCache.h>

#include <mutex>
#include <new>

#include <sanitizer/asan_interface.h>

namespace correlation::detail {

static_assert(sizeof(AttachmentBlockCache) % 64 == 0);

AttachmentBlockCache& AttachmentBlockCache::process() noexcept
{
    static AttachmentBlockCache* const cache = new AttachmentBlockCache;
    return *cache;
}

std::size_t AttachmentBlockCache::keptBytesLocked() const noexcept
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < SIZES; ++i) {
        bytes += std::size_t{m_bytes[i]} * m_counts[i];
    }
    return bytes;
}

std::byte* AttachmentBlockCache::take(std::size_t bytes) noexcept
{
    if (bytes > LARGEST_KEPT) {
        return nullptr;
    }
    std::byte* block = nullptr;
    {
        const std::lock_guard guard(m_lock);
        for (std::size_t i = 0; i < SIZES; ++i) {
            if (m_bytes[i] == bytes) {
                if (m_counts[i] != 0) {
                    block = m_blocks[i][--m_counts[i]];
                }
                break;
            }
        }
    }
    // A kept block is out of bounds for the address sanitizer until it is taken again, so that
    // a use of a freed attachment is still found.
    ASAN_UNPOISON_MEMORY_REGION(block, block != nullptr ? bytes : 0);
    return block;
}

bool AttachmentBlockCache::keep(std::byte* block, std::size_t bytes) noexcept
{
    if (block == nullptr || bytes == 0 || bytes > LARGEST_KEPT) {
        return false;
    }
    {
        const std::lock_guard guard(m_lock);
        if (keptBytesLocked() + bytes > KEPT_BYTES_LIMIT) {
            return false;
        }
        std::size_t slot = SIZES;
        for (std::size_t i = 0; i < SIZES; ++i) {
            if (m_bytes[i] == bytes) {
                slot = i;
                break;
            }
            // A size none is kept of gives its place to the new one.
            if (slot == SIZES && m_counts[i] == 0) {
                slot = i;
            }
        }
        if (slot == SIZES || m_counts[slot] == BLOCKS_PER_SIZE) {
            return false;
        }
        // Before another thread can take it: poisoned later, it might be in use again.
        ASAN_POISON_MEMORY_REGION(block, bytes);
        m_bytes[slot] = static_cast<std::uint16_t>(bytes);
        m_blocks[slot][m_counts[slot]++] = block;
    }
    return true;
}

void AttachmentBlockCache::releaseAll() noexcept
{
    struct Released {
        std::byte* block;
        std::size_t bytes;
    };
    // Freed outside the word, a batch at a time: the C library's free may take its own locks.
    constexpr std::size_t BATCH = 64;
    for (;;) {
        std::array<Released, BATCH> released{};
        std::size_t count = 0;
        {
            const std::lock_guard guard(m_lock);
            for (std::size_t i = 0; i < SIZES && count < BATCH; ++i) {
                while (m_counts[i] != 0 && count < BATCH) {
                    released[count++] = {m_blocks[i][--m_counts[i]], m_bytes[i]};
                }
            }
        }
        if (count == 0) {
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            ASAN_UNPOISON_MEMORY_REGION(released[i].block, released[i].bytes);
            ::operator delete(released[i].block);
        }
    }
}

std::size_t AttachmentBlockCache::keptBlocks() const noexcept
{
    const std::lock_guard guard(m_lock);
    std::size_t blocks = 0;
    for (const std::uint16_t count : m_counts) {
        blocks += count;
    }
    return blocks;
}

std::size_t AttachmentBlockCache::keptBytes() const noexcept
{
    const std::lock_guard guard(m_lock);
    return keptBytesLocked();
}

} // namespace correlation::detail
