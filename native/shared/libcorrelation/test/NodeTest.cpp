// The node's times and marks and the node pool.

#include "CorrelationFixture.h"

#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/spanprotocol/SpanId.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using correlation::Node;
using correlation::NodePool;

namespace correlationtest {
namespace {

constexpr std::int64_t MS = 1'000'000;

class NodeTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
    }
    correlation::SubPath* path = nullptr;
};

struct ExitCase {
    const char* name;
    std::int64_t entry, exit, entryCpu, exitCpu, suspensionCpu;
    bool check; // debugCheckCpuTimesNative
    std::int64_t duration, exitTime, cpu;
    std::int64_t parentChildrenDuration, parentChildrenCpu;
    const char* warning; // start of the expected warning, or null
};

TEST_F(NodeTest, ExitTimesCorrectNegativeDurationsAndImplausibleCpuTimes)
{
    const std::vector<ExitCase> cases = {
        {"plain", 1000, 5000, 100, 1100, 0, false, 4000, 5000, 1000, 4000, 1000, nullptr},
        {"exit before entry", 5000, 1000, 100, 200, 0, false, 0, 5000, 0, 0, 0,
         "Negative duration detected, entryTime(5'000ns) endTime(1'000ns)"},
        {"no entry cpu", 0, 2000, -1, 500, 0, false, 2000, 2000, -1, 2000, 0, nullptr},
        {"no exit cpu", 0, 2000, 10, -1, 0, false, 2000, 2000, -1, 2000, 0, nullptr},
        {"suspension taken out", 0, 10 * MS, 0, 4 * MS, 1 * MS, false, 10 * MS, 10 * MS, 3 * MS,
         10 * MS, 3 * MS, nullptr},
        {"cpu over duration within allowance", 0, 2 * MS, 0, 3 * MS, 0, true, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, 2 * MS, nullptr},
        {"cpu over duration beyond allowance", 0, 2 * MS, 0, 1500 * MS, 0, true, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, 2 * MS, "Detected invalid node CPU times (>duration)"},
        {"cpu over duration, check off", 0, 2 * MS, 0, 1500 * MS, 0, false, 2 * MS, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, nullptr},
        {"negative cpu beyond allowance", 0, 2 * MS, 1500 * MS, 0, 0, true, 2 * MS, 2 * MS, 0,
         2 * MS, 0, "Detected invalid node CPU times (<0)"},
        {"negative cpu within allowance", 0, 2 * MS, 5 * MS, 4 * MS, 0, true, 2 * MS, 2 * MS, 0,
         2 * MS, 0, nullptr},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.setBoolean("debugCheckCpuTimesNative", c.check, 100, false);
        log.clear();
        Node parent;
        Node node;
        node.type = Node::Method;
        node.entryTime = c.entry;
        node.entryCpuTime = c.entryCpu;
        node.suspensionCpuTime = c.suspensionCpu;
        node.allocatedBytes = 7;
        node.childrenAllocatedBytes = 3;
        node.setExitTimes(*core, *path, &parent, c.exit, c.exitCpu);
        EXPECT_EQ(node.duration, c.duration);
        EXPECT_EQ(node.exitTime, c.exitTime);
        EXPECT_EQ(node.cpuTime, c.cpu);
        EXPECT_EQ(parent.childrenDuration, c.parentChildrenDuration);
        EXPECT_EQ(parent.childrenCpuTime, c.parentChildrenCpu);
        EXPECT_EQ(parent.childrenAllocatedBytes, 10);
        const std::vector<LogLine> lines = log.lines();
        if (c.warning == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, util::Log::LEVEL_WARNING);
            EXPECT_EQ(lines[0].text.rfind(c.warning, 0), 0u) << lines[0].text;
        }
    }
}

TEST_F(NodeTest, MeasurementWindowAddsIdleTimeAndSuspensionCpuUpTheChain)
{
    Node root;
    Node child;
    child.parent = &root;
    EXPECT_FALSE(child.endPause(10, 10)); // none open
    EXPECT_TRUE(child.beginPause(100, 1000, 1));
    EXPECT_FALSE(child.beginPause(150, 1500, 1)); // the first start stays
    EXPECT_TRUE(child.endPause(400, 1300));
    EXPECT_EQ(child.idleTime, 300);
    EXPECT_EQ(child.suspensionCpuTime, 300);
    EXPECT_EQ(root.suspensionCpuTime, 300);
    EXPECT_EQ(root.idleTime, 0);

    // Kind 0 counts no idle time; an unmeasurable CPU start adds no CPU time.
    EXPECT_TRUE(child.beginPause(500, -7, 0));
    EXPECT_EQ(child.pauseStartCpu, -2);
    EXPECT_TRUE(child.endPause(900, 2000));
    EXPECT_EQ(child.idleTime, 300);
    EXPECT_EQ(child.suspensionCpuTime, 300);

    // The reference time counts when both ends are known.
    child.referenceTime = 50;
    child.addReferenceTime(80);
    child.addReferenceTime(-1);
    EXPECT_EQ(child.idleTime, 330);
}

TEST_F(NodeTest, CompletionGivesAnOpenMethodNodeDurationZero)
{
    Node method;
    method.type = Node::Method;
    EXPECT_FALSE(method.isCompleted());
    EXPECT_FALSE(method.markCompleted());
    EXPECT_EQ(method.duration, 0);
    EXPECT_TRUE(method.isCompleted());
    EXPECT_TRUE(method.markCompleted());

    Node exception;
    exception.type = Node::Exception;
    exception.markCompleted();
    EXPECT_EQ(exception.duration, -1); // only method nodes get a duration
    EXPECT_TRUE(exception.isCompleted());

    Node link;
    link.type = Node::Link;
    link.setLink(nullptr, false);
    EXPECT_TRUE(link.isCompleted());
    EXPECT_TRUE(link.asynchronousLink);
    EXPECT_TRUE(link.isContentChanged());
}

TEST_F(NodeTest, DebugTextShowsKindIdentityAndTimes)
{
    Node node;
    node.type = Node::Method;
    node.depth = 2;
    node.serialNo = 17;
    node.methodId = 99;
    node.spanId = {0, 0, 0, 0, 0, 0, 0x12, 0xab};
    node.hasSpanId = true;
    node.duration = 1'500'000;
    node.cpuTime = 500'000;
    node.creator = Node::CREATOR_SDK << 4;
    EXPECT_EQ(node.toDebugString(*core),
              "NODE: SpanId(00000000000012ab) FINISHED SDK Method depth(2) indexNo(-1) "
              "serialNo(17) unused(FALSE) contentChged(FALSE) durationUs(1'500us) "
              "cpuDurationUs(500us)  aggr[excl(FALSE) info(FALSE) root(FALSE) fin(FALSE)] "
              "method[99, cat=0, art=FALSE, drp=FALSE]");
    Node link;
    link.type = Node::Link;
    EXPECT_EQ(link.toDebugString(*core), "NODE: SpanId(null) Link depth(0) indexNo(-1) "
                                         "serialNo(0) unused(FALSE) contentChged(FALSE) SYNC ");
    EXPECT_STREQ(Node::kindName(9), "Undefined");
}

TEST(SpanIdTest, RandomSpanIdsAreNeverZeroAndDiffer)
{
    std::set<correlation::SpanId> seen;
    for (int i = 0; i < 1000; ++i) {
        const correlation::SpanId id = correlation::generateRandomSpanId();
        EXPECT_TRUE(correlation::isValidSpanId(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(correlation::toHexString({1, 2, 3, 4, 5, 6, 7, 0xff}), "01020304050607ff");
}

class NodePoolTest : public ::testing::Test {
protected:
    std::atomic<std::uint32_t> limit{4};
    correlation::CorrelationState::PoolData pools;
    static constexpr int IN_USE = correlation::CorrelationState::PoolData::NODE_POOL_SIZE;
};

TEST_F(NodePoolTest, TakesUpToTheLimitAndReusesFreedNodes)
{
    NodePool pool(&limit, &pools, 4, 2);
    std::vector<Node::UniquePtr> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(pool.take());
        ASSERT_TRUE(nodes.back());
        EXPECT_EQ(nodes.back()->pool(), &pool);
    }
    EXPECT_FALSE(pool.take()); // the limit
    EXPECT_EQ(pools.values[IN_USE].load(), 4);
    EXPECT_EQ(pools.values[IN_USE + 1].load(), 3); // the largest count seen before a take
    EXPECT_EQ(pool.getCreatedCount(), 4u);

    // A node comes back reset; past the keep limit nodes are freed.
    nodes[0]->serialNo = 5;
    nodes[0]->setContentChanged(true);
    Node* first = nodes[0].get();
    nodes.clear();
    EXPECT_EQ(pool.getInUse(), 0);
    EXPECT_EQ(pool.getFreeCount(), 2u);

    Node::UniquePtr again = pool.take();
    Node::UniquePtr again2 = pool.take();
    Node::UniquePtr fresh = pool.take();
    EXPECT_EQ(pool.getCreatedCount(), 5u); // two reused, one new
    for (Node* n : {again.get(), again2.get()}) {
        EXPECT_EQ(n->serialNo, 0u);
        EXPECT_FALSE(n->isContentChanged());
        EXPECT_EQ(n->pool(), &pool);
    }
    static_cast<void>(first);

    // A lower limit applies at once.
    limit = 2;
    EXPECT_FALSE(pool.take());
}

TEST_F(NodePoolTest, AdmissionThresholdIsEightyPercentOfTheLimit)
{
    limit = 1000;
    NodePool pool(&limit, &pools);
    EXPECT_EQ(pool.getThreshold(), 800u);
    pools.values[IN_USE] = 799;
    EXPECT_FALSE(pool.isOnLimit());
    pools.values[IN_USE] = 800;
    EXPECT_TRUE(pool.isOnLimit());
    limit = 1001; // recomputed for a new limit, rounded down
    EXPECT_EQ(pool.getThreshold(), 800u);
    limit = 4'000'000'000u; // no 32-bit wrap
    EXPECT_EQ(pool.getThreshold(), 3'200'000'000u);
    pools.values[IN_USE] = 0;
}

TEST_F(NodePoolTest, ConcurrentTakesAndReturnsBalance)
{
    limit = 100000;
    NodePool pool(&limit, &pools);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            std::vector<Node::UniquePtr> held;
            for (int i = 0; i < 2000; ++i) {
                held.push_back(pool.take());
                if (held.size() == 16) {
                    held.clear();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(pool.getInUse(), 0);
    EXPECT_LE(pool.getCreatedCount(), 64u);
    EXPECT_EQ(pool.getFreeCount(), pool.getCreatedCount());
}

TEST(NodePoolSwitchTest, DisabledPoolsKeepOneFreeNode)
{
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        CorrelationFixture fixture;
        fixture.config.setBoolean("correlation.test.disableNodePathPools", disabled, 100, false);
        correlation::Correlation& core = fixture.build();
        std::vector<Node::UniquePtr> nodes;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(core.nodePool().take());
        }
        nodes.clear();
        EXPECT_EQ(core.nodePool().getFreeCount(), disabled ? 1u : 3u);
        EXPECT_EQ(core.nodePool().getKeepLimit(), disabled ? 1u : NodePool::DEFAULT_KEEP_LIMIT);
    }
}

} // namespace
} // namespace correlationtest
