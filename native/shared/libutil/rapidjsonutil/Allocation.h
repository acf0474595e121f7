#pragma once

// RapidJSON's memory comes from the C heap and a null answer would be written through: the
// pool allocator and the stacks of readers, documents and writers get their memory here,
// where an exhausted heap throws std::bad_alloc instead, and the parse fails.

#include <cstddef>

namespace rapidjsonutil {

/// While it lives, RapidJSON's memory requests on the calling thread fail as on an exhausted
/// heap once `bytes` bytes were handed out (tests).
class ScopedAllocationLimit {
public:
    explicit ScopedAllocationLimit(std::size_t bytes) noexcept;
    ~ScopedAllocationLimit();
    ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
    ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;

private:
    bool m_outerLimited;
    std::size_t m_outerRemaining;
};

namespace detail {

/// malloc, and std::bad_alloc instead of null.
void* allocate(std::size_t size);
/// realloc to a size above 0, and std::bad_alloc instead of null (the block stays as it was).
void* reallocate(void* block, std::size_t size);

} // namespace detail

} // namespace rapidjsonutil
