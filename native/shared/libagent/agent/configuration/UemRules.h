#pragma once

// The rule records of the real-user-monitoring configuration (IP ranges, request-header rules,
// detection rules, browser matchers, injection rules and the string matcher most of them are
// built around) and their JSON readers. The readers fail loudly: a missing required member, a
// wrong JSON type or a text they do not know throws rapidjsonutil::Error, and what was appended
// before stays. How a rule is evaluated against a request lies with its consumers.

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/RapidJson.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::configuration {

/// How a matcher compares its pattern. Texts: "Starts"/"starts", "Ends"/"ends",
/// "Contains"/"contains", "Equals"/"equals", "withinDomain", "IsPresent", "IsMissing"; any other
/// text is None.
enum class MatchOperator : std::int32_t {
    None = 0,
    Starts = 1,
    Ends = 2,
    Contains = 3,
    Equals = 4,
    WithinDomain = 5,
    IsPresent = 6,
    IsMissing = 7,
};

/// What a matcher's pattern is applied to: "url", "domain"; Unset for any other text.
enum class MatchTarget : std::int32_t {
    Unset = 0,
    Url = 1,
    Domain = 2,
};

/// A pattern with its operator, case flag and target. A matcher that ignores case keeps its
/// pattern with ASCII A to Z lowered (other bytes unchanged), so consumers fold only the
/// compared text.
struct StringMatcher {
    std::string pattern;
    MatchOperator matchOperator = MatchOperator::Starts;
    bool ignoreCase = false;
    MatchTarget target = MatchTarget::Url;

    StringMatcher() = default;
    StringMatcher(std::string_view pattern, MatchOperator matchOperator, bool ignoreCase,
                  MatchTarget target = MatchTarget::Url);

    bool operator==(const StringMatcher&) const = default;
};

/// An address with its subnet mask (kind SUBNET_MASK) or a range of addresses from `address` to
/// `second` (kind ADDRESS_RANGE); 16 bytes each, all zero when new.
struct IpRange {
    using AddrArray = std::array<std::uint8_t, 16>;
    enum Kind : std::uint8_t { SUBNET_MASK = 0, ADDRESS_RANGE = 1 };

    std::uint8_t kind = SUBNET_MASK;
    AddrArray address{};
    AddrArray second{};

    bool operator==(const IpRange&) const = default;
};

/// A request header whose value, when the matcher accepts it, switches the behaviour bits.
struct RequestHeaderRule {
    enum Behavior : std::uint32_t {
        DISABLE_ALL_RUM = 1,     // "disableAllRUM"
        IGNORE_RESTRICTIONS = 2, // "ignoreRestrictions"
        ENABLE_HEALTH_CHECK = 4, // "enableHealthCheck"
        ENABLE_DEBUG_LOG = 8,    // "enableDebugLog"
    };

    std::string requestHeaderName;
    StringMatcher matcher;
    /// Bits of Behavior.
    std::uint32_t behavior = 0;

    bool operator==(const RequestHeaderRule&) const = default;
};

/// Which target services the filter detects.
struct DetectionRule {
    std::string targetServicePattern;
    StringMatcher filter;

    bool operator==(const DetectionRule&) const = default;
};

struct BrowserMatcherVersion {
    /// "LessEquals", "Equals", "GreaterEquals"; NONE only as the initial value.
    enum VersionComparator : std::int32_t {
        NONE = 0,
        LESS_EQUALS = 1,
        EQUALS = 2,
        GREATER_EQUALS = 3,
    };
};

/// One condition of a browser matcher on a request header: the header's name (always compared
/// without case), its value and optionally a version in it.
struct BrowserMatcherRule {
    StringMatcher nameMatcher;
    StringMatcher valueMatcher;
    BrowserMatcherVersion::VersionComparator versionComparator = BrowserMatcherVersion::NONE;
    std::string versionPrefix;
    std::int32_t version = -1;
    /// Set when the rule is made; no configuration key changes it.
    bool active = true;
    bool matcherApplies = true;

    bool operator==(const BrowserMatcherRule&) const = default;
};

/// The rules of one browser matcher.
using BrowserMatcher = std::vector<BrowserMatcherRule>;

/// Where the JavaScript agent goes on pages whose URI matches. Texts: "DoNotInjectionOnThis",
/// "DoNotInject" and any unknown text 0, "Automatic" 1, "BeforeSpecificHtml" 2,
/// "AfterSpecificHtml" 3, "DoNotInjectionOnThisAndSubsequent" 4.
enum class InjectionRuleBehavior : std::int32_t {
    DoNotInject = 0,
    Automatic = 1,
    BeforeSpecificHtml = 2,
    AfterSpecificHtml = 3,
    DoNotInjectOnThisAndSubsequent = 4,
};

struct InjectionRule {
    StringMatcher uriMatcher;
    InjectionRuleBehavior behavior = InjectionRuleBehavior::DoNotInject;
    std::string htmlPattern;

    bool operator==(const InjectionRule&) const = default;
};

/// The error of the UEM readers' own checks: code 17 (unspecific syntax error) of the RapidJSON
/// category, as the Extractor's own errors carry.
rapidjsonutil::Error uemExtractError(const std::string& text);
/// The member when it is present and not null (a missing or null member leaves a field alone);
/// throws when the value is not an object.
std::optional<rapidjsonutil::Extractor> findUemMember(const rapidjsonutil::Extractor& object,
                                                      std::string_view key);

/// The operator of a text value; throws when the value is not a text.
MatchOperator readMatchOperator(const rapidjsonutil::Extractor& value);
/// The lenient form for readers that never fail: None when the value is not an object, the
/// member is missing or not a text.
MatchOperator readMatchOperatorMember(const rapidjson::Value& object, std::string_view key) noexcept;
/// The target of a text value; throws when the value is not a text.
MatchTarget readMatchTarget(const rapidjsonutil::Extractor& value);

/// A matcher from one object: the optional pattern text, the required operator text and the
/// required case-sensitivity flag (ignoreCase is its negation); target Url.
StringMatcher readStringMatcher(const rapidjsonutil::Extractor& object, std::string_view patternKey,
                                std::string_view operatorKey, std::string_view caseKey);

/// A base64 text (standard alphabet) that must decode to exactly 16 bytes.
IpRange::AddrArray readAddrArray(const rapidjsonutil::Extractor& value);
/// An object with "address" and exactly one of "subnetmask" and "addressTo".
IpRange readIpRange(const rapidjsonutil::Extractor& object);
/// Fills the rule field by field, so a failure leaves it partly filled.
void readRequestHeaderRule(const rapidjsonutil::Extractor& object, RequestHeaderRule& rule);
/// Appends the rules of a detection configuration object's "detectionRules".
void readDetectionRules(const rapidjsonutil::Extractor& detectionConfiguration,
                        std::vector<DetectionRule>& rules);
/// Appends the rules of one browser matcher element's "rules"; a rule without
/// "requestHeaderValueMatcher" is dropped.
void readBrowserMatcherRules(const rapidjsonutil::Extractor& element, BrowserMatcher& rules);
/// Appends one rule per element of the array.
void readInjectionRules(const rapidjsonutil::Extractor& array, std::vector<InjectionRule>& rules);

} // namespace agent::configuration
