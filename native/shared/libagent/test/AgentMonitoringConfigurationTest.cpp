#include <agent/configuration/AgentMonitoringConfiguration.h>
#include <agent/multiprocess/SharedAgentMonitoringConfiguration.h>

#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>

#include <PathTestSupport.h>

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AssertionErrorException.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace monitoringconfigtest {

using agent::AgentMonitoringMode;
using agent::configuration::AgentMonitoringConfiguration;
using Message = AgentMonitoringConfiguration::Message;

Message makeMessage(std::optional<std::int64_t> revision, std::optional<std::int32_t> mode)
{
    Message message = PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_MONITORING_CONFIGURATION__INIT;
    if (revision) {
        message.has_revision = 1;
        message.revision = *revision;
    }
    if (mode) {
        message.has_agentmonitoringmode = 1;
        message.agentmonitoringmode =
            static_cast<Protocols__Messages__Shared__AgentMonitoringMode>(*mode);
    }
    return message;
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AgentMonitoringConfigurationTest, UpdateTakesTheRevisionAsStoredAndTheModeOnlyWhenPresent)
{
    struct Case {
        const char* what;
        Message message;
        std::int64_t revision;
        std::optional<AgentMonitoringMode> mode;
    };
    Message revisionNotFlagged = makeMessage(std::nullopt, 2);
    revisionNotFlagged.revision = 41;
    Message modeNotFlagged = makeMessage(7, std::nullopt);
    modeNotFlagged.agentmonitoringmode =
        PROTOCOLS__MESSAGES__SHARED__AGENT_MONITORING_MODE__DISCOVERY;
    const Case cases[] = {
        {"both", makeMessage(5, 3), 5, AgentMonitoringMode::DISCOVERY},
        {"only the mode", makeMessage(std::nullopt, 1), 0, AgentMonitoringMode::FULL},
        {"mode value without its flag", modeNotFlagged, 7, std::nullopt},
        {"revision value without its flag", revisionNotFlagged, 41,
         AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING},
        {"a mode outside the enum", makeMessage(1, 99), 1, static_cast<AgentMonitoringMode>(99)},
    };
    for (const Case& c : cases) {
        // A holder that had a mode before: an update without one must drop it.
        AgentMonitoringConfiguration holder(100, AgentMonitoringMode::FULL);
        holder.update(c.message);
        EXPECT_EQ(c.revision, holder.getRevision()) << c.what;
        EXPECT_EQ(c.mode, holder.getAgentMonitoringMode()) << c.what;
    }
    const AgentMonitoringConfiguration fresh;
    EXPECT_EQ(0, fresh.getRevision());
    EXPECT_EQ(std::nullopt, fresh.getAgentMonitoringMode());
}

class AgentMonitoringConfigurationFileTest : public ::testing::Test {
protected:
    util::AprInitializer m_apr;
    pathtest::ScratchDirectory m_dir;
};

TEST_F(AgentMonitoringConfigurationFileTest, FileIsReplacedWholeWithMode0644AndReadsBack)
{
    const std::string path = m_dir / "agentMonitoringConfiguration";
    pathtest::writeFile(path, "old content");
    // A second name of the old file: replacing whole means a new file, not the old one rewritten.
    ASSERT_EQ(0, ::link(path.c_str(), (m_dir / "old").c_str()));
    {
        pathtest::UmaskGuard umask(077);
        AgentMonitoringConfiguration::writeToFile(path, makeMessage(12, 2));
    }
    EXPECT_EQ(0644, pathtest::modeOf(path));
    EXPECT_EQ("old content", contentOf(m_dir / "old"));
    // revision 12 (field 1), mode 2 (field 2), as protocol buffers encode them.
    EXPECT_EQ(std::string("\x08\x0c\x10\x02", 4), contentOf(path));

    AgentMonitoringConfiguration holder;
    holder.readFromFile(path);
    EXPECT_EQ(12, holder.getRevision());
    EXPECT_EQ(AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING,
              holder.getAgentMonitoringMode());
    // Nothing but the two names is left in the directory: no temporary file stays behind.
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(m_dir.path()),
                               std::filesystem::directory_iterator()));
}

TEST_F(AgentMonitoringConfigurationFileTest, EmptyMessageGivesAnEmptyFileThatReadsAsNothing)
{
    const std::string path = m_dir / "agentMonitoringConfiguration";
    AgentMonitoringConfiguration::writeToFile(path, makeMessage(std::nullopt, std::nullopt));
    EXPECT_EQ(0U, std::filesystem::file_size(path));
    AgentMonitoringConfiguration holder(3, AgentMonitoringMode::FULL);
    holder.readFromFile(path);
    EXPECT_EQ(0, holder.getRevision());
    EXPECT_EQ(std::nullopt, holder.getAgentMonitoringMode());
}

TEST_F(AgentMonitoringConfigurationFileTest, FailuresThrowAndLeaveNothingBehind)
{
    const std::string missing = m_dir / "missing/agentMonitoringConfiguration";
    try {
        AgentMonitoringConfiguration::writeToFile(missing, makeMessage(1, 1));
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(missing)) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));

    const std::string garbage = m_dir / "garbage";
    pathtest::writeFile(garbage, std::string("\xff\xff\xff", 3));
    AgentMonitoringConfiguration holder(4, AgentMonitoringMode::DISCOVERY);
    try {
        holder.readFromFile(garbage);
        FAIL() << "no exception";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("Failed to parse AgentMonitoringConfiguration."));
    }
    EXPECT_EQ(4, holder.getRevision());
    EXPECT_EQ(AgentMonitoringMode::DISCOVERY, holder.getAgentMonitoringMode());
}

// Each update n stores revision n with mode n % 4: a reader that sees another pairing saw half
// of one update and half of another.
bool pairMatches(const AgentMonitoringConfiguration& holder)
{
    const AgentMonitoringConfiguration copy(holder);
    const auto mode = copy.getAgentMonitoringMode();
    return mode.has_value() && static_cast<std::int64_t>(*mode) == copy.getRevision() % 4;
}

TEST(AgentMonitoringConfigurationTest, ReadersNeverSeeHalfAnUpdate)
{
    AgentMonitoringConfiguration holder(0, AgentMonitoringMode::INVALID);
    AgentMonitoringConfiguration other(0, AgentMonitoringMode::INVALID);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (std::int64_t n = 1; n < 20000; ++n) {
            holder.update(makeMessage(n, static_cast<std::int32_t>(n % 4)));
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            if (!pairMatches(holder)) {
                ++torn;
            }
            AgentMonitoringConfiguration assigned;
            assigned = holder;
            if (!pairMatches(assigned)) {
                ++torn;
            }
        }
    });
    // Two holders assigned to each other from two threads: neither may wait for the other.
    std::thread crossA([&] {
        while (!stop) {
            other = holder;
        }
    });
    std::thread crossB([&] {
        while (!stop) {
            holder = holder;
            AgentMonitoringConfiguration scratch(other);
            if (!pairMatches(scratch)) {
                ++torn;
            }
        }
    });
    writer.join();
    reader.join();
    crossA.join();
    crossB.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(19999, holder.getRevision());
}

TEST(AgentMonitoringConfigurationTest, SharedRecordReportsChangesAndCopiesBothValues)
{
    agent::multiprocess::SharedAgentMonitoringConfiguration::S record;
    agent::multiprocess::SharedAgentMonitoringConfiguration shared(&record);
    // Never stored: no revision of a worker counts as changed.
    EXPECT_FALSE(shared.hasChanged(0));
    EXPECT_FALSE(shared.hasChanged(-5));

    shared.store(AgentMonitoringConfiguration(8, AgentMonitoringMode::DISCOVERY));
    EXPECT_TRUE(shared.hasChanged(0));
    EXPECT_TRUE(shared.hasChanged(9));
    EXPECT_FALSE(shared.hasChanged(8));
    AgentMonitoringConfiguration worker;
    shared.read(worker);
    EXPECT_EQ(8, worker.getRevision());
    EXPECT_EQ(AgentMonitoringMode::DISCOVERY, worker.getAgentMonitoringMode());

    shared.store(AgentMonitoringConfiguration(9, std::nullopt));
    EXPECT_EQ(0, record.hasMode);
    EXPECT_EQ(0, record.agentMonitoringMode);
    shared.read(worker);
    EXPECT_EQ(9, worker.getRevision());
    EXPECT_EQ(std::nullopt, worker.getAgentMonitoringMode());
}

} // namespace monitoringconfigtest
