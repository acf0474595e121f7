#pragma once

#include <memory>

namespace technology::python {
class PythonAgent;
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// The companion's ambient sampler, fed with the captures of the master and its workers.
class alignas(64) AmbientSamplingMultiProcess {
public:
    AmbientSamplingMultiProcess(PythonAgent* agent, std::shared_ptr<PythonAgentFlags> flags)
        : m_agent(agent), m_flags(std::move(flags))
    {
    }

private:
    PythonAgent* m_agent;
    std::shared_ptr<PythonAgentFlags> m_flags;
};

} // namespace technology::python::sampling
