#include <agent/supportalert/SupportAlertManager.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>

#include <LogTestSupport.h>
#include <PathTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace supportalertmanagertest {

namespace fs = std::filesystem;
using agent::supportalert::SupportAlertManager;

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SupportAlertManagerTest : public ::testing::Test {
protected:
    SupportAlertManagerTest() { m_debug.cell()->set(true); }

    std::unique_ptr<SupportAlertManager> makeManager(const std::string& storedDir,
                                                     const std::string& logDir)
    {
        return std::make_unique<SupportAlertManager>(&m_log, m_debug, storedDir, logDir);
    }
    std::unique_ptr<SupportAlertManager> makeManager()
    {
        return makeManager(dir().string(), dir().string());
    }
    const fs::path& dir() const { return m_scratch.path(); }
    fs::path store() const { return dir() / "supportalertstore"; }

    pathtest::ScratchDirectory m_scratch;
    logtest::RecordingLog m_log;
    util::RuntimeProperty<bool> m_debug;
    agent::communication::MessageAllocator m_allocator{1 << 20};
};

TEST_F(SupportAlertManagerTest, SaveWritesTheNamesInByteOrderAndLoadRestoresThem)
{
    auto manager = makeManager();
    fs::create_directory(dir() / "bb");
    fs::create_directory(dir() / "a");
    manager->addArtifact("bb");
    manager->addArtifact("a");
    manager->saveState(m_allocator);

    // Each name a CrushArtifact whose fileName carries only its value.
    const std::string expected("\x0a\x05\x0a\x03\x12\x01"
                               "a"
                               "\x0a\x06\x0a\x04\x12\x02"
                               "bb",
                               15);
    EXPECT_EQ(readBytes(store()), expected);
    EXPECT_EQ(pathtest::modeOf(store().string()), 0600);
    EXPECT_FALSE(manager->isChanged());
    EXPECT_EQ(manager->toString(), "(storedDir=" + dir().string() + ", supportAlertLogDir=" +
                                       dir().string() + ", changed=0, artifacts={\"a\", \"bb\"})");

    auto loaded = makeManager();
    loaded->loadState(m_allocator);
    EXPECT_EQ(loaded->artifactCount(), 2U);
    EXPECT_TRUE(loaded->containsArtifact("a"));
    EXPECT_TRUE(loaded->containsArtifact("bb"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 3)
        << "no temporary file is left behind";
}

TEST_F(SupportAlertManagerTest, OnlyAChangeMakesASaveAndOnlyStoredExistingNamesAreLoaded)
{
    auto manager = makeManager();
    manager->addArtifact("gone");
    manager->addArtifact("kept");
    manager->saveState(m_allocator);
    const std::string saved = readBytes(store());

    // Adding what is there and removing what is not change nothing, so nothing is written.
    manager->addArtifact("kept");
    manager->removeArtifact("absent");
    EXPECT_FALSE(manager->isChanged());
    manager->saveState(m_allocator);
    EXPECT_EQ(readBytes(store()), saved);

    fs::create_directory(dir() / "kept");
    fs::create_directory(dir() / "new");
    auto loaded = makeManager();
    loaded->addArtifact("previous");
    loaded->loadState(m_allocator);
    EXPECT_FALSE(loaded->containsArtifact("gone")) << "its directory is missing";
    EXPECT_FALSE(loaded->containsArtifact("new")) << "present but never stored";
    EXPECT_FALSE(loaded->containsArtifact("previous")) << "the set is replaced";
    EXPECT_TRUE(loaded->containsArtifact("kept"));
}

TEST_F(SupportAlertManagerTest, EmptyDirectoriesDisableLoadAndSave)
{
    for (const auto& [stored, logDir] :
         {std::pair<std::string, std::string>{"", dir().string()}, {dir().string(), ""}}) {
        auto manager = makeManager(stored, logDir);
        manager->addArtifact("x");
        manager->saveState(m_allocator);
        manager->loadState(m_allocator);
        EXPECT_FALSE(fs::exists(store()));
        EXPECT_TRUE(manager->containsArtifact("x"));
    }
}

TEST_F(SupportAlertManagerTest, TheSizeLimitIsTenMebibytes)
{
    struct Case {
        off_t size;
        bool warned;
    };
    for (const Case c : {Case{10485760, false}, Case{10485761, true}}) {
        const int fd = ::open(store().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ::close(fd);
        logtest::RecordingLog log;
        SupportAlertManager manager(&log, m_debug, dir().string(), dir().string());
        manager.loadState(m_allocator);
        const std::string warning =
            "Crash history file " + store().string() + " size 10 is bigger than 10MB";
        EXPECT_EQ(log.contains(warning, util::Log::LEVEL_WARNING), c.warned) << c.size;
        // A file within the limit is read: its zeros are no valid list.
        EXPECT_EQ(log.contains("Unable to load crash alert data from file: " + store().string(),
                               util::Log::LEVEL_INFO),
                  !c.warned)
            << c.size;
    }
}

TEST_F(SupportAlertManagerTest, MissingEmptyAndUndecodableStores)
{
    auto manager = makeManager();
    manager->addArtifact("kept");
    manager->loadState(m_allocator);
    EXPECT_TRUE(m_log.contains("SupportAlertManager::loadState: File " + store().string() +
                                   " doesn't exist.",
                               util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(manager->containsArtifact("kept")) << "a missing store leaves the set alone";

    pathtest::writeFile(store().string(), "");
    manager->loadState(m_allocator);
    EXPECT_EQ(manager->artifactCount(), 0U) << "an empty store is an empty list";

    // A CrushArtifact without a fileName is skipped.
    fs::create_directory(dir() / "a");
    pathtest::writeFile(store().string(), std::string("\x0a\x00\x0a\x05\x0a\x03\x12\x01"
                                                      "a",
                                                      9));
    manager->loadState(m_allocator);
    EXPECT_TRUE(manager->containsArtifact("a"));
}

TEST_F(SupportAlertManagerTest, APlantedLinkAtTheStoreIsNeitherFollowedNorRead)
{
    pathtest::ScratchDirectory elsewhere;
    const fs::path target = elsewhere.path() / "victim";
    pathtest::writeFile(target.string(), "precious");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, store());

    auto manager = makeManager();
    manager->addArtifact("x");
    manager->saveState(m_allocator);
    EXPECT_EQ(readBytes(target), "precious");
    EXPECT_EQ(pathtest::modeOf(target.string()), 0644);
    EXPECT_FALSE(fs::is_symlink(store())) << "the link itself is replaced";
    EXPECT_EQ(pathtest::modeOf(store().string()), 0600);

    // A store that is a link to a valid store elsewhere is not loaded.
    fs::create_directory(dir() / "x");
    fs::rename(store(), elsewhere.path() / "store");
    fs::create_symlink(elsewhere.path() / "store", store());
    auto loaded = makeManager();
    loaded->loadState(m_allocator);
    EXPECT_EQ(loaded->artifactCount(), 0U);
    EXPECT_TRUE(m_log.contains("Unable to open crash alert history file " + store().string(),
                               util::Log::LEVEL_WARNING));
}

// The store lives in the dump folder, which every local user may write: a store of another
// user (which could hide their dumps from the report, or read ours) is not loaded.
TEST_F(SupportAlertManagerTest, AStoreOfAnotherUserIsNotLoaded)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the store to another user";
    }
    fs::create_directory(dir() / "hidden");
    auto manager = makeManager();
    manager->addArtifact("hidden");
    manager->saveState(m_allocator);
    ASSERT_EQ(::chown(store().c_str(), pathtest::kOtherUser, pathtest::kOtherUser), 0);

    auto loaded = makeManager();
    loaded->loadState(m_allocator);
    EXPECT_EQ(loaded->artifactCount(), 0U);
    EXPECT_TRUE(m_log.contains("Unable to open crash alert history file " + store().string(),
                               util::Log::LEVEL_WARNING));
}

TEST_F(SupportAlertManagerTest, AFailedWriteKeepsTheSetChangedUntilAWriteSucceeds)
{
    // A non-empty directory at the store's name: the store cannot be replaced.
    fs::create_directories(store() / "blocker");
    auto manager = makeManager();
    manager->addArtifact("x");
    manager->saveState(m_allocator);
    EXPECT_TRUE(manager->isChanged());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
        << "the temporary file is removed again";

    fs::remove_all(store());
    manager->saveState(m_allocator);
    EXPECT_FALSE(manager->isChanged());
    fs::create_directory(dir() / "x");
    auto loaded = makeManager();
    loaded->loadState(m_allocator);
    EXPECT_TRUE(loaded->containsArtifact("x"));
}

TEST_F(SupportAlertManagerTest, AnExhaustedAllocatorThrowsAndKeepsTheSetChanged)
{
    agent::communication::MessageAllocator tiny(256);
    auto manager = makeManager();
    for (int i = 0; i < 20; ++i) {
        manager->addArtifact("artifact-" + std::to_string(i));
    }
    EXPECT_THROW(manager->saveState(tiny), agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(tiny.getAllocatedSize(), 0U) << "the partial list is given back";
    EXPECT_TRUE(manager->isChanged());
    EXPECT_FALSE(fs::exists(store()));
}

} // namespace supportalertmanagertest
