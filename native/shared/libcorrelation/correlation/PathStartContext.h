#pragma once

#include <correlation/Handles.h>

#include <cstdint>

namespace correlation {

/// What a thread keeps between its path starts: its lane selector (a random number drawn once
/// per thread, so that threads spread over the accessor lanes) and the last ignored path handle
/// it met. Created at the thread's first use; no lock.
class PathStartContext {
public:
    /// The calling thread's context.
    static PathStartContext& current() noexcept;

    std::uint32_t laneSelector() const noexcept { return m_laneSelector; }
    /// Set by method enter when it meets an ignored path.
    HTrelline& lastIgnoredHandle() noexcept { return m_lastIgnoredHandle; }
    /// Forgets the last ignored handle.
    void reset() noexcept { m_lastIgnoredHandle = 0; }

private:
    PathStartContext() noexcept;

    std::uint32_t m_laneSelector;
    HTrelline m_lastIgnoredHandle = 0;
};

} // namespace correlation
