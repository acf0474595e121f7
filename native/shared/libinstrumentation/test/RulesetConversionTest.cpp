#include <instrumentation/core/Digest.h>
#include <instrumentation/core/RulesetConversion.h>
#include <instrumentation/core/VisibilityMask.h>
#include <util/AprException.h>
#include <util/NotImplementedException.h>

#include <PathTestSupport.h>

#include <protocols/messages/configuration/Ruleset.pb-c.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace instrumentation::core;

using RulesetMessage = Protocols__Messages__Configuration__Ruleset;
using SensorMessage = Protocols__Messages__Configuration__Sensor;
using FileRuleMessage = Protocols__Messages__Configuration__FileRule;
using InternalRuleMessage = Protocols__Messages__Configuration__InternalRule;
using ClassRuleMessage = Protocols__Messages__Configuration__ClassRule;
using PatternMessage = Protocols__Messages__Configuration__ClassRulePattern;
using MethodRuleMessage = Protocols__Messages__Configuration__MethodRule;
using ArgumentRuleMessage = Protocols__Messages__Configuration__ArgumentRule;
using AnnotationRuleMessage = Protocols__Messages__Configuration__AnnotationRule;
using AttributeRuleMessage = Protocols__Messages__Configuration__ServiceAttributeRule;
using ExternalCallMessage = Protocols__Messages__Configuration__ExternalCallConfiguration;

// Rule-set messages built in place as the unpacker would leave them: every record comes from
// init, every repeated field points into storage the fixture owns.
class RulesetFixture {
public:
    template <typename T>
    T& make(void (*init)(T*))
    {
        auto& storage = m_records.emplace_back(sizeof(T) + alignof(T));
        void* raw = storage.data();
        std::size_t space = storage.size();
        T* record = static_cast<T*>(std::align(alignof(T), sizeof(T), raw, space));
        init(record);
        return *record;
    }

    template <typename T>
    void append(std::size_t& count, T**& items, T& item)
    {
        auto& list = m_lists.emplace_back(items, items + count);
        list.push_back(&item);
        items = reinterpret_cast<T**>(list.data());
        ++count;
    }

    char* text(const std::string& value)
    {
        auto& stored = m_texts.emplace_back(value.begin(), value.end());
        stored.push_back('\0');
        return stored.data();
    }

    MethodRuleMessage& methodRule(const std::string& pattern)
    {
        auto& rule = make(&protocols__messages__configuration__method_rule__init);
        rule.pattern = text(pattern);
        return rule;
    }

    ArgumentRuleMessage& argumentRule(const std::string& pattern)
    {
        auto& rule = make(&protocols__messages__configuration__argument_rule__init);
        rule.pattern = text(pattern);
        return rule;
    }

    SensorMessage& sensor(const std::string& key)
    {
        auto& sensor = make(&protocols__messages__configuration__sensor__init);
        sensor.key = text(key);
        auto& uuid = make(&protocols__messages__uuid__init);
        sensor.uuid = &uuid;
        return sensor;
    }

    // A rule set of one sensor whose one class rule holds one method rule.
    RulesetMessage& simpleRuleset(MethodRuleMessage*& rule)
    {
        auto& ruleset = make(&protocols__messages__configuration__ruleset__init);
        auto& sensorMessage = sensor("sensor");
        auto& classRule = make(&protocols__messages__configuration__class_rule__init);
        rule = &methodRule("handle");
        append(classRule.n_methodrules, classRule.methodrules, *rule);
        append(sensorMessage.n_classrules, sensorMessage.classrules, classRule);
        append(ruleset.n_sensors, ruleset.sensors, sensorMessage);
        return ruleset;
    }

private:
    std::deque<std::vector<unsigned char>> m_records;
    std::deque<std::vector<void*>> m_lists;
    std::deque<std::vector<char>> m_texts;
};

TEST(RulesetConversionTest, ConvertsEverySensorFieldInOrder)
{
    RulesetFixture f;
    auto& ruleset = f.make(&protocols__messages__configuration__ruleset__init);
    ruleset.sensorrevisionsum = 42;

    auto& sensor = f.sensor("custom.sensor");
    sensor.has_agenttype = 1;
    sensor.agenttype = PROTOCOLS__GLOBAL__AGENT_TYPE__AGENT_TYPE_JAVA;
    sensor.multimatch = 1;
    sensor.tag = f.text("sensor-tag");

    // A class rule with two patterns (tri-state given false, and absent), a fully set method
    // rule and an annotation rule.
    auto& classRule = f.make(&protocols__messages__configuration__class_rule__init);
    classRule.tag = f.text("class-tag");
    auto& exclusive = f.make(&protocols__messages__configuration__class_rule_pattern__init);
    exclusive.pattern = f.text("app.Handler");
    exclusive.has_match = 1;
    exclusive.match = PROTOCOLS__MESSAGES__MATCH__TYPE__MATCH_STARTS;
    exclusive.has_includesubclasses = 1;
    exclusive.includesubclasses = 0;
    exclusive.active = 0;
    auto& open = f.make(&protocols__messages__configuration__class_rule_pattern__init);
    open.pattern = f.text("app.Other");
    f.append(classRule.n_classrulepatterns, classRule.classrulepatterns, exclusive);
    f.append(classRule.n_classrulepatterns, classRule.classrulepatterns, open);

    auto& method = f.methodRule("serve");
    method.has_match = 1;
    method.match = PROTOCOLS__MESSAGES__MATCH__TYPE__MATCH_REGEX;
    method.has_capturereturn = method.capturereturn = 1;
    method.has_entrypoint = method.entrypoint = 1;
    method.include = 0;
    method.has_argumentsspecified = method.argumentsspecified = 1;
    method.tag = f.text("m-tag");
    method.serviceid = f.text("svc");
    method.serviceattribute = f.text("attr");
    method.returnvaluedeepobjectaccessor = f.text("ret.value");
    method.has_delegationgroupid = 1;
    method.delegationgroupid = 9;
    auto& argument = f.argumentRule("int");
    argument.has_capture = argument.capture = 1;
    argument.has_match = 1;
    argument.match = PROTOCOLS__MESSAGES__MATCH__TYPE__MATCH_ENDS;
    argument.deepobjectaccessor = f.text("arg.path");
    argument.tag = f.text("a-tag");
    f.append(method.n_argumentrules, method.argumentrules, argument);
    auto& methodAnnotation = f.make(&protocols__messages__configuration__annotation_rule__init);
    methodAnnotation.pattern = f.text("Traced");
    methodAnnotation.attname = f.text("name");
    methodAnnotation.attvalue = f.text("value");
    f.append(method.n_annotationrules, method.annotationrules, methodAnnotation);
    auto& attribute = f.make(&protocols__messages__configuration__service_attribute_rule__init);
    attribute.serviceattributeid = f.text("sa-id");
    attribute.argumentnumber = 3;
    char* patterns[] = {f.text("p1"), f.text("p2")};
    attribute.n_argumentpatterns = 2;
    attribute.argumentpatterns = patterns;
    attribute.expression = f.text("(\\d+)");
    attribute.closeexpression = f.text("]");
    attribute.deepobjectaccessor = f.text("sa.path");
    attribute.has_expressiontransformation = 1;
    attribute.expressiontransformation =
        PROTOCOLS__MESSAGES__CONFIGURATION__EXPRESSION__TRANSFORMATION__STRBETWEEN;
    method.serviceattributerule = &attribute;
    auto& external = f.make(&protocols__messages__configuration__external_call_configuration__init);
    external.service = f.text("remote");
    method.externalcallconfiguration = &external;
    f.append(classRule.n_methodrules, classRule.methodrules, method);
    auto& classAnnotation = f.make(&protocols__messages__configuration__annotation_rule__init);
    classAnnotation.pattern = f.text("Service");
    classAnnotation.attname = f.text("k");
    classAnnotation.attvalue = f.text("v");
    f.append(classRule.n_annotationrules, classRule.annotationrules, classAnnotation);
    f.append(sensor.n_classrules, sensor.classrules, classRule);

    // A file rule without a file name pattern, and an internal rule with a global method.
    auto& fileRule = f.make(&protocols__messages__configuration__file_rule__init);
    f.append(fileRule.n_globalmethods, fileRule.globalmethods, f.methodRule("main"));
    f.append(sensor.n_filerules, sensor.filerules, fileRule);
    auto& internal = f.make(&protocols__messages__configuration__internal_rule__init);
    f.append(internal.n_globalmethods, internal.globalmethods, f.methodRule("internal"));
    f.append(sensor.n_internalrules, sensor.internalrules, internal);

    f.append(ruleset.n_sensors, ruleset.sensors, sensor);
    f.append(ruleset.n_sensors, ruleset.sensors, f.sensor("second"));

    Ruleset converted;
    convertRuleset(converted, ruleset);
    EXPECT_EQ(converted.revision, 42);
    ASSERT_EQ(converted.sensors.size(), 2u);
    EXPECT_EQ(converted.sensors[1].key, "second");
    EXPECT_EQ(converted.sensors[1].tag, "");

    const SensorDefinition& definition = converted.sensors[0];
    EXPECT_EQ(definition.key, "custom.sensor");
    EXPECT_EQ(definition.keyId, md5Id64("custom.sensor"));
    EXPECT_EQ(definition.technology, Technology::TECHNOLOGY_JAVA);
    EXPECT_TRUE(definition.multimatch);
    EXPECT_EQ(definition.tag, "sensor-tag");

    ASSERT_EQ(definition.fileRules.size(), 1u);
    EXPECT_EQ(definition.fileRules[0].pattern, "");
    EXPECT_EQ(definition.fileRules[0].match, MatchType::EQUALS);
    ASSERT_EQ(definition.fileRules[0].globalMethodRules.size(), 1u);
    EXPECT_EQ(definition.fileRules[0].globalMethodRules[0].pattern, "main");
    ASSERT_EQ(definition.internalRules.size(), 1u);
    ASSERT_EQ(definition.internalRules[0].globalMethodRules.size(), 1u);
    EXPECT_EQ(definition.internalRules[0].globalMethodRules[0].pattern, "internal");

    ASSERT_EQ(definition.classRules.size(), 1u);
    const ClassRule& cls = definition.classRules[0];
    EXPECT_EQ(cls.tag, "class-tag");
    ASSERT_EQ(cls.patterns.size(), 2u);
    EXPECT_FALSE(cls.patterns[0].active);
    EXPECT_EQ(cls.patterns[0].pattern, "app.Handler");
    EXPECT_EQ(cls.patterns[0].match, MatchType::STARTS_WITH);
    EXPECT_EQ(cls.patterns[0].includeSubclasses, 1u);
    EXPECT_TRUE(cls.patterns[1].active);
    EXPECT_EQ(cls.patterns[1].includeSubclasses, 0u);
    ASSERT_EQ(cls.annotationRules.size(), 1u);
    EXPECT_EQ(cls.annotationRules[0].pattern, "Service");
    EXPECT_EQ(cls.annotationRules[0].attributeName, "k");
    EXPECT_EQ(cls.annotationRules[0].attributeValue, "v");

    ASSERT_EQ(cls.methodRules.size(), 1u);
    const MethodRule& rule = cls.methodRules[0];
    EXPECT_TRUE(rule.active);
    EXPECT_EQ(rule.pattern, "serve");
    EXPECT_EQ(rule.match, MatchType::REGEX);
    EXPECT_TRUE(rule.captureReturn);
    EXPECT_TRUE(rule.entryPoint);
    EXPECT_FALSE(rule.include);
    EXPECT_TRUE(rule.argumentsSpecified);
    EXPECT_EQ(rule.visibilityMask, 1022u); // no mask and no visibility given: all
    EXPECT_EQ(rule.tag, "m-tag");
    EXPECT_EQ(rule.serviceId, "svc");
    EXPECT_EQ(rule.serviceAttribute, "attr");
    EXPECT_EQ(rule.returnValueDeepObjectAccessor, "ret.value");
    EXPECT_EQ(rule.reserved64, 0u);
    ASSERT_EQ(rule.argumentRules.size(), 1u);
    EXPECT_EQ(rule.argumentRules[0].type, "int"); // not a .NET sensor
    EXPECT_TRUE(rule.argumentRules[0].capture);
    EXPECT_EQ(rule.argumentRules[0].match, static_cast<std::uint8_t>(MatchType::ENDS_WITH));
    EXPECT_EQ(rule.argumentRules[0].deepObjectAccessor, "arg.path");
    EXPECT_EQ(rule.argumentRules[0].tag, "a-tag");
    ASSERT_EQ(rule.annotationRules.size(), 1u);
    EXPECT_EQ(rule.annotationRules[0].attributeName, "name");
    const ServiceAttributeRule& sa = rule.serviceAttributeRule;
    EXPECT_EQ(sa.serviceAttributeId, "sa-id");
    EXPECT_EQ(sa.argumentNumber, 3);
    EXPECT_EQ(sa.argumentPatterns, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(sa.expression, "(\\d+)");
    EXPECT_EQ(sa.closeExpression, "]");
    EXPECT_EQ(sa.deepObjectAccessor, "sa.path");
    EXPECT_EQ(sa.expressionTransformation, 4);
    EXPECT_EQ(rule.externalCallService, "remote");
    EXPECT_EQ(rule.externalCallInstance, ""); // absent instance
}

TEST(RulesetConversionTest, MatchTypesAndTechnologies)
{
    struct MatchCase {
        bool given;
        int server;
        MatchType expected;
    };
    for (const MatchCase& c : std::vector<MatchCase>{{false, 0, MatchType::EQUALS},
                                                     {true, 0, MatchType::EQUALS},
                                                     {true, 1, MatchType::EQUALS},
                                                     {true, 2, MatchType::CONTAINS},
                                                     {true, 3, MatchType::STARTS_WITH},
                                                     {true, 4, MatchType::ENDS_WITH},
                                                     {true, 5, MatchType::EQUALS},
                                                     {true, 6, MatchType::REGEX},
                                                     {true, 77, MatchType::EQUALS}}) {
        RulesetFixture f;
        auto& rule = f.methodRule("x");
        rule.has_match = c.given;
        rule.match = static_cast<Protocols__Messages__MATCHTYPE>(c.server);
        EXPECT_EQ(convertMethodRule(rule, Technology::TECHNOLOGY_UNKNOWN).match, c.expected)
            << c.server;
    }

    struct TechnologyCase {
        bool given;
        int agentType;
        Technology expected;
    };
    for (const TechnologyCase& c :
         std::vector<TechnologyCase>{{false, 2, Technology::TECHNOLOGY_UNKNOWN},
                                     {true, 1, Technology::TECHNOLOGY_JAVA},
                                     {true, 2, Technology::TECHNOLOGY_DOTNET},
                                     {true, 10, Technology::TECHNOLOGY_PHP},
                                     {true, 11, Technology::TECHNOLOGY_NODEJS},
                                     {true, 19, Technology::TECHNOLOGY_GO},
                                     {true, 21, Technology::TECHNOLOGY_UNKNOWN},
                                     {true, 3, Technology::TECHNOLOGY_UNKNOWN}}) {
        RulesetFixture f;
        auto& sensor = f.sensor("s");
        sensor.has_agenttype = c.given;
        sensor.agenttype = static_cast<Protocols__Global__AgentType>(c.agentType);
        EXPECT_EQ(convertSensor(sensor).technology, c.expected) << c.agentType;
    }
}

TEST(RulesetConversionTest, ArgumentTypesAreTranslatedOnlyForDotNetSensorsAndExactNames)
{
    struct Case {
        Technology technology;
        std::string pattern;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {Technology::TECHNOLOGY_DOTNET, "int", "System.Int32"},
             {Technology::TECHNOLOGY_DOTNET, "ubyte", "System.Byte"},
             {Technology::TECHNOLOGY_DOTNET, "byte", "System.SByte"},
             {Technology::TECHNOLOGY_DOTNET, "decimal", "System.Decimal"},
             {Technology::TECHNOLOGY_DOTNET, "Int32", "Int32"},
             {Technology::TECHNOLOGY_DOTNET, "INT", "INT"},
             {Technology::TECHNOLOGY_DOTNET, "int ", "int "},
             {Technology::TECHNOLOGY_JAVA, "int", "int"},
             {Technology::TECHNOLOGY_UNKNOWN, "long", "long"},
         }) {
        RulesetFixture f;
        EXPECT_EQ(convertArgumentRule(f.argumentRule(c.pattern), c.technology).type, c.expected)
            << c.pattern;
    }
    EXPECT_EQ(dotNetTypeNames().size(), 14u);

    // The sensor's technology reaches the argument rules of its method rules.
    RulesetFixture f;
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    f.append(rule->n_argumentrules, rule->argumentrules, f.argumentRule("double"));
    ruleset.sensors[0]->has_agenttype = 1;
    ruleset.sensors[0]->agenttype = PROTOCOLS__GLOBAL__AGENT_TYPE__AGENT_TYPE_DOTNET;
    Ruleset converted;
    convertRuleset(converted, ruleset);
    EXPECT_EQ(converted.sensors[0].classRules[0].methodRules[0].argumentRules[0].type,
              "System.Double");
    ruleset.sensors[0]->agenttype = PROTOCOLS__GLOBAL__AGENT_TYPE__AGENT_TYPE_PYTHON;
    Ruleset python;
    convertRuleset(python, ruleset);
    EXPECT_EQ(python.sensors[0].classRules[0].methodRules[0].argumentRules[0].type, "double");
}

TEST(RulesetConversionTest, VisibilityMasks)
{
    struct Case {
        int visibility;
        std::uint64_t mask;
    };
    for (const Case& c :
         std::vector<Case>{{1, 2}, {2, 1022}, {3, 442}, {4, 434}, {5, 162}, {6, 1018}}) {
        EXPECT_EQ(VisibilityMask::fromLegacyVisibility(static_cast<Visibility>(c.visibility)),
                  c.mask)
            << c.visibility;
        RulesetFixture f;
        auto& rule = f.methodRule("x");
        rule.has_visibility = 1;
        rule.visibility = static_cast<Protocols__Messages__Configuration__VISIBILITY>(c.visibility);
        EXPECT_EQ(convertMethodRule(rule, Technology::TECHNOLOGY_DOTNET).visibilityMask, c.mask);
    }
    for (int unsupported : {0, 7, 8, 9, 10}) {
        try {
            VisibilityMask::fromLegacyVisibility(static_cast<Visibility>(unsupported));
            ADD_FAILURE() << unsupported;
        } catch (const util::NotImplementedException& e) {
            EXPECT_EQ(e.getMessage(), "Not implemented");
        }
    }

    // A mask given by the server wins over any visibility, even one without a mask.
    RulesetFixture f;
    auto& rule = f.methodRule("x");
    rule.has_visibility = 1;
    rule.visibility = PROTOCOLS__MESSAGES__CONFIGURATION__VISIBILITY__VISIBILITY_FAM_OR_ASSEM;
    rule.has_visibilitymask = 1;
    rule.visibilitymask = 5;
    EXPECT_EQ(convertMethodRule(rule, Technology::TECHNOLOGY_UNKNOWN).visibilityMask, 5u);
}

TEST(RulesetConversionTest, AnUnsupportedVisibilityFailsTheWholeConversionWithoutPartialResult)
{
    RulesetFixture f;
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    ruleset.sensorrevisionsum = 8;
    // The failing sensor comes second: the first one must not be kept either.
    auto& bad = f.sensor("bad");
    auto& classRule = f.make(&protocols__messages__configuration__class_rule__init);
    auto& badRule = f.methodRule("x");
    badRule.has_visibility = 1;
    badRule.visibility = PROTOCOLS__MESSAGES__CONFIGURATION__VISIBILITY__VISIBILITY_FAM_OR_ASSEM;
    f.append(classRule.n_methodrules, classRule.methodrules, badRule);
    f.append(bad.n_classrules, bad.classrules, classRule);
    f.append(ruleset.n_sensors, ruleset.sensors, bad);

    Ruleset converted;
    converted.revision = 3;
    EXPECT_THROW(convertRuleset(converted, ruleset), util::NotImplementedException);
    EXPECT_EQ(converted.revision, 3);
    EXPECT_TRUE(converted.sensors.empty());
}

TEST(RulesetConversionTest, HashIgnoresRevisionAndRetransformButNotRules)
{
    RulesetFixture f;
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    ruleset.sensorrevisionsum = 1;
    const auto original = computeRulesetHash(ruleset);
    EXPECT_NE(original, (std::array<std::uint64_t, 2>{}));

    ruleset.sensorrevisionsum = 99;
    ruleset.has_retransform = 1;
    ruleset.retransform = 1;
    EXPECT_EQ(computeRulesetHash(ruleset), original);
    // The message itself is left as it was.
    EXPECT_EQ(ruleset.sensorrevisionsum, 99);
    EXPECT_TRUE(ruleset.has_retransform);

    rule->pattern = f.text("handle2");
    EXPECT_NE(computeRulesetHash(ruleset), original);
}

class RulesetStoreTest : public ::testing::Test {
protected:
    static std::string contentOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::string packed(const RulesetMessage& message)
    {
        std::string bytes(protobuf_c_message_get_packed_size(&message.base), '\0');
        protobuf_c_message_pack(&message.base, reinterpret_cast<std::uint8_t*>(bytes.data()));
        return bytes;
    }

    pathtest::ScratchDirectory scratch;
    RulesetFixture f;
};

TEST_F(RulesetStoreTest, WritesThePackedMessageWithMode0644WhateverTheUmask)
{
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    ruleset.sensorrevisionsum = 17;
    const std::string path = scratch / "customRuleset";
    pathtest::writeFile(path, "older content that is longer than the new one ...............");
    {
        pathtest::UmaskGuard umask(077);
        storeRuleset(path, ruleset);
    }
    EXPECT_EQ(pathtest::modeOf(path), 0644);
    const std::string stored = contentOf(path);
    EXPECT_EQ(stored, packed(ruleset));
    auto* unpacked = protocols__messages__configuration__ruleset__unpack(
        nullptr, stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()));
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(unpacked->sensorrevisionsum, 17);
    ASSERT_EQ(unpacked->n_sensors, 1u);
    EXPECT_STREQ(unpacked->sensors[0]->key, "sensor");
    protobuf_c_message_free_unpacked(&unpacked->base, nullptr);
    // Nothing but the target is left in the directory.
    EXPECT_EQ(std::distance(pathtest::fs::directory_iterator(scratch.path()),
                            pathtest::fs::directory_iterator()),
              1);
}

TEST_F(RulesetStoreTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough)
{
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    const std::string victim = scratch / "victim";
    pathtest::writeFile(victim, "precious");
    ::chmod(victim.c_str(), 0600);
    const std::string path = scratch / "customRuleset";
    pathtest::fs::create_symlink(victim, path);

    storeRuleset(path, ruleset);
    EXPECT_EQ(contentOf(victim), "precious");
    EXPECT_EQ(pathtest::modeOf(victim), 0600);
    EXPECT_FALSE(pathtest::fs::is_symlink(path));
    EXPECT_EQ(contentOf(path), packed(ruleset));
}

TEST_F(RulesetStoreTest, AFailedWriteThrowsNamingTheFileAndLeavesNothingBehind)
{
    MethodRuleMessage* rule = nullptr;
    RulesetMessage& ruleset = f.simpleRuleset(rule);
    const std::string missing = scratch / "missing/customRuleset";
    try {
        storeRuleset(missing, ruleset);
        ADD_FAILURE() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_NE(std::string(e.what()).find("customRuleset"), std::string::npos) << e.what();
    }
    // A directory standing at the target: the temporary file is removed again.
    const std::string directory = scratch / "customRuleset";
    pathtest::fs::create_directory(directory);
    EXPECT_THROW(storeRuleset(directory, ruleset), util::AprException);
    EXPECT_EQ(std::distance(pathtest::fs::directory_iterator(scratch.path()),
                            pathtest::fs::directory_iterator()),
              1);
}

} // namespace
