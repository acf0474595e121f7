#pragma once

namespace correlation {
class Correlation;
} // namespace correlation

namespace util {
class AgentLog;
} // namespace util

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::tracing {

/// The layer between the tracing exports and the tracing core. It borrows all three: the
/// agent that owns it keeps them alive longer.
class PythonCorrelation {
public:
    PythonCorrelation(correlation::Correlation* correlation, util::AgentLog* log,
                      PythonAgentFlags* flags) noexcept
        : correlation(correlation), log(log), flags(flags)
    {
    }
    virtual ~PythonCorrelation() = default;
    PythonCorrelation(const PythonCorrelation&) = delete;
    PythonCorrelation& operator=(const PythonCorrelation&) = delete;

    correlation::Correlation* correlation;
    util::AgentLog* log;
    PythonAgentFlags* flags;
};

} // namespace technology::python::tracing
