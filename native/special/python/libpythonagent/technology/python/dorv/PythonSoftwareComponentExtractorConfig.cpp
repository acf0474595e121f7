#include <technology/python/dorv/PythonSoftwareComponentExtractorConfig.h>

#include <technology/python/PythonAgentFlags.h>
#include <util/Preconditions.h>

#include <utility>

namespace technology::python::dorv {

PythonSoftwareComponentExtractorConfig::PythonSoftwareComponentExtractorConfig(
    std::shared_ptr<const PythonAgentFlags> flags)
    : m_flags(UTIL_REQUIRE_NOT_NULL(std::move(flags)))
{
}

bool PythonSoftwareComponentExtractorConfig::isExtractionEnabled() const
{
    return m_flags->optionPythonSoftwareComponentExtractionEnabled.get();
}

bool PythonSoftwareComponentExtractorConfig::isDebugLoggingEnabled() const
{
    return m_flags->debugLogSoftwareComponentExtractionNative.get();
}

bool PythonSoftwareComponentExtractorConfig::alwaysIncludeDetails() const
{
    return m_flags->dorvPythonAlwaysIncludeSoftwareComponentDetails.get();
}

std::uint32_t PythonSoftwareComponentExtractorConfig::getPeriodicTaskTickMultiplier() const
{
    return static_cast<std::uint32_t>(
        m_flags->optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative.get());
}

std::int32_t PythonSoftwareComponentExtractorConfig::getPeriodicOriginMultiplier() const
{
    return m_flags->optionSoftwareComponentInventoryPeriodicOriginMultiplierNative.get();
}

std::uint32_t PythonSoftwareComponentExtractorConfig::getMaximumNumberOfSupportAlerts() const
{
    return static_cast<std::uint32_t>(
        m_flags->optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative.get());
}

bool PythonSoftwareComponentExtractorConfig::includeLocations() const
{
    return m_flags->dorvPythonIncludeSoftwareComponentLocations.get();
}

} // namespace technology::python::dorv
