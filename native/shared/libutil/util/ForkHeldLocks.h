#pragma once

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

} // namespace util
