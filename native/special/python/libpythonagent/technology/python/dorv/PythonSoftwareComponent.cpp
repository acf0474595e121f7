#include <technology/python/dorv/PythonSoftwareComponent.h>

#include <fmt/format.h>

namespace technology::python::dorv {

std::string PythonSoftwareComponent::toString() const
{
    return fmt::format(R"({{"name": "{}", "version": "{}", "location": "{}"}})", name, version,
                       location);
}

} // namespace technology::python::dorv
