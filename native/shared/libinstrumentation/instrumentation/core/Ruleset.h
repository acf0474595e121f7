#pragma once

// The custom sensor rules of the environment as the agent keeps them in memory: converted once
// from the server's message (RulesetConversion.h), never evaluated here. The fields left 0 or
// false by the conversion are filled by whoever evaluates the rules.

#include <cstdint>
#include <string>
#include <vector>

namespace instrumentation::core {

/// How a rule's pattern is compared with a name.
enum class MatchType : std::uint32_t {
    EQUALS = 0,
    CONTAINS = 1,
    STARTS_WITH = 2,
    ENDS_WITH = 3,
    REGEX = 4,
};

/// The agent technology a sensor was written for.
enum class Technology : std::uint32_t {
    TECHNOLOGY_UNKNOWN = 0,
    TECHNOLOGY_JAVA = 1,
    TECHNOLOGY_DOTNET = 2,
    TECHNOLOGY_PHP = 3,
    TECHNOLOGY_GO = 4,
    TECHNOLOGY_NODEJS = 5,
};

struct AnnotationRule {
    std::string pattern;
    std::string attributeName;
    std::string attributeValue;
};

struct ArgumentRule {
    std::string type;
    bool capture = false;
    std::uint8_t match = 0; // a MatchType
    std::string deepObjectAccessor;
    std::string tag;
};

struct ServiceAttributeRule {
    std::string serviceAttributeId;
    std::int32_t argumentNumber = 0;
    std::vector<std::string> argumentPatterns;
    std::string expression;
    std::string closeExpression;
    std::int32_t expressionTransformation = 0; // 0 none, 1 regex, 2 before, 3 after, 4 between
    std::string deepObjectAccessor;
};

struct MethodRule {
    bool active = true;
    std::string pattern;
    MatchType match = MatchType::EQUALS;
    bool captureReturn = false;
    std::string returnValueDeepObjectAccessor;
    bool entryPoint = false;
    bool include = true;
    bool argumentsSpecified = false;
    std::uint64_t visibilityMask = 0;
    std::string tag;
    std::string serviceId;
    std::string serviceAttribute;
    std::uint16_t reserved16 = 0;
    std::uint64_t reserved64 = 0;
    std::vector<AnnotationRule> annotationRules;
    std::vector<ArgumentRule> argumentRules;
    ServiceAttributeRule serviceAttributeRule;
    std::string externalCallService;
    std::string externalCallInstance;
};

struct ClassRulePattern {
    /// Whether subclasses are included: not given by the server, or given as false or true.
    enum IncludeSubclasses : std::uint32_t { NOT_GIVEN = 0, NO = 1, YES = 2 };

    bool active = true;
    std::string pattern;
    MatchType match = MatchType::EQUALS;
    std::uint32_t includeSubclasses = NOT_GIVEN;
    std::uint16_t reserved16 = 0;
};

struct ClassRule {
    std::string tag;
    std::uint64_t reserved64 = 0;
    std::uint16_t reserved16 = 0;
    std::uint8_t reserved8 = 0;
    std::vector<ClassRulePattern> patterns;
    std::vector<MethodRule> methodRules;
    std::vector<AnnotationRule> annotationRules;
    std::uint64_t reservedA = 0;
    std::uint64_t reservedB = 0;
};

struct FileRule {
    std::uint64_t reserved64 = 0;
    std::uint16_t reserved16 = 0;
    std::string pattern;
    MatchType match = MatchType::EQUALS;
    std::vector<ClassRule> classRules;
    std::vector<MethodRule> globalMethodRules;
};

struct InternalRule {
    std::uint64_t reserved64 = 0;
    std::uint16_t reserved16 = 0;
    std::vector<ClassRule> classRules;
    std::vector<MethodRule> globalMethodRules;
};

struct SensorDefinition {
    std::string key;
    /// The first 8 bytes of the key's MD5 digest, read big-endian.
    std::uint64_t keyId = 0;
    Technology technology = Technology::TECHNOLOGY_UNKNOWN;
    std::vector<FileRule> fileRules;
    std::vector<ClassRule> classRules;
    std::vector<InternalRule> internalRules;
    bool reservedFlagA = false;
    bool reservedFlagB = false;
    bool multimatch = false;
    std::string tag;
    std::uint64_t reserved64 = 0;
};

struct Ruleset {
    std::int64_t revision = 0;
    std::vector<SensorDefinition> sensors;
};

} // namespace instrumentation::core
