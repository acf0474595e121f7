#include <correlation/attachments/TextArena.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <new>

namespace correlation {

namespace {

constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

} // namespace

void* TextArena::allocateInNewBlock(std::size_t size, std::size_t alignment)
{
    // Each block at least doubles the last: a request that outgrows the first block rarely
    // needs a third.
    const std::size_t last = m_blocks != nullptr ? m_blocks->size : m_inlineSize;
    const std::size_t wanted = std::max({size + alignment, MIN_BLOCK, 2 * last});
    if (wanted < size) {
        throw std::bad_alloc();
    }
    void* memory = ::operator new(BLOCK_HEADER + wanted);
    auto* block = ::new (memory) Block{m_blocks, wanted};
    m_blocks = block;
    m_next = static_cast<char*>(memory) + BLOCK_HEADER;
    m_end = m_next + wanted;
    return allocate(size, alignment);
}

void TextArena::releaseBlocks() noexcept
{
    while (m_blocks != nullptr) {
        Block* previous = m_blocks->previous;
        ::operator delete(m_blocks);
        m_blocks = previous;
    }
}

std::size_t TextArena::heapBlocks() const noexcept
{
    std::size_t count = 0;
    for (const Block* block = m_blocks; block != nullptr; block = block->previous) {
        ++count;
    }
    return count;
}

util::HashableString StoredText::toHashableString() const
{
    basics::string::EncodedString text(m_data, m_length, m_ccsid);
    text.setFlag(m_flag);
    return util::HashableString(std::move(text), m_hash, m_truncated, m_unavailable);
}

} // namespace correlation
