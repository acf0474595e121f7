// Aggregation of database calls: the DynamoDB rule with its service types, distinct limit and
// overflow node, the merges that move attachments into the aggregated node, and the
// aggregation of local paths of a single node (keys, anchors, merged times and rows).

#include "CorrelationFixture.h"

#include <correlation/AttachmentValue.h>
#include <correlation/aggregation/AggregationFinalization.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/aggregation/DynamoDbAggregationRule.h>
#include <correlation/aggregation/FeatureControl.h>
#include <correlation/aggregation/LowContributorAggregationRule.h>
#include <correlation/aggregation/localpath/LocalPathAggregator.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/OptionalPathData.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace databaseaggregationtest {

using namespace correlation;
using correlationtest::CorrelationFixture;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

/// Nodes made through the node API, with attachments from the pool's factory.
class NodeMaker {
public:
    explicit NodeMaker(CorrelationFixture& fixture) : m_fixture(fixture) {}

    Node& method(std::uint16_t depth, MethodId methodId, std::int64_t duration = 10'000)
    {
        Node& n = m_storage.emplace_back();
        n.type = Node::Method;
        n.depth = depth;
        n.methodId = methodId;
        n.entryTime = 1'000;
        n.duration = duration;
        n.exitTime = n.entryTime + duration;
        n.setCompleted();
        return n;
    }
    std::shared_ptr<Attachment> attach(Node& node, std::int32_t type, SubPath* path)
    {
        std::shared_ptr<Attachment> a(constructAttachment(type));
        EXPECT_NE(a, nullptr) << type;
        a->applyCorrelationSettings(*m_fixture.core);
        EXPECT_TRUE(node.addAttachment(*m_fixture.core, path, a, false));
        return a;
    }
    /// A database call: a connection pool of the mechanism and an SQL statement of the method
    /// type; ready for aggregation.
    Node& database(SubPath* path, std::uint16_t depth, std::int32_t methodType,
                   const char* statement, std::int32_t mechanism = 15)
    {
        Node& n = method(depth, 42);
        Correlation& core = *m_fixture.core;
        const auto pool = attach(n, attachmenttype::CONNECTION_POOL, path);
        pool->setField(core, ConnectionPoolAttachment::NAME,
                       AttachmentValue::string(util::HashableString("pool")));
        pool->setField(core, ConnectionPoolAttachment::AGGREGATION_MECHANISM,
                       AttachmentValue::integer(mechanism));
        const auto sql = attach(n, attachmenttype::SQL, path);
        sql->setField(core, SQLAttachment::METHOD_TYPE, AttachmentValue::integer(methodType));
        sql->setField(core, SQLAttachment::STATEMENT,
                      AttachmentValue::string(util::HashableString(statement)));
        n.aggregationCandidate = true;
        n.completedForAggregation = true;
        return n;
    }

private:
    CorrelationFixture& m_fixture;
    std::deque<Node> m_storage;
};

template <typename Kind>
Kind* kindOf(const Node& node, std::int32_t type)
{
    return dynamic_cast<Kind*>(node.getAttachment(type).get());
}

std::int32_t sqlServiceType(const Node& node)
{
    return kindOf<SQLAttachment>(node, attachmenttype::SQL)->serviceType();
}

std::int32_t poolServiceType(const Node& node)
{
    return kindOf<ConnectionPoolAttachment>(node, attachmenttype::CONNECTION_POOL)->serviceType();
}

class DynamoDbAggregationTest : public ::testing::Test, public CorrelationFixture {
protected:
    DynamoDbAggregationRule rule{0};
    NodeMaker make{*this};
    SubPath* path = nullptr;

    void SetUp() override
    {
        build();
        ASSERT_TRUE(core->registerAggregationRule(agent::AgentType::PYTHON, &rule));
        ASSERT_NE(startPath(0, false, &path), 0u);
    }
    Aggregator& aggregator() { return *path->getAggregationState(*core); }
    std::uint8_t decide(Node& node)
    {
        node.aggregate(*core, *path, &aggregator());
        return node.aggregationResult.action;
    }
};

// With threshold 0 the first call of a depth becomes the aggregated node, typed by its method
// type; an equal second call is merged into it and dropped.
TEST_F(DynamoDbAggregationTest, EqualCallsFoldIntoTheFirst)
{
    Node& first = make.database(path, 1, 110, "GetItem orders");
    Node& second = make.database(path, 1, 110, "GetItem orders");
    kindOf<SQLAttachment>(second, attachmenttype::SQL)
        ->setField(*core, SQLAttachment::NUM_ROWS_RETURNED, AttachmentValue::integer(4));
    EXPECT_EQ(decide(first), AggregationResult::Aggregating);
    EXPECT_TRUE(first.aggregationHead);
    EXPECT_EQ(sqlServiceType(first), 600);
    EXPECT_EQ(poolServiceType(first), 200);

    EXPECT_EQ(decide(second), AggregationResult::Aggregated);
    EXPECT_EQ(second.aggregationResult.aggregatedNode, &first);
    EXPECT_TRUE(second.unused);
    const std::optional<NodeAggregationContent> content = first.aggregationContent();
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->counts.executionCount, 2);
    EXPECT_EQ(content->counts.durationSum, 20'000);
    EXPECT_EQ(kindOf<SQLAttachment>(first, attachmenttype::SQL)->rowsReturned(), 4)
        << "the rows of the merged call";

    // Another operation at the same depth and the same operation one level deeper get keys of
    // their own.
    EXPECT_EQ(decide(make.database(path, 1, 114, "PutItem orders")),
              AggregationResult::Aggregating);
    EXPECT_EQ(decide(make.database(path, 2, 110, "GetItem orders")),
              AggregationResult::Aggregating);
}

TEST_F(DynamoDbAggregationTest, CallsTheRuleDoesNotTake)
{
    struct Case {
        const char* what;
        std::int32_t methodType;
        std::int32_t mechanism;
        std::uint16_t depth;
        std::int32_t sqlService;
        std::int32_t poolService;
    };
    for (const Case& c : {Case{"method type below", 109, 15, 1, 100, 200},
                          Case{"method type above", 123, 15, 1, 100, 200},
                          Case{"another mechanism", 110, 1, 1, -1, -1},
                          Case{"too deep", 110, 15, 256, -1, -1}}) {
        Node& n = make.database(path, c.depth, c.methodType, "GetItem orders", c.mechanism);
        EXPECT_EQ(decide(n), AggregationResult::NotAggregated) << c.what;
        EXPECT_FALSE(n.aggregationHead) << c.what;
        EXPECT_EQ(sqlServiceType(n), c.sqlService) << c.what;
        EXPECT_EQ(poolServiceType(n), c.poolService) << c.what;
    }
    // The switches the path was started with reach its aggregator: without DB, its database
    // calls stay apart; the next path on the same pooled state has them back.
    OptionalPathData noDb;
    noDb.parameterBits = FeatureControl::DEFAULT & ~FeatureControl::DB;
    path->setOptionalPathData(*core, noDb);
    EXPECT_EQ(aggregator().featureControl().toString(),
              "FeatureControl(DB=FALSE, EXCPT=TRUE, LOG=TRUE, CQL=TRUE, ASYNC_AS=FALSE)");
    EXPECT_EQ(decide(make.database(path, 1, 110, "GetItem orders")),
              AggregationResult::NotAggregated)
        << "the DB switch is off";
    OptionalPathData allOn;
    allOn.parameterBits = FeatureControl::DEFAULT;
    path->setOptionalPathData(*core, allOn);
    EXPECT_EQ(decide(make.database(path, 1, 110, "GetItem orders")),
              AggregationResult::Aggregating);

    struct Type {
        std::int32_t methodType;
        std::int32_t serviceType;
    };
    for (const Type& t : {Type{110, 600}, Type{113, 600}, Type{114, 601}, Type{117, 601},
                          Type{118, 602}, Type{122, 602}, Type{109, 100}, Type{123, 100}}) {
        EXPECT_EQ(DynamoDbAggregationRule::serviceTypeOf(t.methodType), t.serviceType)
            << t.methodType;
    }
}

// Two distinct statements per depth get aggregated nodes of their own; every further one goes
// into one overflow node, which the finalisation turns into "Other statements".
TEST_F(DynamoDbAggregationTest, DistinctLimitAndOverflowNode)
{
    config.setInteger("maximumAggregationsPerNodeSequence", 2, PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    std::vector<Node*> nodes;
    for (const char* statement : {"GetItem a", "GetItem b", "GetItem c", "GetItem d"}) {
        nodes.push_back(&make.database(path, 1, 110, statement));
    }
    NodeProcessingContext context;
    context.path = path;
    context.pathFinished = true;
    finalizeAggregationNodes(*core, nodes, context);

    EXPECT_TRUE(nodes[0]->aggregationHead);
    EXPECT_TRUE(nodes[1]->aggregationHead);
    EXPECT_TRUE(nodes[2]->aggregationHead) << "the overflow node";
    EXPECT_EQ(nodes[2]->aggregationResult.overflow, 1u);
    EXPECT_TRUE(nodes[3]->unused);
    EXPECT_EQ(nodes[3]->aggregationResult.aggregatedNode, nodes[2]);
    EXPECT_EQ(nodes[3]->aggregationResult.overflow, 1u);

    const auto statement = [](const Node& n) {
        return kindOf<SQLAttachment>(n, attachmenttype::SQL)->statement().text();
    };
    EXPECT_EQ(statement(*nodes[2]), "Other statements");
    EXPECT_EQ(sqlServiceType(*nodes[2]), 100);
    EXPECT_EQ(poolServiceType(*nodes[2]), 200);
    EXPECT_EQ(statement(*nodes[0]), "GetItem a");
    EXPECT_EQ(nodes[2]->aggregationContent()->counts.executionCount, 2);

    // Asked again, the overflow node keeps its verdict: a later finalisation still knows it.
    nodes[2]->aggregate(*core, *path, &aggregator());
    EXPECT_EQ(nodes[2]->aggregationResult.overflow, 1u);
    EXPECT_EQ(nodes[2]->aggregationResult.rule, &rule);
}

// With "debugEnableStopDbAggregationByExceptionOccurrenceNative" every failed call keeps a key
// of its own; without it, failed calls fold like the others.
TEST_F(DynamoDbAggregationTest, FailedCallsKeepTheirOwnKeyWhenConfigured)
{
    const auto failed = [&]() -> Node& {
        Node& n = make.database(path, 1, 110, "GetItem orders");
        make.attach(n, attachmenttype::EXCEPTION, path);
        return n;
    };
    EXPECT_EQ(decide(failed()), AggregationResult::Aggregating);
    EXPECT_EQ(decide(failed()), AggregationResult::Aggregating);
    EXPECT_EQ(decide(make.database(path, 1, 110, "GetItem orders")),
              AggregationResult::Aggregating);
    EXPECT_EQ(decide(make.database(path, 1, 110, "GetItem orders")),
              AggregationResult::Aggregated);

    config.setBoolean("debugEnableStopDbAggregationByExceptionOccurrenceNative", false, PRIORITY,
                      false);
    core->onRuntimeConfigUpdate(std::nullopt);
    aggregator().reset(0);
    EXPECT_EQ(decide(failed()), AggregationResult::Aggregating);
    EXPECT_EQ(decide(failed()), AggregationResult::Aggregated);
}

// The merge hands the dropped call's remote-call client, exception and autosensor samples to
// the aggregated node.
TEST_F(DynamoDbAggregationTest, MergeMovesAttachmentsIntoTheAggregatedNode)
{
    Node& head = make.database(path, 1, 110, "GetItem orders");
    Node& other = make.database(path, 1, 110, "GetItem orders");
    const auto call = make.attach(other, attachmenttype::REMOTE_CALL_CLIENT, path);
    const auto exception = make.attach(other, attachmenttype::EXCEPTION, path);
    const auto samples = make.attach(other, attachmenttype::AUTOSENSOR, path);
    other.exitByException = true;
    config.setBoolean("debugEnableStopDbAggregationByExceptionOccurrenceNative", false, PRIORITY,
                      false);
    core->onRuntimeConfigUpdate(std::nullopt);
    ASSERT_EQ(decide(head), AggregationResult::Aggregating);
    ASSERT_EQ(decide(other), AggregationResult::Aggregated);

    EXPECT_EQ(head.getAttachment(attachmenttype::REMOTE_CALL_CLIENT), call);
    EXPECT_EQ(other.getAttachment(attachmenttype::REMOTE_CALL_CLIENT), call)
        << "shared, not taken away";
    EXPECT_TRUE(log.contains("REMOTE_CALL_CLIENT attachment moved to aggregated node"));
    EXPECT_EQ(head.getAttachment(attachmenttype::EXCEPTION), exception);
    EXPECT_EQ(other.getAttachment(attachmenttype::EXCEPTION), nullptr);
    EXPECT_EQ(exception->serialNo(), 0u);
    EXPECT_EQ(head.getAttachment(attachmenttype::AUTOSENSOR), samples) << "moved";
    EXPECT_EQ(other.getAttachment(attachmenttype::AUTOSENSOR), nullptr);
    EXPECT_EQ(head.aggregationContent()->counts.exceptionCount, 1);

    // A full table takes no remote call: the aggregated node keeps its eight entries.
    Node& full = make.database(path, 2, 110, "GetItem orders");
    while (full.attachmentCount() < NodeAttachments::CAPACITY) {
        ASSERT_TRUE(full.appendAttachmentEntry(attachmenttype::UNIT_TEST,
                                               std::shared_ptr<Attachment>(
                                                   constructAttachment(attachmenttype::UNIT_TEST))));
    }
    Node& caller = make.database(path, 2, 110, "GetItem orders");
    make.attach(caller, attachmenttype::REMOTE_CALL_CLIENT, path);
    ASSERT_EQ(decide(full), AggregationResult::Aggregating);
    ASSERT_EQ(decide(caller), AggregationResult::Aggregated);
    EXPECT_EQ(full.getAttachment(attachmenttype::REMOTE_CALL_CLIENT), nullptr);
    EXPECT_EQ(full.attachmentCount(), NodeAttachments::CAPACITY);
}

// ---- Local paths ---------------------------------------------------------------------------

class LocalPathAggregationTest : public ::testing::Test, public CorrelationFixture {
protected:
    NodeMaker make{*this};
    LocalPathAggregator aggregator;

    void SetUp() override { build(); }

    SubPath* newPath()
    {
        SubPath* p = nullptr;
        EXPECT_NE(startPath(0, false, &p), 0u);
        return p;
    }
    static LocalPathInfo info(std::int32_t parentPathId, std::int32_t parentNodeIndex)
    {
        LocalPathInfo i;
        i.parentLocalPathId = parentPathId;
        i.parentNodeIndex = parentNodeIndex;
        return i;
    }
};

TEST_F(LocalPathAggregationTest, PathsOfTheSameParentNodeFoldIntoTheFirst)
{
    SubPath* first = newPath();
    SubPath* second = newPath();
    SubPath* elsewhere = newPath();
    Node& a = make.method(0, 7, 4'000);
    Node& b = make.method(0, 7, 6'000);
    Node& c = make.method(0, 7, 5'000);
    b.entryTime = 200; // started before the anchor's node
    b.exitTime = 9'000;
    b.exitByException = true;

    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 3), first, &a));
    EXPECT_TRUE(first->isLocalPathAggregate()) << "the anchor";
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 3), second, &b));
    EXPECT_TRUE(second->isAggregatedAway());
    EXPECT_FALSE(aggregator.aggregate(*core, info(0, 3), first, &a)) << "its own node";
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 4), elsewhere, &c))
        << "another parent node";
    EXPECT_FALSE(elsewhere->isAggregatedAway());
    EXPECT_EQ(aggregator.size(), 2u);

    const std::optional<NodeAggregationContent> content = a.aggregationContent();
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->counts.executionCount, 2);
    EXPECT_EQ(content->counts.exceptionCount, 1);
    EXPECT_EQ(content->counts.durationSum, 10'000);
    EXPECT_EQ(content->counts.durationMin, 4'000);
    EXPECT_EQ(content->counts.durationMax, 6'000);
    EXPECT_TRUE(content->counts.samples.empty()) << "local paths keep no samples";
    EXPECT_EQ(content->counts.latestEndTime, 9'000);
    EXPECT_EQ(a.entryTime, 200) << "the anchor starts with the earliest";
    EXPECT_EQ(a.duration, 10'000) << "the merged node's time was added";

    // A merged node without start time leaves the anchor's start alone.
    SubPath* third = newPath();
    Node& d = make.method(0, 7, 1'000);
    d.entryTime = -1;
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 3), third, &d));
    EXPECT_EQ(a.entryTime, 200);
    EXPECT_EQ(a.aggregationContent()->counts.executionCount, 3);

    config.setBoolean("debugLogLocalPathAggregationNative", true, PRIORITY, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    log.setLevel(util::Log::LEVEL_DEBUG);
    aggregator.logAggregates(*core);
    std::size_t lines = 0;
    for (const std::string& text : log.texts()) {
        lines += text.rfind("LP-AGGREGATE Hash(0x", 0) == 0 ? 1 : 0;
        if (text.rfind("LP-AGGREGATE Hash(", 0) == 0) {
            EXPECT_NE(text.find(" - Cnt(3) - "), std::string::npos) << text;
        }
    }
    EXPECT_EQ(lines, 1u) << "only aggregates of more than one path";
    aggregator.clear();
    EXPECT_EQ(aggregator.size(), 0u);
}

TEST_F(LocalPathAggregationTest, NodesWithoutAKeyAreNotTaken)
{
    Node& call = make.method(0, 7);
    call.aggregationCandidate = true;
    call.externalCallNode = true; // but without its attachment
    EXPECT_FALSE(aggregator.aggregate(*core, info(0, 1), newPath(), &call));

    Node& service = make.method(0, 7);
    service.aggregationCandidate = true;
    service.customServiceNode = true;
    EXPECT_FALSE(aggregator.aggregate(*core, info(0, 1), newPath(), &service));

    Node& database = make.method(0, 7);
    database.aggregationCandidate = true;
    database.databaseNode = true; // without a connection pool
    EXPECT_FALSE(aggregator.aggregate(*core, info(0, 1), newPath(), &database));
    EXPECT_EQ(aggregator.size(), 0u);
}

// Database local paths fold by connection pool and statement; their rows and result sets go
// to the anchor.
TEST_F(LocalPathAggregationTest, DatabasePathsMergeRowsAndResultSets)
{
    SubPath* first = newPath();
    SubPath* second = newPath();
    SubPath* third = newPath();
    Node& a = make.database(first, 0, 5, "select 1", 1);
    Node& b = make.database(second, 0, 5, "select 1", 1);
    Node& c = make.database(third, 0, 5, "select 1", 1);
    Node& other = make.database(newPath(), 0, 5, "select 2", 1);
    kindOf<SQLAttachment>(b, attachmenttype::SQL)
        ->setField(*core, SQLAttachment::NUM_ROWS_RETURNED, AttachmentValue::integer(4));
    c.setResultSetAggregation(3, 10, 2'000);
    // The anchor's own result set was handed to its SQL attachment already (as the
    // finalisation does): becoming the anchor must not count its rows again.
    a.setResultSetAggregation(2, 5, -1);
    a.passAttachmentResult(*core);

    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 1), first, &a));
    EXPECT_EQ(kindOf<SQLAttachment>(a, attachmenttype::SQL)->rowsReturned(), 2);
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 1), second, &b));
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 1), third, &c));
    ASSERT_TRUE(aggregator.aggregate(*core, info(0, 1), newPath(), &other));
    EXPECT_EQ(aggregator.size(), 2u) << "the statement tells them apart";

    const SQLAttachment* sql = kindOf<SQLAttachment>(a, attachmenttype::SQL);
    EXPECT_EQ(sql->rowsReturned(), 2 + 4 + 3) << "its own, 4 merged, 3 of the result set";
    EXPECT_EQ(sql->fetchSize(), 5) << "the anchor's own fetch size stays";
    const ResultSetAggregation resultSet = a.getResultSetAggregation();
    EXPECT_TRUE(resultSet.hasData);
    EXPECT_EQ(resultSet.rowCount, 2 + 3);
    EXPECT_EQ(resultSet.fetchSize, 10) << "the merged result set's";
    EXPECT_EQ(resultSet.duration, 2'000);
    EXPECT_EQ(a.duration, 10'000 + 10'000 + 2'000) << "its own, b's and the result set's";
    EXPECT_EQ(a.aggregationContent()->counts.executionCount, 2)
        << "a result set adds no execution";
}

// With agent type 2 the path's feature control decides: the DB switch for database pools, the
// CQL switch for CQL pools.
TEST(LocalPathFeatureControl, SwitchesDecideForAgentType2)
{
    CorrelationFixture fixture;
    fixture.agentType = static_cast<agent::AgentType>(2);
    fixture.build();
    NodeMaker make(fixture);
    struct Case {
        std::int32_t mechanism;
        std::uint8_t features;
        bool taken;
    };
    std::int32_t parent = 0;
    for (const Case& c : {Case{1, 0, false}, Case{1, 1, true}, Case{6, 1, false},
                          Case{6, 8, true}, Case{15, 1, true}}) {
        SubPath* path = nullptr;
        ASSERT_NE(fixture.startPath(0, false, &path), 0u);
        OptionalPathData data;
        data.parameterBits = c.features;
        path->setOptionalPathData(*fixture.core, data);
        Node& n = make.database(path, 0, 5, "select 1", c.mechanism);
        LocalPathInfo info;
        info.parentNodeIndex = ++parent;
        LocalPathAggregator aggregator;
        EXPECT_EQ(aggregator.aggregate(*fixture.core, info, path, &n), c.taken)
            << "mechanism " << c.mechanism << " features " << int{c.features};
    }
}

TEST(LowContributorEdges, DepthAndSelfTimeLimits)
{
    LowContributorAggregationRule rule(1, 1'000, 99);
    struct Case {
        std::uint16_t depth;
        std::int64_t selfTime;
        bool taken;
    };
    std::deque<Node> nodes;
    for (const Case& c : {Case{257, 10, false}, Case{256, 10, true}, Case{3, 1'000, false},
                          Case{3, 999, true}}) {
        Node& n = nodes.emplace_back();
        n.type = Node::Method;
        n.depth = c.depth;
        n.duration = c.selfTime + 50;
        n.childrenDuration = 50;
        EXPECT_EQ(rule.processLowContributingNode(&n), c.taken) << c.depth << "/" << c.selfTime;
    }
}

} // namespace databaseaggregationtest
