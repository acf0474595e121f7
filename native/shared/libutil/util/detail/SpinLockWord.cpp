#include <util/detail/SpinLockWord.h>

#include <util/detail/SpinBackoff.h>

namespace util::detail {

void spinLockAcquireSlow(std::int32_t& word) noexcept
{
    std::atomic_ref<std::int32_t> ref(word);
    SpinBackoff backoff;
    for (;;) {
        // Waiters only read until the word looks free, so they do not bounce its line.
        if (ref.load(std::memory_order_relaxed) == 0) {
            std::int32_t expected = 0;
            if (ref.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
                return;
            }
        }
        backoff.wait();
    }
}

} // namespace util::detail
