#pragma once

#include <osapi/profiler/IScope.h>

#include <memory>

namespace osapi::profiler {

/// Measures named stretches of code; the OS readers open a scope around their work when a
/// profiler is set.
class IProfiler {
public:
    virtual ~IProfiler() = default;

    /// Starts one execution of the scope; destroying the result ends it. `name` must be a
    /// text with static lifetime: scopes are told apart by its address, not its characters.
    virtual std::unique_ptr<IScope> createScope(const char* name) = 0;

protected:
    IProfiler() = default;
    IProfiler(const IProfiler&) = default;
    IProfiler& operator=(const IProfiler&) = default;
};

} // namespace osapi::profiler
