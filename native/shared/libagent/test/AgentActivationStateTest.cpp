#include <agent/AgentActivationState.h>
#include <agent/DefaultAgentState.h>

#include <AgentLogTestSupport.h>

#include <gtest/gtest.h>

#include <vector>

namespace activationstatetest {

class AgentActivationStateTest : public ::testing::Test {
protected:
    logtest::KeepingAgentLog m_log;
    agent::DefaultAgentState m_state;
    std::vector<bool> m_changes;
    agent::AgentActivationState m_activation{
        &m_log, m_state, [this](bool active) { m_changes.push_back(active); }, false};
};

TEST_F(AgentActivationStateTest, TheServersVerdictDeactivatesAndResetsOnceEach)
{
    m_state.setActive(true);
    ASSERT_TRUE(m_activation.isActive());
    m_activation.setDeactivated(false);
    EXPECT_TRUE(m_changes.empty());
    m_activation.setDeactivated(true);
    m_activation.setDeactivated(true);
    EXPECT_FALSE(m_activation.isActive());
    EXPECT_EQ(agent::IAgentState::STATE_DEACTIVATED, m_state.getState());
    EXPECT_EQ(1U, m_log
                      .containing("============================== Agent DEACTIVATED "
                                  "============================== (it means the agent has been "
                                  "rejected by the server.")
                      .size());
    // While deactivated, the server's configuration cannot switch the agent.
    m_activation.setActive(false);
    EXPECT_TRUE(m_state.getActive());
    EXPECT_EQ(1U, m_log
                      .containing("Trying to set active state of a currently deactivated agent. "
                                  "Ignored.")
                      .size());
    m_activation.setDeactivated(false);
    EXPECT_TRUE(m_activation.isActive());
    EXPECT_EQ(1U, m_log.containing("Agent deactivation was reset").size());
    EXPECT_EQ((std::vector<bool>{false, true}), m_changes);
}

TEST_F(AgentActivationStateTest, ActivationIsLoggedOnlyWhenItChanges)
{
    m_state.setActive(false);
    m_activation.setActive(true);
    m_activation.setActive(true);
    m_activation.setActive(false);
    EXPECT_EQ(1U, m_log.containing("Agent activated").size());
    EXPECT_EQ(1U, m_log.containing("Agent inactivated").size());
    EXPECT_EQ((std::vector<bool>{true, false}), m_changes);
    EXPECT_FALSE(m_activation.verifyInstallation());
}

} // namespace activationstatetest
