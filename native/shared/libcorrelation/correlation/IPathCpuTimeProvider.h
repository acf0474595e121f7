#pragma once

#include <correlation/Handles.h>

#include <cstdint>

namespace correlation {

/// The CPU time of the thread that runs a path, for closing its open nodes when the path is
/// ended from another thread.
class IPathCpuTimeProvider {
public:
    virtual ~IPathCpuTimeProvider() = default;
    /// Nanoseconds; -1 when unknown.
    virtual std::int64_t getPathCpuTime(HTrelline handle) const = 0;
};

} // namespace correlation
