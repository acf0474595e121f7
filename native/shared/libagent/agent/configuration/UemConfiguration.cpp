#include <agent/configuration/UemConfiguration.h>

#include <agent/configuration/ConfigurationCacheFile.h>
#include <rapidjsonutil/Parse.h>
#include <util/AssertionErrorException.h>

#include <protocols/messages/configuration/UemConfiguration.pb-c.h>

#include <fmt/format.h>

#include <stdexcept>

namespace agent::configuration {

UemConfiguration::UemConfiguration(const Message& message)
    : m_revision(message.revision), m_json(message.json != nullptr ? message.json : "")
{
}

UemConfiguration::~UemConfiguration() = default;

void UemConfiguration::readFromFile(const std::string& path)
{
    cachefile::UnpackedMessage unpacked;
    try {
        unpacked = cachefile::read(path, protocols__messages__configuration__uem_configuration__descriptor,
                                   "Failed to parse.");
    } catch (const util::AssertionErrorException&) {
        throw std::invalid_argument("Failed to parse.");
    }
    *this = UemConfiguration(*reinterpret_cast<const Message*>(unpacked.get()));
}

void UemConfiguration::writeToFile(const std::string& path) const
{
    Message message = PROTOCOLS__MESSAGES__CONFIGURATION__UEM_CONFIGURATION__INIT;
    message.revision = m_revision;
    message.json = const_cast<char*>(m_json.c_str());
    writeToFile(path, message);
}

void UemConfiguration::writeToFile(const std::string& path, const Message& message)
{
    cachefile::write(path, message.base);
}

namespace {

using rapidjsonutil::Extractor;
using Entry = ApplicationConfig::Entry;

// The general member rules: a missing or null member leaves the field alone; a present one must
// have the JSON type the typed getter asks for.

void readUemBool(const Extractor& object, std::string_view key, bool& out)
{
    if (const auto member = findUemMember(object, key)) {
        out = member->getBool();
    }
}

void readUemInt(const Extractor& object, std::string_view key, std::int32_t& out)
{
    if (const auto member = findUemMember(object, key)) {
        out = member->getInt();
    }
}

void readUemInt64(const Extractor& object, std::string_view key, std::int64_t& out)
{
    if (const auto member = findUemMember(object, key)) {
        out = member->getInt64();
    }
}

void readUemText(const Extractor& object, std::string_view key, std::string& out)
{
    if (const auto member = findUemMember(object, key)) {
        out = member->getString();
    }
}

/// Replaces the list with the array's texts.
void readUemTexts(const Extractor& object, std::string_view key, std::vector<std::string>& out)
{
    if (const auto member = findUemMember(object, key)) {
        out.clear();
        for (const rapidjson::Value& element : member->getArray()) {
            out.push_back(member->withValue(element).getString());
        }
    }
}

/// The member's JSON text whenever it is present, "null" for null.
void readUemJsonText(const Extractor& object, std::string_view key, std::string& out)
{
    if (const auto member = object.find(key)) {
        out = member->toJsonString();
    }
}

Entry::InjectionMode injectionModeOf(std::string_view text)
{
    if (text == "Off" || text == "Manual") {
        return Entry::InjectionMode::Manual;
    }
    if (text == "Automatic") {
        return Entry::InjectionMode::Automatic;
    }
    throw uemExtractError(fmt::format(
        "extract: could not extract ApplicationConfig::Entry::InjectionMode, got \"{}\"", text));
}

InjectionStrategy injectionStrategyOf(std::string_view text)
{
    if (text == "external") {
        return InjectionStrategy::External;
    }
    if (text == "inline") {
        return InjectionStrategy::Inline;
    }
    if (text == "dual") {
        return InjectionStrategy::Dual;
    }
    throw uemExtractError(fmt::format("extract: unrecognized InjectionStrategy \"{}\"", text));
}

SameSiteCookieAttribute sameSiteCookieAttributeOf(std::string_view text)
{
    if (text == "Lax" || text == "lax") {
        return SameSiteCookieAttribute::Lax;
    }
    if (text == "Strict" || text == "strict") {
        return SameSiteCookieAttribute::Strict;
    }
    if (text == "None" || text == "none") {
        return SameSiteCookieAttribute::None;
    }
    throw uemExtractError(
        fmt::format("extract: could not extract SameSiteCookieAttribute: \"{}\"", text));
}

IpMaskingMode ipMaskingModeOf(std::string_view text) noexcept
{
    if (text == "All") {
        return IpMaskingMode::All;
    }
    if (text == "Public") {
        return IpMaskingMode::Public;
    }
    return IpMaskingMode::None;
}

/// Keys not yet in the map are added; a key already there, from the defaults or earlier in the
/// same object, keeps its first value.
void mergeTagAttributes(const Extractor& value, std::map<std::string, std::string>& attributes)
{
    for (const auto& member : value.getObject()) {
        const Extractor text = value.withValue(member.value);
        std::string attribute = text.isNull() ? std::string() : text.getString();
        attributes.emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                           std::move(attribute));
    }
}

void extractEntry(const Extractor& object, Entry& entry)
{
    readUemBool(object, "enabled", entry.enabled);
    readUemBool(object, "ignoreDoNotTrack", entry.ignoreDoNotTrack);
    readUemBool(object, "browserWhitelist", entry.browserWhitelist);
    if (const auto member = findUemMember(object, "injectionMode")) {
        entry.injectionMode = injectionModeOf(member->getStringView());
    }
    readUemText(object, "featureHash", entry.featureHash);
    readUemText(object, "initFeatureHash", entry.initFeatureHash);
    if (entry.initFeatureHash.empty()) {
        entry.initFeatureHash = "IC";
    }
    readUemText(object, "agentOptions", entry.agentOptions);
    readUemText(object, "agentLocation", entry.agentLocation);
    readUemText(object, "debugAgentLocation", entry.debugAgentLocation);
    if (const auto member = findUemMember(object, "injectionRules")) {
        readInjectionRules(*member, entry.injectionRules);
    }
    readUemBool(object, "ipWhitelist", entry.ipWhitelist);
    if (const auto member = object.find("ipRestrictions")) {
        // Present clears, null included: an application can drop the defaults' restrictions.
        entry.ipRestrictions.clear();
        if (!member->isNull()) {
            for (const rapidjson::Value& element : member->getArray()) {
                entry.ipRestrictions.push_back(readIpRange(member->withValue(element)));
            }
        }
    }
    if (const auto member = findUemMember(object, "browserMatcherV3")) {
        entry.browserMatchers.clear();
        for (const rapidjson::Value& element : member->getArray()) {
            // An element without rules still counts as a (never matching) browser matcher.
            entry.browserMatchers.emplace_back();
            readBrowserMatcherRules(member->withValue(element), entry.browserMatchers.back());
        }
    }
    readUemText(object, "domain", entry.domain);
    readUemInt(object, "injectionPercentage", entry.injectionPercentage);
    readUemBool(object, "healthCheckEnabled", entry.healthCheckEnabled);
    readUemText(object, "beaconPath", entry.beaconPath);
    if (const auto member = findUemMember(object, "injectionStrategy")) {
        entry.injectionStrategy = injectionStrategyOf(member->getStringView());
    }
    if (const auto member = findUemMember(object, "tagAttributes")) {
        mergeTagAttributes(*member, entry.tagAttributes);
    }
    readUemBool(object, "secureStateCookie", entry.secureStateCookie);
    if (const auto member = findUemMember(object, "sameSiteCookieAttribute")) {
        entry.sameSiteCookieAttribute = sameSiteCookieAttributeOf(member->getStringView());
    }
    readUemBool(object, "suppressStateCookie", entry.suppressStateCookie);
    readUemInt64(object, "jsAgentVersion", entry.jsAgentVersion);
    readUemText(object, "etagSuffix", entry.etagSuffix);
    readUemText(object, "jsAgentFilename", entry.jsAgentFilename);
    readUemText(object, "jsAgentFilenameDebug", entry.jsAgentFilenameDebug);
    readUemInt64(object, "uemBeaconMaxSize", entry.uemBeaconMaxSize);
    readUemBool(object, "sessionReplayEnabled", entry.sessionReplayEnabled);
    readUemInt64(object, "autoHtmlInjectionAnalysisThreshold",
                 entry.autoHtmlInjectionAnalysisThreshold);
    readUemBool(object, "serverTimingForCorrelationEnabled",
                entry.serverTimingForCorrelationEnabled);
    readUemBool(object, "serverTimingForGen3Linking", entry.serverTimingForGen3Linking);
    readUemInt64(object, "minJsAgentVersionForSessionReplay",
                 entry.minJsAgentVersionForSessionReplay);
    if (const auto member = findUemMember(object, "ipMasking")) {
        entry.ipMasking = ipMaskingModeOf(member->getStringView());
    }
    readUemBool(object, "bp4CorsBeaconRequests", entry.bp4CorsBeaconRequests);
    readUemBool(object, "bp4ChecksumValidation", entry.bp4ChecksumValidation);
    readUemInt64(object, "bp4MaxBeaconSizeKib", entry.bp4MaxBeaconSizeKib);
    readUemBool(object, "gen2JsAgentActive", entry.gen2JsAgentActive);
    readUemBool(object, "gen3JsAgentActive", entry.gen3JsAgentActive);
}

/// Reads an integer member that the model keeps only as version 0.
void readVersionZero(const Extractor& object, std::string_view key, std::int32_t& out)
{
    if (const auto member = findUemMember(object, key)) {
        member->getInt();
        out = 0;
    }
}

void extractOriginConfig(const Extractor& object, std::string_view key, OriginConfig& origin)
{
    const auto member = object.find(key);
    if (!member) {
        return;
    }
    const Extractor enabled = member->get("whitelistEnabled");
    const Extractor rules = member->get("whitelistRules");
    origin.whitelistEnabled = enabled.getBool();
    for (const rapidjson::Value& element : rules.getArray()) {
        // Appended first: a rule that fails to read leaves a default matcher behind.
        origin.whitelistRules.emplace_back();
        origin.whitelistRules.back() =
            readStringMatcher(rules.withValue(element), "pattern", "match", "matchCaseSensitive");
    }
}

void extractGlobal(const Extractor& object, GlobalUemConfiguration& global)
{
    readUemTexts(object, "hostDetectionHeaders", global.hostDetectionHeaders);
    readUemTexts(object, "schemeDetectionHeaders", global.schemeDetectionHeaders);
    readUemTexts(object, "clientIPDetectionHeaders", global.clientIPDetectionHeaders);
    readUemText(object, "jsAgentUrl", global.jsAgentUrl);
    readUemText(object, "jsAgentDebugUrl", global.jsAgentDebugUrl);
    readUemText(object, "beaconUrl", global.beaconUrl);
    readUemTexts(object, "beaconUrls", global.beaconUrls);
    readUemTexts(object, "injectionPreventingRequestURISuffixes",
                 global.injectionPreventingRequestURISuffixes);
    readUemBool(object, "sendJavaScriptAgentCompressed", global.sendJavaScriptAgentCompressed);
    readUemTexts(object, "captureBeaconRequestHeaders", global.captureBeaconRequestHeaders);
    readUemTexts(object, "captureBeaconCookies", global.captureBeaconCookies);
    readVersionZero(object, "sessionStateVersion", global.sessionStateVersion);
    readVersionZero(object, "applicationHeaderFormatVersion", global.applicationHeaderFormatVersion);
    readUemText(object, "environment", global.environment);
    if (const auto member = findUemMember(object, "requestHeaderRules")) {
        global.requestHeaderRules.clear();
        for (const rapidjson::Value& element : member->getArray()) {
            // Appended first: a rule that fails to read stays, partly filled.
            global.requestHeaderRules.emplace_back();
            readRequestHeaderRule(member->withValue(element), global.requestHeaderRules.back());
        }
    }
    extractOriginConfig(object, "beaconOriginConfig", global.beaconOrigin);
    extractOriginConfig(object, "serverTimingOriginConfig", global.serverTimingOrigin);
    readUemTexts(object, "sessionReplayBeaconContentTypes", global.sessionReplayBeaconContentTypes);
    readUemJsonText(object, "environmentAgentOptions", global.environmentAgentOptions);
    readUemBool(object, "beaconProtocol3Enabled", global.beaconProtocol3Enabled);
    readUemBool(object, "beaconProtocol4Enabled", global.beaconProtocol4Enabled);
    readUemBool(object, "beaconProtocol4EndpointSfmEnabled",
                global.beaconProtocol4EndpointSfmEnabled);
    readUemBool(object, "rejectBeaconsWithoutOriginHeader",
                global.rejectBeaconsWithoutOriginHeader);
    readUemText(object, "minJsAgentVersion", global.minJsAgentVersion);
    readUemText(object, "sessionCookieName", global.sessionCookieName);
    readUemText(object, "pageContextCookieName", global.pageContextCookieName);
    readUemText(object, "visitorCookieName", global.visitorCookieName);
}

void extractDebuggingState(const Extractor& object, UemDebuggingState& state)
{
    readUemTexts(object, "clientIpFilter", state.clientIpFilter);
    readUemTexts(object, "sessionIdFilter", state.sessionIdFilter);
    readUemBool(object, "debugJavaScriptAgent", state.debugJavaScriptAgent);
    readUemBool(object, "debugSendEmptyJavaScriptAgent", state.debugSendEmptyJavaScriptAgent);
    readUemBool(object, "debugPageEnabledOnBeaconURI", state.debugPageEnabledOnBeaconURI);
    readUemBool(object, "debugJavaScriptAgentConfigBP4", state.debugJavaScriptAgentConfigBP4);
    readUemBool(object, "debugBeaconResponseBP4", state.debugBeaconResponseBP4);
}

} // namespace

void extractApplicationConfig(const Extractor& root, ApplicationConfig& model)
{
    if (const auto member = root.find("defaultRUMConfiguration")) {
        // Present means on unless it says otherwise; a null member fails in the entry.
        model.defaultRUMConfiguration.enabled = true;
        extractEntry(*member, model.defaultRUMConfiguration);
    }
    if (const auto member = findUemMember(root, "defaultUemSettings")) {
        extractEntry(*member, model.defaultUemSettings);
    }
    if (const auto member = findUemMember(root, "applicationConfigurations")) {
        for (const rapidjson::Value& value : member->getArray()) {
            const Extractor element = member->withValue(value);
            model.applications.push_back(model.defaultUemSettings);
            Entry& application = model.applications.back();
            readUemText(element, "applicationId", application.applicationId);
            readUemJsonText(element, "appAgentOptions", application.appAgentOptions);
            if (const auto settings = findUemMember(element, "uemSettings")) {
                extractEntry(*settings, application);
            }
        }
    }
    if (const auto member = findUemMember(root, "detectionConfiguration")) {
        readDetectionRules(*member, model.detectionRules);
    }
    if (const auto member = findUemMember(root, "globalUemConfiguration")) {
        extractGlobal(*member, model.global);
    }
    if (const auto member = findUemMember(root, "uemDebuggingState")) {
        extractDebuggingState(*member, model.debuggingState);
    }
    readUemInt64(root, "revision", model.revision);
}

void rebuildUemModel(ApplicationConfig& model, std::string_view json)
{
    model = ApplicationConfig();
    rapidjson::Document document;
    rapidjsonutil::parseOrThrow(document, json, rapidjsonutil::DEFAULT_DEPTH_LIMIT);
    extractApplicationConfig(Extractor(document), model);
}

} // namespace agent::configuration
