/*
 * Exercises how a core takes in aggregation rules, asks them about nodes and lists the attribute
 * keys it aggregates by. A configurable fake rule plays most of the rules: it gives fixed answers
 * and counts how often it is asked, so the tests can tell a rule that declined from one that was
 * passed over. Each test builds its core through the fixture first, and settings such as worker
 * mode or node aggregation are put in place before that build. Refusals are judged by both the
 * return value and the log, which is cleared beforehand so that earlier lines don't count.
 */
#include "CorrelationFixture.h"

#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/LowContributorAggregationRule.h>
#include <correlation/node/Node.h>

#include <util/AssertionErrorException.h>
#include <util/ccsid/Ccsid.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

// The base is a parameter because the core treats CustomServiceAggregationRule by its class: the
// same fake can be an ordinary rule or one that needs the custom service switch.
template <typename Base = AggregationRule>
class FakeRule : public Base {
public:
    FakeRule(int type, const char* name, bool applicable = true, bool intermediate = false)
        : m_type(type), m_name(name), m_applicable(applicable), m_intermediate(intermediate)
    {
    }
    AggregationRule* process(AggregationRule::AggregationCtx&, bool&) override
    {
        // Counts before deciding, so a rule that declines still shows that it was asked. The bool
        // reference is left alone, so a change the caller sees in it comes from the container.
        ++processed;
        return handles ? this : nullptr;
    }
    int getType() const override { return m_type; }
    const char* getName() const override { return m_name; }
    std::string getDescription() const override { return "threshold 0"; }
    bool hasIntermediateState(const Node*) const override { return m_intermediate; }
    // Even with m_applicable true the rule accepts PYTHON alone, which is what makes the
    // registration for another agent type fail.
    bool isApplicable(agent::AgentType type) const override
    {
        return m_applicable && type == agent::AgentType::PYTHON;
    }
    void processContent(Correlation&, SubPath&, Node&, Node&) override {}
    void finalizeOverflowNode(Correlation&, Node&) override {}

    int processed = 0;
    bool handles = false;

private:
    int m_type;
    const char* m_name;
    bool m_applicable;
    bool m_intermediate;
};

class AggregationRuleTest : public ::testing::Test, public CorrelationFixture {};

TEST_F(AggregationRuleTest, RegistrationCases)
{
    build();
    FakeRule<> dynamo(AggregationRule::DynamoDbRule, "DynamoDbAggregationRule");
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &dynamo));
    // The line joins the fixed prefix with getName() and getDescription(), here "threshold 0".
    EXPECT_EQ(log.texts().back(), "Registered AggregationRule DynamoDbAggregationRule threshold 0");
    EXPECT_TRUE(core->aggregationRuleContainer().isEnabled());

    FakeRule<> notApplicable(3, "Other", false);
    log.clear();
    EXPECT_FALSE(core->registerAggregationRule(agent::AgentType::PYTHON, &notApplicable));
    EXPECT_FALSE(core->registerAggregationRule(agent::AgentType::Z, &dynamo)) << "other agent type";
    EXPECT_TRUE(log.texts().empty());

    // Has the type of dynamo, which is registered already. The list therefore goes from one rule
    // to one, and the low-contributor rule makes it two, not three.
    FakeRule<> replacement(AggregationRule::DynamoDbRule, "Replacement");
    LowContributorAggregationRule lowContributor(330, 1'000'000, 99);
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &replacement));
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &lowContributor));
    const auto& rules = core->aggregationRuleContainer().rules();
    ASSERT_EQ(rules.size(), 2u) << "a rule of the same type replaces the earlier one";
    EXPECT_EQ(rules[0], &replacement);
    EXPECT_EQ(core->aggregationRuleContainer().lowContributorRule(), &lowContributor);
    // Shares its type number with lowContributor and so displaces it. The accessor has to go back
    // to null: it may neither keep the old pointer nor treat this class as the real one.
    FakeRule<> otherLowContributor(AggregationRule::LowContributorRule, "LowContributor");
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &otherLowContributor));
    EXPECT_EQ(core->aggregationRuleContainer().lowContributorRule(), nullptr)
        << "a rule of the low-contributor type but of another class is no low-contributor rule";

    EXPECT_THROW(core->registerAggregationRule(agent::AgentType::PYTHON, nullptr),
                 util::AssertionErrorException);
}

TEST_F(AggregationRuleTest, CustomServiceRulesNeedTheirSwitch)
{
    config.setBoolean("debugEnableSimpleCustomServiceAggregationNative", false, PRIORITY, false);
    build();
    FakeRule<CustomServiceAggregationRule> custom(9, "CustomServiceAggregationRule");
    log.clear();
    EXPECT_FALSE(core->registerAggregationRule(agent::AgentType::PYTHON, &custom));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(core->aggregationRuleContainer().rules().empty());

    // The switch is turned on after build() and the same core now accepts the same rule, so it is
    // read at registration and not fixed when the core is built.
    config.setBoolean("debugEnableSimpleCustomServiceAggregationNative", true, PRIORITY, false);
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &custom));
}

TEST_F(AggregationRuleTest, WorkerAndInactiveCores)
{
    workerMode = true;
    build();
    FakeRule<> rule(AggregationRule::DynamoDbRule, "DynamoDbAggregationRule");
    log.clear();
    EXPECT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &rule));
    EXPECT_TRUE(log.texts().empty()) << "a worker registers silently";
    EXPECT_EQ(core->aggregationRuleContainer().rules().size(), 1u);

    // A second fixture is needed because this one was built as a worker. Null is passed on
    // purpose: on an active core it asserts, so returning true shows that the inactive check comes
    // first.
    CorrelationFixture inactive;
    inactive.build();
    inactive.core->deactivate();
    EXPECT_TRUE(inactive.core->registerAggregationRule(agent::AgentType::PYTHON, nullptr))
        << "inactive: true without registering (nor asserting)";
    EXPECT_TRUE(inactive.core->aggregationRuleContainer().rules().empty());
}

TEST_F(AggregationRuleTest, ProcessRulesAsksInOrder)
{
    AggregationRuleContainer container;
    FakeRule<> first(1, "First");
    FakeRule<> second(2, "Second");
    second.handles = true;
    ASSERT_TRUE(container.registerRule(agent::AgentType::PYTHON, &first));
    ASSERT_TRUE(container.registerRule(agent::AgentType::PYTHON, &second));
    build();
    Node node;
    AggregationRule::AggregationCtx context{*core, nullptr, nullptr, &node};
    // Starts as true so that the EXPECT_FALSE below proves processRules() resets it; the fake
    // rules don't write to it.
    bool remove = true;
    EXPECT_EQ(container.processRules(context, remove), &second);
    EXPECT_FALSE(remove);
    EXPECT_EQ(first.processed, 1);
    // Differs from the context above just in its last member, the node, so the assertion is about
    // the missing node.
    AggregationRule::AggregationCtx empty{*core, nullptr, nullptr, nullptr};
    EXPECT_THROW(container.processRules(empty, remove), util::AssertionErrorException);
}

TEST_F(AggregationRuleTest, IntermediateState)
{
    build();
    // The last argument makes the rule claim intermediate state for whatever node it is asked
    // about, so a false answer below comes from the core's own conditions.
    FakeRule<> holding(AggregationRule::DynamoDbRule, "Holding", true, true);
    Node node;
    node.depth = 2;
    EXPECT_FALSE(core->hasIntermediateState(&node)) << "no rule";
    ASSERT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &holding));
    EXPECT_TRUE(core->hasIntermediateState(&node));
    // The steps change one thing at a time: depth 2 unaggregated gives true, depth 2 aggregated
    // still true, depth 0 aggregated false, although the rule's answer stays the same.
    node.aggregationRoot = true;
    EXPECT_TRUE(core->hasIntermediateState(&node)) << "aggregated below the root level";
    node.depth = 0;
    EXPECT_FALSE(core->hasIntermediateState(&node)) << "aggregated root-level node: never";
    EXPECT_THROW(core->hasIntermediateState(nullptr), util::AssertionErrorException);

    CorrelationFixture plain;
    // Has to be set before build(). With node aggregation off, the rule still registers and still
    // says true, yet the answer follows aggregationSequenceOpen.
    plain.startup.nodeAggregation = false;
    plain.build();
    ASSERT_TRUE(plain.core->registerAggregationRule(agent::AgentType::PYTHON, &holding));
    Node own;
    own.depth = 1;
    EXPECT_FALSE(plain.core->hasIntermediateState(&own)) << "the node's own mark, not the rules";
    own.aggregationSequenceOpen = true;
    EXPECT_TRUE(plain.core->hasIntermediateState(&own));
}

TEST_F(AggregationRuleTest, AttributeKeys)
{
    build();
    const auto& keys = core->getAggregationAttributeKeys();
    EXPECT_EQ(&core->getAggregationAttributeKeys(), &keys) << "built once";
    ASSERT_EQ(keys.entries().size(), 3u);
    // Gathered in a set, so the comparison below doesn't depend on the order of the entries, while
    // a duplicate among the three would leave the set too small.
    std::set<std::string> texts;
    for (const auto& entry : keys.entries()) {
        texts.insert(entry.key.text());
        EXPECT_EQ(entry.key.ccsid(), util::ccsid::UTF8);
        const bool numeric = entry.key.text() == "db.cosmosdb.request_charge";
        EXPECT_EQ(entry.valueKind,
                  numeric ? AttributeKeySet::NUMERIC : AttributeKeySet::IDENTIFYING);
        EXPECT_EQ(entry.scope, numeric ? 1 : AttributeKeySet::ALL_SCOPES);
    }
    EXPECT_EQ(texts, (std::set<std::string>{"db.cosmosdb.request_charge", "aws.xray.trace_id",
                                            "aws.request_id"}));

    CorrelationFixture utf16;
    utf16.agentType = static_cast<agent::AgentType>(2);
    utf16.build();
    // For this agent type each key is expected in two encodings: three texts, once in UTF-16LE and
    // once more, make six entries.
    const auto& both = utf16.core->getAggregationAttributeKeys();
    ASSERT_EQ(both.entries().size(), 6u);
    int wide = 0;
    for (const auto& entry : both.entries()) {
        if (entry.key.ccsid() == util::ccsid::UTF16LE) {
            ++wide;
            // A UTF-16 code unit takes two bytes, so an odd length would mean a key cut in the
            // middle of a character.
            EXPECT_EQ(entry.key.length() % 2, 0u);
        }
    }
    EXPECT_EQ(wide, 3);
}

} // namespace
