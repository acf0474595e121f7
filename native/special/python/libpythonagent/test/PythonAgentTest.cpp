#include <technology/python/MethodFlags.h>
#include <technology/python/PythonAgent.h>

#include <agent/AgentCapability.h>
#include <util/IllegalArgumentException.h>
#include <util/NotSupportedException.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"

#include <util/ForkableLog.h>
#include <EnvironmentTestSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pythonagenttest {

namespace tp = technology::python;

void ignoreText(const char*) {}

class PythonAgentTest : public ::testing::Test {
protected:
    std::unique_ptr<tp::PythonAgent> makeAgent(bool forkable = false,
                                               tp::PythonAgent::RuntimeConfigCallback config =
                                                   &ignoreText)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        return std::make_unique<tp::PythonAgent>(log, std::move(configuration), tp::PyAbiId::cpy311,
                                                 config, nullptr, forkable);
    }

    // The technology requires a log whose rotation forked children share.
    std::shared_ptr<util::ForkableLog> log = std::make_shared<util::ForkableLog>(false);
};

TEST(PythonAgentAbi, SoabiTagsGiveTheIdOrTheReason)
{
    const struct {
        const char* tag;
        std::optional<tp::PyAbiId> id;
        const char* error;
    } cases[] = {
        {"cpython-311-x86_64-linux-gnu", tp::PyAbiId::cpy311, nullptr},
        {"cpython-312-x86_64-linux-gnu", tp::PyAbiId::cpy312, nullptr},
        {"cpython-313-x86_64-linux-gnu", tp::PyAbiId::cpy313, nullptr},
        {"cpython-314-x86_64-linux-gnu", tp::PyAbiId::cpy314, nullptr},
        {nullptr, std::nullopt, "ABI undefined"},
        {"pypy310-pp73", std::nullopt, "not cpython"},
        {"cpython", std::nullopt, "not cpython"},
        {"cpython-", std::nullopt, "version not terminated by hyphen"},
        {"cpython-311", std::nullopt, "version not terminated by hyphen"},
        {"cpython--x", std::nullopt, "version empty"},
        {"cpython-310-x", std::nullopt, "unsupported Python ABI"},
        {"cpython-3120-x", std::nullopt, "unsupported Python ABI"},
        {"cpython-31-x", std::nullopt, "unsupported Python ABI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag != nullptr ? c.tag : "(null)");
        const tp::PyAbiParseResult result = tp::parsePyAbiId(c.tag);
        EXPECT_EQ(result.id, c.id);
        if (c.error == nullptr) {
            EXPECT_EQ(result.error, nullptr);
        } else {
            ASSERT_NE(result.error, nullptr);
            EXPECT_STREQ(result.error, c.error);
        }
    }
}

TEST(PythonAgentMethodFlags, TheCallersWordMovesIntoTheNodesLayout)
{
    const struct {
        std::uint32_t caller;
        std::uint32_t node;
    } cases[] = {{0x80010002U, 0x00021001U}, {0x3ff00000U, 0U},         {0x40000000U, 0x2U},
                 {0x000f0000U, 0x0000f000U}, {0x0000ffffU, 0xffff0000U}, {0xffffffffU, 0xfffff003U}};
    for (const auto& c : cases) {
        EXPECT_EQ(tp::methodNodeFlagWord(c.caller), c.node) << std::hex << c.caller;
    }
}

TEST(PythonAgentForkability, OnlyTheNegativeWordsSwitchItOff)
{
    const struct {
        const char* value;
        bool forkable;
    } cases[] = {{nullptr, true},  {"", true},        {"true", true},  {"maybe", true},
                 {"1", true},      {" Off ", false},  {"FALSE", false}, {"no", false},
                 {"0", false},     {"\toff\n", false}, {"of f", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        envtest::ScopedVariables env;
        env.set("ZQ_PYTHON_FORKABLE", c.value);
        EXPECT_EQ(tp::isForkableByEnvironment(), c.forkable);
    }
}

TEST(PythonAgentSettings, TheTechnologysFlagsAndCapabilities)
{
    for (const bool forkable : {false, true}) {
        SCOPED_TRACE(forkable);
        const agent::AgentSettings s = tp::PythonAgent::makeSettings(forkable);
        const bool flags[] = {s.installForkHandlers, s.debugProcessGroupIdRecheck,
                              s.requireForkableLog,  s.useCompanionWorker,
                              s.flag4,               s.flag5,
                              s.flag6,               s.sendWorkerCoreMetrics,
                              s.flag8,               s.flag9,
                              s.flag10,              s.deferJsAgentInit,
                              s.flag12,              s.cachedStringsOption,
                              s.flag14,              s.flag15,
                              s.flag16,              s.flag17};
        const bool expected[] = {true,  true,  true,  forkable, false, true,
                                 true,  true,  true,  true,     false, false,
                                 true,  false, true,  true,     forkable, false};
        for (std::size_t i = 0; i < std::size(flags); ++i) {
            EXPECT_EQ(flags[i], expected[i]) << "flag " << i;
        }
        EXPECT_EQ(s.configFromServerFlags, 0x41u);
        EXPECT_TRUE(s.technologyVersion.empty());
        using agent::AgentCapability;
        EXPECT_EQ(s.value, agent::capabilityBit(AgentCapability::AppSec) |
                               agent::capabilityBit(AgentCapability::ProcessGroupTechDetection) |
                               agent::capabilityBit(AgentCapability::Metrics_System_Basic) |
                               agent::capabilityBit(AgentCapability::Metrics_System_Detailed) |
                               agent::capabilityBit(AgentCapability::Metrics_TechSpecific) |
                               agent::capabilityBit(AgentCapability::CpuSampling) |
                               agent::capabilityBit(AgentCapability::Tracing) |
                               agent::capabilityBit(AgentCapability::LogEnrichment));
    }
}

TEST_F(PythonAgentTest, ConstructionNeedsTheConfigurationCallback)
{
    EXPECT_THROW(makeAgent(false, nullptr), util::IllegalArgumentException);
    const auto agent = makeAgent(true);
    EXPECT_EQ(agent->getAbiId(), tp::PyAbiId::cpy311);
    EXPECT_TRUE(agent->getAgentSettings().useCompanionWorker);
    EXPECT_THROW(agent->initialize(), util::NotSupportedException);
}

TEST_F(PythonAgentTest, NestedForkNotificationsPairUp)
{
    const auto agent = makeAgent();
    agent->onPyFork(tp::PyForkState::BEFORE_FORK);
    agent->onPyFork(tp::PyForkState::BEFORE_FORK);
    EXPECT_EQ(agent->getPyForkDepth(), 2);
    // The process's own fork handler leaves an announced fork to the interpreter's child
    // notification.
    agent->afterForkInChild();
    EXPECT_FALSE(agent->isShutdownRequested());
    agent->onPyFork(tp::PyForkState::AFTER_FORK_PARENT);
    EXPECT_EQ(agent->getPyForkDepth(), 1);
    agent->onPyFork(tp::PyForkState::AFTER_FORK_PARENT);
    EXPECT_EQ(agent->getPyForkDepth(), 0);
    EXPECT_FALSE(agent->isShutdownRequested());

    // A child notification without an announced fork does nothing.
    agent->onPyFork(tp::PyForkState::AFTER_FORK_CHILD);
    EXPECT_FALSE(agent->isShutdownRequested());

    EXPECT_THROW(agent->onPyFork(static_cast<tp::PyForkState>(7)), util::IllegalArgumentException);
    EXPECT_EQ(agent->getPyForkDepth(), 0);
}

TEST_F(PythonAgentTest, AChildOfAProcessOfItsOwnSwitchesTheAgentOff)
{
    // Announced by the interpreter.
    const auto announced = makeAgent();
    announced->onPyFork(tp::PyForkState::BEFORE_FORK);
    announced->onPyFork(tp::PyForkState::AFTER_FORK_CHILD);
    EXPECT_EQ(announced->getPyForkDepth(), 0);
    EXPECT_TRUE(announced->isShutdownRequested());

    // Forked behind the interpreter's back: the process's fork handler does it.
    const auto raw = makeAgent();
    raw->afterForkInChild();
    EXPECT_TRUE(raw->isShutdownRequested());
}

} // namespace pythonagenttest
