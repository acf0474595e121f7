#include <agent/configuration/MobileRumConfig.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>

#include <optional>

namespace agent::configuration {

namespace {

/// The six texts of the capturing modes, exactly; anything else (mixed case too) keeps the
/// default.
CapturingMode readCapturingMode(const rapidjson::Value& object, std::string_view name,
                                CapturingMode defaultMode)
{
    const std::string text = rapidjsonutil::getString(object, name);
    if (text == "OFF" || text == "off") {
        return CapturingMode::OFF;
    }
    if (text == "ON" || text == "on") {
        return CapturingMode::ON;
    }
    if (text == "ON_IF_WIFI" || text == "on_if_wifi") {
        return CapturingMode::ON_IF_WIFI;
    }
    return defaultMode;
}

/// The member's value as JSON text when the member exists (null included), else empty.
std::string mobileRumJsonText(const rapidjsonutil::Extractor& object, std::string_view name)
{
    const std::optional<rapidjsonutil::Extractor> member = object.find(name);
    return member.has_value() ? member->toJsonString() : std::string();
}

} // namespace

MobileRumAppConfig readAppConfig(const rapidjson::Value& object, const MobileRumAppConfig& defaults)
{
    MobileRumAppConfig config;
    config.capture = rapidjsonutil::getBool(object, defaults.capture, "capture");
    config.sessionReplayEnabled =
        rapidjsonutil::getBool(object, defaults.sessionReplayEnabled, "sessionReplayEnabled");
    config.crashReportCapturingMode =
        readCapturingMode(object, "crashReportCapturingMode", defaults.crashReportCapturingMode);
    config.errorReportCapturingMode =
        readCapturingMode(object, "errorReportCapturingMode", defaults.errorReportCapturingMode);
    config.lifecycleCapturingMode =
        readCapturingMode(object, "lifecycleCapturingMode", defaults.lifecycleCapturingMode);
    config.sendIntervall =
        rapidjsonutil::getNumber(object, defaults.sendIntervall, "sendIntervall");
    config.visitTimeout = rapidjsonutil::getNumber(object, defaults.visitTimeout, "visitTimeout");
    config.mobileBeaconMaxSize =
        rapidjsonutil::getNumber64(object, defaults.mobileBeaconMaxSize, "mobileBeaconMaxSize");
    config.trafficControlPercentage = rapidjsonutil::getNumber(
        object, defaults.trafficControlPercentage, "trafficControlPercentage");
    // Read as 32 bits like the other sizes of the beacon protocol, then widened with its sign.
    config.bp4MaxBeaconSizeKib = rapidjsonutil::getNumber(
        object, static_cast<std::int32_t>(defaults.bp4MaxBeaconSizeKib), "bp4MaxBeaconSizeKib");
    config.bp4ChecksumValidation =
        rapidjsonutil::getBool(object, defaults.bp4ChecksumValidation, "bp4ChecksumValidation");
    if (object.IsObject()) {
        const rapidjsonutil::Extractor extractor(object);
        config.mobileAppConfigJson = mobileRumJsonText(extractor, "mobileAppConfigJson");
        config.mobileAppConfig = mobileRumJsonText(extractor, "mobileAppConfig");
    }
    config.ipMasking = basics::net::parseIpMaskingMode(
        rapidjsonutil::getString(object, "ipMasking"), basics::net::IpMaskingMode::None);
    return config;
}

void rebuildMobileRumModel(std::string_view json, MobileRumConfig& model)
{
    model = MobileRumConfig{};
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, json) || !document.IsObject()) {
        return;
    }
    const rapidjsonutil::Extractor root(document);

    MobileRumAppConfig workingDefaults;
    std::optional<rapidjsonutil::Extractor> configs = root.find("mobileRUMConfigs");
    if (configs.has_value() && !configs->isArray()) {
        configs.reset();
    }
    // Listing applications switches capturing on for them unless the defaults say otherwise.
    if (configs.has_value() && !configs->getArray().Empty()) {
        workingDefaults.capture = true;
        workingDefaults.sessionReplayEnabled = true;
        workingDefaults.crashReportCapturingMode = CapturingMode::OFF;
        workingDefaults.errorReportCapturingMode = CapturingMode::OFF;
        workingDefaults.lifecycleCapturingMode = CapturingMode::OFF;
    }
    if (const auto defaults = root.find("mobileRUMConfigDefaults");
        defaults.has_value() && defaults->isObject()) {
        workingDefaults = readAppConfig(*defaults->value(), workingDefaults);
    }
    if (configs.has_value()) {
        for (const rapidjson::Value& element : configs->getArray()) {
            if (!element.IsObject()) {
                continue;
            }
            MobileRumAppConfig config = readAppConfig(element, workingDefaults);
            // emplace keeps the first entry of an id.
            model.applications.emplace(rapidjsonutil::getString(element, "applicationId"),
                                       std::move(config));
        }
    }
    if (const auto defaultApplication = root.find("defaultApplication");
        defaultApplication.has_value() && defaultApplication->isObject()) {
        model.defaultApplication = readAppConfig(*defaultApplication->value(), workingDefaults);
    } else if (const auto listed =
                   model.applications.find(MobileRumAppConfig::DEFAULT_APPLICATION_ID);
               listed != model.applications.end()) {
        model.defaultApplication = listed->second;
    }
    model.globalConfig = mobileRumJsonText(root, "globalConfig");
    model.mobileTenantConfig = mobileRumJsonText(root, "mobileTenantConfig");
    model.revision = rapidjsonutil::getNumber64(document, -1, "revision");
    model.beaconProtocol3Enabled =
        rapidjsonutil::getBool(document, false, "beaconProtocol3Enabled");
    model.beaconProtocol4EndpointSfmEnabled =
        rapidjsonutil::getBool(document, false, "beaconProtocol4EndpointSfmEnabled");
    model.environment = rapidjsonutil::getStringOr(document, "", "environment");
    model.minAgentVersion = rapidjsonutil::getString(document, "minAgentVersion");
}

} // namespace agent::configuration
