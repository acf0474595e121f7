#include <agent/configuration/ModelledConfigurationKinds.h>

#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

namespace agent::configuration {

const CachedKindDescription MobileRumKind::description{
    "/mobileRUMConfiguration",
    ConfigFromServerStates::MOBILE_RUM_CONFIGURATION,
    FailureGates::MOBILE_RUM_CONFIGURATION,
    "ConfigFromServer: Loading agent Mobile RUM configuration from {}",
    "ConfigFromServer: Mobile RUM configuration revision {} loaded.",
    "ConfigFromServer: No on-disk cache of agent Mobile RUM configuration found: {}",
    "Mobile RUM configuration version {} is up-to-date",
    "ConfigFromServer: Updating Mobile RUM configuration from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated Mobile RUM configuration: {} {}",
};

const CachedKindDescription UemVolatileSettingsKind::description{
    "/uemVolatileSettings",
    ConfigFromServerStates::UEM_VOLATILE_SETTINGS,
    FailureGates::UEM_VOLATILE_SETTINGS,
    "ConfigFromServer: Loading agent Uem Volatile Settings from {}",
    "ConfigFromServer: Uem Volatile Settings revision {} loaded.",
    "ConfigFromServer: No on-disk cache of agent Uem Volatile Settings found: {}",
    "UEM volatile settings version {} is up-to-date",
    "ConfigFromServer: Updating Uem Volatile Settings from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated Uem Volatile Settings: {} {}",
};

const MobileRumKind::Message* MobileRumKind::in(const cachedkinds::Response& response) noexcept
{
    return response.mobilerumconfiguration;
}

const UemVolatileSettingsKind::Message*
UemVolatileSettingsKind::in(const cachedkinds::Response& response) noexcept
{
    return response.uemvolatilesettings;
}

} // namespace agent::configuration
