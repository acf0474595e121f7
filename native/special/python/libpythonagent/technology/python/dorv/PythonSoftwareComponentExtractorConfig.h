#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentExtractorConfig.h>

#include <memory>

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::dorv {

/// The inventory's settings from the Python agent's runtime properties, read at every
/// question so that a change by the server applies at once.
class PythonSoftwareComponentExtractorConfig final
    : public agent::dorv::softwarecomponent::SoftwareComponentExtractorConfig {
public:
    /// util::IllegalArgumentException for null flags.
    explicit PythonSoftwareComponentExtractorConfig(std::shared_ptr<const PythonAgentFlags> flags);

    /// optionPythonSoftwareComponentExtractionEnabled (false).
    bool isExtractionEnabled() const override;
    /// debugLogSoftwareComponentExtractionNative (false).
    bool isDebugLoggingEnabled() const override;
    /// Always false.
    bool isVerboseDebugLoggingEnabled() const override { return false; }
    /// dorv.python.alwaysIncludeSoftwareComponentDetails (false).
    bool alwaysIncludeDetails() const override;
    /// optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative (30).
    std::uint32_t getPeriodicTaskTickMultiplier() const override;
    /// optionSoftwareComponentInventoryPeriodicOriginMultiplierNative (12).
    std::int32_t getPeriodicOriginMultiplier() const override;
    /// optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative (5).
    std::uint32_t getMaximumNumberOfSupportAlerts() const override;
    /// dorv.python.includeSoftwareComponentLocations (true).
    bool includeLocations() const override;

private:
    std::shared_ptr<const PythonAgentFlags> m_flags;
};

} // namespace technology::python::dorv
