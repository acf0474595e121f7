#pragma once

#include <agent/multiprocess/SteadyClock.h>

#include <util/InterprocessMutex.h>

#include <cstdint>
#include <functional>

namespace agent::multiprocess {

/// The reader/writer lock of a record that the processes of a forking server share: the spin
/// word of util::AtomicReadWriteLock (bit 0 the writer, readers in steps of 2 up to bit 23, a
/// drain epoch in bits 24 to 30) and, beside it, a robust mutex that a writer holds for its
/// whole section, so that writers take turns and a writer that is gone can be told.
///
/// The kernel itself marks the mutex when its holder's thread ends, however it ends: killed,
/// exited, or replaced by an exec of its process (the exec'd program no longer maps the record
/// and would never let the bit go). A process id would not do: it may be reused by a later
/// process, or name one of another user, which kill(pid, 0) takes for the writer alive. So a
/// reader that has waited past STALE_WRITER_NANOS on the bit tries the mutex; when it gets it
/// with the bit still set, the writer is gone: the reader lets the record be reset (the content
/// may be half written) and clears the bit. A writer that gets the mutex with the bit still set
/// takes the section over the same way.
///
/// Readers are not recorded, so a reader killed inside its section would keep its count in the
/// word and freeze every writer. A writer that has waited STALE_READERS_NANOS for the readers
/// to leave therefore drops the remaining counts and moves the epoch on. A reader that was in
/// fact only slow learns it when it leaves (`unlockRead` answers false): what it copied may be
/// torn, and it reads again.
///
/// A holder that is alive but stopped inside its section (SIGSTOP, a debugger) keeps the mutex:
/// nothing tells it from a slow one. So no wait is without bound: a reader gives up after
/// READ_BOUND_NANOS, a writer after WRITE_BOUND_NANOS, and the caller treats the record as
/// unchanged or the store as not done (`unavailableCount` counts such give-ups in the process).
class RecordLock {
public:
    static constexpr std::int64_t STALE_WRITER_NANOS = 20'000'000;
    static constexpr std::int64_t STALE_READERS_NANOS = 100'000'000;
    /// Sections last microseconds: waits this long mean a holder that does not go on.
    static constexpr std::int64_t READ_BOUND_NANOS = 250'000'000;
    static constexpr std::int64_t WRITE_BOUND_NANOS = 2'000'000'000;

    enum class Taken {
        /// Not taken within the bound: nothing may be read or written.
        UNAVAILABLE,
        LOCKED,
        /// Taken over from a dead writer (the content may be half written).
        TOOK_OVER,
    };

    /// Called with the write lock held when its former holder died in its write section.
    using Reset = std::function<void()>;

    RecordLock(std::int32_t& word, util::InterprocessMutex& writer, SteadyClock clock = {}) noexcept
        : m_word(word), m_writer(writer), m_clock(std::move(clock))
    {
    }

    Taken lockWrite() noexcept;
    /// Only after a lockWrite that took the lock.
    void unlockWrite() noexcept;
    /// TOOK_OVER when a dead writer was found on the way and `reset` ran under the write lock.
    Taken lockRead(const Reset& reset) noexcept;
    /// Only after a lockRead that took the lock. False when a writer gave up waiting for this
    /// reader: what was read may be torn.
    bool unlockRead() noexcept;

    /// Locks not taken within their bound, by any record of this process.
    static std::uint64_t unavailableCount() noexcept;

    /// The record's change test: one unlocked 64-bit load.
    static std::int64_t loadRevision(const std::int64_t& revision) noexcept;
    /// The revision rule of every record: true when something was stored (not -1) under another
    /// revision than the caller's (a lower one counts too).
    static bool hasChanged(const std::int64_t& stored, std::int64_t revision) noexcept
    {
        const std::int64_t current = loadRevision(stored);
        return current != -1 && current != revision;
    }
    /// Stores the revision so that an unlocked reader never sees half of it.
    static void storeRevision(std::int64_t& revision, std::int64_t value) noexcept;

private:
    /// Waits until the readers inside have left, or drops them once the wait outlasts its bound;
    /// the writer bit is ours.
    void drainReaders() noexcept;
    /// Leaves a reader's place taken in `epoch`, unless a writer has dropped it since.
    bool leaveReader(std::int32_t epoch) noexcept;
    /// Whether waiting on the bit has lasted past `bound` (the clock is read only then).
    bool waitedPastBound(unsigned int rounds, std::int64_t& sleepingSince,
                         std::int64_t bound) noexcept;
    /// When the writer holding the bit is gone, resets the record and clears the bit; true then.
    bool recoverFromGoneWriter(const Reset& reset) noexcept;

    std::int32_t& m_word;
    util::InterprocessMutex& m_writer;
    SteadyClock m_clock;
    bool m_holdsWriter = false;
    std::int32_t m_readEpoch = 0;
};

/// Holds a record's write lock for a scope.
class RecordWriteGuard {
public:
    explicit RecordWriteGuard(RecordLock& lock) noexcept : m_lock(lock), m_taken(lock.lockWrite())
    {
    }
    ~RecordWriteGuard()
    {
        if (locked()) {
            m_lock.unlockWrite();
        }
    }
    RecordWriteGuard(const RecordWriteGuard&) = delete;
    RecordWriteGuard& operator=(const RecordWriteGuard&) = delete;

    /// False: a holder stayed inside past the bound; the record must not be written.
    bool locked() const noexcept { return m_taken != RecordLock::Taken::UNAVAILABLE; }
    bool tookOver() const noexcept { return m_taken == RecordLock::Taken::TOOK_OVER; }

private:
    RecordLock& m_lock;
    RecordLock::Taken m_taken;
};

/// Holds a record's read lock for a scope.
class RecordReadGuard {
public:
    RecordReadGuard(RecordLock& lock, const RecordLock::Reset& reset) noexcept
        : m_lock(lock), m_taken(lock.lockRead(reset)),
          m_released(m_taken == RecordLock::Taken::UNAVAILABLE)
    {
    }
    ~RecordReadGuard()
    {
        if (!m_released) {
            m_lock.unlockRead();
        }
    }
    RecordReadGuard(const RecordReadGuard&) = delete;
    RecordReadGuard& operator=(const RecordReadGuard&) = delete;

    /// False: a writer stayed inside past the bound; the record must not be read.
    bool locked() const noexcept { return m_taken != RecordLock::Taken::UNAVAILABLE; }
    bool recovered() const noexcept { return m_taken == RecordLock::Taken::TOOK_OVER; }
    /// Leaves the section early; false when what was read under it may be torn.
    bool release() noexcept
    {
        if (m_released) {
            return true;
        }
        m_released = true;
        return m_lock.unlockRead();
    }

private:
    RecordLock& m_lock;
    RecordLock::Taken m_taken;
    bool m_released;
};

/// Runs `read` (which takes a RecordReadGuard and answers its `release()`) until it was not
/// torn by a writer that gave up on it; a few rounds at most, since that needs a reader stalled
/// for STALE_READERS_NANOS each time. False when every round was torn.
template <class Read>
bool readUntorn(Read&& read)
{
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        if (read()) {
            return true;
        }
    }
    return false;
}

} // namespace agent::multiprocess
