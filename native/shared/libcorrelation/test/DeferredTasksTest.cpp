// The deferred node and path tasks of the sending thread: releasing sent nodes, releasing a
// finished path's content unless an API call holds it, and the node processor's task order.

#include "CorrelationFixture.h"

#include <correlation/DeletionTask.h>
#include <correlation/SqlNormalizingTask.h>
#include <correlation/aggregation/AggregationFinalization.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/node/NodeProcessor.h>

#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using correlation::DeletionTask;
using correlation::HTrelline;
using correlation::Node;
using correlation::SubPath;
using correlationtest::CorrelationFixture;

class DeferredTasks : public testing::Test, public CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // A path with a root method and `children` finished child methods below it.
    SubPath* pathWithNodes(int children, HTrelline* handle = nullptr)
    {
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        const std::uint32_t root = enter(h);
        for (int i = 0; i < children; ++i) {
            EXPECT_TRUE(exitMethod(h, enter(h)));
        }
        static_cast<void>(root);
        if (handle != nullptr) {
            *handle = h;
        }
        return path;
    }
    std::uint32_t enter(HTrelline h)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    bool exitMethod(HTrelline h, std::uint32_t serial)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, false);
    }
    static std::vector<Node*> nodesOf(const SubPath& path)
    {
        std::vector<Node*> nodes;
        for (Node* n = path.rootNode(); n != nullptr; n = n->nextInPath()) {
            nodes.push_back(n);
        }
        return nodes;
    }
    bool logged(const std::string& part) const
    {
        for (const std::string& text : log.texts()) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(DeferredTasks, SentNodesGoBackToThePoolExceptKeptOnesAndTheCurrentNode)
{
    SubPath* path = pathWithNodes(4);
    std::vector<Node*> nodes = nodesOf(*path);
    ASSERT_EQ(nodes.size(), 5u);
    const std::int64_t inUse = core->nodePool().getInUse();
    for (Node* n : nodes) {
        n->done = true;
    }
    nodes[2]->kept = true;
    nodes[3]->done = false;

    DeletionTask::execute(*core, nodes, {path, false});
    EXPECT_EQ(path->nodeListSize(), 3u) << "the root (current), the kept and the unsent node stay";
    EXPECT_EQ(nodesOf(*path), (std::vector<Node*>{nodes[0], nodes[2], nodes[3]}));
    EXPECT_EQ(path->topNode(), nodes[3]);
    EXPECT_EQ(core->nodePool().getInUse(), inUse - 2);

    // The same vector again releases nothing twice.
    DeletionTask::execute(*core, nodes, {path, false});
    EXPECT_EQ(core->nodePool().getInUse(), inUse - 2);
}

TEST_F(DeferredTasks, TheLastNodeGoesAndTheListGrowsOnAfterIt)
{
    HTrelline h = 0;
    SubPath* path = pathWithNodes(2, &h);
    std::vector<Node*> nodes = nodesOf(*path);
    nodes[2]->done = true;
    DeletionTask::execute(*core, {nodes[2]}, {path, false});
    EXPECT_EQ(path->topNode(), nodes[1]);
    ASSERT_NE(enter(h), 0u);
    EXPECT_EQ(path->nodeListSize(), 3u);
    EXPECT_EQ(nodesOf(*path).size(), 3u);
}

TEST_F(DeferredTasks, FinishedPathContentIsReleasedUnlessAnApiCallHoldsIt)
{
    HTrelline h = 0;
    SubPath* path = pathWithNodes(3, &h);
    const std::vector<Node*> nodes = nodesOf(*path);
    {
        correlation::PathAccessGuard guard;
        ASSERT_NE(core->accessor().accessPath(*core, h, guard, "addAttachment"), nullptr);
        DeletionTask::execute(*core, nodes, {path, true});
        EXPECT_EQ(path->nodeListSize(), 4u) << "the content stays with the path";
        EXPECT_TRUE(logged("DeletionTask: finished path "));
        EXPECT_TRUE(logged(", used by other thread API: 'addAttachment'. Delay releasing"));
    }
    DeletionTask::execute(*core, nodes, {path, true});
    EXPECT_EQ(path->nodeListSize(), 0u);
    EXPECT_FALSE(path->isInUse()) << "the task gives its access back";
}

TEST_F(DeferredTasks, FinishedMainPathReleasesOnlyItsSentNodes)
{
    SubPath* main = nullptr;
    const HTrelline h = startPath(0, true, &main);
    const std::uint32_t root = enter(h);
    ASSERT_TRUE(exitMethod(h, enter(h)));
    static_cast<void>(root);
    std::vector<Node*> nodes = nodesOf(*main);
    nodes[1]->done = true;
    DeletionTask::execute(*core, nodes, {main, true});
    EXPECT_EQ(main->nodeListSize(), 1u);
}

TEST_F(DeferredTasks, ReleaseNodeChecksItsArgument)
{
    EXPECT_THROW(core->releaseNode(nullptr), util::AssertionErrorException);
    Node::UniquePtr node = core->nodePool().take();
    ASSERT_TRUE(node);
    const std::int64_t inUse = core->nodePool().getInUse();
    core->releaseNode(node.release());
    EXPECT_EQ(core->nodePool().getInUse(), inUse - 1);
}

TEST_F(DeferredTasks, NodeProcessorRunsItsTasksInOrderAndStopsAtAFailure)
{
    SubPath* path = pathWithNodes(1);
    std::vector<Node*> nodes = nodesOf(*path);
    std::vector<std::string> ran;
    correlation::NodeProcessor processor;
    processor.addTask([&](auto&, auto& vector, auto& context) {
        EXPECT_EQ(vector.size(), 2u);
        EXPECT_EQ(context.path, path);
        ran.push_back("first");
    });
    processor.addTask([&](auto&, auto&, auto&) {
        ran.push_back("second");
        throw std::runtime_error("broken attachment");
    });
    processor.addTask([&](auto&, auto&, auto&) { ran.push_back("third"); });
    processor.process(*core, nodes, {path, false, false});
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(logged("NodeProcessor failed in "));
    EXPECT_TRUE(logged(" with broken attachment"));

    std::vector<Node*> none;
    ran.clear();
    processor.process(*core, none, {path, false, false});
    EXPECT_TRUE(ran.empty()) << "an empty node list runs nothing";
}

// Nodes with SQL attachments as the API leaves them while normalisation waits for the sending
// side: the whole statement, its limit and its cache key.
class SqlNormalizing : public DeferredTasks {
protected:
    std::shared_ptr<correlation::SQLAttachment> sqlNode(const char* statement, bool normalize,
                                                        std::int32_t limit, std::uint64_t key,
                                                        std::uint16_t ccsid = 1209)
    {
        auto sql = std::make_shared<correlation::SQLAttachment>();
        sql->setSqlOptions(limit, normalize, key);
        sql->setStatement(util::HashableString(
            basics::string::EncodedString(statement, std::strlen(statement), ccsid)));
        owned.push_back(core->nodePool().take());
        EXPECT_TRUE(owned.back()->addAttachment(*core, nullptr, sql, false));
        nodes.push_back(owned.back().get());
        return sql;
    }
    std::vector<Node::UniquePtr> owned;
    std::vector<Node*> nodes;
};

TEST_F(SqlNormalizing, StatementsLoseTheirLiteralsAndAreCachedByKey)
{
    auto plain = sqlNode("UPDATE t SET a = 5, b = 'x' WHERE id = 3", true, 4096, 0x51);
    auto cut = sqlNode("SELECT * FROM users WHERE id = 42", true, 20, 0);
    auto kept = sqlNode("DELETE FROM t WHERE id = 7", false, 4096, 0);
    auto reused = sqlNode("SELECT 1 FROM t WHERE a = 2", true, 4096, 0);
    reused->applyCacheEntry({0, reused->statement(), "SELECT"});
    auto sent = sqlNode("SELECT 1 FROM t WHERE a = 2", true, 4096, 0);
    nodes.back()->done = true;

    correlation::normalizeSqlStatements(*core, nodes);
    EXPECT_EQ(plain->statement().text(), "UPDATE t SET a = [L], b = [L] WHERE id = [L]");
    EXPECT_EQ(plain->methodType(),
              static_cast<std::int32_t>(correlation::Correlation::classifySqlStatement(
                  "UPDATE t", 8)));
    const auto cached = core->sqlCache().find(plain->cacheKey());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->statement.text(), plain->statement().text());
    EXPECT_LE(cut->statement().text().size(), 20u);
    EXPECT_EQ(cut->statement().text().rfind("SELECT * FROM users", 0), 0u);
    EXPECT_EQ(kept->statement().text(), "DELETE FROM t WHERE id = 7") << "not to be normalised";
    EXPECT_EQ(reused->statement().text(), "SELECT 1 FROM t WHERE a = 2") << "came from the cache";
    EXPECT_EQ(sent->statement().text(), "SELECT 1 FROM t WHERE a = 2") << "done nodes are skipped";

    // A node sent again in a later cycle keeps its normalised text.
    const std::string once = plain->statement().text();
    correlation::normalizeSqlStatements(*core, nodes);
    EXPECT_EQ(plain->statement().text(), once);
}

TEST_F(SqlNormalizing, TheCoreNormalisesOnlyWhenConfigured)
{
    // Off by default: only the attachment step runs, and the statement stays whole.
    auto sql = sqlNode("SELECT a FROM t WHERE b = 'x'", true, 4096, 0);
    core->nodeProcessor().process(*core, nodes, {nullptr, false, true});
    EXPECT_EQ(sql->statement().text(), "SELECT a FROM t WHERE b = 'x'");

    config.setBoolean("debugEnableSqlNormalizationNative", true,
                      util::RuntimeConfig::PRIORITY_OPTION, false);
    owned.clear();
    nodes.clear();
    core.reset();
    build();
    EXPECT_EQ(core->nodeProcessingTaskNames().rfind("SQLNormalizing ", 0), 0u);
    sql = sqlNode("SELECT a FROM t WHERE b = 'x'", true, 4096, 0);
    SubPath* path = pathWithNodes(0);
    core->nodeProcessor().process(*core, nodes, {path, false, true});
    EXPECT_EQ(sql->statement().text(), "SELECT a FROM t WHERE b = [L]");
}

TEST_F(DeferredTasks, AggregationSequencesCloseWhereTheDepthReturnsAtLinksAndAtTheEnd)
{
    // Sequences stay open between messages (the default closes them after every message).
    config.setBoolean("debugEnableStopAggregationBySerializationNative", false,
                      util::RuntimeConfig::PRIORITY_OPTION, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    struct Shape {
        std::uint16_t depth;
        Node::Type type;
        bool head;
        bool completed;
        bool done;
    };
    const Shape shapes[] = {
        {0, Node::Method, false, false, false}, // 0 root, still running
        {1, Node::Method, true, false, false},  // 1 head at level 1
        {2, Node::Method, true, false, false},  // 2 head at level 2
        {2, Node::Method, false, true, false},  // 3 ready for aggregation
        {1, Node::Method, false, false, false}, // 4 back at level 1: closes level 2
        {1, Node::Link, false, false, false},   // 5 a link closes everything before it
        {1, Node::Method, true, false, false},  // 6 head after the link
        {1, Node::Method, true, false, true},   // 7 done head
    };
    std::vector<Node::UniquePtr> owned;
    std::vector<Node*> nodes;
    for (const Shape& shape : shapes) {
        owned.push_back(core->nodePool().take());
        Node* n = owned.back().get();
        n->depth = shape.depth;
        n->type = shape.type;
        n->aggregationHead = shape.head;
        n->completedForAggregation = shape.completed;
        if (shape.completed) {
            n->markCompleted(); // the exit completes a node after its aggregation marks
        }
        n->done = shape.done;
        nodes.push_back(n);
    }
    SubPath* path = pathWithNodes(0);

    correlation::finalizeAggregationNodes(*core, nodes, {path, false, false});
    const auto finished = [&] {
        std::vector<bool> marks;
        for (Node* n : nodes) {
            marks.push_back(n->aggregationFinished);
        }
        return marks;
    };
    EXPECT_EQ(finished(), (std::vector<bool>{false, true, true, false, false, false, false, false}));
    EXPECT_TRUE(nodes[3]->notAggregated);
    EXPECT_FALSE(nodes[0]->notAggregated);

    nodes[5]->type = Node::Method; // without the link only the depth and the end close sequences
    nodes[1]->aggregationFinished = false;
    nodes[2]->aggregationFinished = false;
    correlation::finalizeAggregationNodes(*core, nodes, {path, false, false});
    EXPECT_EQ(finished(), (std::vector<bool>{false, false, true, false, false, false, false, false}));

    correlation::finalizeAggregationNodes(*core, nodes, {path, true, false});
    EXPECT_EQ(finished(), (std::vector<bool>{false, true, true, false, false, false, true, false}));
    EXPECT_TRUE(nodes[0]->notAggregated) << "a finished path takes no more nodes in";
    EXPECT_FALSE(nodes[1]->notAggregated) << "heads are not marked";
}

} // namespace
