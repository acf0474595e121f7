#pragma once

#include <util/detail/SpinLockWord.h>

#include <atomic>
#include <cstdint>

namespace util {

/// Spin words over data that a half-done change leaves broken (a hash table being changed, a
/// pointer pair being swapped, a string being assigned). Freeing such a word in a forked child
/// is not enough: the child would read the half-done change. Each participant's `lock` runs as
/// the very last step of every fork's preparation (after every other fork handler of the
/// process), and its `unlock` runs in both processes right after the fork, before any other
/// handler: the child starts with the data whole and the words free. Participants take their
/// words in registration order and release them in reverse.
///
/// Holders of such words may wait for nothing but memory while they hold them: the thread
/// that forks holds every other fork lock by then.
class ForkHeldLocks {
public:
    using Step = void (*)(void* context) noexcept;

    /// Registers the participant for the object's lifetime; waits while a fork is prepared.
    ForkHeldLocks(Step lock, Step unlock, void* context) noexcept;
    ~ForkHeldLocks();

    ForkHeldLocks(const ForkHeldLocks&) = delete;
    ForkHeldLocks& operator=(const ForkHeldLocks&) = delete;

private:
    friend struct ForkHeldLocksRegistry;

    Step m_lock;
    Step m_unlock;
    void* m_context;
    ForkHeldLocks* m_previous = nullptr;
    ForkHeldLocks* m_next = nullptr;
};

/// A lock (lock, try_lock, unlock) held across every fork as a `ForkHeldLocks` participant: for
/// data that no other lock of its holders guards, such as a boost.signals2 signal's slot list
/// (its `mutex_type`), which a worker's set-up in a forked child calls. Its holders wait for
/// nothing but memory.
class ForkHeldMutex {
public:
    ForkHeldMutex() noexcept = default;
    ForkHeldMutex(const ForkHeldMutex&) = delete;
    ForkHeldMutex& operator=(const ForkHeldMutex&) = delete;

    void lock() noexcept { detail::spinLockAcquire(m_word); }
    bool try_lock() noexcept
    {
        std::int32_t expected = 0;
        return std::atomic_ref<std::int32_t>(m_word).compare_exchange_strong(
            expected, 1, std::memory_order_acquire);
    }
    void unlock() noexcept { detail::spinLockRelease(m_word); }

private:
    static void lockStep(void* self) noexcept { static_cast<ForkHeldMutex*>(self)->lock(); }
    static void unlockStep(void* self) noexcept { static_cast<ForkHeldMutex*>(self)->unlock(); }

    std::int32_t m_word = 0;
    // After the word: registered once it exists.
    ForkHeldLocks m_participant{&ForkHeldMutex::lockStep, &ForkHeldMutex::unlockStep, this};
};

} // namespace util
