#pragma once

// What the server tells mobile applications' agents, per application id: what to capture, how
// often to send, how large beacons may be, plus tenant-wide settings. Read leniently: a member
// of the wrong type keeps its default instead of failing the configuration.

#include <basics/net/AddressMasking.h>
#include <rapidjsonutil/RapidJson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace agent::configuration {

enum class CapturingMode : std::int32_t {
    OFF = 0,
    ON = 1,
    ON_IF_WIFI = 2,
};

/// The settings of one mobile application; a fresh record holds the base defaults.
struct MobileRumAppConfig {
    /// The application id under which the default entry may also be listed.
    static constexpr std::string_view DEFAULT_APPLICATION_ID = "Default Application";

    std::int32_t sendIntervall = 120;
    CapturingMode lifecycleCapturingMode = CapturingMode::ON;
    CapturingMode crashReportCapturingMode = CapturingMode::ON;
    CapturingMode errorReportCapturingMode = CapturingMode::ON;
    bool capture = false;
    bool sessionReplayEnabled = false;
    bool bp4ChecksumValidation = true;
    std::int32_t visitTimeout = 0;
    std::int64_t mobileBeaconMaxSize = 153600;
    std::int64_t bp4MaxBeaconSizeKib = 1024;
    std::int32_t trafficControlPercentage = 100;
    basics::net::IpMaskingMode ipMasking = basics::net::IpMaskingMode::None;
    /// JSON texts of those members as sent (the four letters null for a null member).
    std::string mobileAppConfigJson;
    std::string mobileAppConfig;

    bool operator==(const MobileRumAppConfig&) const = default;
};

/// The Mobile RUM model; a fresh record holds the values of a reset.
struct MobileRumConfig {
    MobileRumAppConfig defaultApplication;
    /// By application id; the first entry of an id wins.
    std::map<std::string, MobileRumAppConfig, std::less<>> applications;
    /// JSON texts of those members as sent.
    std::string globalConfig;
    std::string mobileTenantConfig;
    bool beaconProtocol3Enabled = false;
    bool beaconProtocol4EndpointSfmEnabled = false;
    std::int64_t revision = -1;
    std::string environment;
    std::string minAgentVersion;

    bool operator==(const MobileRumConfig&) const = default;
};

/// One application's settings from a JSON object: each member missing or of the wrong type
/// takes the field of defaults, except the masking mode and the two JSON texts, which start
/// from the base defaults.
MobileRumAppConfig readAppConfig(const rapidjson::Value& object,
                                 const MobileRumAppConfig& defaults);

/// Resets the model and fills it from the JSON text. A text that does not parse, or whose root
/// is no object, leaves the reset values without a word; after that the content cannot fail
/// the rebuild (only exhausted memory throws). The caller holds the model's lock.
void rebuildMobileRumModel(std::string_view json, MobileRumConfig& model);

} // namespace agent::configuration
