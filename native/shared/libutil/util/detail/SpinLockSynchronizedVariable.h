#pragma once

#include <util/detail/SpinLockWord.h>

#include <cstdint>
#include <utility>

namespace util::detail {

/// A value too large for one atomic word (a string), guarded by a spin word.
/// Readers get a copy; nothing runs while the word is held except the copy.
template <typename T>
class SpinLockSynchronizedVariable {
public:
    explicit SpinLockSynchronizedVariable(const T& initial) : m_value(initial) {}

    SpinLockSynchronizedVariable(const SpinLockSynchronizedVariable&) = delete;
    SpinLockSynchronizedVariable& operator=(const SpinLockSynchronizedVariable&) = delete;

    T get() const
    {
        spinLockAcquire(m_word);
        Release release{m_word};
        return m_value;
    }

    /// Stores the value; true when it differs from the one it replaced.
    bool set(const T& value)
    {
        spinLockAcquire(m_word);
        Release release{m_word};
        if (m_value == value) {
            return false;
        }
        m_value = value;
        return true;
    }

    /// Stores the value and hands back the one it replaced, so that its destruction (a whole
    /// tree, say) happens after the word is released.
    T exchange(T value) noexcept
    {
        spinLockAcquire(m_word);
        Release release{m_word};
        std::swap(m_value, value);
        return value;
    }

    /// For a fork's preparation: holds the word until unlockAfterFork (in either process).
    void lockForFork() const noexcept { spinLockAcquire(m_word); }
    void unlockAfterFork() const noexcept { spinLockRelease(m_word); }

private:
    // Copies may throw (bad_alloc); the word must be released on that path too.
    struct Release {
        std::int32_t& word;
        ~Release() { spinLockRelease(word); }
    };

    mutable std::int32_t m_word = 0;
    T m_value;
};

} // namespace util::detail
