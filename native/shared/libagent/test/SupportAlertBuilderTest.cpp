#include <agent/supportalert/CorrelationSupportAlert.h>
#include <agent/supportalert/SupportAlertBuilderFactory.h>
#include <agent/supportalert/SupportAlertSummary.h>
#include <agent/supportalert/VulnerableFunctionSupportAlertSender.h>
#include <util/RuntimeConfig.h>
#include <util/version/VersionInfo.h>

#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace supportalertbuildertest {

namespace fs = std::filesystem;
using namespace agent::supportalert;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SupportAlertBuilderTest : public ::testing::Test {
protected:
    std::unique_ptr<SupportAlertBuilder> make(const std::string& name, bool aging = false)
    {
        return std::make_unique<SupportAlertBuilder>(base().string(), name, aging, "python",
                                                     "1.300.0", m_runtime, &m_log);
    }
    const fs::path& base() const { return m_scratch.path(); }
    std::vector<fs::path> alertDirectories() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(base())) {
            found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string header(const std::string& name) const
    {
        return (name.empty() ? "" : name + "\n") +
               "agentType: python\nagentVersion: " + util::version::getVersionString() +
               "\ninstallerVersion: 1.300.0\n";
    }

    pathtest::ScratchDirectory m_scratch;
    util::RuntimeConfig m_runtime;
    logtest::RecordingLog m_log;
};

TEST_F(SupportAlertBuilderTest, AnAlertIsADirectoryOfStampAndPidWithItsSummary)
{
    auto builder = make("problem:");
    builder->addSummaryText("first text");
    builder->writeAlert();
    const auto dirs = alertDirectories();
    ASSERT_EQ(dirs.size(), 1U);
    EXPECT_TRUE(std::regex_match(dirs[0].filename().string(),
                                 std::regex("[0-9]{20}_" + std::to_string(::getpid()))))
        << dirs[0];
    EXPECT_EQ(readText(dirs[0] / "summary.txt"), header("problem:") + "first text\n");

    // Storing again appends the texts (all of them) without a second header.
    builder->addSummaryText("second\n");
    builder->writeAlert();
    EXPECT_EQ(readText(dirs[0] / "summary.txt"),
              header("problem:") + "first text\n" + "first text\nsecond\n\n");
}

TEST_F(SupportAlertBuilderTest, HeaderAndFileRules)
{
    auto unnamed = make("");
    unnamed->addSummaryText("t");
    unnamed->writeAlert();
    EXPECT_EQ(readText(alertDirectories()[0] / "summary.txt"), header("") + "t\n");
    fs::remove_all(alertDirectories()[0]);

    auto empty = make("x:");
    empty->writeAlert();
    ASSERT_EQ(alertDirectories().size(), 1U);
    EXPECT_TRUE(fs::exists(alertDirectories()[0] / "summary.txt"));
    EXPECT_EQ(readText(alertDirectories()[0] / "summary.txt"), "") << "no texts, no header";

    // Once the directory is gone, the builder writes nothing more.
    fs::remove_all(alertDirectories()[0]);
    empty->addSummaryText("late");
    empty->writeAlert();
    EXPECT_TRUE(alertDirectories().empty());
}

TEST_F(SupportAlertBuilderTest, TheExtendedNameAddsTheThreadId)
{
    m_runtime.setBoolean("useExtendSupportAlertDirName", true, 1, false);
    auto builder = make("x:");
    builder->addSummaryText("t");
    builder->writeAlert();
    EXPECT_EQ(alertDirectories()[0].filename().string(),
              builder->timestamp() + "_" + std::to_string(::getpid()) + "_" +
                  std::to_string(static_cast<unsigned long>(::pthread_self())));
}

TEST_F(SupportAlertBuilderTest, ArtifactsGoBelowTheAlertDirectoryAndNeverOutOfIt)
{
    const std::vector<std::uint8_t> bytes{'a', 'b', 0, 'c'};
    const std::vector<std::uint8_t> none;
    auto builder = make("x:");
    builder->addArtifact("sub/dir/file.bin", bytes);
    builder->addArtifact("top.bin", bytes.data(), bytes.size());
    builder->addArtifact("empty.bin", bytes.data(), 0);
    builder->addArtifact("nothing.bin", none);
    for (const char* bad : {"../escape.bin", "sub/../../escape.bin", "/tmp/abs.bin", "a//b"}) {
        builder->addArtifact(bad, bytes.data(), bytes.size());
    }
    builder->writeAlert();
    const fs::path dir = alertDirectories().at(0);
    EXPECT_EQ(readText(dir / "sub" / "dir" / "file.bin"), std::string("ab\0c", 4));
    EXPECT_EQ(readText(dir / "top.bin"), std::string("ab\0c", 4));
    EXPECT_FALSE(fs::exists(dir / "empty.bin"));
    EXPECT_FALSE(fs::exists(base() / "escape.bin"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b"));
    EXPECT_EQ(m_log.containing("refusing support alert artifact name").size(), 4U);
}

TEST_F(SupportAlertBuilderTest, LinksPlantedInTheAlertDirectoryAreNotFollowed)
{
    pathtest::ScratchDirectory elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    pathtest::writeFile(victim.string(), "precious");
    fs::create_directory(elsewhere.path() / "tree");
    const std::vector<std::uint8_t> bytes{'x'};

    auto builder = make("x:");
    const fs::path dir = builder->alertDirectory();
    fs::create_directories(dir);
    fs::create_symlink(victim, dir / "summary.txt");
    fs::create_symlink(victim, dir / "artifact.bin");
    fs::create_directory_symlink(elsewhere.path() / "tree", dir / "sub");
    builder->addArtifact("artifact.bin", bytes);
    builder->addArtifact("sub/file.bin", bytes);
    builder->addSummaryText("text");
    builder->writeAlert();
    EXPECT_EQ(readText(victim), "precious");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "tree" / "file.bin"));
    EXPECT_EQ(m_log.containing("unable to create directory").size(), 1U);
}

// The alert folder is shared by every local user: a file planted there by another user (to
// read the alert) or a second name of a file elsewhere is neither truncated nor written.
TEST_F(SupportAlertBuilderTest, FilesNotOursInTheAlertDirectoryAreNeitherTruncatedNorWritten)
{
    const bool root = ::geteuid() == 0;
    pathtest::ScratchDirectory elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    pathtest::writeFile(victim.string(), "precious");
    const std::vector<std::uint8_t> bytes{'x'};

    auto builder = make("x:");
    const fs::path dir = builder->alertDirectory();
    fs::create_directories(dir);
    // A hard link needs no other user; a file of another user needs root to plant it.
    fs::create_hard_link(victim, dir / "linked.bin");
    if (root) {
        ASSERT_EQ(::chmod(base().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
        ASSERT_TRUE(pathtest::plantAsOtherUser((dir / "summary.txt").string(), "planted"));
        ASSERT_TRUE(pathtest::plantAsOtherUser((dir / "planted.bin").string(), "planted"));
    }
    builder->addArtifact("linked.bin", bytes);
    builder->addArtifact("planted.bin", bytes);
    builder->addArtifact("fresh.bin", bytes);
    builder->addSummaryText("alert text");
    builder->writeAlert();

    EXPECT_EQ(readText(victim), "precious");
    EXPECT_EQ(readText(dir / "fresh.bin"), "x");
    if (root) {
        EXPECT_EQ(readText(dir / "summary.txt"), "planted");
        EXPECT_EQ(readText(dir / "planted.bin"), "planted");
        EXPECT_EQ(m_log.containing("unable to write support alert").size(), 3U);
    } else {
        EXPECT_THAT(readText(dir / "summary.txt"), HasSubstr("alert text"));
        EXPECT_EQ(m_log.containing("unable to write support alert").size(), 1U);
    }
}

TEST_F(SupportAlertBuilderTest, AgingKeepsTheNewestDirectories)
{
    m_runtime.setInteger("supportAlertBuilderMaxNumDirectoriesToKeep", 2, 1, false);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto builder = make("x:", true);
        builder->addSummaryText("t");
        builder->writeAlert();
        names.push_back(builder->alertDirectory());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(alertDirectories(), ElementsAre(fs::path(names[1]), fs::path(names[2])));
}

TEST_F(SupportAlertBuilderTest, TheFileSizeSignalIsIgnoredWhileABuilderLives)
{
    struct sigaction before = {};
    ::sigaction(SIGXFSZ, nullptr, &before);
    {
        auto first = make("a:");
        auto second = make("b:");
        struct sigaction during = {};
        ::sigaction(SIGXFSZ, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_IGN);
        first.reset();
        ::sigaction(SIGXFSZ, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_IGN) << "the second builder still holds the guard";
    }
    struct sigaction after = {};
    ::sigaction(SIGXFSZ, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(SupportAlertBuilderTest, TheFactoryConfiguresItsBuilders)
{
    SupportAlertBuilderFactory factory(base().string(), "python", "1.300.0", m_runtime, &m_log,
                                       false);
    auto builder = factory.create("named:");
    ASSERT_NE(builder, nullptr);
    builder->addSummaryText("t");
    builder->writeAlert();
    EXPECT_EQ(readText(alertDirectories().at(0) / "summary.txt"), header("named:") + "t\n");
    SupportAlertBuilderFactory unknownPath("", "python", "1", m_runtime, &m_log, false);
    EXPECT_EQ(unknownPath.create("x:"), nullptr);
}

/// A factory that hands out builders of the test's kind, or none.
class TestFactory final : public ISupportAlertBuilderFactory {
public:
    std::function<std::unique_ptr<SupportAlertBuilder>(const std::string&)> make;
    std::vector<std::string> names;
    std::unique_ptr<SupportAlertBuilder> create(const std::string& name) override
    {
        names.push_back(name);
        return make ? make(name) : nullptr;
    }
};

class ThrowingBuilder final : public SupportAlertBuilder {
public:
    using SupportAlertBuilder::SupportAlertBuilder;
    void writeAlert() override
    {
        if (failNext) {
            failNext = false;
            throw std::runtime_error("disk full");
        }
        SupportAlertBuilder::writeAlert();
    }
    bool failNext = true;
};

TEST_F(SupportAlertBuilderTest, CorrelationAlertsGoIntoOneDirectory)
{
    TestFactory none;
    CorrelationSupportAlert without(none);
    EXPECT_FALSE(without.submit("text"));
    EXPECT_THAT(none.names, ElementsAre("Correlation:"));

    TestFactory factory;
    factory.make = [&](const std::string& name) { return make(name); };
    CorrelationSupportAlert alert(factory);
    EXPECT_TRUE(alert.submit("first"));
    EXPECT_TRUE(alert.submit("second"));
    ASSERT_EQ(alertDirectories().size(), 1U);
    EXPECT_EQ(readText(alertDirectories()[0] / "summary.txt"),
              header("Correlation:") + "first\nfirst\nsecond\n");

    fs::remove_all(alertDirectories()[0]);
    EXPECT_TRUE(alert.submit("after removal")) << "written nowhere, but no failure";
    EXPECT_TRUE(alertDirectories().empty());
}

TEST_F(SupportAlertBuilderTest, ACorrelationSubmitThatThrowsIsFalseAndTheNextWorks)
{
    TestFactory factory;
    factory.make = [&](const std::string& name) {
        return std::make_unique<ThrowingBuilder>(base().string(), name, false, "python", "1.300.0",
                                                 m_runtime, &m_log);
    };
    CorrelationSupportAlert alert(factory);
    EXPECT_FALSE(alert.submit("first"));
    EXPECT_TRUE(alert.submit("second"));
}

TEST_F(SupportAlertBuilderTest, ConcurrentCorrelationSubmitsDoNotInterleave)
{
    TestFactory factory;
    factory.make = [&](const std::string& name) { return make(name); };
    CorrelationSupportAlert alert(factory);
    constexpr int PER_THREAD = 20;
    std::vector<std::thread> threads;
    for (const char* text :
         {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}) {
        threads.emplace_back([&alert, text] {
            for (int i = 0; i < PER_THREAD; ++i) {
                alert.submit(text);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream lines(readText(alertDirectories().at(0) / "summary.txt"));
    std::string line;
    std::size_t texts = 0;
    while (std::getline(lines, line)) {
        if (line[0] == 'A' || line[0] == 'B') {
            EXPECT_TRUE(line == std::string(40, 'A') || line == std::string(40, 'B')) << line;
            ++texts;
        }
    }
    // Submit n writes n texts: 1 + 2 + ... + 40.
    EXPECT_EQ(texts, 40U * 41U / 2U);
}

TEST(FormatSupportAlertSummaryTest, LinesByTechnologyAndIds)
{
    SupportAlertSummary summary;
    summary.reportingClass = "rc";
    summary.message = "msg";
    summary.agentId = std::make_shared<agent::communication::AgentId64>(
        agent::communication::AgentId64::fromValue(0xabc));
    summary.processGroupId = 0x1F;
    summary.properties = {{"k1", "v1"}, {"k2", "v2"}};
    const std::string java = formatSupportAlertSummary(summary);
    EXPECT_THAT(java, ::testing::StartsWith("reportingClass: rc\njavaVersion: 0\n"
                                            "javaRuntimeVersion: \njavaVendor: \njvmName: \n"
                                            "jvmVersion: \njvmInfo: \nplatformInfo: "));
    EXPECT_THAT(java, ::testing::EndsWith("\nbinaryBitness: 64\nagentId: 0xabc\n"
                                          "processGroupID: 0x1f\nmessage: msg\nk1: v1\nk2: v2\n"));

    summary.technology = 4;
    summary.agentId = std::make_shared<agent::communication::AgentId64>(
        agent::communication::AgentId64::fromValue(0));
    summary.processGroupId = 0;
    const std::string python = formatSupportAlertSummary(summary);
    EXPECT_THAT(python, Not(HasSubstr("java")));
    EXPECT_THAT(python, Not(HasSubstr("agentId")));
    EXPECT_THAT(python, Not(HasSubstr("processGroupID")));
}

TEST_F(SupportAlertBuilderTest, VulnerableFunctionAlertsStopAtTheLimit)
{
    auto factory = std::make_shared<TestFactory>();
    factory->make = [&](const std::string& name) { return make(name); };
    const util::RuntimeProperty<int>& limit = m_runtime.registerInteger("limitForTest", 2);
    logtest::RecordingLog callerLog;
    VulnerableFunctionSupportAlertSender sender(factory, limit, &m_log,
                                                std::make_shared<agent::communication::AgentId64>(
                                                    agent::communication::AgentId64::fromValue(0)),
                                                0);
    for (int i = 0; i < 3; ++i) {
        sender.send(&callerLog, "problem " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(alertDirectories().size(), 2U);
    EXPECT_TRUE(callerLog.contains(
        "[dorvcllcnt] problem 2. Not sending support alert (limit of 2 reached).",
        util::Log::LEVEL_WARNING));
    EXPECT_TRUE(
        m_log.contains("[dorvcllcnt] problem 0. Sending support alert.", util::Log::LEVEL_WARNING));
    const std::string summary = readText(alertDirectories()[0] / "summary.txt");
    EXPECT_THAT(summary, ::testing::StartsWith(header("vulnerableFunctionProblem:") +
                                               "reportingClass: \njavaVersion: 0\n"));
    EXPECT_THAT(summary, HasSubstr("\nmessage: problem 0\n\n"));
    EXPECT_THAT(summary, Not(HasSubstr("agentId: 0x")));
    EXPECT_THAT(summary, Not(HasSubstr("processGroupID: 0x")));
}

TEST_F(SupportAlertBuilderTest, VulnerableFunctionAlertsWithoutBuilderStillCount)
{
    auto factory = std::make_shared<TestFactory>();
    const util::RuntimeProperty<int>& limit = m_runtime.registerInteger("limitForTest", 1);
    VulnerableFunctionSupportAlertSender sender(factory, limit, &m_log, nullptr, 7);
    sender.send(&m_log, "a");
    sender.send(&m_log, "b");
    EXPECT_TRUE(m_log.contains("[dorvcllcnt] Failed to submit vulnerable function support "
                               "alert: alertBuilder was null",
                               util::Log::LEVEL_WARNING));
    EXPECT_TRUE(m_log.contains("[dorvcllcnt] b. Not sending support alert (limit of 1 reached).",
                               util::Log::LEVEL_WARNING));
    EXPECT_EQ(factory->names.size(), 1U);

    const util::RuntimeProperty<int>& zero = m_runtime.registerInteger("zeroLimitForTest", 0);
    VulnerableFunctionSupportAlertSender never(factory, zero, &m_log, nullptr, 7);
    never.send(&m_log, "c");
    EXPECT_EQ(factory->names.size(), 1U);
}

} // namespace supportalertbuildertest
