#pragma once

#include <atomic>
#include <cstdint>

namespace util::detail {

// Operations on a bare 32-bit spin word (0 free, 1 held). The word has no owner
// and no count, so it can sit in hot records and in memory shared between
// processes; it needs no set-up beyond being zero.

/// The contended path of spinLockAcquire: waits with growing back-off.
void spinLockAcquireSlow(std::int32_t& word) noexcept;

/// Takes the word; never fails. Uncontended it is one compare-and-swap.
inline void spinLockAcquire(std::int32_t& word) noexcept
{
    std::int32_t expected = 0;
    if (!std::atomic_ref<std::int32_t>(word).compare_exchange_strong(expected, 1,
                                                                     std::memory_order_seq_cst)) {
        spinLockAcquireSlow(word);
    }
}

/// Frees the word; any thread may do it.
inline void spinLockRelease(std::int32_t& word) noexcept
{
    std::atomic_ref<std::int32_t>(word).store(0, std::memory_order_release);
}

/// Holds a spin word for a scope.
class SpinWordGuard {
public:
    explicit SpinWordGuard(std::int32_t& word) noexcept : m_word(word) { spinLockAcquire(m_word); }
    ~SpinWordGuard() { spinLockRelease(m_word); }
    SpinWordGuard(const SpinWordGuard&) = delete;
    SpinWordGuard& operator=(const SpinWordGuard&) = delete;

private:
    std::int32_t& m_word;
};

} // namespace util::detail
