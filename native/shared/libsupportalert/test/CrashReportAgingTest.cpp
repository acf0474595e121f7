#include <agent/supportalert/SupportAlertManager.h>
#include <agent/supportalert/fileAging/CrashReportAging.h>
#include <agent/supportalert/fileAging/RemoveFromFS.h>

#include "DumpFolderTestSupport.h"

#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace crashreportagingtest {

namespace fs = std::filesystem;
using agent::supportalert::SupportAlertManager;
using agent::supportalert::fileAging::CrashReportAging;
using agent::supportalert::fileAging::RemoveFromFS;
using dumpfoldertest::nowSeconds;
using dumpfoldertest::setModificationTime;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t DAY_US = 86400LL * 1000000;

class CrashReportAgingTest : public ::testing::Test {
protected:
    const fs::path& folder() const { return m_scratch.path(); }

    /// A directory with a file of `bytes` bytes, modified `ageSeconds` ago.
    void makeEntry(const std::string& name, std::int64_t ageSeconds, std::size_t bytes = 10)
    {
        fs::create_directory(folder() / name);
        pathtest::writeFile((folder() / name / "f").string(), std::string(bytes, 'x'));
        setModificationTime(folder() / name, nowSeconds() - ageSeconds);
        m_manager.addArtifact(name);
    }

    std::vector<std::string> remaining() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    void age(std::uint64_t maxSize = UNLIMITED, std::uint32_t maxCount = 10,
             agent::supportalert::ISupportAlertManager* manager = nullptr)
    {
        const std::int64_t minTime = nowSeconds() * 1000000 - 7 * DAY_US;
        CrashReportAging aging(maxSize, maxCount, minTime, nullptr,
                               manager == nullptr ? &m_manager : manager);
        RemoveFromFS remover;
        aging.age(folder().string(), remover);
    }

    pathtest::ScratchDirectory m_scratch;
    logtest::RecordingLog m_log;
    SupportAlertManager m_manager{&m_log, {}, "", ""};
};

TEST_F(CrashReportAgingTest, TheTenNewestAreKeptAndTheManagerForgetsTheOthers)
{
    std::vector<std::string> kept;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "2024010203040" + std::to_string(i % 10) + "_" + std::to_string(i);
        makeEntry(name, 100 + 10 * i);
        if (i < 10) {
            kept.push_back(name);
        }
    }
    age();
    EXPECT_THAT(remaining(), UnorderedElementsAreArray(kept));
    EXPECT_EQ(m_manager.artifactCount(), 10U);
    EXPECT_FALSE(m_manager.containsArtifact("20240102030401_11"));
}

TEST_F(CrashReportAgingTest, OldEntriesGoAndOnlyTwoPieceDirectoriesAreCandidates)
{
    makeEntry("old_1", 8 * 86400);
    makeEntry("a_b_c", 30 * 86400); // three pieces
    makeEntry("a__b", 9 * 86400);   // a run of "_" is one separator
    makeEntry("x_", 9 * 86400);     // the second piece is empty
    makeEntry("a_b_", 9 * 86400);   // three pieces
    makeEntry("plain", 9 * 86400);
    pathtest::writeFile((folder() / "x_y").string(), "file");
    setModificationTime(folder() / "x_y", nowSeconds() - 30 * 86400);
    age();
    EXPECT_THAT(remaining(), UnorderedElementsAreArray({"a_b_c", "a_b_", "plain", "x_y"}));
}

TEST_F(CrashReportAgingTest, TheSizeLimitKeepsTheNewestThatFitAndTheCountStillCounts)
{
    makeEntry("n_1", 10, 600);
    makeEntry("n_2", 20, 600);
    makeEntry("n_3", 30, 100);
    makeEntry("n_4", 40, 100);
    // n_2 does not fit beside n_1 but counts; n_3 fits; n_4 is beyond the count of 3.
    age(1000, 3);
    EXPECT_THAT(remaining(), UnorderedElementsAreArray({"n_1", "n_3"}));
}

TEST_F(CrashReportAgingTest, WithoutManagerOrListenerNothingIsRemoved)
{
    makeEntry("old_1", 8 * 86400);
    const std::int64_t minTime = nowSeconds() * 1000000 - 7 * DAY_US;
    CrashReportAging aging(UNLIMITED, 10, minTime, nullptr, nullptr);
    RemoveFromFS remover;
    aging.age(folder().string(), remover);
    EXPECT_THAT(remaining(), UnorderedElementsAreArray({"old_1"}));
    aging.age((folder() / "missing").string(), remover); // nothing to list, nothing thrown
}

TEST_F(CrashReportAgingTest, RemovalNeverFollowsALinkOutOfTheFolder)
{
    pathtest::ScratchDirectory elsewhere;
    pathtest::writeFile((elsewhere.path() / "victim").string(), "precious");
    fs::create_directory(elsewhere.path() / "tree");
    pathtest::writeFile((elsewhere.path() / "tree" / "file").string(), "keep");
    makeEntry("old_1", 8 * 86400);
    fs::create_symlink(elsewhere.path() / "victim", folder() / "old_1" / "link");
    fs::create_directory_symlink(elsewhere.path() / "tree", folder() / "old_1" / "dirlink");
    setModificationTime(folder() / "old_1", nowSeconds() - 8 * 86400);
    // A link named like a dump, pointing at a directory: not a directory itself.
    fs::create_directory_symlink(elsewhere.path() / "tree", folder() / "link_2");
    age();
    EXPECT_THAT(remaining(), UnorderedElementsAreArray({"link_2"}));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "victim"));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "tree" / "file"));
}

} // namespace crashreportagingtest
