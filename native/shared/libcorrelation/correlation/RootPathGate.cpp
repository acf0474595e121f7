#include <correlation/RootPathGate.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

void RootPathGate::configure(std::uint32_t exponent) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    m_countdown.setExponent(exponent);
    m_exponent.store(m_countdown.exponent(), std::memory_order_relaxed);
}

bool RootPathGate::allow(std::int32_t value) noexcept
{
    const std::uint32_t exponent = m_exponent.load(std::memory_order_relaxed);
    if (value != -1) {
        if (auto decided = sampling::SamplingCountdown::decideByPathInfo(value, exponent)) {
            return *decided;
        }
    }
    if (exponent == 0) {
        return true;
    }
    util::detail::SpinWordGuard guard(m_lock);
    return m_countdown.next();
}

} // namespace correlation
