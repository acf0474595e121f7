// The web-request and mainframe sensor properties of a sensor entry. Lenient throughout: what is
// missing or of the wrong type keeps its default.

#include <agent/SensorConfiguration.h>

#include <rapidjsonutil/Extractor.h>

#include <limits>
#include <string>
#include <utility>

namespace agent {

namespace {

// The lookup behind the readers below. Null covers both an absent member and a parent that is not
// an object, so callers need one null check before they test the type. The pointer refers into the
// parsed document and is usable only while that document lives unchanged.
const rapidjson::Value* findMember(const rapidjson::Value& object, std::string_view name)
{
    // RapidJSON asserts when FindMember is called on anything but an object, so the type has to be
    // tested first.
    if (!object.IsObject()) {
        return nullptr;
    }
    // The key only borrows the characters of name, and its length is passed explicitly, so a view
    // without a terminating zero works and nothing is copied.
    const auto member =
        object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    return member == object.MemberEnd() ? nullptr : &member->value;
}

/// The first element of "sensorProperties" when it is an object.
const rapidjson::Value* firstPropertiesObject(const rapidjson::Value& entry)
{
    const rapidjson::Value* properties = findMember(entry, "sensorProperties");
    // The order matters: Empty() is valid only on an array, and index 0 only on a non-empty one.
    // Elements after the first are ignored.
    if (properties == nullptr || !properties->IsArray() || properties->Empty() ||
        !(*properties)[0].IsObject()) {
        return nullptr;
    }
    return &(*properties)[0];
}

/// A number as a 32-bit integer (doubles truncated toward zero), else the default.
std::int32_t readInt32(const rapidjson::Value& object, std::string_view name,
                       std::int32_t defaultValue)
{
    const rapidjson::Value* value = findMember(object, name);
    // A number written as a string, such as "5", is not converted; it gives the default like a
    // missing member.
    if (value == nullptr || !value->IsNumber()) {
        return defaultValue;
    }
    return static_cast<std::int32_t>(rapidjsonutil::Extractor(*value).getInt64OrZero());
}

// Elements that are not strings are skipped while order and duplicates are kept: ["a", 1, "b"]
// gives "a", "b". An empty result may mean a missing member, a wrong type or an array without
// strings; callers cannot tell these apart.
std::vector<std::string> readStringArray(const rapidjson::Value& object, std::string_view name)
{
    std::vector<std::string> strings;
    const rapidjson::Value* value = findMember(object, name);
    if (value == nullptr || !value->IsArray()) {
        return strings;
    }
    for (const rapidjson::Value& element : value->GetArray()) {
        if (element.IsString()) {
            // Passing the length keeps strings with embedded zero characters whole.
            strings.emplace_back(element.GetString(), element.GetStringLength());
        }
    }
    return strings;
}

// Unlike readStringArray, a value of the wrong type does not remove its entry: {"a": "x", "b": 1}
// gives "a" with "x" and "b" with an empty text, so the key still counts.
std::map<std::string, std::string> readStringMap(const rapidjson::Value& object,
                                                 std::string_view name)
{
    std::map<std::string, std::string> map;
    const rapidjson::Value* value = findMember(object, name);
    if (value == nullptr || !value->IsObject()) {
        return map;
    }
    for (const auto& member : value->GetObject()) {
        std::string text;
        if (member.value.IsString()) {
            text.assign(member.value.GetString(), member.value.GetStringLength());
        }
        // RapidJSON keeps repeated names of an object, so assigning over an existing key makes the
        // last one win.
        map.insert_or_assign(std::string(member.name.GetString(), member.name.GetStringLength()),
                             std::move(text));
    }
    return map;
}

// Leaves out untouched unless the member is a real boolean, so an empty optional stays
// distinguishable from an explicit false.
void readOptionalBool(const rapidjson::Value& object, std::string_view name,
                      std::optional<bool>& out)
{
    const rapidjson::Value* value = findMember(object, name);
    if (value != nullptr && value->IsBool()) {
        out = value->GetBool();
    }
}

/// Builds a case-sensitive matcher from the pattern member and its kind member; false (and the
/// matcher untouched) unless the pattern is a string and the kind is known.
bool readUriMatcher(const rapidjson::Value& rule, std::string_view patternName,
                    std::string_view kindName, StringMatcher& out)
{
    const rapidjson::Value* pattern = findMember(rule, patternName);
    const configuration::MatchOperator kind = configuration::readMatchOperatorMember(rule, kindName);
    // An operator that reads as None rejects the matcher just as a missing pattern does, so the
    // caller's default matcher stays in place.
    if (pattern == nullptr || !pattern->IsString() || kind == configuration::MatchOperator::None) {
        return false;
    }
    out = StringMatcher(std::string_view(pattern->GetString(), pattern->GetStringLength()), kind,
                        false);
    return true;
}

// A rule without a "triggers" object gets a record of defaults and is still kept by
// readSmartDebugLoggingRules. Inside the object each member is read on its own, so one malformed
// member does not affect the others.
SmartDebugTriggers readTriggers(const rapidjson::Value& rule)
{
    SmartDebugTriggers triggers;
    const rapidjson::Value* object = findMember(rule, "triggers");
    if (object == nullptr || !object->IsObject()) {
        return triggers;
    }
    triggers.requestMethod = rapidjsonutil::getString(*object, "requestMethod");
    triggers.requestSize = SensorConfiguration::readIntRange(*object, "requestSize");
    triggers.requestHeaders = readStringMap(*object, "requestHeaders");
    // The fallback -1 equals the field's initial value, so an absent code looks the same whether
    // or not the object was there.
    triggers.responseCode = readInt32(*object, "responseCode", -1);
    triggers.responseTimeUs = SensorConfiguration::readIntRange(*object, "responseTimeUs");
    triggers.responseSize = SensorConfiguration::readIntRange(*object, "responseSize");
    triggers.responseHeaders = readStringMap(*object, "responseHeaders");
    triggers.proxyTarget = SensorConfiguration::readStringMatcher(*object, "proxyTarget");
    readOptionalBool(*object, "isInjected", triggers.isInjected);
    readOptionalBool(*object, "isSubrequest", triggers.isSubrequest);
    readOptionalBool(*object, "isSpecialRequest", triggers.isSpecialRequest);
    readOptionalBool(*object, "isRootPath", triggers.isRootPath);
    return triggers;
}

// Appends to rules without clearing it; parseWebRequestProperties hands over a freshly reset
// record. Elements that are not objects are skipped and do not end the loop.
void readUriRules(const rapidjson::Value& properties, std::vector<UriRule>& rules)
{
    const rapidjson::Value* list = findMember(properties, "uriRules");
    if (list == nullptr || !list->IsArray()) {
        return;
    }
    for (const rapidjson::Value& element : list->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        UriRule rule;
        // Both matchers are read into locals before they are tested. Joining the two calls with ||
        // would skip the query string matcher whenever the URI matcher succeeded.
        const bool uri = readUriMatcher(element, "uriPattern", "uriPatternMatch", rule.uriPattern);
        const bool query = readUriMatcher(element, "queryStringPattern", "queryStringPatternMatch",
                                          rule.queryStringPattern);
        // One usable matcher is enough: an element with only a valid "queryStringPattern" and its
        // operator is kept, with uriPattern left at its default. An element with neither is
        // dropped.
        if (uri || query) {
            rules.push_back(std::move(rule));
        }
    }
}

// Only a string "id" and at least one string in "debugFlags" are required. Triggers, limit and uri
// fall back to defaults, so their absence does not cost the rule.
void readSmartDebugLoggingRules(const rapidjson::Value& properties,
                                std::vector<SmartDebugLoggingRule>& rules)
{
    const rapidjson::Value* list = findMember(properties, "smartDebugLoggingRules");
    if (list == nullptr || !list->IsArray()) {
        return;
    }
    for (const rapidjson::Value& element : list->GetArray()) {
        SmartDebugLoggingRule rule;
        if (!element.IsObject() || !rapidjsonutil::tryGetString(element, "id", rule.id)) {
            continue;
        }
        rule.debugFlags = readStringArray(element, "debugFlags");
        // Tested before the triggers are read, so a rule that is dropped anyway costs no further
        // parsing. It also upholds the promise that stored rules have flags.
        if (rule.debugFlags.empty()) {
            continue;
        }
        rule.triggers = readTriggers(element);
        rule.limit = readInt32(element, "limit", 0);
        rule.uri = SensorConfiguration::readStringMatcher(element, "uri");
        rules.push_back(std::move(rule));
    }
}

// The two flags come from the sensor entry itself, the id lists from its first properties object.
// An absent flag reads as true although the record starts with false, so a queue sensor is on once
// its entry carries properties and off otherwise. The member names are parameters because the IMS
// transaction key uses other names for its lists.
void readQueueSettings(const rapidjson::Value& entry, const rapidjson::Value& properties,
                       const char* includedName, const char* excludedName,
                       QueueSensorSettings& settings)
{
    settings.capture = rapidjsonutil::getBool(entry, true, "capture");
    settings.entrypoint = rapidjsonutil::getBool(entry, true, "entrypoint");
    settings.includedIds = readStringArray(properties, includedName);
    settings.excludedIds = readStringArray(properties, excludedName);
}

// Takes flags and ids from the same two places as readQueueSettings, with the same default of true
// for absent flags, but there is no exclusion list.
void readTransactionSettings(const rapidjson::Value& entry, const rapidjson::Value& properties,
                             TransactionSensorSettings& settings)
{
    settings.capture = rapidjsonutil::getBool(entry, true, "capture");
    settings.entrypoint = rapidjsonutil::getBool(entry, true, "entrypoint");
    settings.includedTransactionIds = readStringArray(properties, "includedTransactionIds");
}

} // namespace

// Each bound falls back to -1 separately: {"min": 100} gives min 100 and max -1. Anything but an
// object leaves both at -1.
IntRange SensorConfiguration::readIntRange(const rapidjson::Value& object, std::string_view name)
{
    IntRange range;
    const rapidjson::Value* value = findMember(object, name);
    if (value != nullptr && value->IsObject()) {
        range.min = readInt32(*value, "min", -1);
        range.max = readInt32(*value, "max", -1);
    }
    return range;
}

// More lenient than readUriMatcher: once the member is an object, a matcher is built even if its
// pattern is absent or its operator is unknown, and the caller gets no sign of it.
StringMatcher SensorConfiguration::readStringMatcher(const rapidjson::Value& object,
                                                     std::string_view name)
{
    const rapidjson::Value* value = findMember(object, name);
    if (value == nullptr || !value->IsObject()) {
        return StringMatcher{};
    }
    // The JSON flag says case-sensitive while the last argument means ignoring case, hence the
    // negation. An absent flag reads as true and becomes false here, so matching is case-sensitive
    // unless the configuration turns it off.
    return StringMatcher(rapidjsonutil::getString(*value, "pattern"),
                         configuration::readMatchOperatorMember(*value, "matcher"),
                         !rapidjsonutil::getBool(*value, true, "caseSensitive"));
}

void SensorConfiguration::parseWebRequestProperties(WebRequestSensorProperties& properties,
                                                    const rapidjson::Value& entry)
{
    // Starting from defaults removes what an earlier parse left. The rule readers append, so
    // without this a repeated parse would pile up rules.
    properties = WebRequestSensorProperties{};
    // Read from the entry before the properties are looked at, so an entry without a usable
    // "sensorProperties" still sets both flags when it returns early.
    properties.capture = rapidjsonutil::getBool(entry, true, "capture");
    properties.entrypoint = rapidjsonutil::getBool(entry, true, "entrypoint");
    const rapidjson::Value* object = firstPropertiesObject(entry);
    if (object == nullptr) {
        return;
    }
    properties.requestHeadersToCapture = readStringArray(*object, "requestHeadersToCapture");
    properties.responseHeadersToCapture = readStringArray(*object, "responseHeadersToCapture");
    properties.requestParametersToCapture = readStringArray(*object, "requestParametersToCapture");
    properties.captureAllRequestHeaders =
        rapidjsonutil::getBool(*object, false, "captureAllRequestHeaders");
    properties.captureAllResponseHeaders =
        rapidjsonutil::getBool(*object, false, "captureAllResponseHeaders");
    properties.captureAllRequestParameters =
        rapidjsonutil::getBool(*object, false, "captureAllRequestParameters");
    properties.requestParameterCcsid =
        readInt32(*object, "requestParameterCcsid", DEFAULT_REQUEST_PARAMETER_CCSID);
    properties.uriRulesWhiteList = rapidjsonutil::getBool(*object, false, "uriRulesWhiteList");
    properties.filterRootPathOnly = rapidjsonutil::getBool(*object, false, "filterRootPathOnly");
    readUriRules(*object, properties.uriRules);
    readSmartDebugLoggingRules(*object, properties.smartDebugLoggingRules);
}

// Resets the whole record, then fills only the part that belongs to sensorKey. The other parts
// hold defaults afterwards, so a caller that merges several keys must take over just the part of
// the key it passed. An unknown key changes nothing beyond the reset.
void SensorConfiguration::parseMainframeProperties(MainframeSensorProperties& properties,
                                                   const rapidjson::Value& entry,
                                                   std::string_view sensorKey)
{
    properties = MainframeSensorProperties{};
    const rapidjson::Value* object = firstPropertiesObject(entry);
    // The first three keys need only the entry's "capture" flag, so they come before the null test
    // of the properties object. The later keys depend on that object: a "wextor.cics.mq" entry
    // with "capture": true but no properties leaves cicsMq.capture at false.
    if (sensorKey == "wextor.zos.sysplex") {
        properties.sysplexCapture = rapidjsonutil::getBool(entry, true, "capture");
    } else if (sensorKey == "wextor.cics.allctgprotocols") {
        properties.allCtgProtocols = rapidjsonutil::getBool(entry, false, "capture");
    } else if (sensorKey == "wextor.db2.metrics") {
        properties.db2Metrics = rapidjsonutil::getBool(entry, false, "capture");
    } else if (object == nullptr) {
        // The sub-records of the key stay at their defaults, which the caller copies.
    } else if (sensorKey == "wextor.nodelimit") {
        // The current value serves as the fallback, so after the reset a missing or non-numeric
        // limit leaves the record's own default.
        properties.nodeLimit = readInt32(*object, "nodeLimit", properties.nodeLimit);
    } else if (sensorKey == "wextor.cics.mq") {
        readQueueSettings(entry, *object, "includedQueueIds", "excludedQueueIds",
                          properties.cicsMq);
    } else if (sensorKey == "wextor.ims.mpr.mq") {
        readQueueSettings(entry, *object, "includedQueueIds", "excludedQueueIds",
                          properties.imsMprMq);
    } else if (sensorKey == "wextor.cics.tx") {
        readTransactionSettings(entry, *object, properties.cicsTransactions);
    } else if (sensorKey == "wextor.cics.ttx") {
        readTransactionSettings(entry, *object, properties.cicsTtx);
    } else if (sensorKey == "wextor.ims.ttx") {
        readTransactionSettings(entry, *object, properties.imsTtx);
    } else if (sensorKey == "wextor.ims.tx") {
        // This key fills two records from one entry. Both get the same flags, while the
        // transaction ids and the message queue lists are read from separate members.
        readTransactionSettings(entry, *object, properties.imsTransactions);
        readQueueSettings(entry, *object, "includedImsMqTrnIds", "excludedImsMqTrnIds",
                          properties.imsMqTransactions);
    }
}

} // namespace agent
