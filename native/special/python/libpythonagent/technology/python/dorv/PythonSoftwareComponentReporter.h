#pragma once

namespace technology::python::dorv {

/// Hands the packages the Python side reports to the agent's software-component inventory.
class PythonSoftwareComponentReporter {
public:
    PythonSoftwareComponentReporter() = default;
    virtual ~PythonSoftwareComponentReporter() = default;
    PythonSoftwareComponentReporter(const PythonSoftwareComponentReporter&) = delete;
    PythonSoftwareComponentReporter& operator=(const PythonSoftwareComponentReporter&) = delete;
};

} // namespace technology::python::dorv
