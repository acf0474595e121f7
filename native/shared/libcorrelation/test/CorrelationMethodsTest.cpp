// Method enter and exit through the tracing core: scripted requests, refusals, limits.

#include "CorrelationFixture.h"

#include <correlation/IPathCpuTimeProvider.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>

#include <util/AssertionErrorException.h>
#include <util/IllegalStateException.h>

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

using correlation::HTrelline;
using correlation::MethodNodeParameter;
using correlation::Node;
using correlation::SubPath;

namespace correlationtest {
namespace {

class CorrelationMethodsTest : public ::testing::Test, public CorrelationFixture {
protected:
    /// The exported enter: a fresh serial number; 0 when refused.
    std::uint32_t enter(HTrelline h, correlation::MethodId method = 11)
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodValue = 3;
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    bool exit(HTrelline h, std::uint32_t serial, bool byException = false)
    {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, byException);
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

// One step of a scripted request: enter (pushes a serial number) or exit (pops the innermost
// one, or uses the given serial number), with the expected answer and call-stack depth.
struct Step {
    enum Kind { ENTER, EXIT, EXIT_WITH } kind;
    bool expected;
    std::size_t depthAfter;
    std::uint32_t serial = 0;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::size_t nodes; // nodes in the list at the end
};

TEST_F(CorrelationMethodsTest, ScriptedRequestsBuildTheCallStackAndTheNodeList)
{
    const std::vector<Script> scripts = {
        {"one method", {{Step::ENTER, true, 1}, {Step::EXIT, true, 0}}, 1},
        {"nested three",
         {{Step::ENTER, true, 1},
          {Step::ENTER, true, 2},
          {Step::ENTER, true, 3},
          {Step::EXIT, true, 2},
          {Step::EXIT, true, 1},
          {Step::EXIT, true, 0}},
         3},
        {"siblings",
         {{Step::ENTER, true, 1},
          {Step::ENTER, true, 2},
          {Step::EXIT, true, 1},
          {Step::ENTER, true, 2},
          {Step::EXIT, true, 1},
          {Step::EXIT, true, 0}},
         3},
        {"exit without enter", {{Step::EXIT_WITH, false, 0, 5}}, 0},
        {"wrong serial keeps the node",
         {{Step::ENTER, true, 1}, {Step::EXIT_WITH, false, 1, 999999}, {Step::EXIT, true, 0}},
         1},
    };
    build();
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        ASSERT_NE(h, 0u);
        std::vector<std::uint32_t> stack;
        for (const Step& step : script.steps) {
            bool answer = false;
            if (step.kind == Step::ENTER) {
                const std::uint32_t serial = enter(h);
                answer = serial != 0;
                if (answer) {
                    stack.push_back(serial);
                }
            } else if (step.kind == Step::EXIT) {
                answer = exit(h, stack.back());
                stack.pop_back();
            } else {
                answer = exit(h, step.serial);
            }
            EXPECT_EQ(answer, step.expected);
            std::size_t depth = 0;
            for (Node* n = path->currentNode(); n != nullptr; n = n->parent) {
                ++depth;
            }
            EXPECT_EQ(depth, step.depthAfter);
        }
        EXPECT_EQ(path->nodeListSize(), script.nodes);
        // Every node is closed: exited, completed, with its depth below its parent.
        for (Node* n = path->rootNode(); n != nullptr; n = n->nextInPath()) {
            EXPECT_TRUE(n->isExited());
            EXPECT_TRUE(n->isCompleted());
            EXPECT_GE(n->duration, 0);
            EXPECT_EQ(n->depth, n->parent == nullptr ? 0 : n->parent->depth + 1);
            EXPECT_TRUE(n->hasSpanId);
        }
        EXPECT_TRUE(endPath(h));
        EXPECT_EQ(releaseFinished(), 1u);
    }
    EXPECT_EQ(core->nodePool().getInUse(), 0);
}

// The enter's flag word (in the core's layout) lands in the node's parts: marks (bit 0
// artificial), creator and method category, and the root's word is the path's.
TEST_F(CorrelationMethodsTest, TheFlagWordLandsInTheNodesParts)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodValue = 0x0005'1001;
    p.methodId = 11;
    p.cpuTime = -1000;
    ASSERT_TRUE(core->methodEnter(h, p, false));
    const Node* node = path->currentNode();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->isArtificial());
    EXPECT_EQ(node->creator >> 4, Node::CREATOR_SDK);
    EXPECT_EQ(node->methodCategory, 5);
    EXPECT_EQ(node->flagWord(), 0x0005'1001u);
    EXPECT_EQ(path->rootNodeFlags(), 0x0005'1001u);
}

TEST_F(CorrelationMethodsTest, RefusedAndIgnoredHandlesAnswerWithoutAPath)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    ASSERT_TRUE(endPath(h));
    ASSERT_EQ(releaseFinished(), 1u);
    struct Case {
        const char* name;
        HTrelline handle;
        bool answer;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"no path", 0, false, nullptr},
        {"ignored handle", correlation::handle::makeIgnored(12), true, nullptr},
        {"released path", h, false, "access not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        MethodNodeParameter p;
        p.serialNo = 1;
        EXPECT_EQ(core->methodEnter(c.handle, p, false), c.answer);
        EXPECT_EQ(core->methodExitInternal(c.handle, p, true), c.answer);
        EXPECT_EQ(logged(c.warning != nullptr ? c.warning : "method"), c.warning != nullptr);
    }
    EXPECT_TRUE(logged("methodExit: ") && logged("access not valid (exitByException)"));
    EXPECT_EQ(core->nodePool().getInUse(), 0);
}

TEST_F(CorrelationMethodsTest, WithoutPathCreationEveryHandleIsAccepted)
{
    startup.pathCreationDisabled = true;
    build();
    MethodNodeParameter p;
    EXPECT_TRUE(core->methodEnter(0x1234, p, false));
    EXPECT_FALSE(core->methodEnter(0, p, false));
}

TEST_F(CorrelationMethodsTest, IgnoredPathTakesNoNodeAndIsCountedInThePool)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    path->setIgnored(true);
    correlation::Correlation::threadLastIgnoredHandle() = 0;
    const std::uint32_t serial = enter(h);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(correlation::Correlation::threadLastIgnoredHandle(), h);
    EXPECT_EQ(pools.values[2].load(), 1); // ignored paths in use
    EXPECT_TRUE(exit(h, serial));
    EXPECT_EQ(path->nodeListSize(), 0u);
    EXPECT_EQ(core->nodePool().getInUse(), 0);
}

TEST_F(CorrelationMethodsTest, FirstNodeSamplerMayIgnoreThePath)
{
    struct IgnoringSampler : correlation::IFirstNodeSampler {
        correlation::MethodId seen = 0;
        void sampleFirstNode(correlation::Correlation&, SubPath& path,
                             correlation::MethodId method) override
        {
            seen = method;
            path.setIgnored(true);
        }
    } sampler;
    build();
    core->setFirstNodeSampler(&sampler);
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const auto ignoredBefore =
        state.counters().values[correlation::CorrelationState::PATHS_IGNORED].load();
    EXPECT_NE(enter(h, 4711), 0u);
    EXPECT_EQ(sampler.seen, 4711u);
    EXPECT_TRUE(path->isIgnored());
    EXPECT_TRUE(path->isLockRequired());
    EXPECT_EQ(path->nodeListSize(), 0u);
    EXPECT_EQ(state.counters().values[correlation::CorrelationState::PATHS_IGNORED].load(),
              ignoredBefore + 1);
    core->setFirstNodeSampler(nullptr);
}

TEST_F(CorrelationMethodsTest, EntersOfAnInactiveAgentAreSkippedAndBalancedByTheirExits)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const std::uint32_t outer = enter(h);
    agentState.active = false;
    std::vector<std::uint32_t> inner;
    for (int i = 0; i < 3; ++i) {
        inner.push_back(enter(h));
        EXPECT_NE(inner.back(), 0u);
    }
    agentState.active = true;
    EXPECT_EQ(path->skippedNodeCount(), 3);
    EXPECT_EQ(path->skippedEnterCount(), 3);
    for (int i = 2; i >= 0; --i) {
        EXPECT_TRUE(exit(h, inner[i]));
        EXPECT_EQ(path->currentNode(), path->rootNode()); // the stack is untouched
    }
    EXPECT_EQ(path->skippedEnterCount(), 0);
    EXPECT_TRUE(exit(h, outer));
    EXPECT_EQ(path->currentNode(), nullptr);
    // A truncated path refuses every further node.
    EXPECT_NE(enter(h), 0u);
    EXPECT_EQ(path->nodeListSize(), 1u);
    EXPECT_EQ(path->skippedNodeCount(), 4);
}

TEST_F(CorrelationMethodsTest, ExitWithoutEnterWarnsAndMismatchedSerialKeepsTheNode)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    EXPECT_FALSE(exit(h, 3));
    EXPECT_TRUE(logged("no methodEnter was called"));
    const std::uint32_t serial = enter(h);
    log.clear();
    EXPECT_FALSE(exit(h, serial + 1, true));
    EXPECT_TRUE(
        logged("which should be serialNo(" + std::to_string(serial) + "),(exitByException)"));
    EXPECT_NE(path->currentNode(), nullptr);
    EXPECT_FALSE(path->currentNode()->isExited());
    EXPECT_TRUE(exit(h, serial, true));
    EXPECT_TRUE(path->rootNode()->exitByException);
}

TEST_F(CorrelationMethodsTest, NodeLimitsRefuseCountAndLogOnce)
{
    struct Case {
        const char* name;
        std::uint32_t maxNodesPerPath;
        std::uint32_t callStackLimit;
        std::uint32_t poolLimit;
        int enters; // nested
        std::size_t nodes;
        const char* logText;
        bool limitReached;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"per-path limit", 3, 500, 1000, 6, 3, "Node not added, nodeListSize 3 reached: ", true,
         false},
        {"no per-path limit", 0, 500, 1000, 6, 6, nullptr, false, false},
        {"call-stack limit", 0, 4, 1000, 6, 4,
         "Node not added, subPathNodeCallstackLimit 4 reached", false, false},
        {"pool exhausted", 0, 500, 2, 6, 2, "Node not added, node pool exhausted: ", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.setInteger("correlation.maxNodesPerPath", static_cast<int>(c.maxNodesPerPath), 100,
                          false);
        config.setInteger("correlation.absoluteNodeLimit", static_cast<int>(c.poolLimit), 100,
                          false);
        startup.nodeCallStackLimitPerPath = c.callStackLimit;
        core.reset();
        build();
        log.clear();
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        std::vector<std::uint32_t> serials;
        for (int i = 0; i < c.enters; ++i) {
            serials.push_back(enter(h));
            EXPECT_NE(serials.back(), 0u); // a refused node still answers true
        }
        EXPECT_EQ(path->nodeListSize(), c.nodes);
        EXPECT_EQ(path->skippedNodeCount(), static_cast<std::int32_t>(c.enters - c.nodes));
        EXPECT_EQ(path->nodeLimitReached(), c.limitReached);
        EXPECT_EQ(path->isTruncatedByPool(), c.truncated);
        int lines = 0;
        for (const std::string& text : log.texts()) {
            if (text.rfind("Node not added", 0) == 0) {
                ++lines;
                EXPECT_EQ(text.rfind(c.logText, 0), 0u) << text;
            }
        }
        EXPECT_EQ(lines, c.logText != nullptr ? 1 : 0);
        // The exits balance: refused enters first, then the nodes.
        for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
            EXPECT_TRUE(exit(h, *it));
        }
        EXPECT_EQ(path->currentNode(), nullptr);
        EXPECT_EQ(path->skippedEnterCount(), 0);
        EXPECT_TRUE(endPath(h));
        releaseFinished();
    }
}

TEST_F(CorrelationMethodsTest, RefusalStaysAfterThePoolHasRoomAgainAndTheCountSaturates)
{
    // Two nodes: both paths start below the pool's admission threshold (80 %, one node).
    config.setInteger("correlation.absoluteNodeLimit", 2, 100, false);
    build();
    SubPath* a = nullptr;
    SubPath* b = nullptr;
    const HTrelline ha = startPath(0, false, &a);
    const HTrelline hb = startPath(0, false, &b);
    const std::uint32_t sa = enter(ha);
    const std::uint32_t sa2 = enter(ha);
    enter(hb); // refused: the pool is empty
    EXPECT_EQ(b->skippedNodeCount(), 1);
    EXPECT_TRUE(exit(ha, sa2));
    EXPECT_TRUE(exit(ha, sa));
    EXPECT_TRUE(endPath(ha));
    releaseFinished();
    EXPECT_EQ(core->nodePool().getInUse(), 0);
    enter(hb);
    EXPECT_EQ(b->nodeListSize(), 0u);
    EXPECT_EQ(b->skippedNodeCount(), 2);

    b->setSkippedNodeCount(std::numeric_limits<std::int32_t>::max() - 1);
    enter(hb);
    enter(hb);
    EXPECT_EQ(b->skippedNodeCount(), std::numeric_limits<std::int32_t>::max());
    b->setSkippedNodeCount(-1); // refuses without counting
    config.setInteger("correlation.absoluteNodeLimit", 100, 100, false);
    enter(hb);
    EXPECT_EQ(b->skippedNodeCount(), -1);
    EXPECT_EQ(b->nodeListSize(), 0u);
}

TEST_F(CorrelationMethodsTest, GivenTimesBecomeNodeTimesRelativeToThePathStart)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const std::int64_t start = path->osStartNanos();
    const auto call = [&](bool isEnter, std::uint32_t serial, std::int64_t at, std::int64_t cpu,
                          bool measurement = false) {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.time = start + at;
        p.cpuTime = cpu;
        return isEnter ? core->methodEnter(h, p, measurement)
                       : core->methodExitInternal(h, p, false);
    };
    ASSERT_TRUE(call(true, 1, 1000, 100));
    ASSERT_TRUE(call(true, 2, 1100, 150, true)); // with its measurement window open
    Node* child = path->currentNode();
    ASSERT_TRUE(call(false, 2, 1300, 250));
    Node* root = path->currentNode();
    ASSERT_TRUE(call(false, 1, 2000, 400));
    EXPECT_EQ(root->entryTime, 1000);
    EXPECT_EQ(root->duration, 1000);
    EXPECT_EQ(root->childrenDuration, 200);
    EXPECT_EQ(child->entryTime, 1100);
    EXPECT_EQ(child->duration, 200);
    // The child's window covered its whole run, which is neither idle time nor a suspension:
    // its CPU time is its own and its caller's.
    EXPECT_EQ(child->idleTime, 0);
    EXPECT_EQ(child->suspensionCpuTime, 0);
    EXPECT_EQ(child->cpuTime, 100);
    EXPECT_EQ(root->suspensionCpuTime, 0);
    EXPECT_EQ(root->cpuTime, 300);
    EXPECT_EQ(root->getCpuSelfDuration(), 200);
    EXPECT_EQ(path->rootNodeStart(), 1000);
    EXPECT_EQ(path->lastNodeTime(), 1100);
    EXPECT_EQ(path->finishedNodeCount(), 2);
    EXPECT_TRUE(path->isNodesUpdated());
}

// The exported enter opens a measurement window at every node: nested nodes that burn CPU
// all show it, each caller's self time being its total less its callees'.
TEST_F(CorrelationMethodsTest, WindowsAtEveryEnterKeepTheCpuTimesOfNestedNodes)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    const std::int64_t start = path->osStartNanos();
    const auto call = [&](bool isEnter, std::uint32_t serial, std::int64_t at, std::int64_t cpu) {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.time = start + at;
        p.cpuTime = cpu;
        return isEnter ? core->methodEnter(h, p, true) : core->methodExitInternal(h, p, false);
    };
    ASSERT_TRUE(call(true, 1, 1000, 1000));
    Node* root = path->currentNode();
    ASSERT_TRUE(call(true, 2, 1200, 1100));
    Node* child = path->currentNode();
    ASSERT_TRUE(call(true, 3, 1300, 1150));
    Node* grandchild = path->currentNode();
    ASSERT_TRUE(call(false, 3, 1500, 1250));
    ASSERT_TRUE(call(false, 2, 1700, 1400));
    ASSERT_TRUE(call(false, 1, 2000, 1600));
    EXPECT_EQ(grandchild->cpuTime, 100);
    EXPECT_EQ(child->cpuTime, 300);
    EXPECT_EQ(root->cpuTime, 600);
    EXPECT_EQ(grandchild->getCpuSelfDuration(), 100);
    EXPECT_EQ(child->getCpuSelfDuration(), 200);
    EXPECT_EQ(root->getCpuSelfDuration(), 300);
    for (const Node* node : {root, child, grandchild}) {
        EXPECT_EQ(node->suspensionCpuTime, 0);
    }
}

TEST_F(CorrelationMethodsTest, ForcedEndClosesOpenNodesOnlyWithACpuTime)
{
    struct FixedCpu : correlation::IPathCpuTimeProvider {
        std::int64_t value = -1;
        std::int64_t getPathCpuTime(HTrelline) const override { return value; }
    } cpu;
    for (std::int64_t value : {std::int64_t{-1}, std::int64_t{5000}}) {
        SCOPED_TRACE(value);
        core.reset();
        build();
        cpu.value = value;
        core->setPathCpuTimeProvider(&cpu);
        SubPath* path = nullptr;
        const HTrelline h = startPath(0, false, &path);
        MethodNodeParameter p;
        p.cpuTime = 10;
        p.serialNo = 1;
        ASSERT_TRUE(core->methodEnter(h, p, false));
        p.serialNo = 2;
        ASSERT_TRUE(core->methodEnter(h, p, false));
        path->forceEnd(*core);
        EXPECT_TRUE(path->isEnded());
        for (Node* n = path->rootNode(); n != nullptr; n = n->nextInPath()) {
            EXPECT_EQ(n->isCompleted(), value != -1);
            if (value != -1) {
                EXPECT_GE(n->duration, 0);
                EXPECT_GE(n->cpuTime, 0);
            }
        }
        core->setPathCpuTimeProvider(nullptr);
    }
}

TEST_F(CorrelationMethodsTest, EndWithAnOpenNodeReportsTheMissingExit)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    enter(h);
    EXPECT_TRUE(endPath(h));
    EXPECT_EQ(path->agentError(), SubPath::AGENT_ERROR_METHOD_EXIT_MISSING);
    EXPECT_TRUE(logged("current method node misses exit call NODE: SpanId("));

    // A current node that is already completed is no missing exit.
    SubPath* other = nullptr;
    const HTrelline h2 = startPath(0, false, &other);
    enter(h2);
    other->currentNode()->markCompleted();
    EXPECT_TRUE(endPath(h2));
    EXPECT_EQ(other->agentError(), 0);
}

TEST_F(CorrelationMethodsTest, NodeListTextsDepthsAndNonMethodNodes)
{
    build();
    SubPath* path = nullptr;
    const HTrelline h = startPath(0, false, &path);
    EXPECT_EQ(path->getNodesDebugString(*core), "No Nodes");
    EXPECT_EQ(path->getExceptionNodeDepth(), 0);
    enter(h, 1);
    EXPECT_EQ(path->getNodesDebugString(*core).rfind("ROOTNODE: ", 0), 0u);
    EXPECT_EQ(path->getNodesDebugString(*core).find(" TOP"), std::string::npos);
    enter(h, 2);
    EXPECT_NE(path->getNodesDebugString(*core).find(" TOPNODE: "), std::string::npos);
    EXPECT_EQ(path->getExceptionNodeDepth(), 2);
    path->currentNode()->aggregatable = true;
    EXPECT_EQ(path->getExceptionNodeDepth(), 1);

    // An exception node below the current node: finished when added, the stack unchanged.
    Node* current = path->currentNode();
    Node::UniquePtr event = path->allocateNode(core->nodePool(), *core);
    ASSERT_TRUE(event);
    event->type = Node::Exception;
    event->depth = 2;
    const std::int32_t finished = path->finishedNodeCount();
    path->addNonMethodNode(*core, std::move(event), current);
    EXPECT_EQ(path->currentNode(), current);
    EXPECT_EQ(path->topNode()->parent, current);
    EXPECT_TRUE(path->topNode()->isCompleted());
    EXPECT_FALSE(current->aggregatable);
    EXPECT_EQ(path->finishedNodeCount(), finished + 1);

    Node::UniquePtr method = path->allocateNode(core->nodePool(), *core);
    method->type = Node::Method;
    EXPECT_THROW(path->addNonMethodNode(*core, std::move(method), nullptr),
                 util::AssertionErrorException);
    EXPECT_EQ(core->nodePool().getInUse(), 3); // the refused node went back
}

TEST_F(CorrelationMethodsTest, NodesAreAddedOnlyToARunningPath)
{
    build();
    SubPath idle;
    Node::UniquePtr node = core->nodePool().take();
    node->type = Node::Method;
    EXPECT_THROW(idle.addNodeInternal(*core, std::move(node), std::nullopt),
                 util::IllegalStateException);
    EXPECT_EQ(core->nodePool().getInUse(), 0);
}

TEST_F(CorrelationMethodsTest, SteadyFlowOfPathsCreatesNoNewNodes)
{
    build();
    const auto request = [this] {
        const HTrelline h = startPath();
        std::vector<std::uint32_t> serials;
        for (int i = 0; i < 10; ++i) {
            serials.push_back(enter(h));
        }
        for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
            exit(h, *it);
        }
        endPath(h);
        releaseFinished();
    };
    for (int i = 0; i < 3; ++i) {
        request();
    }
    const std::uint64_t created = core->nodePool().getCreatedCount();
    const std::size_t free = core->nodePool().getFreeCount();
    for (int i = 0; i < 500; ++i) {
        request();
    }
    EXPECT_EQ(core->nodePool().getCreatedCount(), created);
    EXPECT_EQ(core->nodePool().getFreeCount(), free);
    EXPECT_EQ(core->nodePool().getInUse(), 0);
}

} // namespace
} // namespace correlationtest
