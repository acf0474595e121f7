#include "PathTestSupport.h"

#include <util/file/OpenNoFollow.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using pathtest::ScratchDirectory;
using pathtest::WorkingDirectoryGuard;
using pathtest::writeFile;
using util::file::openNoFollow;

// The content behind a descriptor, which it closes.
std::string readAndClose(int fd)
{
    std::string content;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

class UtilFileOpenNoFollowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_scratch / "dir/sub");
        writeFile(m_scratch / "dir/sub/file.txt", "real");
        writeFile(m_scratch / "secret.txt", "secret");
        writeFile(m_scratch / "dir/twice.txt", "twice");
        fs::create_hard_link(m_scratch / "dir/twice.txt", m_scratch / "dir/twiceAgain.txt");
        fs::create_hard_link(m_scratch / "secret.txt", m_scratch / "dir/hardToSecret.txt");
        fs::create_directory_symlink(m_scratch / "dir/sub", m_scratch / "dir/linkDir");
        fs::create_symlink(m_scratch / "secret.txt", m_scratch / "dir/linkFile");
        fs::create_directory_symlink(m_scratch / "dir", m_scratch / "linkTop");
    }

    ScratchDirectory m_scratch;
};

TEST_F(UtilFileOpenNoFollowTest, OpensAFileReachedThroughRealDirectories)
{
    const int fd = openNoFollow(m_scratch / "dir/sub/file.txt");
    ASSERT_GE(fd, 0);
    EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ("real", readAndClose(fd));

    WorkingDirectoryGuard cwd(m_scratch.path());
    const int relative = openNoFollow("dir/./sub/../sub/file.txt");
    ASSERT_GE(relative, 0);
    EXPECT_EQ("real", readAndClose(relative));
}

TEST_F(UtilFileOpenNoFollowTest, RefusesLinksDirectoriesAndSharedFiles)
{
    const char* refused[] = {
        "dir/linkDir/file.txt", // a link among the directories
        "linkTop/sub/file.txt", // ... at the top
        "dir/linkFile",         // the file itself is a link
        "dir/sub",              // a directory
        "dir/sub/",             // ... named with a trailing separator
        "dir/twice.txt",        // two hard links
        "dir/hardToSecret.txt", // a hard link to a file elsewhere
        "dir/missing.txt",      // nothing there
        "dir/sub/file.txt/x",   // a file used as a directory
    };
    for (const char* path : refused) {
        const int fd = openNoFollow(m_scratch / path);
        EXPECT_EQ(-1, fd) << path;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    EXPECT_EQ(-1, openNoFollow(""));
    EXPECT_EQ(-1, openNoFollow("/"));
}

// No descriptor of the walk is left open, whatever the outcome.
TEST_F(UtilFileOpenNoFollowTest, LeavesNoDescriptorBehind)
{
    const int probeBefore = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probeBefore, 0);
    ::close(probeBefore);
    for (const char* path : {"dir/sub/file.txt", "dir/linkDir/file.txt", "dir/sub", "dir/twice.txt",
                             "dir/missing.txt"}) {
        const int fd = openNoFollow(m_scratch / path);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const int probeAfter = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(probeBefore, probeAfter) << "the lowest free descriptor moved";
    ::close(probeAfter);
}

// Only the front the caller vouches for is taken as named; below it a folder swapped for a link
// (after a listing, say) leads nowhere, and ".." cannot climb out.
TEST_F(UtilFileOpenNoFollowTest, BeneathFollowsOnlyTheTrustedFront)
{
    const std::string top = m_scratch / "linkTop"; // the trusted front is a link
    struct Case {
        std::string path;
        std::size_t trusted;
        const char* content; // null: refused
    };
    const Case cases[] = {
        {top + "/sub/file.txt", top.size(), "real"},
        {top + "//sub/file.txt", top.size(), "real"},
        {top + "/linkDir/file.txt", top.size(), nullptr},     // a link below the front
        {top + "/linkFile", top.size(), nullptr},             // the file is a link
        {top + "/twice.txt", top.size(), nullptr},            // two hard links
        {top + "/sub/../../secret.txt", top.size(), nullptr}, // climbing out
        {top + "/sub", top.size(), nullptr},                  // a directory
        // No usable front: like openFileNoFollow, the folders are taken as named.
        {top + "/linkDir/file.txt", 0, "real"},
        {top + "/linkDir/file.txt", top.size() - 1, "real"},
        {top + "/linkFile", 0, nullptr},
    };
    for (const Case& c : cases) {
        const int fd = util::file::openFileBeneath(c.path, c.trusted);
        if (c.content == nullptr) {
            EXPECT_EQ(-1, fd) << c.path << " trusted " << c.trusted;
            if (fd >= 0) {
                ::close(fd);
            }
        } else {
            ASSERT_GE(fd, 0) << c.path << " trusted " << c.trusted;
            EXPECT_EQ(c.content, readAndClose(fd)) << c.path;
        }
    }

    // The swap itself: listed through a real folder, which is then replaced by a link.
    fs::rename(m_scratch / "dir/sub", m_scratch / "dir/was");
    fs::create_directories(m_scratch / "elsewhere");
    writeFile(m_scratch / "elsewhere/file.txt", "secret");
    fs::create_directory_symlink(m_scratch / "elsewhere", m_scratch / "dir/sub");
    const std::string front = m_scratch / "dir";
    EXPECT_EQ(-1, util::file::openFileBeneath(front + "/sub/file.txt", front.size()));
    EXPECT_EQ(ELOOP == errno || ENOTDIR == errno, true) << errno;
}

} // namespace
