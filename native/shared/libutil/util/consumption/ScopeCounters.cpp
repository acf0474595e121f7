#include <util/consumption/ScopeCounters.h>

#include <mutex>

namespace util::consumption {

ScopeCounters::ScopeCounters(const RuntimeIntegerProperty& levelProperty,
                             const osapi::InfoBase& osInfo)
    : m_level(levelProperty.get()), m_osInfo(osInfo), m_levelProperty(levelProperty)
{
}

void ScopeCounters::addCall(std::uint64_t realNanos) noexcept
{
    std::lock_guard guard(m_lock);
    m_real += realNanos;
    m_calls.fetch_add(1, std::memory_order_relaxed);
}

void ScopeCounters::addCall(std::uint64_t userNanos, std::uint64_t systemNanos,
                            std::uint64_t realNanos) noexcept
{
    std::lock_guard guard(m_lock);
    m_user += userNanos;
    m_system += systemNanos;
    m_real += realNanos;
    m_calls.fetch_add(1, std::memory_order_relaxed);
}

Consumption ScopeCounters::snapshot() noexcept
{
    std::lock_guard guard(m_lock);
    m_level.store(m_levelProperty.get(), std::memory_order_relaxed);
    m_totalCalls += m_calls.exchange(0, std::memory_order_relaxed);
    m_lastVisit = Consumption{m_user, m_system, m_real, m_totalCalls};
    return m_lastVisit;
}

} // namespace util::consumption
