#include <correlation/PathStartContext.h>

#include <basics/random/Random.h>

namespace correlation {

PathStartContext::PathStartContext() noexcept
    : m_laneSelector(static_cast<std::uint32_t>(basics::random::nextUint64()))
{
}

PathStartContext& PathStartContext::current() noexcept
{
    thread_local PathStartContext context;
    return context;
}

} // namespace correlation
