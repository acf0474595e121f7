#pragma once

#include <string>

namespace technology::python::dorv {

/// A package the Python side found in the interpreter.
struct PythonSoftwareComponent {
    std::string name;
    std::string version;
    /// Where it is installed.
    std::string location;

    bool operator==(const PythonSoftwareComponent&) const = default;

    /// {"name": "<name>", "version": "<version>", "location": "<location>"}, the values as
    /// they are (no escaping), for log lines.
    std::string toString() const;
};

} // namespace technology::python::dorv
