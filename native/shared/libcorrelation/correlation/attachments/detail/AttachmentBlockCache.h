#pragma once

// Freed attachment blocks kept for the next attachments of the same size. Every web request
// takes an attachment on its serving thread and the sending thread frees it a cycle later;
// the C library then serves the next one from its bins, whose free chunks (freed on the other
// thread, split and merged since) it reaches one cold line after the other. A block kept here
// is taken back in one short step. Each attachment is still constructed on memory no live
// object holds: only the memory comes back, nothing of a former attachment.

#include <util/ForkHeldLocks.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace correlation::detail {

class alignas(64) AttachmentBlockCache {
public:
    /// Block sizes kept at once: the kinds of one workload are few.
    static constexpr std::size_t SIZES = 4;
    /// Blocks kept of one size: a sending cycle frees the attachments of all the paths that
    /// ended in the 100 ms before it at once, and the requests of the next 100 ms take them
    /// back one by one; 512 is a cycle of 5,000 requests a second in one process.
    static constexpr std::size_t BLOCKS_PER_SIZE = 512;
    /// Larger blocks go back to the C library.
    static constexpr std::size_t LARGEST_KEPT = 8 * 1024;
    /// All kept blocks together stay under this (512 web request attachments).
    static constexpr std::size_t KEPT_BYTES_LIMIT = 2 * 1024 * 1024;
    static_assert(LARGEST_KEPT <= std::numeric_limits<std::uint16_t>::max());
    static_assert(BLOCKS_PER_SIZE <= std::numeric_limits<std::uint16_t>::max());

    /// The process's cache (never destroyed: attachments freed at exit still give blocks back).
    static AttachmentBlockCache& process() noexcept;

    /// A kept block of exactly `bytes`, or null.
    std::byte* take(std::size_t bytes) noexcept;
    /// Keeps the block for a later `take` of the same size; false when the caller must free it.
    bool keep(std::byte* block, std::size_t bytes) noexcept;
    /// Frees every kept block (a correlation's pool goes away).
    void releaseAll() noexcept;

    std::size_t keptBlocks() const noexcept;
    std::size_t keptBytes() const noexcept;

private:
    std::size_t keptBytesLocked() const noexcept;

    // The sizes and counts share the lock's line: a take reads them and one slot.
    mutable util::ForkHeldMutex m_lock;
    std::array<std::uint16_t, SIZES> m_bytes{};
    std::array<std::uint16_t, SIZES> m_counts{};
    std::array<std::array<std::byte*, BLOCKS_PER_SIZE>, SIZES> m_blocks{};
};

} // namespace correlation::detail
