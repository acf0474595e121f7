/*
 * Drives an AgentActivationState over a real DefaultAgentState and a log that keeps its lines, and
 * compares three results of each step: the state, the log lines and the recorded change callbacks.
 * In the first fixture the installation checks are off, so only setActive and setDeactivated move
 * the state. The second adds two scratch files and the stored host id 0xab12; its tests rewrite
 * the files and then call verifyInstallation or checkHostIdFile. The parser of host id texts is
 * tested alone at the end.
 */
#include <agent/AgentActivationState.h>
#include <agent/DefaultAgentState.h>

#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <vector>

namespace activationstatetest {

class AgentActivationStateTest : public ::testing::Test {
protected:
    logtest::KeepingAgentLog m_log;
    agent::DefaultAgentState m_state;
    std::vector<bool> m_changes;
    // Declared last because it is given the log's address, the state and a callback that appends
    // to m_changes: it must be made after them and destroyed before them.
    agent::AgentActivationState m_activation{
        &m_log, m_state, [this](bool active) { m_changes.push_back(active); }, false};
};

TEST_F(AgentActivationStateTest, TheServersVerdictDeactivatesAndResetsOnceEach)
{
    // Set on the state object itself, past m_activation, so this preparation leaves no entry in
    // m_changes.
    m_state.setActive(true);
    ASSERT_TRUE(m_activation.isActive());
    // Resetting a deactivation that was never set is no change and must not reach the callback.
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
    // getActive tells the configured switch alone, while isActive also takes the deactivation into
    // account. The switch therefore stays true although the agent is not active.
    EXPECT_TRUE(m_state.getActive());
    EXPECT_EQ(1U, m_log
                      .containing("Trying to set active state of a currently deactivated agent. "
                                  "Ignored.")
                      .size());
    m_activation.setDeactivated(false);
    EXPECT_TRUE(m_activation.isActive());
    EXPECT_EQ(1U, m_log.containing("Agent deactivation was reset").size());
    // One entry for the first setDeactivated(true) and one for the reset; the repeated call and
    // the ignored setActive(false) add none.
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
    // This fixture passes false as the last constructor argument and no files, so the answer is
    // "not uninstalled" without a check.
    EXPECT_FALSE(m_activation.verifyInstallation());
}

/// The holder over the state and host id files of a scratch directory, with checks on.
class InstallationCheckTest : public ::testing::Test {
protected:
    // The body runs once all members exist. Setting the switch directly keeps m_changes empty, so
    // the tests see only changes caused by the files.
    InstallationCheckTest() { m_state.setActive(true); }

    void write(const std::string& path, const std::string& content)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next check reads it.
        std::ofstream(path, std::ios::trunc) << content;
    }
    /// A file changed within the same clock tick must still count as changed.
    void touchLater(const std::string& path, int seconds)
    {
        const auto time = std::filesystem::last_write_time(path);
        std::filesystem::last_write_time(path, time + std::chrono::seconds(seconds));
    }
    std::size_t count(const std::string& part) const { return m_log.containing(part).size(); }

    pathtest::ScratchDirectory m_dir;
    // The paths are built from m_dir and are used in turn by m_activation below, so the order of
    // these members matters.
    std::string m_stateFile = m_dir / "agent.state";
    std::string m_hostIdFile = m_dir / "zembohost.id";
    logtest::KeepingAgentLog m_log;
    agent::DefaultAgentState m_state;
    std::vector<bool> m_changes;
    agent::AgentActivationState m_activation{
        &m_log, m_state, [this](bool active) { m_changes.push_back(active); },
        agent::AgentActivationState::InstallationFiles{m_stateFile, m_hostIdFile, 0xab12}, true};
};

TEST_F(InstallationCheckTest, StateFileContentDisablesAndItsAbsenceUninstalls)
{
    // The steps build on each other: every one starts from the state its predecessor left, which
    // is what makes the log counts after the loop meaningful.
    struct Step {
        std::optional<std::string> content; // nothing: the file is removed
        bool uninstalled;                   // the answer of verifyInstallation
        std::int32_t state;
    };
    // Only the start of the text counts: "RUNNING-and-more" passes as running, while "RUN" is too
    // short and disables.
    const std::vector<Step> steps = {
        {"RUNNING\n", false, agent::IAgentState::STATE_OK},
        {"RUNNING-and-more", false, agent::IAgentState::STATE_OK},
        {"RUN", false, agent::IAgentState::STATE_INACTIVE},
        {"STOPPED", false, agent::IAgentState::STATE_INACTIVE},
        {std::nullopt, true, agent::IAgentState::STATE_UNINSTALLED},
        {std::nullopt, true, agent::IAgentState::STATE_UNINSTALLED},
        {"RUNNING", false, agent::IAgentState::STATE_OK},
    };
    for (const Step& step : steps) {
        if (step.content) {
            write(m_stateFile, *step.content);
        } else {
            // In the second step without content the file is already gone; remove then just
            // returns false and does not throw.
            std::filesystem::remove(m_stateFile);
        }
        EXPECT_EQ(m_activation.verifyInstallation(), step.uninstalled)
            << step.content.value_or("<none>");
        EXPECT_EQ(m_state.getState(), step.state) << step.content.value_or("<none>");
    }
    // Each change logged once: disabled by RUN (STOPPED changes nothing), enabled again.
    EXPECT_EQ(count("Agent state DISABLED has changed to true. Current agent.state: RUN "), 1U);
    EXPECT_EQ(count("Agent state DISABLED has changed to false"), 1U);
    // Two checks in a row miss the file, yet only the transition is logged.
    EXPECT_EQ(count("============================== Agent considered as un-installed because "
                    "state file could not be read: "),
              1U);
    EXPECT_EQ(count("============================== Agent considered as re-installed. "
                    "Successfully read state file: " +
                    m_stateFile + " =============================="),
              1U);
}

TEST_F(InstallationCheckTest, ChecksOffReadNothing)
{
    agent::AgentActivationState off(
        &m_log, m_state, {},
        agent::AgentActivationState::InstallationFiles{m_stateFile, m_hostIdFile, 1}, false);
    // The state file was never written, so with checks on the answer would be true.
    EXPECT_FALSE(off.verifyInstallation());
    EXPECT_EQ(m_state.getState(), agent::IAgentState::STATE_OK);
}

TEST_F(InstallationCheckTest, HostIdFileMatchingTheStoreChangesNothing)
{
    write(m_stateFile, "RUNNING");
    // Blanks around the number, leading zeros and a second line are all tolerated: what is
    // compared is 0xab12.
    write(m_hostIdFile, "  00ab12  \nsecond line");
    EXPECT_FALSE(m_activation.verifyInstallation());
    EXPECT_FALSE(m_state.getHostIdChanged());
    EXPECT_EQ(m_log.messages().size(), 0U);
}

TEST_F(InstallationCheckTest, AnotherHostIdDeactivatesForGood)
{
    write(m_stateFile, "RUNNING");
    // Hexadecimal ab13 is 43795 and the stored ab12 is 43794; the log line shows both in decimal.
    write(m_hostIdFile, "AB13\n");
    m_activation.verifyInstallation();
    EXPECT_TRUE(m_state.getHostIdChanged());
    EXPECT_EQ(m_state.getState(), agent::IAgentState::STATE_DEACTIVATED);
    EXPECT_EQ(count("HOST_ID change detected (inprocStore: '43794' vs. " + m_hostIdFile +
                    ": '43795')"),
              1U);
    // Back to the right id: a detected change stays.
    write(m_hostIdFile, "ab12");
    // Without the shifted time the check might skip the file as unchanged, and the test would pass
    // without the right id ever having been read.
    touchLater(m_hostIdFile, 5);
    m_activation.verifyInstallation();
    EXPECT_TRUE(m_state.getHostIdChanged());
    EXPECT_EQ((std::vector<bool>{false}), m_changes);
    // And the server's configuration cannot activate it meanwhile.
    m_activation.setActive(false);
    EXPECT_TRUE(m_state.getActive());
}

TEST_F(InstallationCheckTest, UnusableHostIdTextsAreReportedAndRetried)
{
    write(m_stateFile, "RUNNING");
    // An empty text is read again at every check.
    write(m_hostIdFile, "   \n");
    // The file is not touched between the two checks, so the second report shows that an empty
    // text does not count as read.
    m_activation.verifyInstallation();
    m_activation.verifyInstallation();
    EXPECT_EQ(count("empty HOST_ID parsed from file '" + m_hostIdFile + "'"), 2U);
    // A text that is no number is reported once until the file changes.
    write(m_hostIdFile, "xyz");
    touchLater(m_hostIdFile, 5);
    m_activation.verifyInstallation();
    m_activation.verifyInstallation();
    EXPECT_EQ(count("Failed to convert HOST_ID string [xyz] from file '" + m_hostIdFile + "'"),
              1U);
    EXPECT_FALSE(m_state.getHostIdChanged());
}

TEST_F(InstallationCheckTest, UnchangedHostIdFileIsReadAgainOnlyEvery101stCheck)
{
    write(m_stateFile, "RUNNING");
    // A text that cannot be converted makes each real read visible as one log line.
    write(m_hostIdFile, "xyz");
    for (int i = 0; i < 102; ++i) {
        m_activation.checkHostIdFile();
    }
    // The first check reads; 100 more only look at the time; the next reads again.
    EXPECT_EQ(count("Failed to convert HOST_ID string"), 2U);
}

TEST(HostIdParseTest, ReadsHexadecimalFromTheStart)
{
    // Digits are taken in either case up to the first other character, so "AB12zz" gives 0xab12.
    // Leading zeros do not use up the 64 bits, but a 17th significant digit overflows and gives
    // nothing. No digit at all also gives nothing, which differs from a parsed 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"00ab12", 0xab12},
        {"AB12zz", 0xab12},
        {"0", 0},
        {"0000", 0},
        {"ffffffffffffffff", 0xffffffffffffffffULL},
        {"00000000ffffffffffffffff", 0xffffffffffffffffULL},
        {"1ffffffffffffffff", std::nullopt},
        {"ghij", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(agent::AgentActivationState::parseHostId(text), expected) << text;
    }
}

} // namespace activationstatetest
