#pragma once

#include <memory>

namespace correlation {

class Correlation;
class SubPath;

/// Gives a sub-path back to its Correlation's path pool.
struct SubPathReleaser {
    Correlation* correlation = nullptr;
    void operator()(SubPath* subPath) const noexcept;
};

/// The owner of a sub-path between the pool and an accessor slot.
using SubPathUniquePtr = std::unique_ptr<SubPath, SubPathReleaser>;

} // namespace correlation
