// Node aggregation: the aggregator's verdicts, the node applying them, the finalisation of
// aggregation sequences, low-contributor merging, the node processor's order of tasks and the
// sent bytes of an aggregated path.

#include "CorrelationFixture.h"

#include "../../libprotostream/test/WireReader.h"

#include <correlation/AttachmentProcessingTask.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/SendState.h>
#include <correlation/aggregation/AggregationFinalization.h>
#include <correlation/aggregation/AggregationRule.h>
#include <correlation/aggregation/AggregationRuleContainer.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/aggregation/LowContributorAggregationRule.h>
#include <correlation/aggregation/NodeAggregationSwitch.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

// The tests write each runtime option with this one priority, so the option has the same weight
// wherever they set it.
constexpr int PRIORITY_NODE_AGGREGATION = util::RuntimeConfig::PRIORITY_OPTION;
constexpr std::int32_t LOW_SENSOR = 330;
// A node that has taken in another low contributor carries this method id afterwards, so the tests
// tell a merged node from an untouched one by it.
constexpr MethodId LOW_METHOD = 99;

/// Folds candidates with equal method ids; `removeMethod` asks for removal, `declineMethod`
/// refuses to become an aggregated node.
class MethodKeyRule final : public AggregationRule {
public:
    // The threshold is the number of candidates a level lets pass before it starts an aggregated
    // node. With the default of 0 the first candidate already becomes one.
    explicit MethodKeyRule(std::uint8_t threshold = 0, int type = 3)
        : AggregationRule(threshold), m_type(type)
    {
    }
    // Returning the rule claims the node, and nullptr leaves it to no rule. The key of a claimed
    // node goes into the state of the node's own depth, so equal method ids at different depths
    // are kept apart. Removal is told through the flag together with nullptr, and it is tested
    // first, so it also applies to a node that is no database node.
    AggregationRule* process(AggregationCtx& context, bool& remove) override
    {
        if (context.node->methodId == removeMethod) {
            remove = true;
            return nullptr;
        }
        if (onlyDatabaseNodes && !context.node->databaseNode) {
            return nullptr;
        }
        context.aggregator->levelState(context.node->depth).hash += context.node->methodId;
        return this;
    }
    int getType() const override { return m_type; }
    const char* getName() const override { return "MethodKey"; }
    bool isApplicable(agent::AgentType) const override { return true; }
    // Asked when a node is about to become an aggregated node. On false the node is dropped: it
    // ends up unused and is no aggregation head.
    bool processInitialContent(Correlation&, SubPath&, Node& node) const override
    {
        return node.methodId != declineMethod;
    }
    // Folds a node into its aggregated node in the default way. The correlation's settings decide
    // through reservoirMode whether single durations are kept as samples beside the sums.
    void processContent(Correlation& correlation, SubPath&, Node& aggregated, Node& node) override
    {
        defaultProcessContent(&aggregated, &node, reservoirMode(correlation));
    }
    // Counts the call and overwrites the method id with a value no test node starts with, so a
    // test sees both how often the rule was asked and for which node.
    void finalizeOverflowNode(Correlation&, Node& node) override
    {
        ++overflowsFinalized;
        node.methodId = 777;
    }

    // Tests change these fields after the rule was registered. The core works with the same
    // object, so a change takes effect from the next node on.
    MethodId removeMethod = 0;
    MethodId declineMethod = 0;
    bool onlyDatabaseNodes = false;
    int overflowsFinalized = 0;

private:
    int m_type;
};

/// An attachment that claims another kind's type id.
class ImpostorAttachment final : public Attachment {
public:
    explicit ImpostorAttachment(std::int32_t type) : m_type(type) {}
    const char* getName() const noexcept override { return "Impostor"; }
    std::int32_t getType() const noexcept override { return m_type; }
    void setField(Correlation&, ATTACHMENT_FIELD_ID, const AttachmentValue&) override {}

private:
    std::int32_t m_type;
};

// Builds nodes by hand and runs the aggregation on them without entering and leaving methods. The
// nodes belong to the fixture, while the aggregator that decides about them belongs to the path.
// Tests build first, then create nodes, since the rules and the path must exist before anything is
// aggregated.
class NodeAggregationTest : public ::testing::Test, public CorrelationFixture {
protected:
    // A deque, because emplace_back leaves references to its elements valid. The tests hold plain
    // pointers to earlier nodes while they add more, and a vector would move the nodes when it
    // grows.
    std::deque<Node> storage;
    SubPath* path = nullptr;

    // The order is fixed: a rule can be registered only with a core that is built, and the path is
    // started once the rule is known. With nullptr the core runs without a rule.
    void buildWith(AggregationRule* rule)
    {
        build();
        if (rule != nullptr) {
            ASSERT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, rule));
        }
        ASSERT_NE(startPath(0, false, &path), 0u);
    }
    // Changing the configuration alone is not enough here: the core is then told of the update, so
    // that it takes over the new value.
    void set(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_NODE_AGGREGATION, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }
    /// A completed method node ready for aggregation.
    Node* node(std::uint16_t depth, MethodId method, std::int64_t duration = 10,
               bool candidate = true)
    {
        Node& n = storage.emplace_back();
        n.type = Node::Method;
        n.depth = depth;
        n.methodId = method;
        n.duration = duration;
        n.aggregationCandidate = candidate;
        // Both marks follow `candidate`. A node made with false is completed as a node but not for
        // aggregation, so a test that needs such a node completed for aggregation sets that mark
        // itself.
        n.completedForAggregation = candidate;
        n.setCompleted();
        return &n;
    }
    Node* link(std::uint16_t depth)
    {
        Node& n = storage.emplace_back();
        n.type = Node::Link;
        n.depth = depth;
        n.setCompleted();
        return &n;
    }
    // Needs a path started by a core with node aggregation on. With the feature off
    // getAggregationState returns nullptr, and there would be nothing to dereference.
    Aggregator& aggregator() { return *path->getAggregationState(*core); }
    // Each call stands for one pass over a path's nodes with a context of its own. What lasts from
    // one pass to the next is kept in the nodes and in the path's aggregator, which is why tests
    // can call it twice with the same nodes.
    void finalize(std::vector<Node*>& nodes, bool finished)
    {
        NodeProcessingContext context;
        context.path = path;
        context.pathFinished = finished;
        finalizeAggregationNodes(*core, nodes, context);
    }
    bool logged(const std::string& part) const { return log.contains(part); }
};

TEST_F(NodeAggregationTest, AggregatorHonoursThresholdDistinctLimitAndOverflow)
{
    // A threshold of 1 is used up by the first candidate of the level, not by the first of each
    // method id: in the table method 6 starts its aggregated node at once, while the first node of
    // method 5 is passed over.
    MethodKeyRule rule(1);
    buildWith(&rule);
    Aggregator& state = aggregator();
    // Two distinct keys have a node of their own, here methods 5 and 6. The third key, 7, starts
    // the overflow node instead, and 8 joins that one. Keys known before the limit was reached
    // still find their own node, as the last case shows.
    state.setMaxDistinct(2);

    struct Case {
        MethodId method;
        std::uint8_t action;
        // Counts positions in the table. The value 3 for the last case means the node of the
        // fourth row, the first one with method 6.
        int aggregatedInto; // index of the aggregated node, -1 none
        std::uint8_t overflow;
    };
    const std::vector<Case> cases = {
        {5, AggregationResult::NotAggregated, -1, 0}, // below the threshold
        {5, AggregationResult::Aggregating, -1, 0},
        {5, AggregationResult::Aggregated, 1, 0},
        {6, AggregationResult::Aggregating, -1, 0},
        {7, AggregationResult::Aggregating, -1, 1}, // the distinct limit is reached
        {8, AggregationResult::Aggregated, 4, 1},   // into the overflow node
        {6, AggregationResult::Aggregated, 3, 0},
    };
    std::vector<Node*> nodes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Node* n = node(1, cases[i].method);
        nodes.push_back(n);
        AggregationResult result;
        // The verdict comes back twice, in `result` and in the node. Both are checked, since the
        // finalisation later works from the one in the node.
        state.aggregate(*core, *path, n, result);
        EXPECT_EQ(result.action, cases[i].action) << "case " << i;
        EXPECT_EQ(result.overflow, cases[i].overflow) << "case " << i;
        EXPECT_EQ(result.aggregatedNode,
                  cases[i].aggregatedInto < 0 ? nullptr : nodes[cases[i].aggregatedInto])
            << "case " << i;
        EXPECT_EQ(n->aggregationResult.action, cases[i].action) << "stored in the node";
    }

    // A node is decided once: asked again it answers NotAggregated, and its stored verdict
    // (the rule and the overflow mark the finalisation reads) stays as it was.
    for (const std::size_t i : {std::size_t{2}, std::size_t{4}}) {
        // A copy taken before the second call. A reference would follow a change of the stored
        // verdict, and the comparison would hold whatever happened.
        const AggregationResult stored = nodes[i]->aggregationResult;
        AggregationResult again;
        state.aggregate(*core, *path, nodes[i], again);
        EXPECT_EQ(again.action, AggregationResult::NotAggregated) << "decided before";
        EXPECT_EQ(nodes[i]->aggregationResult.action, stored.action) << "case " << i;
        EXPECT_EQ(nodes[i]->aggregationResult.rule, &rule) << "case " << i;
        EXPECT_EQ(nodes[i]->aggregationResult.aggregatedNode, stored.aggregatedNode);
        EXPECT_EQ(nodes[i]->aggregationResult.overflow, cases[i].overflow) << "case " << i;
    }

    // Nodes that are never aggregated.
    Node* deep = node(256, 5);
    // This node and `plain` sit at depth 1 with method 5, for which an aggregated node is open.
    // Only the exclusion mark of the one and the missing candidate mark of the other keep them
    // from being folded.
    Node* excluded = node(1, 5);
    excluded->excludedFromAggregation = true;
    Node* plain = node(1, 5, 10, false);
    for (Node* n : {deep, excluded, plain}) {
        AggregationResult result;
        state.aggregate(*core, *path, n, result);
        EXPECT_EQ(result.action, AggregationResult::NotAggregated);
    }

    // Set only now, so that the cases above run without a removal. The rule answers with its flag,
    // the caller sees Removed, and the node keeps its initial verdict.
    rule.removeMethod = 9;
    Node* removed = node(1, 9);
    AggregationResult result;
    state.aggregate(*core, *path, removed, result);
    EXPECT_EQ(result.action, AggregationResult::Removed);
    EXPECT_EQ(removed->aggregationResult.action, AggregationResult::Unprocessed)
        << "a removal is not stored";

    // After a reset the level starts over: the threshold applies again.
    state.reset(1);
    Node* fresh = node(1, 5);
    // `result` still holds Removed from the call before, so this also shows that a verdict is
    // written when a node is turned down.
    state.aggregate(*core, *path, fresh, result);
    EXPECT_EQ(result.action, AggregationResult::NotAggregated);
}

// There are two ways to have no aggregation. Without a rule the aggregator exists and turns each
// node down. With the feature off at startup the path has no aggregator, so callers must expect
// nullptr.
TEST_F(NodeAggregationTest, WithoutRulesNothingIsAggregated)
{
    buildWith(nullptr);
    Node* n = node(1, 5);
    AggregationResult result;
    aggregator().aggregate(*core, *path, n, result);
    EXPECT_EQ(result.action, AggregationResult::NotAggregated);

    // A second fixture is needed because this one's core is already built, and the startup setting
    // has to be in place before build().
    CorrelationFixture off;
    off.startup.nodeAggregation = false;
    off.build();
    SubPath* offPath = nullptr;
    ASSERT_NE(off.startPath(0, false, &offPath), 0u);
    EXPECT_EQ(offPath->getAggregationState(*off.core), nullptr) << "node aggregation off";
}

TEST_F(NodeAggregationTest, NodeMergesIntoItsAggregatedNodeOrIsDropped)
{
    MethodKeyRule rule;
    buildWith(&rule);
    Node* head = node(1, 5, 10'000);
    head->allocatedBytes = 100;
    Node* second = node(1, 5, 30'000);
    second->allocatedBytes = 50;
    second->childrenAllocatedBytes = 20;
    second->exitByException = true;
    // The order matters: the first node of a key becomes the head, and a later one is folded into
    // it. Called the other way round, `second` would be the head.
    head->aggregate(*core, *path, &aggregator());
    second->aggregate(*core, *path, &aggregator());

    EXPECT_TRUE(head->aggregationHead);
    EXPECT_TRUE(head->aggregationRoot);
    EXPECT_TRUE(head->aggregationSequenceOpen);
    EXPECT_FALSE(head->unused);
    EXPECT_TRUE(second->unused);
    EXPECT_EQ(head->duration, 40'000) << "the merged node's self time joins the head";
    // Only the node's own allocation is added: 100 + (50 - 20) = 130. The 20 bytes of its children
    // are left out, just as the duration takes in self time only.
    EXPECT_EQ(head->allocatedBytes, 130);
    // This is a snapshot. Content changed by a later merge has to be fetched again, as the check
    // after the third node does.
    const std::optional<NodeAggregationContent> content = head->aggregationContent();
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->counts.executionCount, 2);
    EXPECT_EQ(content->counts.exceptionCount, 1);
    EXPECT_EQ(content->counts.durationSum, 40'000);
    EXPECT_EQ(content->counts.durationMin, 10'000);
    EXPECT_EQ(content->counts.durationMax, 30'000);
    EXPECT_EQ(content->counts.samples, (std::vector<std::int64_t>{10'000, 30'000}))
        << "a reservoir above one duration keeps samples";

    // An aggregated node that is no longer an aggregation root takes nothing in.
    head->aggregationRoot = false;
    Node* third = node(1, 5, 5'000);
    third->aggregate(*core, *path, &aggregator());
    // The node is dropped although its time was taken in nowhere: the verdict still folds it into
    // the head, and the head refuses the content, so the execution count stays at 2.
    EXPECT_TRUE(third->unused);
    EXPECT_EQ(head->aggregationContent()->counts.executionCount, 2);

    // A rule that declines the first node drops it.
    rule.declineMethod = 6;
    // Method 6 is new to this level, so the node would start an aggregated node of its own, which
    // is the moment the rule is asked whether it accepts.
    Node* declined = node(1, 6);
    declined->aggregate(*core, *path, &aggregator());
    EXPECT_TRUE(declined->unused);
    EXPECT_FALSE(declined->aggregationHead);
}

TEST_F(NodeAggregationTest, FinalisationWhenTheDepthReturnsAndWhenThePathFinishes)
{
    MethodKeyRule rule;
    buildWith(&rule);
    set("debugEnableStopAggregationBySerializationNative", false);
    set("debugLogPathProcessingNative", true);
    // root(0) A(1) X(2) A(1) X(2): the second A merges into the first; the return to depth 1
    // finishes the first X, so the second X starts a sequence of its own.
    Node* root = node(0, 1, 100, false);
    // The root is no candidate, so node() left this mark unset. It is completed here by hand and
    // then gets the verdict of a node that is not aggregated.
    root->completedForAggregation = true;
    Node* a1 = node(1, 5);
    Node* x1 = node(2, 7);
    Node* a2 = node(1, 5);
    Node* x2 = node(2, 7);
    std::vector<Node*> nodes{root, a1, x1, a2, x2};
    // The path is still running and the stop at serialisation is off, so a sequence can end only
    // because the depth went back below it. The walk goes 0, 1, 2, 1, 2: the second visit to depth
    // 1 closes depth 2, while nothing returns below depth 1.
    finalize(nodes, false);

    EXPECT_TRUE(root->notAggregated);
    EXPECT_TRUE(a1->aggregationHead);
    EXPECT_TRUE(a2->unused);
    EXPECT_TRUE(x1->aggregationHead);
    EXPECT_TRUE(x1->aggregationFinished) << "the depth returned below it";
    EXPECT_TRUE(x1->aggregationSequenceClosed);
    EXPECT_TRUE(x2->aggregationHead) << "not merged across the return";
    EXPECT_FALSE(a1->aggregationFinished) << "its level stays open while the path runs";
    EXPECT_TRUE(a1->aggregationSequenceOpen);
    // Sequences closed by a returning depth are not logged, even with the log option on. The line
    // is written when a whole pass ends the open sequences.
    EXPECT_FALSE(logged("finalizeAggregationNodes("));

    // The same nodes go in again. They were decided in the first pass and keep their verdicts, so
    // this pass only ends the two sequences that were still open, those of a1 and x2.
    finalize(nodes, true);
    EXPECT_TRUE(a1->aggregationFinished);
    EXPECT_TRUE(x2->aggregationFinished);
    EXPECT_FALSE(a1->aggregationSequenceOpen);
    EXPECT_TRUE(logged("finalizeAggregationNodes(path is finished): "));
}

TEST_F(NodeAggregationTest, BoundariesAndStopsEndSequences)
{
    MethodKeyRule rule;
    buildWith(&rule);
    set("debugEnableStopAggregationBySerializationNative", false);

    // A link node ends every sequence before it.
    Node* a1 = node(1, 5);
    Node* l = link(1);
    Node* a2 = node(1, 5);
    std::vector<Node*> linked{a1, l, a2};
    // The path is not finished, so only the link between the two nodes can have ended the first
    // sequence. Without it a2 would fold into a1, as both have method 5 at depth 1.
    finalize(linked, false);
    EXPECT_TRUE(a1->aggregationFinished);
    EXPECT_TRUE(a2->aggregationHead) << "no merge across a link";

    // A failing database call with a result ends its level's sequence.
    Node* b1 = node(1, 6);
    Node* b2 = node(1, 6);
    // The two marks together make b2 the failing call with a result. It still folds into b1 and is
    // counted there. Its failure ends the sequence after it, so b3 cannot join.
    b2->exceptionSeen = true;
    b2->attachmentResultPending = true;
    Node* b3 = node(1, 6);
    std::vector<Node*> failing{b1, b2, b3};
    // Both halves of the test share the path's aggregator, in which a2 has started a sequence. The
    // reset keeps that state out of the next run.
    aggregator().reset(0);
    finalize(failing, false);
    EXPECT_TRUE(b2->unused);
    EXPECT_TRUE(b1->aggregationFinished);
    EXPECT_TRUE(b3->aggregationHead) << "a new sequence after the failure";

    // Paths the local-path aggregation merged are left alone.
    Node* c1 = node(1, 8);
    Node* c2 = node(1, 8);
    std::vector<Node*> merged{c1, c2};
    // Set before the pass. Even a finished path, which would otherwise end every open sequence,
    // then leaves both nodes undecided: no head, none dropped.
    path->setAggregatedAway();
    finalize(merged, true);
    EXPECT_FALSE(c1->aggregationHead);
    EXPECT_FALSE(c2->unused);
}

TEST_F(NodeAggregationTest, StopBySerialisationFinishesEverySequenceOfAMessage)
{
    MethodKeyRule rule;
    buildWith(&rule);
    set("debugLogPathProcessingNative", true);
    // The option that stops aggregation at serialisation is not touched here, unlike in the two
    // tests before, so this runs with its default, which is on.
    Node* a1 = node(1, 5);
    Node* a2 = node(1, 5);
    std::vector<Node*> first{a1, a2};
    finalize(first, false);
    EXPECT_TRUE(a2->unused);
    EXPECT_TRUE(a1->aggregationFinished) << "finished although the path runs on";
    EXPECT_TRUE(logged("finalizeAggregationNodes(stopped by "
                       "debugEnableStopAggregationBySerializationNative): "));

    Node* a3 = node(1, 5);
    std::vector<Node*> next{a1, a2, a3};
    // The nodes of the first pass come along again. a3 has the same method and depth as a1 but
    // cannot fold into it, since a1's sequence was finished with the first message.
    finalize(next, false);
    EXPECT_TRUE(a3->aggregationHead) << "the next message starts a new sequence";
}

TEST_F(NodeAggregationTest, OverflowNodeIsFinishedByItsRule)
{
    MethodKeyRule rule;
    buildWith(&rule);
    set("debugLogAttachmentCreationNative", true);
    // A limit of 1 leaves room for one distinct key. Method 5 takes it, method 6 becomes the
    // overflow node, and method 7 folds into that although its key differs.
    config.setInteger("maximumAggregationsPerNodeSequence", 1, PRIORITY_NODE_AGGREGATION, false);
    // The path was started with the old limit. The new one still applies to it, as its nodes are
    // aggregated only afterwards.
    core->onRuntimeConfigUpdate(std::nullopt);
    Node* a = node(1, 5);
    Node* b = node(1, 6);
    Node* c = node(1, 7);
    std::vector<Node*> nodes{a, b, c};
    finalize(nodes, true);
    EXPECT_TRUE(a->aggregationHead);
    EXPECT_TRUE(b->aggregationHead);
    EXPECT_TRUE(b->hasAggregatedAttachments) << "the overflow node";
    EXPECT_TRUE(c->unused);
    // The rule is asked once, for the overflow node, not once for each node folded into it. Its
    // new method id replaces that of whichever key happened to arrive when the limit was reached.
    EXPECT_EQ(rule.overflowsFinalized, 1);
    EXPECT_EQ(b->methodId, 777u);
    EXPECT_EQ(a->methodId, 5u);
    EXPECT_TRUE(logged("Too many Aggregations in "));
}

TEST_F(NodeAggregationTest, LowContributorsMergeIntoTheFirstOfTheirDepth)
{
    // Used directly, without a core or a path: the rule keeps the first low contributor of each
    // depth itself and needs nothing but the node.
    LowContributorAggregationRule rule(LOW_SENSOR, 1'000, LOW_METHOD);
    struct Case {
        const char* what;
        std::uint16_t depth;
        std::int64_t duration;
        bool taken;
        bool merged;
    };
    // The self time must be below the threshold of 1'000, so the node with exactly 1'000 is
    // refused. The first node of a depth is taken but not merged, because it is the one later
    // nodes merge into. Depth 2 has a place of its own, so its first node does not join depth 1.
    const std::vector<Case> cases = {
        {"first of depth 1", 1, 400, true, false},
        {"merged into it", 1, 300, true, true},
        {"self time equal to the threshold", 1, 1'000, false, false},
        {"too deep", 257, 10, false, false},
        {"first of depth 2", 2, 10, true, false},
    };
    std::vector<Node*> taken;
    for (const Case& c : cases) {
        Node* n = node(c.depth, 40, c.duration);
        EXPECT_EQ(rule.processLowContributingNode(n), c.taken) << c.what;
        EXPECT_EQ(n->unused, c.merged) << c.what;
        // Refused nodes are stored too, so the index of a node here is the index of its row in the
        // table.
        taken.push_back(n);
    }
    EXPECT_TRUE(taken[0]->relabelled);
    EXPECT_EQ(taken[0]->methodId, LOW_METHOD);
    // 400 of its own plus 300 merged. The two refused nodes add nothing.
    EXPECT_EQ(taken[0]->duration, 700);
    // A low contributor that stayed alone keeps its method id. Only a merge relabels the node.
    EXPECT_EQ(taken[4]->methodId, 40u);

    // A first node that was sent already gives its place to the next one.
    taken[0]->indexNo = 3;
    Node* next = node(1, 41, 10);
    EXPECT_TRUE(rule.processLowContributingNode(next));
    EXPECT_FALSE(next->unused);

    // A threshold of 0 turns the rule off, since no duration is below it. A null node is a
    // caller's error and throws instead of answering false.
    LowContributorAggregationRule off(LOW_SENSOR, 0, LOW_METHOD);
    EXPECT_FALSE(off.processLowContributingNode(node(1, 5, 1)));
    EXPECT_THROW(rule.processLowContributingNode(nullptr), util::AssertionErrorException);
}

TEST_F(NodeAggregationTest, LowContributorPassStartsAfreshAfterALink)
{
    LowContributorAggregationRule rule(LOW_SENSOR, 1'000'000, LOW_METHOD);
    buildWith(&rule);
    // Gives a node the state in which the finalisation leaves a head: finished, with the rule that
    // aggregated it. The pass looks at these marks, so no aggregation has to run first. A duration
    // of 100 is far below the threshold, so time is never the reason for a refusal.
    auto finishedHead = [&](MethodId method) {
        Node* n = node(1, method, 100);
        n->aggregationHead = true;
        n->aggregationFinished = true;
        n->aggregationResult.rule = &rule;
        return n;
    };
    Node* h1 = finishedHead(5);
    Node* l = link(1);
    Node* h2 = finishedHead(6);
    Node* h3 = finishedHead(7);
    Node* other = finishedHead(8);
    other->aggregationResult.rule = nullptr;
    std::vector<Node*> nodes{h1, l, h2, h3, other};
    // h1 takes the place of depth 1, the link clears it, h2 takes it anew and h3 merges into h2.
    // Without the clearing h2 would merge into h1, across the link.
    aggregateLowContributors(*core, nodes);
    EXPECT_FALSE(h2->unused) << "the link reset the slots";
    EXPECT_TRUE(h3->unused);
    EXPECT_TRUE(h2->relabelled);
    EXPECT_FALSE(other->unused) << "aggregated by another rule";
}

// One pass of the node processor: the aggregation first, then the low contributors, then the
// attachment work, which passes results on only for nodes that stayed.
TEST_F(NodeAggregationTest, NodeProcessorAggregatesBeforeTheAttachmentWork)
{
    startup.featureSwitches[2] = true;
    LowContributorAggregationRule rule(LOW_SENSOR, 1'000'000, LOW_METHOD);
    buildWith(&rule);
    // The result set values are handed to the node, not to the attachment. They reach the
    // attachment only when the attachment work runs, so the attachment shows whether it did. The
    // returned pointer does not own the attachment and is good only while the node keeps it.
    auto sqlNode = [&](Node* n) {
        auto sql = std::shared_ptr<Attachment>(constructAttachment(attachmenttype::SQL));
        EXPECT_TRUE(n->addAttachment(*core, nullptr, sql, false));
        n->setResultSetAggregation(4, 50, -1);
        return static_cast<SQLAttachment*>(sql.get());
    };
    Node* a1 = node(1, 5, 100);
    Node* a2 = node(1, 5, 100);
    Node* b = node(1, 6, 300);
    for (Node* n : {a1, a2, b}) {
        n->sensorId = LOW_SENSOR;
    }
    SQLAttachment* foldedSql = sqlNode(a2);
    // Not a candidate and without the low contributors' sensor id, so neither step before the
    // attachment work touches it. It is the node that stays and gets its values passed on.
    Node* plain = node(1, 9, 100, false);
    SQLAttachment* plainSql = sqlNode(plain);
    std::vector<Node*> nodes{a1, a2, b, plain};

    NodeProcessingContext context;
    context.path = path;
    // A finished path ends the sequences in this very pass, so the heads a1 and b are ready when
    // the low contributors are looked at right afterwards.
    context.pathFinished = true;
    core->nodeProcessor().process(*core, nodes, context);

    EXPECT_TRUE(a1->aggregationHead);
    EXPECT_TRUE(a2->unused);
    EXPECT_TRUE(b->unused) << "a low contributor merged after its aggregation finished";
    EXPECT_TRUE(a1->relabelled);
    EXPECT_EQ(a1->methodId, LOW_METHOD);
    // Two merges in a row: a2 is folded into a1 for 100 + 100 = 200, then b joins as a low
    // contributor for 200 + 300 = 500.
    EXPECT_EQ(a1->duration, 500);
    EXPECT_EQ(foldedSql->rowsReturned(), -1) << "a folded node passes nothing on";
    EXPECT_TRUE(a2->attachmentResultPending);
    EXPECT_EQ(plainSql->rowsReturned(), 4);
    EXPECT_EQ(plainSql->fetchSize(), 50);
    EXPECT_FALSE(plain->attachmentResultPending);
    EXPECT_EQ(core->nodeProcessingTaskNames(), "Aggregating LowContributors AttachmentContent");
}

TEST_F(NodeAggregationTest, SwitchDefaultsToOn)
{
    // A configuration in which nothing was set, so the first check sees the built-in default.
    util::RuntimeConfig fresh;
    EXPECT_TRUE(isNodeAggregationEnabled(fresh));
    fresh.setBoolean("debugEnableAggregationNative", false, PRIORITY_NODE_AGGREGATION, false);
    EXPECT_FALSE(isNodeAggregationEnabled(fresh));
}

// ---- The sent bytes of an aggregated path --------------------------------------------------

class Recorder final : public ISubPathMessageVisitor {
public:
    std::vector<std::string> messages;
    void visit(const agent::communication::SendContext&, SubPathMessage& message) override
    {
        // The bytes are copied into a string of the recorder, so the test can parse them after
        // sendPaths has returned, without relying on how long a message lives.
        messages.emplace_back(static_cast<const char*>(message.data()), message.size());
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}
};

// Keeps the order in which the fields stand in the message and returns an empty list when the
// number does not occur.
std::vector<wire::Field> fieldsOf(const std::vector<wire::Field>& fields, std::uint32_t number)
{
    std::vector<wire::Field> out;
    for (const wire::Field& f : fields) {
        if (f.number == number) {
            out.push_back(f);
        }
    }
    return out;
}

std::uint64_t valueOf(const std::vector<wire::Field>& fields, std::uint32_t number)
{
    const std::vector<wire::Field> found = fieldsOf(fields, number);
    // All bits set stands for a field that is absent. A field written with the value 0 can thus be
    // told from one that was left out. If a number occurs several times, the first one counts.
    return found.empty() ? ~std::uint64_t{0} : found.front().value;
}

/// The records the node's aggregation content writes into its node message (on `path`).
std::vector<wire::Field> writeAggregationContent(Correlation& core, Node& node,
                                                 SubPath* path = nullptr)
{
    // The inner block ends the encoder's life before the buffer is finished and parsed, so nothing
    // is still being written into it when it is read.
    protostream::OutputBuffer buffer(0);
    {
        protostream::protocols::messages::NodeMessageEncoder encoder(buffer);
        NodeProcessingContext processing;
        agent::communication::SendContext send;
        NodeSerializationContext context(core, processing, node, &encoder, send, nullptr, true);
        // Without a path the limit for the root method node of a local path cannot apply, so tests
        // of that limit have to pass one.
        context.path = path;
        node.serializeAggregationContent(context);
    }
    return wire::parse(wire::finished(buffer));
}

// The node's aggregation record goes out from two executions on, or from one when the node's
// prepared statements counted an execution; its samples are released once written and stay
// while nothing was written.
TEST_F(NodeAggregationTest, AggregationRecordNeedsMoreThanTheMinimumCount)
{
    build();
    const auto write = [&](Node& node) {
        return fieldsOf(writeAggregationContent(*core, node), 37).size();
    };
    Node node;
    node.type = Node::Method;
    EXPECT_EQ(write(node), 0u) << "no content";
    node.updateAggregationContent([](NodeAggregationContent& content) {
        content.counts.addDuration(5000, ReservoirMode::KeepSamples);
        content.counts.executionCount = 1;
    });
    // A node turned down for its count keeps its samples, so they can still be sent if more
    // executions arrive before the next write.
    EXPECT_EQ(write(node), 0u) << "one execution alone";
    EXPECT_EQ(node.aggregationContent()->counts.samples.size(), 1u) << "kept for later";

    // The node's own count stays at 1. The prepared execution alone makes the difference between
    // this write and the one before.
    node.updateAggregationContent(
        [](NodeAggregationContent& content) { content.prepareCounts.executionCount = 1; });
    EXPECT_EQ(write(node), 1u) << "with a prepared execution";
    EXPECT_TRUE(node.aggregationContent()->counts.samples.empty()) << "released once written";

    Node link;
    link.type = Node::Link;
    // The same content that made the method node write its record, so the node type is the only
    // reason why nothing is written here.
    link.updateAggregationContent([](NodeAggregationContent& content) {
        content.counts.addDuration(5000, ReservoirMode::KeepSamples);
        content.counts.executionCount = 1;
        content.prepareCounts.executionCount = 1;
    });
    EXPECT_EQ(write(link), 0u) << "prepared executions count on method nodes only";
}

// A method node writes its prepared-statement counts (field 38), its result set (39) and then
// its own counts (37); on the root method node of a local path the sum of the counts cannot
// exceed the node's own duration.
TEST_F(NodeAggregationTest, AggregationRecordsOfAMethodNode)
{
    build();
    const auto write = [&](Node& node, SubPath* onPath) {
        return writeAggregationContent(*core, node, onPath);
    };
    const auto numbers = [](const std::vector<wire::Field>& fields) {
        std::vector<std::uint32_t> out;
        for (const wire::Field& f : fields) {
            out.push_back(f.number);
        }
        return out;
    };

    Node node;
    node.type = Node::Method;
    node.updateAggregationContent([](NodeAggregationContent& content) {
        content.prepareCounts.executionCount = 1;
        content.prepareCounts.hasData = true;
        content.resultSet.hasData = true; // no rows, no duration
        content.counts.addDuration(4000, ReservoirMode::KeepSamples);
        content.counts.executionCount = 1;
    });
    const std::vector<wire::Field> records = write(node, nullptr);
    // Written back to front: the last record handed over stands first.
    EXPECT_EQ(numbers(records), (std::vector<std::uint32_t>{37, 39, 38}));
    // The result set record holds field 1 alone, with the value 0: the row count is written even
    // when it is zero, while an unknown duration is left out.
    const std::vector<wire::Field> resultSet = wire::parse(fieldsOf(records, 39).at(0).bytes);
    EXPECT_EQ(numbers(resultSet), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(valueOf(resultSet, 1), 0u);
    const std::vector<wire::Field> prepare = wire::parse(fieldsOf(records, 38).at(0).bytes);
    EXPECT_EQ(valueOf(prepare, 1), 1u);
    EXPECT_TRUE(fieldsOf(prepare, 3).empty()) << "no duration known";

    // The root method node of a local path: 80 us of aggregated calls in a node of 50 us.
    SubPath* local = nullptr;
    ASSERT_NE(startPath(0, false, &local), 0u);
    local->subPathV2AddOn.makeLocalPath();
    ASSERT_TRUE(local->isLocalPath());
    struct Case {
        std::uint16_t depth;
        std::int64_t nodeDuration;
        std::uint64_t writtenSum; // ~0: nothing written
    };
    // The aggregated calls add up to 30 + 50 = 80 us. At depth 0 a node of 50 us caps this to 50,
    // and one of 100 us leaves it at 80. At depth 1 there is no cap. A node of 400 ns is 0 us in
    // the message's unit, so the record is left out altogether.
    for (const Case& c : {Case{0, 50'000, 50}, Case{1, 50'000, 80}, Case{0, 100'000, 80},
                          Case{0, 400, ~std::uint64_t{0}}}) {
        // A new node for each case, because a write releases the samples and a second case would
        // find them gone.
        Node root;
        root.type = Node::Method;
        root.depth = c.depth;
        root.duration = c.nodeDuration;
        root.updateAggregationContent([](NodeAggregationContent& content) {
            content.counts.addDuration(30'000, ReservoirMode::KeepSamples);
            content.counts.addDuration(50'000, ReservoirMode::KeepSamples);
            content.counts.executionCount = 2;
        });
        const std::vector<wire::Field> written = fieldsOf(write(root, local), 37);
        if (c.writtenSum == ~std::uint64_t{0}) {
            EXPECT_TRUE(written.empty()) << "a node of 0 us says nothing";
            EXPECT_EQ(root.aggregationContent()->counts.samples.size(), 2u) << "kept";
            continue;
        }
        ASSERT_EQ(written.size(), 1u) << c.depth << "/" << c.nodeDuration;
        EXPECT_EQ(valueOf(wire::parse(written[0].bytes), 3), c.writtenSum)
            << c.depth << "/" << c.nodeDuration;
        EXPECT_TRUE(root.aggregationContent()->counts.samples.empty()) << "released";
    }
}

TEST_F(NodeAggregationTest, AggregatedPathIsSentWithItsHeadOnly)
{
    MethodKeyRule rule;
    // The root method must not be claimed by the rule. It has no SQL attachment, so it is no
    // database node, while the queries become database nodes through theirs.
    rule.onlyDatabaseNodes = true;
    build();
    ASSERT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &rule));

    // The path is started by hand, not with startPath, so that its start time is known and the
    // times of all nodes can be counted from it.
    const std::int64_t base = clock.now().time_since_epoch().count();
    SubPathUniquePtr owned = core->allocateSubPath();
    owned->setTagId(core->nextTagId());
    SubPath::StartData data;
    data.osStartNanos = base;
    data.sensorId = 7;
    owned->start(*core, SubPath::Type::PATH, data);
    const HTrelline h = core->accessor().startPathProcessing(*core, 0, owned, false);
    ASSERT_NE(h, 0u);

    std::int64_t now = base;
    // Returns the serial number, by which the matching exit names the node it closes.
    auto enter = [&](MethodId method, std::int64_t at) {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.time = now = at;
        p.cpuTime = -1000;
        EXPECT_TRUE(core->methodEnter(h, p, false));
        return p.serialNo;
    };
    auto exit = [&](std::uint32_t serial, std::int64_t at) {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.time = now = at;
        p.cpuTime = -1000;
        EXPECT_TRUE(core->methodExitInternal(h, p, false));
    };
    // root { query(5) x3, query(6) }: the three equal queries become one node.
    const std::uint32_t root = enter(1, base + 1'000);
    std::int64_t at = base + 2'000;
    for (const auto& [method, micros] :
         std::vector<std::pair<MethodId, int>>{{5, 10}, {5, 20}, {5, 30}, {6, 40}}) {
        const std::uint32_t serial = enter(method, at);
        // Has to stand between enter and exit, as the attachment goes to the current node, which
        // is the query only while it runs.
        EXPECT_NE(core->getAttachment(h, serial, attachmenttype::SQL,
                                      Correlation::ATTACHMENT_OF_CURRENT_NODE, 0),
                  0u);
        // Time moves on by the query's duration before the exit and by 1 us after it. That gap
        // belongs to the root alone and is part of its expected duration.
        at += micros * 1'000;
        exit(serial, at);
        at += 1'000;
    }
    // The root runs from 1 us to 106 us after the base: the queries start at 2 us and take 100 us,
    // with four gaps of 1 us. That gives the expected 105.
    exit(root, at);
    ASSERT_TRUE(endPath(h));

    agent::communication::MessageAllocator allocator{1 << 20};
    Recorder recorder;
    core->sendPaths(allocator, recorder, SendState{SendState::FINISHED});
    ASSERT_EQ(recorder.messages.size(), 1u);

    const std::vector<wire::Field> nodes = fieldsOf(wire::parse(recorder.messages[0]), 6);
    // Five nodes were entered, and two of the three equal queries were folded into the first.
    ASSERT_EQ(nodes.size(), 3u) << "root, the aggregated query and the other query";
    struct Expected {
        std::uint64_t index;
        std::uint64_t depth;
        std::uint64_t method;
        std::uint64_t durationMicros;
    };
    const std::vector<Expected> expected = {
        {0, 0, 1, 105}, // 1 us before the first query, 100 us of queries, 4 gaps of 1 us
        {1, 1, 5, 60},  // 10 + 20 + 30 us
        {2, 1, 6, 40},
    };
    // The index runs over the nodes that are sent. The folded queries leave no gap, so the other
    // query has index 2 although it was entered as the fifth node.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::vector<wire::Field> node = wire::parse(nodes[i].bytes);
        EXPECT_EQ(valueOf(node, 2), expected[i].index) << "node " << i;
        EXPECT_EQ(valueOf(node, 3), expected[i].depth) << "node " << i;
        EXPECT_EQ(valueOf(node, 6), expected[i].method) << "node " << i;
        EXPECT_EQ(valueOf(node, 7), expected[i].durationMicros) << "node " << i;
    }
    // The aggregated node carries the counts of its three queries (field 37) with their
    // durations as samples; the lone query and the root carry none.
    const std::vector<wire::Field> aggregation =
        fieldsOf(wire::parse(nodes[1].bytes), 37);
    ASSERT_EQ(aggregation.size(), 1u);
    const std::vector<wire::Field> counts = wire::parse(aggregation[0].bytes);
    EXPECT_EQ(valueOf(counts, 1), 3u) << "executions";
    // The count of exceptions is in the record even when it is 0. An absent field would give all
    // bits set here, not 0.
    EXPECT_EQ(valueOf(counts, 2), 0u) << "exceptions";
    EXPECT_EQ(valueOf(counts, 3), 60u) << "duration sum";
    EXPECT_EQ(valueOf(counts, 4), 10u) << "shortest";
    EXPECT_EQ(valueOf(counts, 5), 30u) << "longest";
    // A multiset, because the check is about which samples were sent and how often, not about
    // their order.
    std::multiset<std::uint64_t> samples;
    for (const wire::Field& f : fieldsOf(counts, 8)) {
        samples.insert(f.value);
    }
    EXPECT_EQ(samples, (std::multiset<std::uint64_t>{10, 20, 30}));
    EXPECT_TRUE(fieldsOf(wire::parse(nodes[0].bytes), 37).empty());
    EXPECT_TRUE(fieldsOf(wire::parse(nodes[2].bytes), 37).empty());
}

} // namespace
