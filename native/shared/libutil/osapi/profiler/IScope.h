#pragma once

namespace osapi::profiler {

/// One measured execution of a profiler scope: it ends when the object is destroyed, on the
/// thread that created it.
class IScope {
public:
    virtual ~IScope() = default;

protected:
    IScope() = default;
    IScope(const IScope&) = default;
    IScope& operator=(const IScope&) = default;
};

} // namespace osapi::profiler
