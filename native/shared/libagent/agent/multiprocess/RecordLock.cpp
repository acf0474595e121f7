/*
 * Runs the shared spin word and the robust mutex together, as a lock for writers and readers in
 * several processes. A writer takes the mutex, sets the writer bit and drains the readers; a
 * reader counts itself in first and withdraws if that bit was set. Long waits lead readers to
 * recovery through the mutex and writers to dropping reader counts under a new epoch. Leaving
 * undoes these steps in reverse, and a reader compares its remembered epoch to learn whether its
 * place still counted.
 */
#include <agent/multiprocess/RecordLock.h>

#include <util/AtomicReadWriteLock.h>
#include <util/detail/SpinBackoff.h>

#include <atomic>
#include <optional>

namespace agent::multiprocess {

namespace recordlock {

constexpr std::int32_t WRITER_BIT = util::AtomicReadWriteLock::WRITER_BIT;
constexpr std::int32_t READER_UNIT = util::AtomicReadWriteLock::READER_UNIT;
constexpr std::int32_t READERS_MASK = 0x00fffffe;
constexpr std::int32_t EPOCH_UNIT = 0x01000000;
constexpr std::int32_t EPOCH_MASK = 0x7f000000;
/// From this round on zq_spin_backoff sleeps: only then is the clock read.
constexpr unsigned int SLEEPING_ROUNDS = 40;

// Relaxed order is enough: this is a plain tally, and no other data is published through it.
std::atomic<std::uint64_t> unavailable{0};

RecordLock::Taken giveUp() noexcept
{
    unavailable.fetch_add(1, std::memory_order_relaxed);
    return RecordLock::Taken::UNAVAILABLE;
}

} // namespace recordlock

std::uint64_t RecordLock::unavailableCount() noexcept
{
    return recordlock::unavailable.load(std::memory_order_relaxed);
}

// Time counts from the first call in a sleeping round, not from the start of the spinning; that
// call stores the clock in `sleepingSince`, where 0 means not started. With a bound of 20'000'000
// and a first reading of 5'000'000'000, it answers true from 5'020'000'000 on.
bool RecordLock::waitedPastBound(unsigned int rounds, std::int64_t& sleepingSince,
                                 std::int64_t bound) noexcept
{
    if (rounds < recordlock::SLEEPING_ROUNDS) {
        return false;
    }
    const std::int64_t now = readSteadyClock(m_clock);
    if (sleepingSince == 0) {
        sleepingSince = now;
        return false;
    }
    return now - sleepingSince >= bound;
}

bool RecordLock::recoverFromGoneWriter(const Reset& reset) noexcept
{
    std::optional<bool> taken;
    try {
        taken = m_writer.tryLock();
    } catch (...) {
        return false;
    }
    if (!taken.has_value()) {
        return false; // a writer is inside, and alive
    }
    // Holding the mutex, we know no writer is inside its section: a bit still set was left by
    // one that is gone.
    std::atomic_ref<std::int32_t> word(m_word);
    bool recovered = false;
    // The bit may be clear by now, because the writer left normally between the caller's check and
    // the tryLock; the record is then whole and must not be reset.
    if ((word.load(std::memory_order_seq_cst) & recordlock::WRITER_BIT) != 0) {
        // Readers counted in before the bit was set may still be copying, so they go before the
        // reset rewrites the record.
        drainReaders();
        if (reset) {
            reset();
        }
        // Cleared while the mutex is still held; otherwise the next writer would find the bit set
        // and report a takeover that never happened.
        word.fetch_and(~recordlock::WRITER_BIT, std::memory_order_seq_cst);
        recovered = true;
    }
    m_writer.unlock();
    return recovered;
}

void RecordLock::drainReaders() noexcept
{
    std::atomic_ref<std::int32_t> word(m_word);
    util::detail::SpinBackoff drain;
    std::int64_t sleepingSince = 0;
    for (;;) {
        std::int32_t current = word.load(std::memory_order_acquire);
        if ((current & recordlock::READERS_MASK) == 0) {
            return;
        }
        if (drain.attempts() >= recordlock::SLEEPING_ROUNDS) {
            const std::int64_t now = readSteadyClock(m_clock);
            if (sleepingSince == 0) {
                sleepingSince = now;
            } else if (now - sleepingSince >= STALE_READERS_NANOS) {
                // Readers that stay this long are taken for dead; a live one finds out when
                // it leaves, by the epoch.
                const std::int32_t next =
                    (current & ~(recordlock::READERS_MASK | recordlock::EPOCH_MASK)) |
                    ((current + recordlock::EPOCH_UNIT) & recordlock::EPOCH_MASK);
                // Two readers under a writer, 0x00000005, become 0x01000001: count gone, epoch one
                // up, writer bit kept. If a reader came or left meanwhile, the exchange fails and
                // the word is judged afresh.
                if (word.compare_exchange_strong(current, next, std::memory_order_seq_cst)) {
                    return;
                }
                continue;
            }
        }
        drain.wait();
    }
}

bool RecordLock::leaveReader(std::int32_t epoch) noexcept
{
    std::atomic_ref<std::int32_t> word(m_word);
    std::int32_t current = word.load(std::memory_order_relaxed);
    for (;;) {
        if ((current & recordlock::EPOCH_MASK) != epoch) {
            return false; // a writer dropped this place already
        }
        // A plain subtraction could hit a word whose counts were just dropped: 0x01000001 - 2 is
        // 0x00ffffff, which corrupts both epoch and count. A failed exchange reloads `current`, so
        // the epoch is checked again.
        if (word.compare_exchange_weak(current, current - recordlock::READER_UNIT,
                                       std::memory_order_seq_cst)) {
            return true;
        }
    }
}

RecordLock::Taken RecordLock::lockWrite() noexcept
{
    std::atomic_ref<std::int32_t> word(m_word);
    bool failed = false;
    try {
        // The mutex's own clock is the real-time one; the bound is only a safety net.
        m_holdsWriter = m_writer.lockFor(WRITE_BOUND_NANOS).has_value();
        // The writer bit has not been touched yet, so giving up here leaves nothing to undo.
        if (!m_holdsWriter) {
            return recordlock::giveUp(); // another writer stays inside
        }
    } catch (...) {
        m_holdsWriter = false;
        failed = true;
    }
    bool tookOver = false;
    if (m_holdsWriter) {
        // Writers take turns on the mutex, so a bit found set is a gone writer's.
        tookOver = (word.fetch_or(recordlock::WRITER_BIT, std::memory_order_seq_cst) &
                    recordlock::WRITER_BIT) != 0;
    } else if (failed) {
        // A mutex that cannot be taken (never seen): turns on the bit alone.
        util::detail::SpinBackoff announce;
        std::int64_t sleepingSince = 0;
        while ((word.fetch_or(recordlock::WRITER_BIT, std::memory_order_seq_cst) &
                recordlock::WRITER_BIT) != 0) {
            if (waitedPastBound(announce.attempts(), sleepingSince, WRITE_BOUND_NANOS)) {
                return recordlock::giveUp();
            }
            announce.wait();
        }
    }
    // With the bit set, newly arriving readers withdraw, so the count can run down.
    drainReaders();
    return tookOver ? Taken::TOOK_OVER : Taken::LOCKED;
}

void RecordLock::unlockWrite() noexcept
{
    // The bit goes before the mutex: in the other order a new writer could set its bit, and this
    // line would then wipe it.
    std::atomic_ref<std::int32_t>(m_word).fetch_and(~recordlock::WRITER_BIT,
                                                    std::memory_order_seq_cst);
    if (m_holdsWriter) {
        m_holdsWriter = false;
        m_writer.unlock();
    }
}

RecordLock::Taken RecordLock::lockRead(const Reset& reset) noexcept
{
    std::atomic_ref<std::int32_t> word(m_word);
    util::detail::SpinBackoff backoff;
    std::int64_t sleepingSince = 0;
    bool recovered = false;
    for (;;) {
        const std::int32_t before =
            word.fetch_add(recordlock::READER_UNIT, std::memory_order_seq_cst);
        m_readEpoch = before & recordlock::EPOCH_MASK;
        if ((before & recordlock::WRITER_BIT) == 0) {
            return recovered ? Taken::TOOK_OVER : Taken::LOCKED;
        }
        // Withdraws before waiting, or the writer would have to drain a reader that is not inside.
        // The answer does not matter, since nothing was read.
        leaveReader(m_readEpoch);
        while ((word.load(std::memory_order_acquire) & recordlock::WRITER_BIT) != 0) {
            // Both bounds share one start time: recovery is tried from 20 ms on, at each pass, and
            // the reader gives up at 250 ms.
            if (waitedPastBound(backoff.attempts(), sleepingSince, STALE_WRITER_NANOS) &&
                recoverFromGoneWriter(reset)) {
                // Remembered across the outer loop: another writer may get in before the retry,
                // yet the caller still learns of the takeover.
                recovered = true;
                break;
            }
            if (waitedPastBound(backoff.attempts(), sleepingSince, READ_BOUND_NANOS)) {
                return recordlock::giveUp(); // a live writer stays inside
            }
            backoff.wait();
        }
    }
}

bool RecordLock::unlockRead() noexcept
{
    return leaveReader(m_readEpoch);
}

std::int64_t RecordLock::loadRevision(const std::int64_t& revision) noexcept
{
    // The cast is there because atomic_ref takes a non-const object; the value is only loaded.
    // Acquire pairs with the release in storeRevision, so whoever sees a revision also sees what
    // was written before it.
    return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(revision))
        .load(std::memory_order_acquire);
}

void RecordLock::storeRevision(std::int64_t& revision, std::int64_t value) noexcept
{
    std::atomic_ref<std::int64_t>(revision).store(value, std::memory_order_release);
}

} // namespace agent::multiprocess
