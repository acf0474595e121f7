#include <rapidjsonutil/Allocation.h>

#include <rapidjsonutil/RapidJson.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace rapidjsonutil {

namespace {

thread_local bool t_limited = false;
thread_local std::size_t t_remaining = 0;

void takeFromLimit(std::size_t size)
{
    if (t_limited) {
        if (size > t_remaining) {
            throw std::bad_alloc();
        }
        t_remaining -= size;
    }
}

} // namespace

ScopedAllocationLimit::ScopedAllocationLimit(std::size_t bytes) noexcept
    : m_outerLimited(t_limited), m_outerRemaining(t_remaining)
{
    t_limited = true;
    t_remaining = bytes;
}

ScopedAllocationLimit::~ScopedAllocationLimit()
{
    t_limited = m_outerLimited;
    t_remaining = m_outerRemaining;
}

namespace detail {

void* allocate(std::size_t size)
{
    takeFromLimit(size);
    void* block = std::malloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* reallocate(void* block, std::size_t size)
{
    takeFromLimit(size);
    void* moved = std::realloc(block, size);
    if (moved == nullptr) {
        throw std::bad_alloc();
    }
    return moved;
}

} // namespace detail

} // namespace rapidjsonutil

namespace rapidjson {

template <>
bool MemoryPoolAllocator<CrtAllocator>::AddChunk(size_t capacity)
{
    constexpr size_t HEADER = RAPIDJSON_ALIGN(sizeof(ChunkHeader));
    if (capacity > std::numeric_limits<size_t>::max() - HEADER) {
        throw std::bad_alloc();
    }
    if (baseAllocator_ == nullptr) {
        ownBaseAllocator_ = baseAllocator_ = RAPIDJSON_NEW(CrtAllocator());
    }
    // Freed by the pool through CrtAllocator::Free, that is std::free.
    auto* chunk = static_cast<ChunkHeader*>(rapidjsonutil::detail::allocate(HEADER + capacity));
    chunk->capacity = capacity;
    chunk->size = 0;
    chunk->next = chunkHead_;
    chunkHead_ = chunk;
    return true;
}

namespace internal {

template <>
void Stack<CrtAllocator>::Resize(size_t newCapacity)
{
    const size_t size = GetSize();
    if (newCapacity == 0) {
        CrtAllocator::Free(stack_);
        stack_ = nullptr;
    } else {
        stack_ = static_cast<char*>(rapidjsonutil::detail::reallocate(stack_, newCapacity));
    }
    stackTop_ = stack_ + size;
    stackEnd_ = stack_ + newCapacity;
}

} // namespace internal

} // namespace rapidjson
