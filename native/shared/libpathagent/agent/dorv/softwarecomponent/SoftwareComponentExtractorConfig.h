#pragma once

#include <cstdint>

namespace agent::dorv::softwarecomponent {

/// The inventory's settings, answered by the host technology; every call reads the current
/// value, so a change by the server applies at the next question.
class SoftwareComponentExtractorConfig {
public:
    virtual ~SoftwareComponentExtractorConfig() = default;

    virtual bool isExtractionEnabled() const = 0;
    /// Gates the inventory's debug lines.
    virtual bool isDebugLoggingEnabled() const = 0;
    /// With debug logging: inventories are logged with their components' locations.
    virtual bool isVerboseDebugLoggingEnabled() const = 0;
    /// Every inventory carries every component's evidences and locations.
    virtual bool alwaysIncludeDetails() const = 0;
    /// Ticks of the periodic message centre between periodic inventories; read once, when the
    /// tasks are registered.
    virtual std::uint32_t getPeriodicTaskTickMultiplier() const = 0;
    /// Every how many periodic inventories the locations go along (0 or below counts as 1).
    virtual std::int32_t getPeriodicOriginMultiplier() const = 0;
    /// Read by the technology's support-alert submitter only.
    virtual std::uint32_t getMaximumNumberOfSupportAlerts() const = 0;
    virtual bool includeLocations() const = 0;

protected:
    SoftwareComponentExtractorConfig() = default;
    SoftwareComponentExtractorConfig(const SoftwareComponentExtractorConfig&) = default;
    SoftwareComponentExtractorConfig& operator=(const SoftwareComponentExtractorConfig&) = default;
};

} // namespace agent::dorv::softwarecomponent
