/*
 * Plain value records whose member initializers state what holds when the configuration says
 * nothing. The web-request record owns lists of URI rules and debug logging rules, and each
 * logging rule nests its triggers, which in turn hold ranges, header maps and matchers. The
 * mainframe record groups queue and transaction records with a few single switches. Absence is
 * marked by -1 in ranges and response codes and by an empty optional in the trigger flags. Where
 * equality is defaulted it compares every member, so a new field takes part without further code.
 */
#pragma once

// The property records of the web-request and mainframe knowledge sensors, as the runtime
// configuration gives them. The agent keeps them; the sensors evaluate them.

#include <agent/configuration/UemRules.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent {

/// The string matcher of the server's rules (pattern, operator, case flag, target).
using StringMatcher = configuration::StringMatcher;

// A bound of -1 means none was given; the two are independent, so a range may have only one of
// them.
struct IntRange {
    std::int32_t min = -1;
    std::int32_t max = -1;

    bool operator==(const IntRange&) const = default;
};

// While parsing, a rule is kept when at least one matcher could be read, so either of them may be
// a default matcher.
struct UriRule {
    StringMatcher uriPattern;
    StringMatcher queryStringPattern;
};

struct SmartDebugTriggers {
    std::string requestMethod;
    IntRange requestSize;
    std::map<std::string, std::string> requestHeaders;
    std::int32_t responseCode = -1;
    IntRange responseTimeUs;
    IntRange responseSize;
    std::map<std::string, std::string> responseHeaders;
    StringMatcher proxyTarget;
    // Three states: empty when the configuration gives no boolean, otherwise the explicit true or
    // false. Reading an empty one as false would lose that difference.
    std::optional<bool> isInjected;
    std::optional<bool> isSubrequest;
    std::optional<bool> isSpecialRequest;
    std::optional<bool> isRootPath;
};

struct SmartDebugLoggingRule {
    std::string id;
    StringMatcher uri;
    /// Never empty: a rule without flags is dropped while parsing.
    std::vector<std::string> debugFlags;
    std::int32_t limit = 0;
    SmartDebugTriggers triggers;
};

/// The character set of request parameters when the server names none: UTF-8.
inline constexpr std::int32_t DEFAULT_REQUEST_PARAMETER_CCSID = 1209;

struct WebRequestSensorProperties {
    bool capture = true;
    bool entrypoint = true;
    std::vector<std::string> requestHeadersToCapture;
    std::vector<std::string> responseHeadersToCapture;
    std::vector<std::string> requestParametersToCapture;
    bool captureAllRequestHeaders = false;
    bool captureAllResponseHeaders = false;
    bool captureAllRequestParameters = false;
    bool uriRulesWhiteList = false;
    bool filterRootPathOnly = false;
    std::vector<UriRule> uriRules;
    std::int32_t requestParameterCcsid = DEFAULT_REQUEST_PARAMETER_CCSID;
    std::vector<SmartDebugLoggingRule> smartDebugLoggingRules;
};

// Both flags start as false, unlike those of the web-request record, so a sensor that was never
// configured stays off. Parsing an entry with properties turns absent flags into true.
struct QueueSensorSettings {
    bool capture = false;
    bool entrypoint = false;
    std::vector<std::string> includedIds;
    std::vector<std::string> excludedIds;

    bool operator==(const QueueSensorSettings&) const = default;
};

struct TransactionSensorSettings {
    bool capture = false;
    bool entrypoint = false;
    std::vector<std::string> includedTransactionIds;

    bool operator==(const TransactionSensorSettings&) const = default;
};

// The parser fills only the part belonging to one sensor key per call, so a record straight from
// it is mostly defaults.
struct MainframeSensorProperties {
    QueueSensorSettings cicsMq;
    QueueSensorSettings imsMprMq;
    TransactionSensorSettings cicsTransactions;
    TransactionSensorSettings imsTransactions;
    QueueSensorSettings imsMqTransactions;
    std::int32_t nodeLimit = 500;
    // Starts as true, unlike the other two switches of this record, so it takes an explicit false
    // to turn it off.
    bool sysplexCapture = true;
    TransactionSensorSettings cicsTtx;
    TransactionSensorSettings imsTtx;
    bool allCtgProtocols = false;
    bool db2Metrics = false;

    bool operator==(const MainframeSensorProperties&) const = default;
};

struct OpenTracingSensorProperties {
    bool enabled = true;
    bool capture = true;
    bool envoyIstioSidecarMonitoringEnabled = false;
    bool clientServerDetectionEnabled = false;
    bool debugOpenTracing = false;
    std::int64_t standardStringTruncationLimit = 250;
    std::int64_t webrequestStringTruncationLimit = 250;

    bool operator==(const OpenTracingSensorProperties&) const = default;
};

} // namespace agent
