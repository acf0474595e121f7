#pragma once

namespace technology::python::sampling {

/// The stack-sampling module of an initialised agent. The sampler thread stops before every
/// fork the interpreter announces and starts again after it, in parent and child.
class SamplingModule {
public:
    SamplingModule() = default;
    virtual ~SamplingModule() = default;
    SamplingModule(const SamplingModule&) = delete;
    SamplingModule& operator=(const SamplingModule&) = delete;

    /// Called on the forking thread before the fork.
    virtual void stopForFork() {}
    /// Called after the fork, in the parent and in the child.
    virtual void restartAfterFork() {}
};

} // namespace technology::python::sampling
