#pragma once

#include <util/detail/SpinBackoff.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace util {

/// A count of the threads inside some work and a closed flag: whoever must see that work idle
/// (a fork, the process's exit handlers) closes the gate and waits for those inside; a thread
/// that meets the closed gate is refused instead of waiting (it may hold a lock the closer takes
/// next). A forked child forgets the users its parent had (none of their threads is there).
///
/// Lock-free, never allocates and is constant-initialised with a trivial destructor, so it may
/// live in a static that exit handlers and allocators use.
class InFlightGate {
public:
    constexpr InFlightGate() noexcept = default;
    InFlightGate(const InFlightGate&) = delete;
    InFlightGate& operator=(const InFlightGate&) = delete;

    /// Counted first, then checked; close() sets the flag first, then waits for the count: one
    /// of the two sees the other. A true result must be matched by one leave(). A closed gate
    /// is refused before the count is touched: users that keep trying would otherwise keep it
    /// above zero in turn, and a closer on a crowded CPU might never see it idle.
    bool tryEnter() noexcept
    {
        if (m_closed.load(std::memory_order_acquire)) {
            return false;
        }
        m_inside.fetch_add(1, std::memory_order_seq_cst);
        if (!m_closed.load(std::memory_order_seq_cst)) {
            return true;
        }
        m_inside.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }

    void leave() noexcept { m_inside.fetch_sub(1, std::memory_order_release); }

    /// Refuses every later entry; those inside go on.
    void close() noexcept { m_closed.store(true, std::memory_order_seq_cst); }

    /// Closes and waits until nobody is inside, at most until `deadline` (without one: for as
    /// long as it takes). Whether the gate is idle.
    bool closeAndWait(std::optional<std::chrono::steady_clock::time_point> deadline = {}) noexcept
    {
        close();
        detail::SpinBackoff backoff;
        while (m_inside.load(std::memory_order_seq_cst) > 0) {
            if (deadline.has_value() && std::chrono::steady_clock::now() >= *deadline) {
                return false;
            }
            backoff.wait();
        }
        return true;
    }

    void reopen() noexcept { m_closed.store(false, std::memory_order_seq_cst); }

    /// In a forked child, whose one thread is the one that forked: the users its parent's
    /// other threads counted have no thread here.
    void forgetUsersAfterFork() noexcept { m_inside.store(0, std::memory_order_seq_cst); }

    bool isClosed() const noexcept { return m_closed.load(std::memory_order_acquire); }

    std::int32_t usersInside() const noexcept { return m_inside.load(std::memory_order_acquire); }

    /// One entry for a scope: entered() tells whether the work may go on.
    class Pass {
    public:
        explicit Pass(InFlightGate& gate) noexcept : m_gate(gate), m_entered(gate.tryEnter()) {}
        ~Pass()
        {
            if (m_entered) {
                m_gate.leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        bool entered() const noexcept { return m_entered; }

    private:
        InFlightGate& m_gate;
        bool m_entered;
    };

private:
    std::atomic<std::int32_t> m_inside{0};
    std::atomic<bool> m_closed{false};
};

} // namespace util
