#pragma once

#include <zq/backoff.h>

#include <atomic>
#include <cstdint>

namespace util {

/// A sequence counter for data that many threads read and few write: a reader takes no
/// locked instruction and writes nothing shared, so readers on many cores never contend. An
/// odd count marks a write in progress; a reader retries while one is under way or one
/// finished during its read, so it never keeps a torn value. Writers are serialised by the
/// counter itself.
///
/// The guarded data are atomics of their own. A writer stores them with release order and a
/// reader loads them with acquire order (plain moves on x86-64), instead of fences, which
/// ThreadSanitizer does not model: a reader that sees any new value then also sees the odd
/// count before it, and its second count read cannot move ahead of its data reads.
class SequenceLock {
public:
    /// Waits for the other writers, then marks the write; returns what endWrite takes.
    std::uint64_t beginWrite() noexcept
    {
        std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
        for (unsigned attempt = 0;; ++attempt) {
            if ((sequence & 1U) == 0 &&
                m_sequence.compare_exchange_weak(sequence, sequence + 1,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                return sequence + 1;
            }
            zq_spin_backoff(attempt);
            sequence = m_sequence.load(std::memory_order_relaxed);
        }
    }

    void endWrite(std::uint64_t begun) noexcept
    {
        m_sequence.store(begun + 1, std::memory_order_release);
    }

    /// Runs `read` (acquire loads only, no side effect that a retry would repeat harmfully)
    /// until it ran without a write beside it; its last result.
    template <class Read>
    auto read(Read&& read) const
    {
        for (unsigned attempt = 0;; ++attempt) {
            const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
            if ((before & 1U) == 0) {
                auto value = read();
                if (m_sequence.load(std::memory_order_relaxed) == before) {
                    return value;
                }
            }
            zq_spin_backoff(attempt);
        }
    }

private:
    std::atomic<std::uint64_t> m_sequence{0};
};

} // namespace util
