#pragma once

#include <memory>

namespace technology::python {
class PythonAgent;
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// The single-process ambient sampler. Its hot state is written by one thread at a time, so
/// the object starts on a cache line of its own.
class alignas(64) AmbientSampling {
public:
    AmbientSampling(PythonAgent* agent, std::shared_ptr<PythonAgentFlags> flags)
        : m_agent(agent), m_flags(std::move(flags))
    {
    }

private:
    PythonAgent* m_agent;
    std::shared_ptr<PythonAgentFlags> m_flags;
};

} // namespace technology::python::sampling
