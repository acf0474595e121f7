#pragma once

#include <zq/backoff.h>

#include <climits>

namespace util::detail {

/// One waiting loop's back-off: each wait() is the next attempt of
/// zq_spin_backoff (pause, then yield, then 1 ms sleeps).
class SpinBackoff {
public:
    void wait() noexcept
    {
        zq_spin_backoff(m_attempt);
        // Saturate: every attempt past the escalation steps waits the same.
        if (m_attempt < UINT_MAX) {
            ++m_attempt;
        }
    }

    unsigned int attempts() const noexcept { return m_attempt; }

private:
    unsigned int m_attempt = 0;
};

} // namespace util::detail
