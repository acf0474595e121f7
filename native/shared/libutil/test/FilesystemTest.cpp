/*
 * Runs StdFilesystem against the real file system and compares its results, error texts and
 * permission bits with what the tests expect. The fixture gives each test its own scratch
 * directory and StdFilesystem, and the expected trees are mostly built and checked with
 * std::filesystem or plain system calls, so the class under test is not its own witness. Failures
 * pass through runtimeErrorOf, which turns exceptions into comparable strings, and listings
 * through drainIterator. The test that asks for the root directory runs in a forked child, because
 * chroot changes the whole calling process.
 */
#include "ForkTestSupport.h"
#include "PathTestSupport.h"

#include <agent/filesystem/StdFilesystem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ios>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;
using agent::filesystem::StdFilesystem;
using pathtest::makeDirectoryWithMode;
using pathtest::modeOf;
using pathtest::ScratchDirectory;
using pathtest::UmaskGuard;
using pathtest::writeFile;
using ::testing::UnorderedElementsAre;

// The message of the std::runtime_error the call throws; empty when it throws nothing.
template <class Call>
std::string runtimeErrorOf(Call&& call)
{
    try {
        call();
    } catch (const fs::filesystem_error& e) {
        // filesystem_error derives from runtime_error, so it has to be caught first. The prefix
        // keeps the two apart: a test that expects the bare text "... does not exist" fails if a
        // filesystem_error carries it.
        return std::string("filesystem_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// Calls next() until it gives an empty optional, which leaves the iterator at its end for the
// caller. The set drops the listing order, which the file system does not promise.
std::set<std::string> drainIterator(agent::filesystem::DirectoryIteratorInterface& iterator)
{
    std::set<std::string> paths;
    while (auto path = iterator.next()) {
        paths.insert(path->string());
    }
    return paths;
}

class AgentFilesystemTest : public ::testing::Test {
protected:
    ScratchDirectory m_scratch;
    StdFilesystem m_fs;
};

TEST_F(AgentFilesystemTest, RemovalsThatFindNothingThrow)
{
    const std::string missing = m_scratch / "missing";
    EXPECT_EQ(missing + " does not exist", runtimeErrorOf([&] { m_fs.removeFile(missing); }));
    std::error_code ec;
    // With an error code, a missing path is an ordinary false and not an error, whereas removeFile
    // throws for the same path.
    EXPECT_FALSE(m_fs.remove(missing, ec));
    EXPECT_FALSE(ec);

    const std::string file = m_scratch / "file";
    writeFile(file, "x");
    m_fs.removeFile(file);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AgentFilesystemTest, RemoveAllRefusesTheRoot)
{
    // The root directory is asked for inside a child jailed in a scratch directory, so that a
    // broken refusal costs the scratch directory, not the machine. The marker tells.
    const std::string jail = m_scratch / "jail";
    fs::create_directory(jail);
    writeFile(jail + "/marker", "still here");
    const pid_t child = forktest::forkChild([&] {
        // chroot leaves the working directory where it was, so chdir must follow it. Status 77
        // means the jail could not be set up; it differs from 1, a wrong answer, and from 99,
        // which forkChild uses for an escaped exception.
        if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) {
            return 77;
        }
        // Four spellings of the root: the parent of the root is the root itself, so "/.." counts
        // too. The expected message repeats the spelling as given, so "/." must not come back as
        // "/".
        for (const char* root : {"/", "/.", "/..", "//"}) {
            if (runtimeErrorOf([&] { m_fs.removeAll(root); }) !=
                std::string(root) + " tried to remove root or empty path") {
                return 1;
            }
        }
        return 0;
    });
    // forkChild gives -1 when fork fails, and waitpid would take -1 as "any child", so this check
    // comes before the wait.
    ASSERT_GT(child, 0);
    const int status = forktest::waitChild(child);
    // Checked before the skip, so the marker must survive whether or not the jail could be
    // entered.
    EXPECT_TRUE(fs::exists(jail + "/marker"));
    if (status == 77) {
        GTEST_SKIP() << "no chroot here: the root directory is not asked for";
    }
    EXPECT_EQ(0, status);
}

TEST_F(AgentFilesystemTest, RemoveAllRemovesTreesButNotWhatLinksPointTo)
{
    EXPECT_THROW(m_fs.removeAll(""), fs::filesystem_error);
    // Stricter than std::filesystem::remove_all, which counts a missing path as zero removals
    // without an error.
    EXPECT_THROW(m_fs.removeAll(m_scratch / "missing"), fs::filesystem_error);

    const std::string tree = m_scratch / "tree";
    fs::create_directories(tree + "/a/b");
    writeFile(tree + "/a/b/file", "x");
    m_fs.removeAll(tree);
    EXPECT_FALSE(fs::exists(tree));

    // A link goes, what it points to stays.
    const std::string target = m_scratch / "target";
    fs::create_directories(target + "/inner");
    const std::string link = m_scratch / "link";
    fs::create_directory_symlink(target, link);
    m_fs.removeAll(link);
    // symlink_status looks at the link itself. A plain exists() follows it and would also say
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target + "/inner"));
}

TEST_F(AgentFilesystemTest, CreatedDirectoriesGet0755WhateverTheUmask)
{
    // Under this umask mkdir can give at most 0777 & ~077 = 0700, so the 0755 expected below needs
    // the mode to be set apart from the umask.
    UmaskGuard umask(077);
    const std::string a = m_scratch / "a";
    makeDirectoryWithMode(a, 0700);

    EXPECT_TRUE(m_fs.createDirectories(a + "/b/c"));
    // The parent that was already there keeps 0700; the levels created beneath it get 0755.
    EXPECT_EQ(0700, modeOf(a));
    EXPECT_EQ(0755, modeOf(a + "/b"));
    EXPECT_EQ(0755, modeOf(a + "/b/c"));
    EXPECT_FALSE(m_fs.createDirectories(a + "/b/c"));

    EXPECT_TRUE(m_fs.createDirectory(a + "/d"));
    EXPECT_EQ(0755, modeOf(a + "/d"));
    // A directory that was there keeps its mode.
    EXPECT_FALSE(m_fs.createDirectory(a));
    EXPECT_EQ(0700, modeOf(a));
}

// Another user, in a directory that anyone may write (no sticky bit), swaps each new directory
// for a link to a directory of ours as soon as it appears, hoping that the mode meant for the
// new directory lands on the link's target.
TEST_F(AgentFilesystemTest, ModesOfNewDirectoriesNeverReachALinkSwappedIn)
{
    const std::string shared = m_scratch / "shared";
    makeDirectoryWithMode(shared, 0777);
    const std::string victim = m_scratch / "private";
    makeDirectoryWithMode(victim, 0700);
    const std::string target = shared + "/new";

    struct Case {
        const char* name;
        std::function<void()> create;
    };
    // The trailing slash matters: it makes path lookup follow a link in the last component.
    const Case cases[] = {
        {"createDirectory", [&] { m_fs.createDirectory(target); }},
        {"createDirectories", [&] { m_fs.createDirectories(target + "/"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // rmdir succeeds on an empty directory and fails on a link, so success means the
                // new directory had just appeared and its name is now free for the link.
                if (::rmdir(target.c_str()) == 0) {
                    (void)::symlink(victim.c_str(), target.c_str());
                }
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int attempts = 0;
        // Each case ends after 20000 attempts, after three seconds, or as soon as the watched
        // directory's mode changes.
        while (attempts < 20000 && std::chrono::steady_clock::now() < end &&
               modeOf(victim) == 0700) {
            ++attempts;
            try {
                c.create();
            } catch (const std::exception&) {
                // Refusing the link is fine.
            }
            ::unlink(target.c_str());
            ::rmdir(target.c_str());
        }
        // Must come before join, since the thread loops until it sees the flag.
        stop = true;
        attacker.join();
        EXPECT_EQ(0700, modeOf(victim)) << "after " << attempts << " attempts";
        ::chmod(victim.c_str(), 0700);
        ::unlink(target.c_str());
        ::rmdir(target.c_str());
    }
}

TEST_F(AgentFilesystemTest, StatusOfMissingPathsThrowsUnlessAnErrorCodeIsTaken)
{
    const std::string missing = m_scratch / "missing";
    EXPECT_EQ(missing + " does not exist", runtimeErrorOf([&] { m_fs.status(missing); }));
    EXPECT_EQ(missing + " does not exist", runtimeErrorOf([&] { m_fs.symlinkStatus(missing); }));
    std::error_code ec;
    EXPECT_EQ(fs::file_type::not_found, m_fs.status(missing, ec).type());
    EXPECT_FALSE(m_fs.exists(missing));
    // Starts with a stale error, so the check below proves that exists() clears the code and does
    // not merely leave it alone.
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(m_fs.exists(missing, ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(m_fs.isDirectory(missing, ec));

    // A dangling link exists as a link only.
    const std::string dangling = m_scratch / "dangling";
    fs::create_symlink(missing, dangling);
    EXPECT_EQ(fs::file_type::symlink, m_fs.symlinkStatus(dangling).type());
    // status() follows the link, yet the message names the link that was asked for, not its
    // missing target.
    EXPECT_EQ(dangling + " does not exist", runtimeErrorOf([&] { m_fs.status(dangling); }));

    EXPECT_TRUE(m_fs.isDirectory(m_scratch.path()));
    EXPECT_FALSE(m_fs.isBlockFile(m_scratch.path()));
}

TEST_F(AgentFilesystemTest, ModificationTimeIsTheStatSeconds)
{
    const std::string file = m_scratch / "file";
    writeFile(file, "x");
    // The first entry is the access time, the second the modification time. With 999999999
    // nanoseconds, rounding would give 1234567891; the expected 1234567890 shows that the fraction
    // is cut off.
    const struct timespec times[2] = {{1234567890, 0}, {1234567890, 999999999}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    EXPECT_EQ(1234567890, m_fs.modificationTimeSeconds(file));

    const std::string missing = m_scratch / "missing";
    EXPECT_EQ("Failed to stat " + missing + ": " + std::strerror(ENOENT),
              runtimeErrorOf([&] { m_fs.modificationTimeSeconds(missing); }));
}

TEST_F(AgentFilesystemTest, IteratorsListEachEntryOnce)
{
    const std::string empty = m_scratch / "empty";
    fs::create_directory(empty);
    EXPECT_FALSE(m_fs.createDirectoryIterator(empty, 0)->next().has_value());
    EXPECT_FALSE(m_fs.createRecursiveDirectoryIterator(empty, 0)->next().has_value());
    // The error comes when the iterator is created, not at the first next().
    EXPECT_THROW(m_fs.createDirectoryIterator(m_scratch / "missing", 0), fs::filesystem_error);

    const std::string root = m_scratch / "root";
    fs::create_directories(root + "/sub");
    writeFile(root + "/one", "1");
    writeFile(root + "/sub/two", "2");
    auto flat = m_fs.createDirectoryIterator(root, 0);
    EXPECT_THAT(drainIterator(*flat), UnorderedElementsAre(root + "/one", root + "/sub"));
    EXPECT_FALSE(flat->next().has_value()); // stays at its end
    auto deep = m_fs.createRecursiveDirectoryIterator(root, 0);
    EXPECT_THAT(drainIterator(*deep),
                UnorderedElementsAre(root + "/one", root + "/sub", root + "/sub/two"));
}

TEST_F(AgentFilesystemTest, FilesOpenAsStreamsThatReportFailure)
{
    const std::string path = m_scratch / "file";
    {
        auto file = m_fs.openFile(path, static_cast<int>(std::ios::out | std::ios::binary));
        ASSERT_FALSE(file->failed());
        file->outputStream() << "line one\n";
        // Buffered output may reach the file only at close, so failed() is asked again afterwards
        // to catch a late write error.
        file->close();
        EXPECT_FALSE(file->failed());
    }
    auto file = m_fs.openFile(path, static_cast<int>(std::ios::in));
    std::string line;
    std::getline(file->inputStream(), line);
    EXPECT_EQ("line one", line);

    // A failed open does not throw; the caller gets an object and has to ask failed().
    EXPECT_TRUE(m_fs.openFile(m_scratch / "missing", static_cast<int>(std::ios::in))->failed());
}

TEST_F(AgentFilesystemTest, CopyFileOverwritesAndMoveFileRenames)
{
    const std::string from = m_scratch / "from";
    const std::string to = m_scratch / "to";
    writeFile(from, "new");
    // Longer than the new content, 11 bytes against 3, so a size of 3 after the copy shows that no
    // tail of the old content is left.
    writeFile(to, "old content");
    EXPECT_TRUE(m_fs.copyFile(from, to));
    EXPECT_EQ(3U, m_fs.fileSize(to));

    const std::string moved = m_scratch / "moved";
    m_fs.moveFile(to, moved);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(3U, fs::file_size(moved));
}

} // namespace
