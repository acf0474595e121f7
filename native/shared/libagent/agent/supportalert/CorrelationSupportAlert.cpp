/*
 * Funnels texts from any thread into the single builder created with the object. Each submit holds
 * a spin lock on m_spin while it adds its text and writes the directory.
 */
#include <agent/supportalert/CorrelationSupportAlert.h>

#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <util/detail/SpinBackoff.h>

#include <atomic>

namespace agent::supportalert {

CorrelationSupportAlert::CorrelationSupportAlert(ISupportAlertBuilderFactory& factory)
    : m_builder(factory.create("Correlation:"))
{
}

CorrelationSupportAlert::~CorrelationSupportAlert() = default;

bool CorrelationSupportAlert::submit(const std::string& text)
{
    std::atomic_ref<std::uint32_t> spin(m_spin);
    util::detail::SpinBackoff backoff;
    // A failed exchange overwrites expected with the value it saw, so it must return to 0; left at
    // 1, the next try would match a lock that is still held.
    for (std::uint32_t expected = 0; !spin.compare_exchange_weak(
             expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
         expected = 0) {
        backoff.wait();
    }
    bool written = false;
    if (m_builder != nullptr) {
        // Nothing may escape here, or the store that frees the lock would be skipped and later
        // submits would spin forever.
        try {
            m_builder->addSummaryText(text);
            m_builder->writeAlert();
            written = true;
        } catch (...) {
            written = false;
        }
    }
    spin.store(0, std::memory_order_release);
    return written;
}

} // namespace agent::supportalert
