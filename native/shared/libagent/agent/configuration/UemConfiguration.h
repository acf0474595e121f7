#pragma once

// The server's real-user-monitoring (UEM) configuration: the JSON text as received with its
// revision (the raw holder, also what the disk cache keeps), and the model extracted from it
// (ApplicationConfig: global settings, default entries, one entry per application, detection
// rules, debugging state). The model is rebuilt from the defaults on every change, never merged
// with what it held; a failed extraction keeps what was filled before the failing member.

#include <agent/configuration/UemRules.h>
#include <util/MutexWithPool.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct Protocols__Messages__Configuration__UemConfiguration;

namespace agent::configuration {

/// The UEM configuration as the server sent it: revision (0 until one was received or loaded)
/// and JSON text, unchanged.
class UemConfiguration {
public:
    using Message = Protocols__Messages__Configuration__UemConfiguration;

    UemConfiguration() = default;
    /// The message's revision and a copy of its text.
    explicit UemConfiguration(const Message& message);
    UemConfiguration(const UemConfiguration&) = default;
    UemConfiguration(UemConfiguration&&) noexcept = default;
    UemConfiguration& operator=(const UemConfiguration&) = default;
    UemConfiguration& operator=(UemConfiguration&&) noexcept = default;
    virtual ~UemConfiguration();

    std::int64_t getRevision() const noexcept { return m_revision; }
    const std::string& getJson() const noexcept { return m_json; }

    /// Reads the cache file (one packed message). Throws std::runtime_error when it cannot be
    /// read and std::invalid_argument "Failed to parse." when its bytes are no such message; the
    /// holder is then unchanged.
    void readFromFile(const std::string& path);
    /// Replaces the cache file whole (a temporary file renamed over it) with the packed holder,
    /// mode 0644; throws what the save throws.
    void writeToFile(const std::string& path) const;
    /// The same for a received message, written as it came.
    static void writeToFile(const std::string& path, const Message& message);

private:
    std::int64_t m_revision = 0;
    std::string m_json;
};

/// Which part of a client address is masked.
enum class IpMaskingMode : std::int32_t { None = 0, All = 1, Public = 2 };
/// How the JavaScript agent is delivered: "external", "inline", "dual".
enum class InjectionStrategy : std::int32_t { External = 0, Inline = 1, Dual = 2 };
/// The SameSite attribute of the state cookie; Unset only as the initial value.
enum class SameSiteCookieAttribute : std::int32_t { Unset = 0, Lax = 1, Strict = 2, None = 3 };

/// The origins accepted for beacons or server-timing headers.
struct OriginConfig {
    bool whitelistEnabled = false;
    std::vector<StringMatcher> whitelistRules;

    bool operator==(const OriginConfig&) const = default;
};

struct GlobalUemConfiguration {
    std::vector<std::string> hostDetectionHeaders;
    std::vector<std::string> schemeDetectionHeaders;
    std::vector<std::string> clientIPDetectionHeaders;
    std::string jsAgentUrl;
    std::string jsAgentDebugUrl;
    std::string beaconUrl;
    std::string sessionCookieName = "zqCookie";
    std::string pageContextCookieName = "zqPC";
    std::string visitorCookieName = "zbVisitor";
    std::vector<std::string> beaconUrls;
    std::vector<std::string> injectionPreventingRequestURISuffixes;
    bool sendJavaScriptAgentCompressed = true;
    std::vector<RequestHeaderRule> requestHeaderRules;
    std::vector<std::string> captureBeaconRequestHeaders;
    std::vector<std::string> captureBeaconCookies;
    /// 0, the only version the model knows, whatever the server sends.
    std::int32_t sessionStateVersion = 0;
    std::int32_t applicationHeaderFormatVersion = 0;
    /// Key "beaconOriginConfig".
    OriginConfig beaconOrigin;
    /// Key "serverTimingOriginConfig".
    OriginConfig serverTimingOrigin;
    std::vector<std::string> sessionReplayBeaconContentTypes;
    std::string environment;
    /// The member's JSON text.
    std::string environmentAgentOptions;
    std::string minJsAgentVersion;
    bool beaconProtocol3Enabled = false;
    bool beaconProtocol4Enabled = false;
    bool beaconProtocol4EndpointSfmEnabled = false;
    bool rejectBeaconsWithoutOriginHeader = false;

    bool operator==(const GlobalUemConfiguration&) const = default;
};

struct UemDebuggingState {
    std::vector<std::string> clientIpFilter;
    std::vector<std::string> sessionIdFilter;
    bool debugJavaScriptAgent = false;
    bool debugSendEmptyJavaScriptAgent = false;
    bool debugPageEnabledOnBeaconURI = false;
    bool debugJavaScriptAgentConfigBP4 = false;
    bool debugBeaconResponseBP4 = false;

    bool operator==(const UemDebuggingState&) const = default;
};

/// The UEM configuration extracted into typed records.
struct ApplicationConfig {
    /// The settings of real-user monitoring for one application, or the defaults of all.
    struct Entry {
        /// 1 for "Off" as for "Manual", 2 for "Automatic"; Unset only as the initial value.
        enum class InjectionMode : std::int32_t { Unset = 0, Manual = 1, Automatic = 2 };

        bool enabled = true;
        bool ipWhitelist = false;
        bool ignoreDoNotTrack = false;
        bool browserWhitelist = false;
        bool healthCheckEnabled = false;
        bool secureStateCookie = false;
        bool suppressStateCookie = false;
        bool sessionReplayEnabled = false;
        bool serverTimingForCorrelationEnabled = false;
        bool serverTimingForGen3Linking = false;
        bool bp4CorsBeaconRequests = false;
        bool bp4ChecksumValidation = true;
        bool gen2JsAgentActive = false;
        bool gen3JsAgentActive = false;
        std::int32_t injectionPercentage = 100000;
        IpMaskingMode ipMasking = IpMaskingMode::None;
        InjectionMode injectionMode = InjectionMode::Unset;
        InjectionStrategy injectionStrategy = InjectionStrategy::External;
        SameSiteCookieAttribute sameSiteCookieAttribute = SameSiteCookieAttribute::Unset;
        std::int64_t jsAgentVersion = 0;
        std::int64_t uemBeaconMaxSize = 153600;
        std::int64_t autoHtmlInjectionAnalysisThreshold = 100000;
        std::int64_t minJsAgentVersionForSessionReplay = 0;
        std::int64_t bp4MaxBeaconSizeKib = 1024;
        /// An application's rules follow those of the defaults it was copied from.
        std::vector<InjectionRule> injectionRules;
        std::vector<IpRange> ipRestrictions;
        /// Key "browserMatcherV3".
        std::vector<BrowserMatcher> browserMatchers;
        std::string applicationId;
        /// Never empty: "IC" stands for none.
        std::string initFeatureHash = "IC";
        std::string featureHash;
        std::string agentOptions;
        std::string agentLocation;
        std::string debugAgentLocation;
        std::string domain;
        std::string beaconPath;
        /// The JSON text of the application's "appAgentOptions".
        std::string appAgentOptions;
        std::string etagSuffix;
        std::string jsAgentFilename;
        std::string jsAgentFilenameDebug;
        /// The first value of a key wins: the defaults' over the application's.
        std::map<std::string, std::string> tagAttributes;

        bool operator==(const Entry&) const = default;
    };

    /// Disabled until the document has a "defaultRUMConfiguration".
    Entry defaultRUMConfiguration = disabledEntry();
    Entry defaultUemSettings;
    /// Each a copy of defaultUemSettings with the application's own settings over it.
    std::vector<Entry> applications;
    std::vector<DetectionRule> detectionRules;
    GlobalUemConfiguration global;
    UemDebuggingState debuggingState;
    /// -1 until the document gives one.
    std::int64_t revision = -1;

    bool operator==(const ApplicationConfig&) const = default;

private:
    static Entry disabledEntry()
    {
        Entry entry;
        entry.enabled = false;
        return entry;
    }
};

/// Fills the model from the document's root in a fixed order, over what it holds (the caller
/// passes the defaults). Throws rapidjsonutil::Error on a wrongly typed or missing required
/// member and on a text no strict enumeration knows; what was filled before stays.
void extractApplicationConfig(const rapidjsonutil::Extractor& root, ApplicationConfig& model);

/// Resets the model to the defaults, parses the text (nesting limited to 1024) and extracts it
/// into the model. Throws rapidjsonutil::Error when the text is no JSON (the model then holds the
/// defaults) or the extraction fails (see extractApplicationConfig).
void rebuildUemModel(ApplicationConfig& model, std::string_view json);

/// The raw holder as ConfigFromServer keeps it: read and written under its mutex.
struct UemConfigurationHolder : util::MutexWithPool {
    UemConfiguration configuration;
};

/// The model as ConfigFromServer keeps it: consumers read it under its mutex.
struct ApplicationConfigHolder : util::MutexWithPool {
    ApplicationConfig model;
};

} // namespace agent::configuration
