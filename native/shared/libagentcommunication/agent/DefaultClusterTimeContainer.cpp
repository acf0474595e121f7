#include <agent/DefaultClusterTimeContainer.h>

#include <zq/backoff.h>

namespace agent {

void DefaultClusterTimeContainer::setReference(std::int64_t localTime, std::int64_t clusterTime)
{
    // An odd sequence marks a write in progress; taking it from even to odd admits one writer.
    std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
    for (unsigned attempt = 0;; ++attempt) {
        if ((sequence & 1U) == 0 &&
            m_sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            break;
        }
        zq_spin_backoff(attempt);
        sequence = m_sequence.load(std::memory_order_relaxed);
    }
    // Release stores instead of a fence (ThreadSanitizer does not model fences): a reader that
    // sees either new value also sees the odd sequence before it.
    m_localTime.store(localTime, std::memory_order_release);
    m_clusterTime.store(clusterTime, std::memory_order_release);
    m_sequence.store(sequence + 2, std::memory_order_release);
}

IClusterTimeContainer::Reference DefaultClusterTimeContainer::getReference() const
{
    for (unsigned attempt = 0;; ++attempt) {
        const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
        if ((before & 1U) == 0) {
            // Acquire loads keep the second sequence read behind them.
            Reference reference{m_localTime.load(std::memory_order_acquire),
                                m_clusterTime.load(std::memory_order_acquire)};
            if (m_sequence.load(std::memory_order_relaxed) == before) {
                return reference;
            }
        }
        zq_spin_backoff(attempt);
    }
}

} // namespace agent
