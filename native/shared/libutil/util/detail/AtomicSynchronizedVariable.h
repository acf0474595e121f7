#pragma once

#include <atomic>
#include <type_traits>

namespace util::detail {

/// One value that threads read and write without a lock. Shared through
/// std::shared_ptr between its owner and every reader.
template <typename T>
class AtomicSynchronizedVariable {
    static_assert(std::atomic<T>::is_always_lock_free, "the value must be lock-free atomic");

public:
    explicit AtomicSynchronizedVariable(T initial) noexcept : m_value(initial) {}

    AtomicSynchronizedVariable(const AtomicSynchronizedVariable&) = delete;
    AtomicSynchronizedVariable& operator=(const AtomicSynchronizedVariable&) = delete;

    T get() const noexcept { return m_value.load(std::memory_order_seq_cst); }

    /// Stores the value and returns the one it replaced.
    T exchange(T value) noexcept { return m_value.exchange(value, std::memory_order_seq_cst); }

    /// Stores the value; true when it differs from the one it replaced.
    bool set(T value) noexcept { return exchange(value) != value; }

private:
    std::atomic<T> m_value;
};

} // namespace util::detail
