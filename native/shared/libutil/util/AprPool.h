#pragma once

#include <util/AprInitializer.h>

#include <apr_pools.h>

#include <cstddef>

namespace util {

/// Owns one APR memory pool with a private, mutex-guarded allocator, so that
/// everything an object or one operation allocates is released in one step.
/// Each pool counts as a user of APR: APR's termination destroys every pool it made, so it
/// must wait for the last pool, also one held by a detached thread.
class AprPool : private AprInitializer {
public:
    /// A child of `parent`, or a root pool when `parent` is null. The allocator
    /// keeps at most `maxFree` bytes of free memory for reuse (0: no limit).
    /// Throws std::bad_alloc when any part cannot be created.
    explicit AprPool(apr_pool_t* parent = nullptr, std::size_t maxFree = 0);
    ~AprPool();

    AprPool(const AprPool&) = delete;
    AprPool& operator=(const AprPool&) = delete;

    apr_pool_t* get() const noexcept { return m_pool; }
    operator apr_pool_t*() const noexcept { return m_pool; }

private:
    apr_pool_t* m_pool;
};

} // namespace util
