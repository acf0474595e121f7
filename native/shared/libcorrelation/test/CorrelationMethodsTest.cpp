// Method enter and exit through the tracing core: scripted requests, refusals, limits.

#include "CorrelationFixture.h"

#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>

#include <gtest/gtest.h>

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

} // namespace
} // namespace correlationtest
