#include <instrumentation/core/RulesetConversion.h>

#include <instrumentation/core/Digest.h>
#include <instrumentation/core/VisibilityMask.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/file/File.h>

#include <cstring>
#include <vector>

namespace instrumentation::core {

namespace {

std::string textOf(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

// Server match types (protocols.messages.MATCH_TYPE) to ours; a simple pattern is compared as
// a whole, like the unknown and equals types.
MatchType matchTypeOf(int serverMatch)
{
    switch (serverMatch) {
    case 2:
        return MatchType::CONTAINS;
    case 3:
        return MatchType::STARTS_WITH;
    case 4:
        return MatchType::ENDS_WITH;
    case 6:
        return MatchType::REGEX;
    default:
        return MatchType::EQUALS;
    }
}

Technology technologyOf(const Protocols__Messages__Configuration__Sensor& message)
{
    if (!message.has_agenttype) {
        return Technology::TECHNOLOGY_UNKNOWN;
    }
    switch (static_cast<int>(message.agenttype)) {
    case 1:
        return Technology::TECHNOLOGY_JAVA;
    case 2:
        return Technology::TECHNOLOGY_DOTNET;
    case 10:
        return Technology::TECHNOLOGY_PHP;
    case 11:
        return Technology::TECHNOLOGY_NODEJS;
    case 19:
        return Technology::TECHNOLOGY_GO;
    default:
        return Technology::TECHNOLOGY_UNKNOWN;
    }
}

template <typename Record, typename Message, typename Convert>
std::vector<Record> convertAll(Message* const* messages, std::size_t count, Convert convert)
{
    std::vector<Record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back(convert(*messages[i]));
    }
    return records;
}

std::vector<MethodRule>
convertMethodRules(Protocols__Messages__Configuration__MethodRule* const* rules, std::size_t count,
                   Technology technology)
{
    return convertAll<MethodRule>(rules, count, [technology](const auto& rule) {
        return convertMethodRule(rule, technology);
    });
}

std::vector<ClassRule>
convertClassRules(Protocols__Messages__Configuration__ClassRule* const* rules, std::size_t count,
                  Technology technology)
{
    return convertAll<ClassRule>(rules, count, [technology](const auto& rule) {
        return convertClassRule(rule, technology);
    });
}

std::vector<std::uint8_t> packRuleset(const Protocols__Messages__Configuration__Ruleset& message)
{
    // Zero-filled first: the digest must not depend on bytes the packing leaves alone.
    std::vector<std::uint8_t> bytes(protobuf_c_message_get_packed_size(&message.base));
    protobuf_c_message_pack(&message.base, bytes.data());
    return bytes;
}

} // namespace

const std::unordered_map<std::string_view, std::string_view>& dotNetTypeNames()
{
    static const std::unordered_map<std::string_view, std::string_view> names{
        {"void", "System.Void"},     {"boolean", "System.Boolean"}, {"char", "System.Char"},
        {"byte", "System.SByte"},    {"ubyte", "System.Byte"},      {"short", "System.Int16"},
        {"ushort", "System.UInt16"}, {"int", "System.Int32"},       {"uint", "System.UInt32"},
        {"long", "System.Int64"},    {"ulong", "System.UInt64"},    {"float", "System.Single"},
        {"double", "System.Double"}, {"decimal", "System.Decimal"},
    };
    return names;
}

void convertRuleset(Ruleset& ruleset, const Protocols__Messages__Configuration__Ruleset& message)
{
    // Converted aside first: a failing sensor leaves the caller's rule set as it was.
    std::vector<SensorDefinition> sensors =
        convertAll<SensorDefinition>(message.sensors, message.n_sensors,
                                     [](const auto& sensor) { return convertSensor(sensor); });
    ruleset.revision = message.sensorrevisionsum;
    ruleset.sensors.insert(ruleset.sensors.end(), std::make_move_iterator(sensors.begin()),
                           std::make_move_iterator(sensors.end()));
}

SensorDefinition convertSensor(const Protocols__Messages__Configuration__Sensor& message)
{
    SensorDefinition sensor;
    sensor.technology = technologyOf(message);
    sensor.key = textOf(message.key);
    sensor.keyId = md5Id64(sensor.key);
    sensor.tag = textOf(message.tag);
    const Technology technology = sensor.technology;
    sensor.fileRules = convertAll<FileRule>(
        message.filerules, message.n_filerules,
        [technology](const auto& rule) { return convertFileRule(rule, technology); });
    sensor.classRules = convertClassRules(message.classrules, message.n_classrules, technology);
    sensor.internalRules = convertAll<InternalRule>(
        message.internalrules, message.n_internalrules, [technology](const auto& rule) {
            InternalRule internal;
            internal.globalMethodRules =
                convertMethodRules(rule.globalmethods, rule.n_globalmethods, technology);
            internal.classRules = convertClassRules(rule.classrules, rule.n_classrules, technology);
            return internal;
        });
    sensor.multimatch = message.multimatch != 0;
    return sensor;
}

FileRule convertFileRule(const Protocols__Messages__Configuration__FileRule& message,
                         Technology technology)
{
    FileRule rule;
    rule.pattern = textOf(message.filenamepattern);
    rule.match = matchTypeOf(message.has_filenamematch ? message.filenamematch : 0);
    rule.globalMethodRules =
        convertMethodRules(message.globalmethods, message.n_globalmethods, technology);
    rule.classRules = convertClassRules(message.classrules, message.n_classrules, technology);
    return rule;
}

ClassRule convertClassRule(const Protocols__Messages__Configuration__ClassRule& message,
                           Technology technology)
{
    ClassRule rule;
    rule.tag = textOf(message.tag);
    rule.patterns = convertAll<ClassRulePattern>(
        message.classrulepatterns, message.n_classrulepatterns, [](const auto& pattern) {
            ClassRulePattern converted;
            converted.active = pattern.active != 0;
            converted.pattern = textOf(pattern.pattern);
            converted.match = matchTypeOf(pattern.has_match ? pattern.match : 0);
            converted.includeSubclasses = !pattern.has_includesubclasses
                                              ? ClassRulePattern::NOT_GIVEN
                                          : pattern.includesubclasses != 0 ? ClassRulePattern::YES
                                                                           : ClassRulePattern::NO;
            return converted;
        });
    rule.methodRules = convertMethodRules(message.methodrules, message.n_methodrules, technology);
    rule.annotationRules = convertAll<AnnotationRule>(
        message.annotationrules, message.n_annotationrules,
        [](const auto& annotation) { return convertAnnotationRule(annotation); });
    return rule;
}

MethodRule convertMethodRule(const Protocols__Messages__Configuration__MethodRule& message,
                             Technology technology)
{
    MethodRule rule;
    rule.active = message.active != 0;
    rule.pattern = textOf(message.pattern);
    rule.match = matchTypeOf(message.has_match ? message.match : 0);
    rule.captureReturn = message.capturereturn != 0;
    rule.entryPoint = message.entrypoint != 0;
    rule.include = message.include != 0;
    rule.argumentsSpecified = message.argumentsspecified != 0;
    rule.visibilityMask =
        message.has_visibilitymask
            ? message.visibilitymask
            : VisibilityMask::fromLegacyVisibility(message.has_visibility
                                                       ? static_cast<Visibility>(message.visibility)
                                                       : Visibility::VISIBILITY_ALL);
    rule.tag = textOf(message.tag);
    rule.serviceId = textOf(message.serviceid);
    rule.serviceAttribute = textOf(message.serviceattribute);
    rule.returnValueDeepObjectAccessor = textOf(message.returnvaluedeepobjectaccessor);
    rule.annotationRules = convertAll<AnnotationRule>(
        message.annotationrules, message.n_annotationrules,
        [](const auto& annotation) { return convertAnnotationRule(annotation); });
    rule.argumentRules = convertAll<ArgumentRule>(
        message.argumentrules, message.n_argumentrules,
        [technology](const auto& argument) { return convertArgumentRule(argument, technology); });
    if (const auto* attribute = message.serviceattributerule; attribute != nullptr) {
        ServiceAttributeRule& target = rule.serviceAttributeRule;
        target.serviceAttributeId = textOf(attribute->serviceattributeid);
        target.argumentNumber = attribute->argumentnumber;
        for (std::size_t i = 0; i < attribute->n_argumentpatterns; ++i) {
            target.argumentPatterns.push_back(textOf(attribute->argumentpatterns[i]));
        }
        target.expression = textOf(attribute->expression);
        target.closeExpression = textOf(attribute->closeexpression);
        target.deepObjectAccessor = textOf(attribute->deepobjectaccessor);
        const int transformation =
            attribute->has_expressiontransformation ? attribute->expressiontransformation : 0;
        target.expressionTransformation =
            transformation >= 1 && transformation <= 4 ? transformation : 0;
    }
    if (const auto* external = message.externalcallconfiguration; external != nullptr) {
        rule.externalCallService = textOf(external->service);
        rule.externalCallInstance = textOf(external->instance);
    }
    return rule;
}

ArgumentRule convertArgumentRule(const Protocols__Messages__Configuration__ArgumentRule& message,
                                 Technology technology)
{
    ArgumentRule rule;
    rule.type = textOf(message.pattern);
    if (technology == Technology::TECHNOLOGY_DOTNET) {
        const auto& names = dotNetTypeNames();
        if (const auto found = names.find(rule.type); found != names.end()) {
            rule.type = found->second;
        }
    }
    rule.capture = message.capture != 0;
    rule.match = static_cast<std::uint8_t>(matchTypeOf(message.has_match ? message.match : 0));
    rule.deepObjectAccessor = textOf(message.deepobjectaccessor);
    rule.tag = textOf(message.tag);
    return rule;
}

AnnotationRule
convertAnnotationRule(const Protocols__Messages__Configuration__AnnotationRule& message)
{
    return AnnotationRule{textOf(message.pattern), textOf(message.attname),
                          textOf(message.attvalue)};
}

std::array<std::uint64_t, 2>
computeRulesetHash(const Protocols__Messages__Configuration__Ruleset& message)
{
    // A shallow copy suffices: only the two top-level fields differ, the sensors are shared.
    Protocols__Messages__Configuration__Ruleset copy = message;
    copy.sensorrevisionsum = 0;
    copy.has_retransform = 0;
    const std::vector<std::uint8_t> bytes = packRuleset(copy);
    const Md5Digest digest = md5Of(bytes.data(), bytes.size());
    std::array<std::uint64_t, 2> hash{};
    std::memcpy(hash.data(), digest.data(), digest.size());
    return hash;
}

void storeRuleset(const std::string& path,
                  const Protocols__Messages__Configuration__Ruleset& message)
{
    const std::vector<std::uint8_t> bytes = packRuleset(message);
    const util::AprInitializer apr; // callers need not have set APR up
    util::AprPool pool;
    util::file::save(path, bytes.data(), bytes.size(), pool.get(),
                     APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
}

} // namespace instrumentation::core
