#include <util/AtomicReadWriteLock.h>

#include <util/detail/SpinBackoff.h>

#include <atomic>

namespace util {

void AtomicReadWriteLock::lockWord(std::int32_t& word) noexcept
{
    std::atomic_ref<std::int32_t> ref(word);
    detail::SpinBackoff announce;
    while ((ref.fetch_or(WRITER_BIT, std::memory_order_seq_cst) & WRITER_BIT) != 0) {
        announce.wait(); // another writer holds the lock or waits for it
    }
    // The bit is ours: no new reader gets in; wait for those still inside.
    detail::SpinBackoff drain;
    while (ref.load(std::memory_order_acquire) != WRITER_BIT) {
        drain.wait();
    }
}

void AtomicReadWriteLock::unlockWord(std::int32_t& word) noexcept
{
    // Only the writer bit goes; the count of readers backing out stays intact.
    std::atomic_ref<std::int32_t>(word).fetch_and(~WRITER_BIT, std::memory_order_seq_cst);
}

void AtomicReadWriteLock::lockReadWord(std::int32_t& word) noexcept
{
    std::atomic_ref<std::int32_t> ref(word);
    detail::SpinBackoff backoff; // one attempt count for the whole call
    for (;;) {
        if ((ref.fetch_add(READER_UNIT, std::memory_order_seq_cst) & WRITER_BIT) == 0) {
            return;
        }
        // A writer holds the lock or waits for it: step back and let it go first.
        ref.fetch_sub(READER_UNIT, std::memory_order_seq_cst);
        do {
            backoff.wait();
        } while ((ref.load(std::memory_order_acquire) & WRITER_BIT) != 0);
    }
}

void AtomicReadWriteLock::unlockReadWord(std::int32_t& word) noexcept
{
    std::atomic_ref<std::int32_t> ref(word);
    ref.fetch_sub(READER_UNIT, std::memory_order_seq_cst);
}

} // namespace util
