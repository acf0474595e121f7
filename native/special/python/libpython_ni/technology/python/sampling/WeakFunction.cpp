/*
 * Caches each symbol's address behind a flag, so later lookups skip dlsym. A missing symbol is
 * cached as null too.
 */
#include <technology/python/sampling/WeakFunction.h>

#include <util/NotSupportedException.h>

#include <dlfcn.h>

#include <string>

namespace technology::python::sampling::detail {

void* WeakSymbol::find() const noexcept
{
    if (!m_lookedUp.load(std::memory_order_acquire)) {
        // dlsym is thread-safe and gives every racing thread the same answer.
        m_address.store(::dlsym(RTLD_DEFAULT, m_name), std::memory_order_relaxed);
        // Set after the address: a thread that sees true through the acquire load also sees the
        // stored address.
        m_lookedUp.store(true, std::memory_order_release);
    }
    return m_address.load(std::memory_order_relaxed);
}

void* WeakSymbol::require() const
{
    void* address = find();
    if (address == nullptr) [[unlikely]] {
        UTIL_THROW(util::NotSupportedException(std::string("function not available: ") + m_name));
    }
    return address;
}

void WeakSymbol::setForTesting(void* address) noexcept
{
    m_address.store(address, std::memory_order_relaxed);
    // Null clears the flag, so the next find runs dlsym again.
    m_lookedUp.store(address != nullptr, std::memory_order_release);
}

} // namespace technology::python::sampling::detail
