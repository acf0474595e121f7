/*
 * Exercises the file helpers against real files in scratch directories: whole and ranged reads,
 * saves that replace a file through a temporary one, copies, status queries, the writability probe
 * and private directories. Much of it plants links, FIFOs or files of other owners where a helper
 * will look, then checks both the reported error and that nothing else was touched. Calls that
 * could block for ever run in forked children, whose exit code carries the verdict back to the
 * test. Tests of pool-based functions need APR initialized before a pool is made. Some cases
 * change file owners and so need root.
 */
#include "ForkTestSupport.h"
#include "PathTestSupport.h"

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/DirectoryEntry.h>
#include <util/FileInfo.h>
#include <util/IllegalArgumentException.h>
#include <util/IndexOutOfBoundsException.h>
#include <util/file/File.h>
#include <util/file/MMap.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pathtest::modeOf;
using pathtest::ScratchDirectory;
using pathtest::UmaskGuard;
using pathtest::writeFile;
using ::testing::HasSubstr;
using util::LinkPolicy;

// Bytes that differ from position to position, so that a chunk read to the wrong place shows.
std::string patterned(std::size_t size)
{
    // The i / 251 term breaks the period of 256 that i * 131 alone would have: position 0 gives 0,
    // and position 256 gives 33536 + 1, whose low byte is 1. Without it, blocks swapped at a
    // distance of 256 or a multiple of it would look the same.
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return content;
}

// The names in a directory, "." and ".." excluded.
std::set<std::string> namesIn(const fs::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// readFile

TEST(UtilFileReadTest, ReadsWholeFilesAroundEveryBufferSize)
{
    ScratchDirectory scratch;
    // Around the smallest buffer, the size up to which a first buffer is replaced, the largest
    // buffer, and beyond.
    for (std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 43689UL, 43690UL, 65535UL, 65536UL,
                             65537UL, 100000UL, 300001UL}) {
        SCOPED_TRACE(size);
        const std::string path = scratch / ("f" + std::to_string(size));
        const std::string content = patterned(size);
        writeFile(path, content);
        for (LinkPolicy policy : {LinkPolicy::FOLLOW, LinkPolicy::NO_FOLLOW}) {
            const std::string read = util::file::readFile(path.c_str(), policy);
            EXPECT_EQ(content, read);
            if (size > 15) { // beyond the string's inline storage
                // The returned string must carry no spare room, so a read buffer larger than the
                // content may not be handed out as it is.
                EXPECT_EQ(read.size(), read.capacity());
            }
        }
    }
}

TEST(UtilFileReadTest, ReadsFilesWhoseSizeIsUnknown)
{
    // /proc reports a size of 0 for files that have content.
    const std::string status = util::file::readFile("/proc/self/status", LinkPolicy::FOLLOW);
    EXPECT_THAT(status, HasSubstr("Pid:"));
}

// Whatever the link policy, only a regular file is read: a FIFO planted at the path would block
// the open (or the reads) for ever, and a device such as /dev/zero never ends. Each case runs in
// a child that is killed when it hangs.
TEST(UtilFileReadTest, SpecialFilesAreRefusedAtOnceWhateverThePolicy)
{
    util::AprInitializer apr;
    ScratchDirectory scratch;
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    const std::string target = scratch / "copy";
    const std::string refused = "not a regular file";

    // Each entry answers true only for the expected refusal. A call that succeeds or fails with
    // another message or status gives false, which the child turns into exit code 1.
    struct Case {
        std::string name;
        std::function<bool()> refusedAtOnce;
    };
    // Compares the whole message, so a refusal for another reason, such as a failed open, does not
    // pass as this one.
    const auto readFileRefuses = [&](const std::string& path, LinkPolicy policy) {
        try {
            (void)util::file::readFile(path.c_str(), policy);
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "Error opening file '" + path + "': " + refused;
        }
        return false;
    };
    // Makes a pool for each call inside the child and checks only the status: the pool-based
    // functions report a file of the wrong kind as EINVAL, where readFile puts the reason into its
    // text.
    const auto aprRefuses = [&](const std::function<void(apr_pool_t*)>& call) {
        util::AprPool pool;
        try {
            call(pool);
        } catch (const util::AprException& e) {
            return e.getStatus() == EINVAL;
        }
        return false;
    };
    const Case cases[] = {
        {"readFile FIFO follow", [&] { return readFileRefuses(fifo, LinkPolicy::FOLLOW); }},
        {"readFile FIFO no-follow", [&] { return readFileRefuses(fifo, LinkPolicy::NO_FOLLOW); }},
        {"readFile /dev/zero follow",
         [&] { return readFileRefuses("/dev/zero", LinkPolicy::FOLLOW); }},
        {"load FIFO follow",
         [&] {
             return aprRefuses([&](apr_pool_t* pool) {
                 (void)util::file::load(fifo, pool, 0, 16, LinkPolicy::FOLLOW);
             });
         }},
        {"loadBytes /dev/zero follow",
         [&] {
             return aprRefuses([&](apr_pool_t* pool) {
                 (void)util::file::loadBytes("/dev/zero", pool, 0, 16, LinkPolicy::FOLLOW);
             });
         }},
        {"copy from FIFO",
         [&] {
             return aprRefuses(
                 [&](apr_pool_t* pool) { util::file::copy(fifo, target, 0x600, pool); });
         }},
        {"map FIFO",
         [&] { return aprRefuses([&](apr_pool_t* pool) { util::file::MMap map(fifo, pool); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda's result becomes the child's exit code, 0 for a proper refusal. A helper that
        // blocks on the FIFO or reads /dev/zero without end therefore costs one child and not the
        // whole test run.
        const pid_t child = forktest::forkChild([&] { return c.refusedAtOnce() ? 0 : 1; });
        ASSERT_GT(child, 0);
        EXPECT_EQ(0, forktest::waitChild(child, 5000));
    }
}

// /proc files report a size of 0 but are regular: they read to their end. Every read stops at
// its cap, also where the size says nothing.
TEST(UtilFileReadTest, ReadsStopAtTheSizeCap)
{
    const std::string maps = util::file::readFile("/proc/self/maps", LinkPolicy::FOLLOW);
    // Makes sure the file really holds more than 64 bytes; otherwise the capped read below could
    // succeed for a good reason.
    EXPECT_GT(maps.size(), 64U);
    try {
        (void)util::file::readFile("/proc/self/maps", LinkPolicy::FOLLOW, 64);
        // FAIL records the failure and returns without throwing, so the handler below cannot
        // mistake it for the expected exception.
        FAIL() << "read past the cap";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Error reading file '/proc/self/maps': larger than 64 bytes", e.what());
    }

    ScratchDirectory scratch;
    const std::string file = scratch / "big";
    writeFile(file, patterned(1000));
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and are refused with a cap of 999.
    EXPECT_EQ(patterned(1000), util::file::readFile(file.c_str(), LinkPolicy::NO_FOLLOW, 1000));
    EXPECT_THROW((void)util::file::readFile(file.c_str(), LinkPolicy::NO_FOLLOW, 999),
                 std::runtime_error);
    // The default cap holds for a file that says it is larger (sparse: nothing is written).
    ASSERT_EQ(0, ::truncate(file.c_str(), static_cast<off_t>(util::file::kMaxReadFileSize) + 1));
    EXPECT_THROW((void)util::file::readFile(file.c_str(), LinkPolicy::FOLLOW), std::runtime_error);
}

TEST(UtilFileReadTest, LinkPolicyDecidesAboutLinksAndFailuresNameTheFile)
{
    ScratchDirectory scratch;
    fs::create_directories(scratch.path() / "real");
    writeFile(scratch / "real/file", "content");
    fs::create_symlink(scratch / "real/file", scratch / "fileLink");
    fs::create_directory_symlink(scratch / "real", scratch / "dirLink");
    // The second name raises the link count of real/file to 2, which is why even its plain path is
    // refused without following links until the name is removed further down.
    fs::create_hard_link(scratch / "real/file", scratch / "hard");

    const std::string refused[] = {
        scratch / "real/file", // has a second hard link now
        scratch / "fileLink",
        scratch / "dirLink/file",
        scratch / "hard",
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ("content", util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
        try {
            (void)util::file::readFile(path.c_str(), LinkPolicy::NO_FOLLOW);
            FAIL() << "read through a link";
        } catch (const std::runtime_error& e) {
            // Only the start of the message is compared, since a symbolic link, a linked directory
            // on the way and a second hard link need not give the same reason.
            EXPECT_THAT(e.what(), HasSubstr("Error opening file '" + path + "': "));
        }
    }
    // With the other name gone the link count is back to 1, and the same path that was refused
    // above must now be read.
    fs::remove(scratch.path() / "hard");
    EXPECT_EQ("content",
              util::file::readFile((scratch / "real/file").c_str(), LinkPolicy::NO_FOLLOW));

    const std::string missing = scratch / "missing";
    try {
        (void)util::file::readFile(missing.c_str(), LinkPolicy::FOLLOW);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(("Error opening file '" + missing + "': No such file or directory").c_str(),
                     e.what());
    }
    // Opening a directory for reading succeeds on Linux, so the refusal has to come from a check
    // of the file type and not from the open.
    const std::string directory = scratch / "real";
    try {
        (void)util::file::readFile(directory.c_str(), LinkPolicy::FOLLOW);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(("Error opening file '" + directory + "': not a regular file").c_str(),
                     e.what());
    }
    EXPECT_THROW((void)util::file::readFile(directory.c_str(), LinkPolicy::NO_FOLLOW),
                 std::runtime_error);
}

// Optional files are read without a throw when they are not there; every other failure still
// throws as readFile does, and the message for a missing file is readFile's own.
TEST(UtilFileReadTest, ReadIfPresentAnswersOnlyAMissingFileWithoutAThrow)
{
    ScratchDirectory scratch;
    fs::create_directories(scratch.path() / "real");
    writeFile(scratch / "real/file", "content");
    fs::create_symlink(scratch / "real/file", scratch / "fileLink");
    fs::create_symlink(scratch / "gone", scratch / "danglingLink");

    const std::string missing = scratch / "missing";
    // Three ways to get "No such file or directory": the name is missing, its directory is
    // missing, or a followed link leads nowhere. All three count as absent.
    for (const std::string& path :
         {missing, std::string(scratch / "noDirectory/file"), std::string(scratch / "danglingLink")}) {
        SCOPED_TRACE(path);
        for (const LinkPolicy policy : {LinkPolicy::FOLLOW, LinkPolicy::NO_FOLLOW}) {
            if (path.ends_with("danglingLink") && policy == LinkPolicy::NO_FOLLOW) {
                continue; // a link, refused as such below
            }
            // An absent file gives nullopt, which callers can tell from an empty file, whose
            // result is an empty string.
            EXPECT_EQ(std::nullopt, util::file::readFileIfPresent(path.c_str(), policy));
        }
    }
    try {
        (void)util::file::readFile(missing.c_str(), LinkPolicy::FOLLOW);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(util::file::missingFileMessage(missing.c_str()), e.what());
    }

    EXPECT_EQ("content", util::file::readFileIfPresent((scratch / "fileLink").c_str(),
                                                       LinkPolicy::FOLLOW));
    EXPECT_EQ("content", util::file::readFileIfPresent((scratch / "real/file").c_str(),
                                                       LinkPolicy::NO_FOLLOW));
    // Each row is a failure that must not be taken for absence. The path below a regular file is
    // the subtle one: nothing exists there either, but the error is "Not a directory", so it
    // throws. The last row reads the 7 bytes of "content" with a cap of 3.
    const struct {
        std::string path;
        LinkPolicy policy;
        std::size_t maxSize;
        const char* reason;
    } refused[] = {
        {scratch / "fileLink", LinkPolicy::NO_FOLLOW, util::file::kMaxReadFileSize, "Error opening"},
        {scratch / "danglingLink", LinkPolicy::NO_FOLLOW, util::file::kMaxReadFileSize,
         "Error opening"},
        {scratch / "real", LinkPolicy::FOLLOW, util::file::kMaxReadFileSize, "not a regular file"},
        {scratch / "real/file/below", LinkPolicy::FOLLOW, util::file::kMaxReadFileSize,
         "Not a directory"},
        {scratch / "real/file", LinkPolicy::FOLLOW, 3, "larger than 3 bytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        try {
            (void)util::file::readFileIfPresent(c.path.c_str(), c.policy, c.maxSize);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
            EXPECT_THAT(e.what(), HasSubstr(c.path));
        }
    }
}

TEST(UtilFileReadTest, OwnedFileIsReadOnlyWhenRegularSingleLinkedAndOurs)
{
    ScratchDirectory scratch;
    fs::create_directories(scratch.path() / "real");
    writeFile(scratch / "real/ours", "ours");
    writeFile(scratch / "theirs", "theirs");
    // Giving a file away needs root, so the test stops here for any other user. The expected text
    // below spells the same user as 65534.
    ASSERT_EQ(0, ::chown((scratch / "theirs").c_str(), pathtest::kOtherUser,
                         pathtest::kOtherUser));
    writeFile(scratch / "linked", "linked");
    fs::create_hard_link(scratch / "linked", scratch / "second");
    fs::create_symlink(scratch / "real/ours", scratch / "link");
    fs::create_directory_symlink(scratch / "real", scratch / "dirLink");
    ASSERT_EQ(0, ::mkfifo((scratch / "fifo").c_str(), 0666));

    // What was opened is what is checked: no link at the end, one link, this user or root.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"real/ours", ""},
        {"dirLink/ours", ""}, // directories on the way are the caller's to check
        {"theirs", "owned by user 65534"},
        {"linked", "Too many links"},
        {"link", "Too many levels of symbolic links"},
        {"fifo", "not a regular file"},
        {"real", "not a regular file"},
        {"missing", "No such file or directory"},
    };
    for (const auto& [name, failure] : cases) {
        SCOPED_TRACE(name);
        const std::string path = scratch / name;
        try {
            const std::string content = util::file::readOwnedFile(path.c_str());
            // Reached only when nothing was thrown, so a file that should have been refused fails
            // here, with the missing reason shown.
            EXPECT_EQ(failure, "");
            EXPECT_EQ(content, "ours");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error opening file '" + path + "': " + failure);
        }
    }
    // The content "ours" has 4 bytes, one more than the cap of 3 given here.
    EXPECT_THROW((void)util::file::readOwnedFile((scratch / "real/ours").c_str(), 3),
                 std::runtime_error);
}

TEST(UtilFileReadTest, NoFollowRefusesAPlantedFifoWithoutWaiting)
{
    ScratchDirectory scratch;
    const std::string shared = scratch / "shared"; // writable by anyone, no sticky bit
    fs::create_directory(shared);
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
    const std::string fifo = shared + "/config";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    // In a child: a read that waits for a writer is killed there.
    const pid_t child = forktest::forkChild([&] {
        try {
            (void)util::file::readFile(fifo.c_str(), LinkPolicy::NO_FOLLOW);
            return 1;
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "Error opening file '" + fifo + "': not a regular file"
                       ? 0
                       : 2;
        }
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, forktest::waitChild(child));
}

// ---------------------------------------------------------------------------------------------
// Fixture with APR for the pool-based functions

TEST(UtilFileReadTest, OwnedFilesOnlyFromThisUserOrRootAndWritableByNoOneElse)
{
    const ScratchDirectory scratch;
    const std::string file = scratch / "cache";
    writeFile(file, "cached");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(util::file::readOwnedFile(file), "cached");

    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string reason;
    };
    // Each change spoils one property of a file that would otherwise be accepted: 0664 adds the
    // write bit of the group and 0646 the one for others. The two link cases expect only the
    // general prefix, while the first three name their reason.
    const std::vector<Case> cases = {
        {"group-writable", [](const std::string& p) { ::chmod(p.c_str(), 0664); },
         "writable by group or others"},
        {"others-writable", [](const std::string& p) { ::chmod(p.c_str(), 0646); },
         "writable by group or others"},
        // Tests run as root, who may hand the file to someone else.
        {"another owner", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0); },
         "owned by user 65534"},
        {"a link", [&](const std::string& p) {
             fs::remove(p);
             fs::create_symlink(scratch / "target", p);
         },
         "Error opening file"},
        {"a second hard link", [&](const std::string& p) {
             ASSERT_EQ(::link(p.c_str(), (scratch / "second").c_str()), 0);
         },
         "Error opening file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round starts from new files, because the previous one may have left another owner,
        // a link in place of the file or a second hard link. Removing a name that does not exist
        // is no error for fs::remove, so the first round passes here as well.
        fs::remove(scratch / "second");
        fs::remove(file);
        writeFile(scratch / "target", "planted");
        writeFile(file, "cached");
        // Sets the mode explicitly, so that the umask of the test run cannot add or hide the write
        // bits the cases are about.
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        c.change(file);
        try {
            util::file::readOwnedFile(file);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + file + "'"));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    // The size cap holds as for any read.
    writeFile(file, std::string(100, 'x'));
    EXPECT_THROW(util::file::readOwnedFile(file, 99), std::runtime_error);
}

// Shared by the load, save and query tests through aliases, which give each group its own suite
// name over the same fixture.
class UtilFileAprTest : public ::testing::Test {
protected:
    // Declared before the pool on purpose: members are built in this order and destroyed in
    // reverse, so the pool is created after APR starts and is gone before APR is shut down.
    util::AprInitializer m_apr;
    util::AprPool m_pool;
    ScratchDirectory m_scratch;
};

using UtilFileLoadTest = UtilFileAprTest;

TEST_F(UtilFileLoadTest, ReadsTheRangeThatExists)
{
    const std::string path = m_scratch / "data";
    // Comes to 3145745 bytes, three full chunks and a rest of 17, so both the loop over chunks and
    // the short last one are used.
    const std::string content = patterned(3 * 1024 * 1024 + 17); // several 1 MiB chunks
    writeFile(path, content);
    const std::string small = m_scratch / "small";
    writeFile(small, "0123456789");

    struct Case {
        std::string path;
        apr_off_t offset;
        apr_size_t length;
        std::string expected;
    };
    // A length beyond the end is cut to what is there, and an offset equal to the size gives an
    // empty result. The value -1 becomes the largest apr_size_t, so adding it to the offset would
    // wrap around. The last row starts at byte 1048575 and ends before 2097153: the last byte of
    // the first MiB, the whole second one and the first byte of the third.
    const Case cases[] = {
        {small, 0, 10, "0123456789"},
        {small, 3, 4, "3456"},
        {small, 5, 100, "56789"}, // only the rest
        {small, 10, 5, ""},       // offset at the end
        {small, 4, 0, ""},
        {path, 0, content.size(), content},
        {path, 1000, static_cast<apr_size_t>(-1), content.substr(1000)},
        {path, 1024 * 1024 - 1, 1024 * 1024 + 2, content.substr(1024 * 1024 - 1, 1024 * 1024 + 2)},
    };
    for (const Case& c : cases) {
        for (LinkPolicy policy : {LinkPolicy::FOLLOW, LinkPolicy::NO_FOLLOW}) {
            SCOPED_TRACE(c.path + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
            EXPECT_EQ(c.expected, util::file::load(c.path, m_pool, c.offset, c.length, policy));
            // Both functions must agree on every range, so the bytes are turned into a string and
            // compared with the same expectation.
            const std::vector<unsigned char> bytes =
                util::file::loadBytes(c.path, m_pool, c.offset, c.length, policy);
            EXPECT_EQ(c.expected, std::string(bytes.begin(), bytes.end()));
        }
    }
}

TEST_F(UtilFileLoadTest, FailuresNameTheFile)
{
    const std::string small = m_scratch / "small";
    writeFile(small, "0123456789");
    try {
        (void)util::file::load(small, m_pool, 11, 1, LinkPolicy::FOLLOW);
        FAIL() << "no exception";
    } catch (const util::IndexOutOfBoundsException& e) {
        EXPECT_EQ("(offset) which is 11 > (finfo.size) which is 10", e.getMessage());
    }

    const std::string link = m_scratch / "link";
    fs::create_symlink(small, link);
    EXPECT_EQ("0123", util::file::load(link, m_pool, 0, 4, LinkPolicy::FOLLOW));
    const std::string missing = m_scratch / "missing";
    // Without following, the link is refused even though its target could be read; the missing
    // file fails under both policies. The closing quote and space in the expected text make sure
    // the path is given whole.
    for (const auto& [path, policy] :
         {std::pair{link, LinkPolicy::NO_FOLLOW}, std::pair{missing, LinkPolicy::NO_FOLLOW},
          std::pair{missing, LinkPolicy::FOLLOW}}) {
        SCOPED_TRACE(path);
        try {
            (void)util::file::loadBytes(path, m_pool, 0, 4, policy);
            FAIL() << "no exception";
        } catch (const util::AprException& e) {
            EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + path + "' "));
            EXPECT_NE(0, e.getStatus());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// save

using UtilFileSaveTest = UtilFileAprTest;

// Filled by the hooks below, which are plain functions and have no other place to keep what they
// saw. A test has to clear it before passing a hook to save, or entries of an earlier test are
// counted too.
std::vector<std::string> g_hookPaths;

int recordingHook(const char* path)
{
    g_hookPaths.emplace_back(path);
    return 0;
}

// Notes the path before throwing, so the test can look afterwards whether the file it was called
// for is gone.
int interruptingHook(const char* path)
{
    g_hookPaths.emplace_back(path);
    throw std::runtime_error("interrupted");
}

TEST_F(UtilFileSaveTest, WritesTheFileWithItsPermissionsAndNothingElse)
{
    // With this mask a file created with 0644 would end up as 0600, so the mode 0644 checked below
    // shows that save sets the permissions itself.
    UmaskGuard umask(077); // the permissions are set, not left to the umask
    const std::string path = m_scratch / "config.bin";
    const std::string text = patterned(70000);
    // APR writes permissions as hexadecimal digits that read like the octal ones: 0x644 here is
    // the mode 0644 that modeOf returns. Passing octal 0644 would set different bits.
    EXPECT_EQ(text.size(), util::file::save(path, text.data(), text.size(), m_pool, 0x644));
    EXPECT_EQ(text, util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(0644, modeOf(path));

    const std::vector<unsigned char> bytes = {1, 2, 0, 3};
    g_hookPaths.clear();
    EXPECT_EQ(4U,
              util::file::save(path, bytes.data(), bytes.size(), m_pool, 0x600, &recordingHook));
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after two characters.
    EXPECT_EQ(std::string("\1\2\0\3", 4), util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(0600, modeOf(path));
    // The hook runs twice for one save, first with the temporary name and then with the target.
    // The temporary name is the target's path plus six characters, so it lies in the same
    // directory and a rename can move it into place.
    ASSERT_EQ(2U, g_hookPaths.size());
    EXPECT_EQ(path.size() + 6, g_hookPaths[0].size()); // the temporary file beside the target
    EXPECT_EQ(0U, g_hookPaths[0].rfind(path, 0));
    EXPECT_EQ(path, g_hookPaths[1]);

    // A null pointer is accepted together with length 0 and leaves an empty file. The listing
    // after it shows that three saves left no temporary file behind.
    EXPECT_EQ(0U, util::file::save(path, static_cast<const char*>(nullptr), 0, m_pool, 0x644));
    EXPECT_EQ("", util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(std::set<std::string>{"config.bin"}, namesIn(m_scratch.path()));
}

TEST_F(UtilFileSaveTest, ReplacesTheOldFileInsteadOfRewritingIt)
{
    // A reader that still has the old file open (here: a second name of it) keeps seeing the
    // old content whole; the new content appears under the name in one step.
    const std::string path = m_scratch / "state";
    writeFile(path, "old content");
    // A hard link shares the inode with the original name. Writing into the old file would change
    // both names, while renaming a new file over one of them leaves the other with the old
    // content.
    fs::create_hard_link(path, m_scratch / "oldView");
    const std::string text = patterned(10000);
    util::file::save(path, text.data(), text.size(), m_pool, 0x644);
    EXPECT_EQ(text, util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ("old content",
              util::file::readFile((m_scratch / "oldView").c_str(), LinkPolicy::FOLLOW));

    // A link planted at the target is replaced, its target left alone.
    writeFile(m_scratch / "victim", "victim");
    const std::string planted = m_scratch / "planted";
    fs::create_symlink(m_scratch / "victim", planted);
    // The rename acts on the link itself, so the name becomes a regular file and nothing is
    // written through to the victim.
    util::file::save(planted, "mine", 4, m_pool, 0x644);
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ("mine", util::file::readFile(planted.c_str(), LinkPolicy::NO_FOLLOW));
    EXPECT_EQ("victim", util::file::readFile((m_scratch / "victim").c_str(), LinkPolicy::FOLLOW));
}

// Another user replaces the temporary file by a link to a file of ours just before the rename
// (the hook runs at that moment), so that the link lands on the target's name. The save must
// not hand its permissions on to the link's target.
std::string g_victim;

int plantLinkAtTemporaryFile(const char* path)
{
    const std::string name = path;
    // Acts on the first call only, when the path is still the temporary one. Once that path is
    // recorded the later call for the target changes nothing, so the link is swapped in exactly
    // once.
    if (name.size() > 6 && g_hookPaths.empty()) {
        g_hookPaths.push_back(name);
        ::unlink(path);
        if (::symlink(g_victim.c_str(), path) != 0) {
            throw std::runtime_error("symlink failed");
        }
    }
    return 0;
}

TEST_F(UtilFileSaveTest, ALinkSwappedInNeverGetsThePermissions)
{
    const std::string shared = m_scratch / "shared"; // writable by anyone, no sticky bit
    fs::create_directory(shared);
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
    g_victim = m_scratch / "private";
    writeFile(g_victim, "secret");
    // Starts at 0600 while the save asks for 0666, so permissions applied through the link would
    // be visible in the victim's mode.
    ASSERT_EQ(0, ::chmod(g_victim.c_str(), 0600));

    const std::string path = shared + "/state";
    g_hookPaths.clear();
    util::file::save(path, "data", 4, m_pool, 0x666, &plantLinkAtTemporaryFile);
    // Proves that the swap took place; without it the checks on the victim would pass for no
    // reason.
    ASSERT_EQ(1U, g_hookPaths.size());
    EXPECT_EQ(0600, modeOf(g_victim));
    EXPECT_EQ("secret", util::file::readFile(g_victim.c_str(), LinkPolicy::FOLLOW));
}

TEST_F(UtilFileSaveTest, AnInterruptedSaveLeavesTheOldFileAndNoTemporaryFile)
{
    const std::string path = m_scratch / "state";
    writeFile(path, "old content");
    const std::string text = patterned(5000);

    // Interrupted once the data is written, before the rename.
    g_hookPaths.clear();
    // The hook's exception must come out of save unchanged, and the temporary file it was called
    // for must be removed on the way.
    EXPECT_THROW(util::file::save(path, text.data(), text.size(), m_pool, 0x644, &interruptingHook),
                 std::runtime_error);
    ASSERT_EQ(1U, g_hookPaths.size());
    EXPECT_FALSE(fs::exists(g_hookPaths[0]));
    EXPECT_EQ("old content", util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(std::set<std::string>{"state"}, namesIn(m_scratch.path()));

    // Interrupted while writing: in a child whose file size limit makes the write fail midway.
    const std::string big = patterned(200000);
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Exceeding the file size limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it lets the write fail with EFBIG, so save gets to run its own error path.
        std::signal(SIGXFSZ, SIG_IGN);
        // Limits files to 4096 bytes while 200000 are to be saved. A process cannot raise its hard
        // limit again without privilege, one more reason to do this in a child.
        const struct rlimit limit = {4096, 4096};
        // Tells the parent what went wrong: 10 if the limit could not be set, 11 if save returned
        // normally, 12 for an APR error with the wrong file or status, 13 for any other exception.
        // Only 0 is a pass.
        int code = 10;
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            try {
                // The child makes a pool of its own and does not use the one inherited from the
                // fixture.
                util::AprPool pool;
                util::file::save(path, big.data(), big.size(), pool, 0x644);
                code = 11; // the failure went unnoticed
            } catch (const util::AprException& e) {
                // Names the temporary file beside the target, with the write's error.
                const bool named = e.getMessage().find("File/Path='" + path) == 0;
                code = named && e.getStatus() == EFBIG ? 0 : 12;
            } catch (...) {
                code = 13;
            }
        }
        ::_exit(code);
    }
    // Leaving through _exit, the child runs no destructors, so the scratch directory is still
    // there for the checks that follow.
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("old content", util::file::readFile(path.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(std::set<std::string>{"state"}, namesIn(m_scratch.path()));
}

TEST_F(UtilFileSaveTest, FailuresNameTheFilesAndLeaveNothingBehind)
{
    // The rename fails: the target is a directory that is not empty.
    const std::string target = m_scratch / "target";
    // A rename cannot replace a directory with a file, so save fails after the data has been
    // written, at its last step.
    fs::create_directories(fs::path(target) / "inside");
    try {
        util::file::save(target, "data", 4, m_pool, 0x644);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        // The quote is left open after the target's path because the first name in the message is
        // the temporary file, which continues with its suffix. The check after it covers the
        // second name.
        EXPECT_EQ(0U, e.getMessage().find("File/Path='" + target)) << e.getMessage();
        EXPECT_THAT(e.getMessage(), HasSubstr("' to '" + target + "' "));
    }
    EXPECT_EQ(std::set<std::string>{"target"}, namesIn(m_scratch.path()));
    EXPECT_EQ(std::set<std::string>{"inside"}, namesIn(target));

    // No temporary file can be made: the name it was tried with is in the message.
    const std::string nowhere = m_scratch / "missing/file";
    try {
        util::file::save(nowhere, "data", 4, m_pool, 0x644);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        // The suffix is still the unfilled pattern, since no file was created that could have
        // given it real characters.
        EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + nowhere + "XXXXXX' "));
    }
}

// Three threads replace one file 8 times each while this thread keeps reading it. Every writer
// uses a single letter of its own, so a read that is short or holds two different letters has seen
// a save half done.
TEST_F(UtilFileSaveTest, ConcurrentSavesAreNeverSeenMixed)
{
    const std::string path = m_scratch / "shared";
    constexpr std::size_t kSize = 100000;
    writeFile(path, std::string(kSize, 'a'));
    constexpr int kWriters = 3;
    constexpr int kSavesEach = 8;
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            util::AprPool pool; // pools are not shared between threads
            // The writers use 'b', 'c' and 'd'; the 'a' written at the start stays valid for reads
            // that come before the first save.
            const std::string content(kSize, static_cast<char>('b' + w));
            for (int i = 0; i < kSavesEach; ++i) {
                util::file::save(path, content.data(), content.size(), pool, 0x644);
            }
            --writersLeft;
        });
    }
    int reads = 0;
    int mixed = 0;
    // Reads at least once, even when all writers finish before the loop starts.
    do {
        const std::string read = util::file::readFile(path.c_str(), LinkPolicy::FOLLOW);
        ++reads;
        // The size is compared first, so the first character is looked at only in a read of full
        // length.
        if (read.size() != kSize || read.find_first_not_of(read[0]) != std::string::npos) {
            ++mixed;
        }
    } while (writersLeft > 0);
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(0, mixed) << "of " << reads << " reads";
    EXPECT_EQ(std::set<std::string>{"shared"}, namesIn(m_scratch.path()));
}

// ---------------------------------------------------------------------------------------------
// Queries, copy and status

using UtilFileQueryTest = UtilFileAprTest;

TEST_F(UtilFileQueryTest, ExistsAndIsReadable)
{
    const std::string file = m_scratch / "file";
    writeFile(file, "x");
    fs::create_symlink(m_scratch / "gone", m_scratch / "dangling");
    fs::create_symlink(file, m_scratch / "link");

    struct Case {
        std::string path;
        bool exists;
        bool readable;
    };
    // Both queries look at what a link leads to: a dangling link counts as missing, though the
    // link itself is there. The last row shows that a directory passes too.
    const Case cases[] = {
        {file, true, true},
        {m_scratch / "link", true, true},
        {m_scratch / "dangling", false, false},
        {m_scratch / "gone", false, false},
        {m_scratch.path().string(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.exists, util::file::exists(c.path));
        EXPECT_EQ(c.readable, util::file::isReadable(c.path, m_pool));
    }
    if (::geteuid() != 0) { // root reads whatever the mode says
        ::chmod(file.c_str(), 0);
        EXPECT_FALSE(util::file::isReadable(file, m_pool));
    }
    EXPECT_EQ(std::to_string(::geteuid()), util::file::effectiveUserIdText());
}

TEST_F(UtilFileQueryTest, CopyNamesBothFiles)
{
    const std::string from = m_scratch / "from";
    const std::string to = m_scratch / "to";
    writeFile(from, "copied");
    std::vector<std::string> seen;
    // The callback receives the file it is called for, then the source and the target of the copy.
    // Here the first and the last are the same path.
    util::file::copy(from, to, 0x644, m_pool,
                     [&](const std::string& target, const std::string& a, const std::string& b) {
                         seen = {target, a, b};
                     });
    EXPECT_EQ("copied", util::file::readFile(to.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ((std::vector<std::string>{to, from, to}), seen);

    const std::string missing = m_scratch / "missing";
    try {
        util::file::copy(missing, to, 0x644, m_pool);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        // The source is the file that cannot be opened, but the message gives both names, so that
        // a failed copy can be told from other uses of the same file.
        EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + missing + "' to '" + to + "' "));
    }
}

TEST_F(UtilFileQueryTest, CopyReplacesTheContentOfAnExistingTarget)
{
    const std::string from = m_scratch / "from";
    const std::string to = m_scratch / "to";
    writeFile(from, "short");
    // The old content is longer than the new one, so a copy that did not cut the file would leave
    // a tail of it behind "short".
    writeFile(to, "a much longer old content");
    ASSERT_EQ(0, ::chmod(to.c_str(), 0640));
    util::file::copy(from, to, 0x666, m_pool);
    EXPECT_EQ("short", util::file::readFile(to.c_str(), LinkPolicy::FOLLOW));
    EXPECT_EQ(0640, modeOf(to)) << "an existing target keeps its mode";

    UmaskGuard umask(022);
    const std::string fresh = m_scratch / "fresh";
    // Mode 0604 differs from the common 0644, so finding it on the copy shows that it came from
    // the source. The umask of 022 takes nothing away from it.
    ASSERT_EQ(0, ::chmod(from.c_str(), 0604));
    util::file::copy(from, fresh, APR_FPROT_FILE_SOURCE_PERMS, m_pool);
    EXPECT_EQ(0604, modeOf(fresh));
    const std::string big = patterned(200001);
    writeFile(from, big);
    // The second copy to this name goes over an existing file, with content large enough to need
    // more than one read of a small buffer.
    util::file::copy(from, fresh, 0x644, m_pool);
    EXPECT_EQ(big, util::file::readFile(fresh.c_str(), LinkPolicy::FOLLOW));
}

// Another user plants something at the copy's target name in a directory that anyone may
// write (no sticky bit): nothing may be written through it, and a FIFO must not make us wait.
TEST_F(UtilFileQueryTest, CopyNeverWritesThroughWhatOthersPlantedAtTheTarget)
{
    const std::string shared = m_scratch / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0777));
    const std::string victim = m_scratch / "private";
    writeFile(victim, "secret");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
    const std::string from = m_scratch / "from";
    writeFile(from, "copied");
    const std::string to = shared + "/to";

    struct Case {
        const char* name;
        std::function<void()> plant;
        int status;
    };
    // Each kind of obstacle has its own status: ELOOP for a symbolic link that is not followed,
    // EMLINK for a file with a second name, and ENXIO for a FIFO opened for writing without
    // waiting while nobody reads it.
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(victim, to); }, ELOOP},
        {"hard link", [&] { fs::create_hard_link(victim, to); }, EMLINK},
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(to.c_str(), 0666)); }, ENXIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted; it removes the name alone, so the victim survives
        // both kinds of link.
        fs::remove(to);
        c.plant();
        // In a child: a copy that waits on the FIFO is killed there.
        const pid_t child = forktest::forkChild([&] {
            util::AprPool pool;
            try {
                util::file::copy(from, to, 0x666, pool);
            } catch (const util::AprException& e) {
                // Exit code 0 requires the expected status and a message that starts with both
                // names; 2 stands for another APR failure and 1 for a copy that went through.
                const bool named =
                    e.getMessage().find("File/Path='" + from + "' to '" + to + "' ") == 0;
                return named && e.getStatus() == c.status ? 0 : 2;
            }
            return 1;
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(0, forktest::waitChild(child));
        // Checked after every case, the FIFO included, so the case that first damaged the victim
        // is the one reported.
        EXPECT_EQ("secret", util::file::readFile(victim.c_str(), LinkPolicy::FOLLOW));
        EXPECT_EQ(0600, modeOf(victim));
    }

    // Neither may permissions be set through a link, nor a FIFO make the readability probe wait.
    fs::remove(to);
    fs::create_symlink(victim, to);
    // Leaves the link's target alone without throwing, so a caller does not learn from an
    // exception that nothing was changed.
    util::file::setPermissions(to, 0x666);
    EXPECT_EQ(0600, modeOf(victim));
    fs::remove(to);
    ASSERT_EQ(0, ::mkfifo(to.c_str(), 0666));
    const pid_t child = forktest::forkChild([&] {
        util::AprPool pool;
        // The answer for a FIFO is yes; what matters is that it comes at once although no writer
        // has opened the other end.
        return util::file::isReadable(to, pool) ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(0, forktest::waitChild(child));
}

TEST_F(UtilFileQueryTest, StatDescribesLinksThemselvesUnlessTold)
{
    const std::string file = m_scratch / "file";
    writeFile(file, "12345");
    const std::string link = m_scratch / "link";
    fs::create_symlink(file, link);

    // The fourth argument selects the fields to read, and the third decides whether a link is
    // followed. The path kept in the result is the one asked for, not the target's.
    const util::FileInfo followed =
        util::file::stat(link, m_pool, true, APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME);
    EXPECT_EQ(APR_REG, followed.info.filetype);
    EXPECT_EQ(5, followed.info.size);
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // APR counts time in microseconds, so the nanoseconds are divided by 1000: 1 second and
    // 500000000 nanoseconds become 1500000.
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000, followed.modificationTime());
    EXPECT_EQ(link, followed.path);

    const util::FileInfo itself = util::file::stat(link, m_pool, false, APR_FINFO_TYPE);
    EXPECT_EQ(APR_LNK, itself.info.filetype);
    // An empty apr_finfo_t has no bit set in its valid mask, so the accessor has to throw instead
    // of returning the zero stored there as a time.
    const util::FileInfo unread{link, {}};
    try {
        (void)unread.modificationTime();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(("APR_FINFO_MTIME not valid; File/Path='" + link + "'").c_str(), e.what());
    }

    const std::string missing = m_scratch / "missing";
    try {
        (void)util::file::stat(missing, m_pool, false, APR_FINFO_MTIME);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + missing + "' "));
        EXPECT_EQ(ENOENT, e.getStatus());
    }
}

TEST(UtilFileDirectoryEntryTest, AccessorsRefuseFieldsThatWereNotRead)
{
    util::DirectoryEntry empty("/base", apr_finfo_t{});
    struct Case {
        const char* accessor;
        std::function<void()> call;
        const char* text;
    };
    // The message names the missing field and not the accessor: fullPath depends on the name, and
    // isDirectory on the type.
    const Case cases[] = {
        {"name", [&] { (void)empty.name(); }, "APR_FINFO_NAME not valid"},
        {"fullPath", [&] { (void)empty.fullPath(); }, "APR_FINFO_NAME not valid"},
        {"type", [&] { (void)empty.type(); }, "APR_FINFO_TYPE not valid"},
        {"isDirectory", [&] { (void)empty.isDirectory(); }, "APR_FINFO_TYPE not valid"},
        {"changeTime", [&] { (void)empty.changeTime(); }, "APR_FINFO_CTIME not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accessor);
        try {
            c.call();
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }

    apr_finfo_t info{};
    // The mask is what the accessors go by, so each field filled in below needs its bit here.
    info.valid = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_CTIME;
    info.name = "sub";
    info.filetype = APR_DIR;
    info.ctime = 42;
    const util::DirectoryEntry entry("/base", info);
    EXPECT_EQ("/base", entry.path());
    EXPECT_EQ("sub", entry.name());
    EXPECT_EQ("/base/sub", entry.fullPath());
    EXPECT_TRUE(entry.isDirectory());
    EXPECT_EQ(42, entry.changeTime());
}

// ---------------------------------------------------------------------------------------------
// isDirectoryWritable

TEST(UtilFileWritableTest, ProbesOnlyRealDirectoriesAndLeavesNothing)
{
    ScratchDirectory scratch;
    const std::string directory = scratch / "dir";
    fs::create_directory(directory);
    writeFile(scratch / "file", "x");

    EXPECT_TRUE(util::file::isDirectoryWritable(directory));
    // A trailing slash must not change the answer for a real directory.
    EXPECT_TRUE(util::file::isDirectoryWritable(directory + "/"));
    // An empty listing after two successful probes shows that whatever the probe creates is
    // removed again.
    EXPECT_TRUE(namesIn(directory).empty());
    EXPECT_FALSE(util::file::isDirectoryWritable(scratch / "file"));
    EXPECT_FALSE(util::file::isDirectoryWritable(scratch / "missing"));
    EXPECT_FALSE(util::file::isDirectoryWritable(""));
    EXPECT_EQ((std::set<std::string>{"dir", "file"}), namesIn(scratch.path()));

    if (::geteuid() != 0) { // root may write anywhere
        ::chmod(directory.c_str(), 0555);
        EXPECT_FALSE(util::file::isDirectoryWritable(directory));
        ::chmod(directory.c_str(), 0755);
    }
}

TEST(UtilFileWritableTest, APlantedLinkAtTheProbeNameIsNeverFollowed)
{
    // Whoever can write the directory can guess the process id: links at the names a probe
    // built from it would use must not lead the probe to create or truncate their targets.
    ScratchDirectory scratch;
    const std::string directory = scratch / "shared";
    fs::create_directory(directory);
    writeFile(scratch / "victim", "precious");
    const std::string guessed =
        directory + "/zq-sorbanix-writability-check-" + std::to_string(::getpid());
    // The two links cover both kinds of damage: this one leads to an existing file that could be
    // truncated, the next one to a missing file that could be created.
    fs::create_symlink(scratch / "victim", guessed);
    fs::create_symlink(scratch / "created", guessed + "-0");

    EXPECT_TRUE(util::file::isDirectoryWritable(directory));
    EXPECT_EQ("precious", util::file::readFile((scratch / "victim").c_str(), LinkPolicy::FOLLOW));
    EXPECT_FALSE(fs::exists(scratch / "created"));
    EXPECT_TRUE(fs::is_symlink(guessed));
    // Exactly the two planted links are left: the probe removed neither of them and added nothing
    // of its own.
    EXPECT_EQ(2U, namesIn(directory).size());
}

// ---------------------------------------------------------------------------------------------
// Private directories and listing

// A trailing "/" or "." makes lstat and opendir describe what a link points to: a link to a
// directory that would pass every test must still be refused, whatever the suffix.
TEST(UtilFilePrivateDirectoryTest, ALinkIsRefusedWhateverTheSuffix)
{
    util::AprInitializer apr;
    util::AprPool pool;
    ScratchDirectory scratch;
    const std::string real = scratch / "private";
    // Creates the directory, and the mode check after it shows that only the owner has access. The
    // calls with suffixes below meet the existing directory and must return 0 again.
    ASSERT_EQ(0, util::file::ensurePrivateDirectory(real));
    EXPECT_EQ(0700, modeOf(real));
    const std::string link = scratch / "link";
    fs::create_directory_symlink(real, link);

    for (const char* suffix : {"", "/", "//", "/.", "/./", "/./."}) {
        SCOPED_TRACE(suffix);
        // Link and real directory go through the same suffixes side by side, so a refusal that
        // came from the suffix and not from the link would fail on the second line.
        EXPECT_EQ(EEXIST, util::file::ensurePrivateDirectory(link + suffix));
        EXPECT_EQ(0, util::file::ensurePrivateDirectory(real + suffix));
        apr_dir_t* directory = nullptr;
        EXPECT_FALSE(util::file::openDirectory(link + suffix, pool, &directory));
        // An assertion and not an expectation, because the handle is closed next and must have
        // been set.
        ASSERT_TRUE(util::file::openDirectory(real + suffix, pool, &directory));
        apr_dir_close(directory);
    }
}

} // namespace
