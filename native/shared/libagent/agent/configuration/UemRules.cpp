#include <agent/configuration/UemRules.h>

#include <rapidjsonutil/RapidJSONErrorCategory.h>
#include <util/CaseFolding.h>

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <fmt/format.h>

#include <exception>
#include <optional>

namespace agent::configuration {

namespace {

using rapidjsonutil::Extractor;

MatchOperator matchOperatorOf(std::string_view text) noexcept
{
    if (text == "Starts" || text == "starts") {
        return MatchOperator::Starts;
    }
    if (text == "Ends" || text == "ends") {
        return MatchOperator::Ends;
    }
    if (text == "Contains" || text == "contains") {
        return MatchOperator::Contains;
    }
    if (text == "Equals" || text == "equals") {
        return MatchOperator::Equals;
    }
    if (text == "withinDomain") {
        return MatchOperator::WithinDomain;
    }
    if (text == "IsPresent") {
        return MatchOperator::IsPresent;
    }
    if (text == "IsMissing") {
        return MatchOperator::IsMissing;
    }
    return MatchOperator::None;
}

[[noreturn]] void failBase64()
{
    // Every malformed text fails with the iterators' own message, whatever the cause.
    throw boost::archive::iterators::dataflow_exception(
        boost::archive::iterators::dataflow_exception::invalid_base64_character);
}

/// Standard-alphabet base64, lenient the way the server's addresses need: up to three trailing
/// '=' are padding, a '=' inside counts as zero bits and bits that do not fill a byte at the end
/// are dropped. Throws std::exception on a length that is not a multiple of 4, four '=' at the
/// end, a lone character left, or a character outside the alphabet.
std::string decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        failBase64();
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 3) {
        failBase64();
    }
    const std::size_t characters = text.size() - padding;
    if (characters == 1) {
        failBase64();
    }
    using Decoder = boost::archive::iterators::transform_width<
        boost::archive::iterators::binary_from_base64<const char*>, 8, 6>;
    const std::size_t bytes = characters * 6 / 8;
    std::string out;
    out.reserve(bytes);
    // Exactly the bytes the characters fill: the decoder reads no character beyond them.
    Decoder decoder(text.data());
    for (std::size_t i = 0; i < bytes; ++i, ++decoder) {
        out.push_back(static_cast<char>(*decoder));
    }
    return out;
}

void addBehavior(const Extractor& element, RequestHeaderRule& rule)
{
    const std::string_view text = element.getStringView();
    if (text == "disableAllRUM") {
        rule.behavior |= RequestHeaderRule::DISABLE_ALL_RUM;
    } else if (text == "ignoreRestrictions") {
        rule.behavior |= RequestHeaderRule::IGNORE_RESTRICTIONS;
    } else if (text == "enableHealthCheck") {
        rule.behavior |= RequestHeaderRule::ENABLE_HEALTH_CHECK;
    } else if (text == "enableDebugLog") {
        rule.behavior |= RequestHeaderRule::ENABLE_DEBUG_LOG;
    } else {
        throw uemExtractError(fmt::format(
            "extract: RequestHeaderRule::Behavior unknown behavior \"{}\". Path: {}", text,
            element.path()));
    }
}

BrowserMatcherVersion::VersionComparator versionComparatorOf(const Extractor& value)
{
    const std::string_view text = value.getStringView();
    if (text == "GreaterEquals") {
        return BrowserMatcherVersion::GREATER_EQUALS;
    }
    if (text == "Equals") {
        return BrowserMatcherVersion::EQUALS;
    }
    if (text == "LessEquals") {
        return BrowserMatcherVersion::LESS_EQUALS;
    }
    throw uemExtractError(fmt::format(
        "extract: could not extract BrowserMatcherVersion::VersionComparator from \"{}\"", text));
}

InjectionRuleBehavior injectionRuleBehaviorOf(std::string_view text) noexcept
{
    if (text == "Automatic") {
        return InjectionRuleBehavior::Automatic;
    }
    if (text == "BeforeSpecificHtml") {
        return InjectionRuleBehavior::BeforeSpecificHtml;
    }
    if (text == "AfterSpecificHtml") {
        return InjectionRuleBehavior::AfterSpecificHtml;
    }
    if (text == "DoNotInjectionOnThisAndSubsequent") {
        return InjectionRuleBehavior::DoNotInjectOnThisAndSubsequent;
    }
    // "DoNotInjectionOnThis", "DoNotInject" and whatever else.
    return InjectionRuleBehavior::DoNotInject;
}

} // namespace

StringMatcher::StringMatcher(std::string_view pattern, MatchOperator matchOperator,
                             bool ignoreCase, MatchTarget target)
    : pattern(ignoreCase ? util::toLowerAscii(pattern.data(), pattern.size())
                         : std::string(pattern)),
      matchOperator(matchOperator), ignoreCase(ignoreCase), target(target)
{
}

std::optional<Extractor> findUemMember(const Extractor& object, std::string_view key)
{
    auto member = object.find(key);
    if (member && member->isNull()) {
        return std::nullopt;
    }
    return member;
}

rapidjsonutil::Error uemExtractError(const std::string& text)
{
    return rapidjsonutil::Error(
        text, rapidjsonutil::makeErrorCode(rapidjson::kParseErrorUnspecificSyntaxError));
}

MatchOperator readMatchOperator(const Extractor& value)
{
    return matchOperatorOf(value.getStringView());
}

MatchOperator readMatchOperatorMember(const rapidjson::Value& object, std::string_view key) noexcept
{
    if (!object.IsObject()) {
        return MatchOperator::None;
    }
    // The first member of the name, as the Extractor finds it.
    const auto member = Extractor(object).find(key);
    if (!member || !member->isString()) {
        return MatchOperator::None;
    }
    return matchOperatorOf(member->getStringViewOrEmpty());
}

MatchTarget readMatchTarget(const Extractor& value)
{
    const std::string_view text = value.getStringView();
    if (text == "url") {
        return MatchTarget::Url;
    }
    if (text == "domain") {
        return MatchTarget::Domain;
    }
    return MatchTarget::Unset;
}

StringMatcher readStringMatcher(const Extractor& object, std::string_view patternKey,
                                std::string_view operatorKey, std::string_view caseKey)
{
    std::string_view pattern;
    if (const auto member = findUemMember(object, patternKey)) {
        pattern = member->getStringView();
    }
    const MatchOperator matchOperator = readMatchOperator(object.get(operatorKey));
    const bool caseSensitive = object.get(caseKey).getBool();
    return {pattern, matchOperator, !caseSensitive, MatchTarget::Url};
}

IpRange::AddrArray readAddrArray(const Extractor& value)
{
    const std::string_view text = value.getStringView();
    std::string bytes;
    try {
        bytes = decodeBase64(text);
    } catch (const std::exception& e) {
        throw uemExtractError(fmt::format(
            "extract: IpRange::AddrArray \"{}\" couldn't be base64 decoded: {}", text, e.what()));
    }
    IpRange::AddrArray address{};
    if (bytes.size() != address.size()) {
        throw uemExtractError(fmt::format("extract: IpRange::AddrArray \"{}\" didn't produce {} "
                                          "bytes but {}",
                                          text, address.size(), bytes.size()));
    }
    for (std::size_t i = 0; i < address.size(); ++i) {
        address[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    return address;
}

IpRange readIpRange(const Extractor& object)
{
    const IpRange::AddrArray address = readAddrArray(object.get("address"));
    std::optional<IpRange::AddrArray> subnetMask;
    std::optional<IpRange::AddrArray> addressTo;
    if (const auto member = findUemMember(object, "subnetmask")) {
        subnetMask = readAddrArray(*member);
    }
    if (const auto member = findUemMember(object, "addressTo")) {
        addressTo = readAddrArray(*member);
    }
    if (subnetMask.has_value() == addressTo.has_value()) {
        throw uemExtractError(fmt::format("extract: IpRange should have either subnetmask or "
                                          "addressTo, not both! got subnetmask? {} and "
                                          "addressTo? {}",
                                          subnetMask.has_value(), addressTo.has_value()));
    }
    IpRange range;
    range.address = address;
    if (addressTo) {
        range.kind = IpRange::ADDRESS_RANGE;
        range.second = *addressTo;
    } else {
        range.kind = IpRange::SUBNET_MASK;
        range.second = *subnetMask;
    }
    return range;
}

void readRequestHeaderRule(const Extractor& object, RequestHeaderRule& rule)
{
    rule.requestHeaderName = object.get("requestHeaderName").getString();
    rule.matcher = readStringMatcher(object, "pattern", "match", "matchCaseSensitive");
    const Extractor behaviors = object.get("behavior");
    for (const rapidjson::Value& element : behaviors.getArray()) {
        addBehavior(behaviors.withValue(element), rule);
    }
}

void readDetectionRules(const Extractor& detectionConfiguration, std::vector<DetectionRule>& rules)
{
    const auto list = findUemMember(detectionConfiguration, "detectionRules");
    if (!list) {
        return;
    }
    for (const rapidjson::Value& value : list->getArray()) {
        const Extractor element = list->withValue(value);
        DetectionRule rule;
        rule.targetServicePattern = element.get("targetServicePattern").getString();
        const Extractor filter = element.get("filterConfig");
        const std::string_view domain = filter.get("domain").getStringView();
        const MatchOperator matchOperator = readMatchOperator(filter.get("domainMatch"));
        bool caseSensitive = false;
        if (const auto member = findUemMember(filter, "caseSensitive")) {
            caseSensitive = member->getBool();
        }
        MatchTarget target = MatchTarget::Unset;
        if (const auto member = findUemMember(filter, "target")) {
            target = readMatchTarget(*member);
        }
        if (target == MatchTarget::Unset) {
            target = matchOperator == MatchOperator::WithinDomain ? MatchTarget::Domain
                                                                  : MatchTarget::Url;
        }
        rule.filter = StringMatcher(domain, matchOperator, !caseSensitive, target);
        rules.push_back(std::move(rule));
    }
}

void readBrowserMatcherRules(const Extractor& element, BrowserMatcher& rules)
{
    const auto list = findUemMember(element, "rules");
    if (!list) {
        return;
    }
    for (const rapidjson::Value& value : list->getArray()) {
        const Extractor ruleObject = list->withValue(value);
        BrowserMatcherRule rule;
        const std::string_view namePattern =
            ruleObject.get("requestHeaderNamePattern").getStringView();
        const MatchOperator nameOperator =
            readMatchOperator(ruleObject.get("requestHeaderNameMatcher"));
        // Header names are compared without case, whatever the rule says.
        rule.nameMatcher = StringMatcher(namePattern, nameOperator, true, MatchTarget::Url);

        const auto valueObject = ruleObject.find("requestHeaderValueMatcher");
        if (!valueObject) {
            continue;
        }
        if (const auto member = findUemMember(*valueObject, "matcherApplies")) {
            rule.matcherApplies = member->getBool();
        }
        std::string_view pattern;
        if (const auto member = findUemMember(*valueObject, "pattern")) {
            pattern = member->getStringView();
        }
        MatchOperator valueOperator = MatchOperator::None;
        if (const auto member = findUemMember(*valueObject, "valueMatcher")) {
            valueOperator = readMatchOperator(*member);
        }
        bool caseSensitive = true;
        if (const auto member = findUemMember(*valueObject, "caseSensitive")) {
            caseSensitive = member->getBool();
        }
        rule.valueMatcher = StringMatcher(pattern, valueOperator, !caseSensitive, MatchTarget::Url);
        if (const auto member = findUemMember(*valueObject, "versionMatcher")) {
            rule.versionComparator = versionComparatorOf(*member);
        }
        if (const auto member = findUemMember(*valueObject, "versionPrefix")) {
            rule.versionPrefix = member->getString();
        }
        if (const auto member = findUemMember(*valueObject, "version")) {
            rule.version = member->getInt();
        }
        rules.push_back(std::move(rule));
    }
}

void readInjectionRules(const Extractor& array, std::vector<InjectionRule>& rules)
{
    for (const rapidjson::Value& value : array.getArray()) {
        const Extractor element = array.withValue(value);
        std::string_view pattern;
        if (const auto member = findUemMember(element, "uriPattern")) {
            pattern = member->getStringView();
        }
        MatchOperator matchOperator = MatchOperator::None;
        if (const auto member = findUemMember(element, "matcher")) {
            matchOperator = readMatchOperator(*member);
        }
        InjectionRule rule;
        rule.uriMatcher = StringMatcher(pattern, matchOperator, false, MatchTarget::Url);
        if (const auto member = findUemMember(element, "behavior")) {
            rule.behavior = injectionRuleBehaviorOf(member->getStringView());
        }
        if (const auto member = findUemMember(element, "htmlPattern")) {
            rule.htmlPattern = member->getString();
        }
        rules.push_back(std::move(rule));
    }
}

} // namespace agent::configuration
