/*
 * Checks path handling in two ways: purely textual functions run against tables of inputs and
 * expected results, the rest against real entries below a ScratchDirectory. Tests that depend on
 * the process-wide working directory or umask change it through guard objects that live only for a
 * scope. Permissions appear in two notations: Path takes and returns values whose hex digits are
 * the rwx digits, such as 0x750, while chmod and modeOf use octal, such as 0750. Expected failures
 * come back as false, as a status or errno value, or as an exception, depending on the function,
 * and the tests pin down which.
 */
#include "PathTestSupport.h"

#include <basics/path/Path.h>
#include <osapi/file/path/Path.h>
#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/Path.h>
#include <util/file/File.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pathtest::makeDirectoryWithMode;
using pathtest::modeOf;
using pathtest::ScratchDirectory;
using pathtest::UmaskGuard;
using pathtest::WorkingDirectoryGuard;
using pathtest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::Path;

// ---------------------------------------------------------------------------------------------
// Path texts

TEST(UtilPathTextTest, ParentsAndFileNames)
{
    // levels is the number of components to strip from the end of path, and 0 returns the path
    // itself.
    struct Case {
        const char* path;
        unsigned levels;
        const char* parent;
    };
    // Stripping stops at a root, so surplus levels change nothing: "/a/b" goes to "/a", then "/",
    // and stays there for 3 as for 4000000000. A single relative name has no parent and comes back
    // as it is. The path is normalized before anything is cut: "/a/b/../c" becomes "/a/c" and then
    // "/a", and "a/b/" becomes "a/b" and then "a".
    const Case parents[] = {
        {"/a/b", 0, "/a/b"}, {"/a/b", 1, "/a"},      {"/a/b", 2, "/"},
        {"/a/b", 3, "/"},    {"name", 1, "name"},    {"a/b/", 1, "a"},
        {"C:/x", 1, "C:/"},  {"C:/x/y", 5, "C:/"},   {"/a", 1, "/"},
        {"a\\b\\c", 2, "a"}, {"/a/b/../c", 1, "/a"}, {"/a/b/c", 4000000000u, "/"},
    };
    for (const auto& c : parents) {
        EXPECT_EQ(c.parent, Path::getParent(c.path, c.levels)) << c.path << " " << c.levels;
    }

    struct NameCase {
        const char* path;
        const char* name;
    };
    // A root has no last component, so "/" and "C:/" come back whole. The name is taken from the
    // normalized path: "/a/b/.." is "/a", which gives "a" and not "..".
    const NameCase names[] = {
        {"/", "/"},
        {"dir/", "dir"},
        {"/a/b.txt", "b.txt"},
        {"C:/", "C:/"},
        {"C:/x", "x"},
        {"plain", "plain"},
        {"a\\b", "b"},
        {"", ""},
        {"/a/b/..", "a"},
        {"/opt/x/lib/liba.so", "liba.so"},
    };
    for (const auto& c : names) {
        EXPECT_EQ(c.name, Path::getFileName(c.path)) << c.path;
    }
}

TEST(UtilPathTextTest, Roots)
{
    // Roots are recognized after normalization: ".." cannot climb above "/", so "/.." is "/", and
    // "/a/.." collapses to it as well. A drive counts with either separator or with none.
    for (const char* root : {"/", "//", "C:/", "c:\\", "C:", "/..", "/a/.."}) {
        EXPECT_TRUE(Path::isRoot(root)) << root;
    }
    // "C:x" is a name and not a drive root, the empty path is no root either, and a drive must be
    // a letter, which rules out "1:/".
    for (const char* other : {"", "a", "/a", "C:x", "C:/x", "1:/"}) {
        EXPECT_FALSE(Path::isRoot(other)) << other;
    }
}

TEST(UtilPathTextTest, SplitJoinAndSuffix)
{
    struct Case {
        const char* path;
        const char* directory;
        const char* baseName;
        const char* extension;
    };
    // Only the part behind the last separator is searched for a dot, so "a.b/c" has no extension.
    // The last dot there decides: "x/y.tar.gz" splits into "x/", "y.tar" and ".gz". A name that
    // starts with its only dot is all extension, and a lone final dot is an extension of its own.
    const Case cases[] = {
        {"file", "", "file", ""},
        {"a.b/c", "a.b/", "c", ""},
        {"x/y.tar.gz", "x/", "y.tar", ".gz"},
        {"/dir/", "/dir/", "", ""},
        {".profile", "", "", ".profile"},
        {"dir/file.", "dir/", "file", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Path::PathParts parts = Path::split(c.path);
        EXPECT_EQ(c.directory, parts.directory);
        EXPECT_EQ(c.baseName, parts.baseName);
        EXPECT_EQ(c.extension, parts.extension);
        // The directory keeps its trailing separator and the extension keeps its dot, so joining
        // the three parts gives back the exact input for each row.
        EXPECT_EQ(c.path, Path::join(parts));
    }
    // The suffix goes in front of the extension. A dot in a directory name must not attract it:
    // "a.b/c" becomes "a.b/c_1" and not "a_1.b/c".
    EXPECT_EQ("dir/file_1.txt", Path::appendToBaseName("dir/file.txt", "_1"));
    EXPECT_EQ("a.b/c_1", Path::appendToBaseName("a.b/c", "_1"));
}

// ---------------------------------------------------------------------------------------------
// Working directory and absolute paths

TEST(UtilPathWorkingDirectoryTest, AbsolutePathsUseTheWorkingDirectoryOnce)
{
    ScratchDirectory scratch;
    WorkingDirectoryGuard cwd(scratch.path());
    // getcwd returns a path free of symbolic links, so this equality also relies on the scratch
    // path being fully resolved.
    EXPECT_EQ(scratch.path().string(), Path::getCurrentWorkingDirectory());

    // The output starts with old content to show that a successful call replaces it and does not
    // append to it.
    std::string out = "stale";
    ASSERT_TRUE(osapi::file::path::currentDirectory(out).isSuccess());
    EXPECT_EQ(scratch.path().string(), out);
    // The text is resolved without looking at the disk: "x" does not exist in the scratch
    // directory, yet "x/.." cancels out, and the doubled and trailing separators go away.
    ASSERT_TRUE(osapi::file::path::absolute("x/../y//z/", out).isSuccess());
    EXPECT_EQ(scratch.path().string() + "/y/z", out);
    ASSERT_TRUE(osapi::file::path::absolute("/abs/./p", out).isSuccess());
    EXPECT_EQ("/abs/p", out);

    // An empty optional means that the working directory has not been read yet. The first relative
    // path fills it, and later calls with the same variable reuse the value.
    std::optional<std::string> cache;
    EXPECT_EQ("/abs/p", Path::toAbsolute("/abs/./p", cache));
    EXPECT_FALSE(cache.has_value()) << "an absolute path needs no working directory";
    EXPECT_EQ(scratch.path().string() + "/y", Path::toAbsolute("x/../y", cache));
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(scratch.path().string(), *cache);

    // Once cached, the working directory is not read again.
    cache = "/elsewhere";
    EXPECT_EQ("/elsewhere/y", Path::toAbsolute("./y/", cache));
    // A drive path counts as absolute on this platform too, so the cached directory is not put in
    // front of it, and its backslash turns into "/".
    EXPECT_EQ("C:/y", Path::toAbsolute("C:\\y", cache));
}

TEST(UtilPathWorkingDirectoryTest, RemovedWorkingDirectoryIsReportedAndTolerated)
{
    util::AprInitializer apr;
    ScratchDirectory scratch;
    const std::string gone = scratch / "gone";
    fs::create_directory(gone);
    WorkingDirectoryGuard cwd(gone);
    // The directory is removed after the process has entered it. The process stays in it, but it
    // has no name any more, which makes getcwd fail with ENOENT.
    fs::remove(gone);

    std::string out = "stale";
    const util::Result result = osapi::file::path::currentDirectory(out);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(ENOENT, result.code());
    EXPECT_EQ("getcwd() failed", result.message());
    // A failure clears the output, so a caller that ignores the result does not go on with the
    // previous path.
    EXPECT_EQ("", out);

    out = "stale";
    // This function needs the working directory even for an absolute path and fails without it,
    // whereas Path::toAbsolute above leaves its cache empty for "/abs/./p".
    EXPECT_TRUE(osapi::file::path::absolute("/abs", out).isError());
    EXPECT_EQ("", out);

    try {
        (void)Path::getCurrentWorkingDirectory();
        FAIL() << "no exception";
    } catch (const util::BaseException& e) {
        EXPECT_THAT(e.getMessage(), HasSubstr("getcwd() failed"));
    }
    std::optional<std::string> cache;
    EXPECT_THROW((void)Path::toAbsolute("relative", cache), util::BaseException);
    // The failed read leaves nothing in the cache, so a later call with the same variable reads
    // the working directory again.
    EXPECT_FALSE(cache.has_value());

    // Without a working directory nothing can be inherited: the fallback, and no write for
    // group or others in what is derived from it.
    util::AprPool pool;
    EXPECT_EQ(0x777, Path::getInheritedPermissions("x", pool));
    // Both values derive from the fallback 0x777: taking write from group and others gives 0x755
    // for a directory, and taking execute away as well gives 0x644 for a file.
    EXPECT_EQ(0x755, Path::getPermissionsForNew("x", true));
    EXPECT_EQ(0x644, Path::getPermissionsForNew("x", false));
}

// ---------------------------------------------------------------------------------------------
// Entries and permissions

class UtilPathFileSystemTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so APR has to be declared before the pool: it must
    // be initialized when the pool is created and still be up when the pool is destroyed.
    util::AprInitializer m_apr;
    util::AprPool m_pool;
    ScratchDirectory m_scratch;
};

TEST_F(UtilPathFileSystemTest, ExistsAndRemove)
{
    const std::string file = m_scratch / "f";
    writeFile(file, "x");
    // The link itself exists but its target does not, which separates a check that follows links
    // from one that looks at the entry.
    fs::create_symlink(m_scratch / "missing", m_scratch / "dangling");

    EXPECT_TRUE(Path::exists(file, m_pool));
    EXPECT_TRUE(Path::exists(m_scratch.path().string(), m_pool));
    EXPECT_FALSE(Path::exists(m_scratch / "missing", m_pool));
    EXPECT_FALSE(Path::exists(m_scratch / "dangling", m_pool)) << "links are followed";

    EXPECT_TRUE(Path::remove(file));
    // Nothing is left to remove, and that is reported as false and not as an exception.
    EXPECT_FALSE(Path::remove(file));
    EXPECT_FALSE(Path::remove(m_scratch.path().string())) << "not for directories";
}

TEST_F(UtilPathFileSystemTest, ReadAndSetPermissions)
{
    const std::string file = m_scratch / "f";
    writeFile(file, "x");
    // The mode is set explicitly because the mode of a newly written file depends on the umask in
    // force.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
    // The digits agree but the numbers do not: octal 0640 is 416 and 0x640 is 1600. Passing a
    // mode_t where APR permissions are expected therefore gives wrong bits without any compiler
    // error.
    EXPECT_EQ(0x640, Path::getPermissions(file, m_pool));

    EXPECT_EQ(APR_SUCCESS, Path::setPermissions(file, 0x640));
    EXPECT_EQ(0640, modeOf(file));
    EXPECT_EQ(APR_SUCCESS, Path::setPermissions(file, 0x600));
    EXPECT_EQ(0600, modeOf(file));

    const std::string missing = m_scratch / "missing";
    try {
        (void)Path::getPermissions(missing, m_pool);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(ENOENT, e.getStatus());
        EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + missing + "' "));
    }
    // A missing path is thrown although the function also returns a status. A link at the path
    // comes back as a status instead, see PermissionsAreNeverSetThroughALink, so callers have to
    // handle both.
    EXPECT_THROW((void)Path::setPermissions(missing, 0x600), util::AprException);
}

TEST_F(UtilPathFileSystemTest, InheritedPermissionsComeFromTheNearestExistingAncestor)
{
    const std::string base = m_scratch / "base";
    makeDirectoryWithMode(base, 0750);
    EXPECT_EQ(0x750, Path::getInheritedPermissions(base, m_pool));
    // The search goes up one level at a time: "file", "deeper" and "missing" do not exist, so the
    // mode of base is the one that counts.
    EXPECT_EQ(0x750, Path::getInheritedPermissions(base + "/missing/deeper/file", m_pool));

    WorkingDirectoryGuard cwd(base);
    // A relative path is searched upwards through its own components and then in the working
    // directory, here base with mode 0750.
    EXPECT_EQ(0x750, Path::getInheritedPermissions("rel/missing", m_pool));
}

// New entries never become writable for group or others through inheritance, not even under a
// world-writable directory such as a temporary directory.
TEST_F(UtilPathFileSystemTest, PermissionsForNewEntries)
{
    struct Case {
        mode_t ancestor;
        apr_fileperms_t directory;
        apr_fileperms_t file;
    };
    // Group and others lose write in both columns: 0775 gives 0x755 for a directory. A directory
    // gains execute wherever the ancestor has read, so 0640 becomes 0x750, while 0311 stays 0x311
    // because it has no read bit. A file loses all execute bits: 0311 without write for others and
    // without execute leaves 0x200.
    const Case cases[] = {
        {0750, 0x750, 0x640}, {0700, 0x700, 0x600}, {0755, 0x755, 0x644}, {0777, 0x755, 0x644},
        {0775, 0x755, 0x644}, {0640, 0x750, 0x640}, {0311, 0x311, 0x200},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string ancestor = m_scratch / ("a" + std::to_string(i++));
        makeDirectoryWithMode(ancestor, c.ancestor);
        SCOPED_TRACE(ancestor);
        // Neither "new" nor "dir" exists. With an ancestor of mode 0640, which lacks execute, an
        // ordinary user's lookup below it fails with EACCES and not with ENOENT, and the search
        // still has to arrive at the ancestor.
        EXPECT_EQ(c.directory, Path::getPermissionsForNew(ancestor + "/new/dir", true));
        EXPECT_EQ(c.file, Path::getPermissionsForNew(ancestor + "/new/file", false));
    }
}

TEST_F(UtilPathFileSystemTest, NewTreesUnderAWorldWritableDirectoryAreNotWorldWritable)
{
    // With a umask of 0 nothing but the computed permissions can take write away from group and
    // others. A usual umask of 022 would give 0755 even if the computation were wrong.
    UmaskGuard umask(0);
    const std::string shared = m_scratch / "shared";
    makeDirectoryWithMode(shared, 0777);

    const std::string target = shared + "/agent/logs";
    const apr_fileperms_t permissions = Path::getPermissionsForNew(target, true);
    ASSERT_EQ(APR_SUCCESS, Path::createDirectories(target, permissions));
    // The intermediate level is checked as well, since it is created by the same call and lies
    // directly in the world-writable directory.
    EXPECT_EQ(0755, modeOf(shared + "/agent"));
    EXPECT_EQ(0755, modeOf(target));

    // An explicit mode is honoured as it is, also past the umask.
    const std::string open = shared + "/open";
    EXPECT_EQ(0, Path::makeDirectory(open, 0x777, m_pool, Path::noCallback, false));
    EXPECT_EQ(0777, modeOf(open));
}

TEST_F(UtilPathFileSystemTest, MakeDirectoriesGivesEveryLevelExactlyThePermissions)
{
    // The two masks catch opposite mistakes: 0 takes nothing away, so surplus bits would show, and
    // 077 strips group and others from whatever mkdir is given, so a missing chmod would show.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        UmaskGuard umask(mask);
        // to_string prints the mask in decimal, so the trees are called "mask0" and "mask63" and
        // each round starts without existing directories.
        const std::string top = m_scratch / ("mask" + std::to_string(mask));
        const std::string deepest = top + "/b/c";
        std::vector<std::string> created;
        // Runs once for each directory that was really created, with its full path. Returning 0
        // lets the creation go on.
        const Path::DirectoryCallback record = [&](const std::string& path) {
            created.push_back(path);
            // The mode is already set when the callback runs.
            EXPECT_EQ(0751, modeOf(path));
            return 0;
        };
        ASSERT_EQ(0, Path::makeDirectories(deepest, 0x751, m_pool, record, true));
        // Parents are reported before their children, so a callback can rely on the parent having
        // been handled already.
        EXPECT_THAT(created, ElementsAre(top, top + "/b", deepest));
        for (const std::string& level : created) {
            EXPECT_EQ(0751, modeOf(level)) << level << " with umask " << mask;
        }
        created.clear();
        // Existing directories are left alone, so 0x700 is not applied here. createDirectories
        // differs: it sets the requested permissions on an existing target.
        EXPECT_EQ(0, Path::makeDirectories(deepest, 0x700, m_pool, record, true));
        EXPECT_TRUE(created.empty()) << "nothing new";
        EXPECT_EQ(0751, modeOf(deepest)) << "an existing directory keeps its mode";
    }
}

TEST_F(UtilPathFileSystemTest, MakeDirectoriesFailures)
{
    // The empty path gives EEXIST here, while createDirectories answers the same input with
    // APR_EBADPATH.
    EXPECT_EQ(EEXIST, Path::makeDirectories("", 0x700, m_pool, Path::noCallback, false));

    const std::string file = m_scratch / "file";
    writeFile(file, "x");
    // Creating the missing parents leads up to "file", which exists but is a regular file, so
    // nothing can be created below it.
    EXPECT_EQ(ENOTDIR,
              Path::makeDirectories(file + "/sub/dir", 0x700, m_pool, Path::noCallback, false));

    WorkingDirectoryGuard cwd(m_scratch.path());
    // "C:" is an ordinary relative name here, but the parent "C:/" counts as a root.
    EXPECT_EQ(ENOENT, Path::makeDirectories("C:/x", 0x700, m_pool, Path::noCallback, false));
    // The search for a parent to create ends at a root, so no directory "C:" appears as a side
    // effect.
    EXPECT_FALSE(fs::exists("C:"));

    // A single relative name that cannot be created has no parent to create first.
    const std::string gone = m_scratch / "gone";
    fs::create_directory(gone);
    WorkingDirectoryGuard inGone(gone);
    fs::remove(gone);
    // The parent of a single relative name is the name itself, as the table in ParentsAndFileNames
    // shows, so going on to the parent would never get anywhere. The result is EINVAL instead of
    // the ENOENT that mkdir reports in a removed directory.
    EXPECT_EQ(EINVAL, Path::makeDirectories("single", 0x700, m_pool, Path::noCallback, false));
}

TEST_F(UtilPathFileSystemTest, CallbackResultsStopTheCreationWhenAskedFor)
{
    const std::string top = m_scratch / "top";
    // Counts over the whole test, so the expected values below are running totals: 1, then 2, then
    // 3.
    int calls = 0;
    const Path::DirectoryCallback refuse = [&](const std::string&) {
        ++calls;
        return 42;
    };
    // The final true makes a non-zero callback result end the creation and become the return
    // value: top is created, the callback returns 42, and "below" is not attempted.
    EXPECT_EQ(42, Path::makeDirectories(top + "/below", 0x700, m_pool, refuse, true));
    EXPECT_EQ(1, calls);
    // The callback runs after its directory was created, and a refusal does not take that
    // directory away again.
    EXPECT_TRUE(fs::is_directory(top));
    EXPECT_FALSE(fs::exists(top + "/below"));

    // With false the same 42 is ignored and the call succeeds. Only "below" is new this time,
    // because top is left from the first call, so the count rises by one.
    EXPECT_EQ(0, Path::makeDirectories(top + "/below", 0x700, m_pool, refuse, false));
    EXPECT_EQ(2, calls);
    EXPECT_TRUE(fs::is_directory(top + "/below"));

    // The single-level function treats the callback in the same way: "one" is created although 42
    // is returned, which is why the next call finds it existing.
    EXPECT_EQ(42, Path::makeDirectory(top + "/one", 0x700, m_pool, refuse, true));
    EXPECT_EQ(0, Path::makeDirectory(top + "/one", 0x700, m_pool, refuse, true))
        << "an existing directory is no failure, and no callback";
    EXPECT_EQ(3, calls);
    // A null callback is accepted like noCallback, even when its result is asked for.
    EXPECT_EQ(0, Path::makeDirectory(top + "/two", 0x700, m_pool, nullptr, true));
    // makeDirectory creates one level only, so a missing parent is an error here and is not
    // created.
    EXPECT_EQ(ENOENT, Path::makeDirectory(top + "/missing/three", 0x700, m_pool, nullptr, true));
}

TEST_F(UtilPathFileSystemTest, CreateDirectories)
{
    // This umask would cut 0770 down to 0750, so the check of 0770 below shows that the mode is
    // set independently of it.
    UmaskGuard umask(022);
    EXPECT_EQ(APR_EBADPATH, Path::createDirectories("", 0x700));

    const std::string fresh = m_scratch / "x/y";
    int calls = 0;
    // Unlike makeDirectories with its stop flag, this function goes on whatever the callback
    // returns: the 9 for "x" does not prevent "y", hence two calls and success.
    EXPECT_EQ(APR_SUCCESS, Path::createDirectories(fresh, 0x770, [&](const std::string&) {
                  ++calls;
                  return 9; // ignored
              }));
    EXPECT_EQ(2, calls);
    EXPECT_EQ(0770, modeOf(fresh));

    // An existing path gets the permissions that were asked for.
    EXPECT_EQ(APR_SUCCESS, Path::createDirectories(fresh, 0x700));
    EXPECT_EQ(0700, modeOf(fresh));
}

// Another user plants links in a directory that anyone may write (no sticky bit) at the names
// whose permissions we set: the permissions must never reach the links' targets.
TEST_F(UtilPathFileSystemTest, PermissionsAreNeverSetThroughALink)
{
    const std::string shared = m_scratch / "shared";
    makeDirectoryWithMode(shared, 0777);
    const std::string privateDirectory = m_scratch / "private";
    makeDirectoryWithMode(privateDirectory, 0700);
    const std::string privateFile = m_scratch / "private.txt";
    writeFile(privateFile, "x");
    ASSERT_EQ(0, ::chmod(privateFile.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(privateDirectory.c_str(), (shared + "/logs").c_str()));
    ASSERT_EQ(0, ::symlink(privateFile.c_str(), (shared + "/state").c_str()));

    // 0x777 and 0x666 differ from the modes of the targets, so a chmod that followed a link would
    // be visible in the checks at the end.
    EXPECT_NE(APR_SUCCESS, Path::createDirectories(shared + "/logs", 0x777));
    EXPECT_NE(APR_SUCCESS, Path::createDirectories(shared + "/logs/", 0x777));
    EXPECT_NE(APR_SUCCESS, Path::setPermissions(shared + "/state", 0x666));
    // The error status alone is not enough, since a call could change the target first and fail
    // afterwards.
    EXPECT_EQ(0700, modeOf(privateDirectory));
    EXPECT_EQ(0600, modeOf(privateFile));
}

// "link/." and "link/./" name the link's target for the system, and a trailing "/" follows the
// link too: the link checks look at the lexical normal form, whose last component is the link
// itself.
TEST_F(UtilPathFileSystemTest, DotAndSlashSuffixesNeverLeadThroughALink)
{
    const std::string shared = m_scratch / "shared";
    makeDirectoryWithMode(shared, 0777);
    const std::string privateDirectory = m_scratch / "private";
    makeDirectoryWithMode(privateDirectory, 0700);
    writeFile(privateDirectory + "/keep.txt", "keep");
    const std::string link = shared + "/logs";

    for (const char* suffix : {"/.", "/./", "//.", "/./.", "/"}) {
        SCOPED_TRACE(suffix);
        // Each round ends with the removal of the link, so it has to be made again. The test skips
        // this if a failed round left the link in place, where symlink would fail with EEXIST.
        if (!fs::is_symlink(link)) {
            ASSERT_EQ(0, ::symlink(privateDirectory.c_str(), link.c_str()));
        }
        const std::string path = link + suffix;
        EXPECT_NE(APR_SUCCESS, Path::createDirectories(path, 0x777));
        EXPECT_NE(APR_SUCCESS, Path::setPermissions(path, 0x777));
        // No status is looked at for this function, so its behaviour is judged by the mode check
        // that follows.
        util::file::setPermissions(path, 0x777);
        EXPECT_EQ(0700, modeOf(privateDirectory));
        // The link is removed itself, never what is behind it.
        EXPECT_TRUE(Path::removeDirRecursive(path));
        // symlink_status looks at the entry itself. Plain exists would follow the link and could
        // report a leftover dangling one as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_TRUE(fs::exists(privateDirectory + "/keep.txt"));
    }
    // A real directory named with the same suffixes is still one.
    const std::string real = shared + "/real";
    ASSERT_EQ(APR_SUCCESS, Path::createDirectories(real + "/./", 0x700));
    // The directory exists now, and the change from 0700 to 0750 shows that the suffix is accepted
    // and the new mode reaches the directory itself.
    EXPECT_EQ(APR_SUCCESS, Path::createDirectories(real + "/.", 0x750));
    EXPECT_EQ(0750, modeOf(real));
}

// A level once created is never reached by its full path again: another user who renames it
// (in a directory anyone may write) and puts a link to a directory of ours in its place must not
// get the next level created, with our mode, in our directory.
TEST_F(UtilPathFileSystemTest, ARenamedParentRedirectsNoLevelBelowIt)
{
    UmaskGuard umask(022);
    const std::string shared = m_scratch / "shared";
    makeDirectoryWithMode(shared, 0777);
    const std::string victim = m_scratch / "victim";
    makeDirectoryWithMode(victim, 0700);
    const std::string first = shared + "/a";
    const std::string moved = shared + "/moved";

    // Runs right after "a" was created and before "b" is. From then on the path of "a" leads to
    // victim, while the directory just created is called "moved".
    const Path::DirectoryCallback swap = [&](const std::string& created) {
        if (created == first) {
            fs::rename(first, moved);
            fs::create_directory_symlink(victim, first);
        }
        return 0;
    };
    // The call succeeds although the path no longer leads to the created tree: "b" and "c" are
    // made inside the directory that was created first, under its new name.
    EXPECT_EQ(0, Path::makeDirectories(first + "/b/c", 0x751, m_pool, swap, true));
    EXPECT_FALSE(fs::exists(victim + "/b"));
    EXPECT_EQ(0700, modeOf(victim));
    EXPECT_EQ(0751, modeOf(moved + "/b"));
    EXPECT_EQ(0751, modeOf(moved + "/b/c"));
}

// ---------------------------------------------------------------------------------------------
// Recursive removal

class UtilPathRemoveTest : public ::testing::Test {
protected:
    // Builds a tree with nested files, symbolic links to a directory, to a file and to nothing,
    // and a hard link, so a removal meets each kind of entry in one pass.
    void SetUp() override
    {
        // Outside the tree: must survive every removal.
        fs::create_directory(m_outsideDir);
        writeFile(m_outsideDir + "/keep.txt", "keep");
        writeFile(m_outsideFile, "keep");

        fs::create_directories(m_tree + "/a/b/c");
        writeFile(m_tree + "/top.txt", "1");
        writeFile(m_tree + "/a/b/c/deep.txt", "2");
        fs::create_symlink(m_outsideDir, m_tree + "/a/linkToDir");
        fs::create_symlink(m_outsideFile, m_tree + "/a/b/linkToFile");
        // A check that follows links takes this entry for missing, yet it has to be removed or its
        // directory would not become empty.
        fs::create_symlink(m_tree + "/missing", m_tree + "/dangling");
        // Raises the link count of the outside file to 2. Removing the tree has to drop this name
        // only and keep the content.
        fs::create_hard_link(m_outsideFile, m_tree + "/a/hardLink");
    }

    void expectOutsideIntact()
    {
        EXPECT_TRUE(fs::exists(m_outsideDir + "/keep.txt"));
        EXPECT_TRUE(fs::exists(m_outsideFile));
        // A count of 1 shows that the name inside the tree is gone and the one outside is left. It
        // holds only after the tree was removed, because SetUp leaves the count at 2.
        EXPECT_EQ(1u, fs::hard_link_count(m_outsideFile));
    }

    // Has to stay the first member, because the initializers of the paths below use it.
    ScratchDirectory m_scratch;
    const std::string m_outsideDir = m_scratch / "outside";
    const std::string m_outsideFile = m_scratch / "outside.txt";
    const std::string m_tree = m_scratch / "tree";
};

TEST_F(UtilPathRemoveTest, RemovesTheTreeButNoLinkTarget)
{
    EXPECT_TRUE(Path::removeDirRecursive(m_tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree)));
    expectOutsideIntact();
}

TEST_F(UtilPathRemoveTest, ALinkToADirectoryIsRemovedItself)
{
    const std::string link = m_scratch / "link";
    fs::create_directory_symlink(m_tree, link);
    EXPECT_TRUE(Path::removeDirRecursive(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // The target's deepest file stands for its whole content: following the link would have
    // emptied the tree.
    EXPECT_TRUE(fs::exists(m_tree + "/a/b/c/deep.txt"));

    // A trailing separator must not lead through the link either.
    fs::create_directory_symlink(m_tree, link);
    EXPECT_TRUE(Path::removeDirRecursive(link + "/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(m_tree + "/a/b/c/deep.txt"));
}

TEST_F(UtilPathRemoveTest, FilesMissingPathsAndRoots)
{
    // A regular file is accepted as well and is simply removed, despite the name of the function.
    EXPECT_TRUE(Path::removeDirRecursive(m_tree + "/top.txt"));
    EXPECT_FALSE(fs::exists(m_tree + "/top.txt"));
    // A missing path is an ordinary false, in contrast to the refused paths below, which throw.
    EXPECT_FALSE(Path::removeDirRecursive(m_tree + "/missing"));

    // The empty path and whatever normalizes to a root are refused before anything is removed:
    // "/a/.." is "/" once resolved.
    for (const char* refused : {"", "/", "//", "C:/", "/a/.."}) {
        try {
            (void)Path::removeDirRecursive(refused);
            ADD_FAILURE() << "no exception for '" << refused << "'";
        } catch (const util::IllegalArgumentException& e) {
            // The message is the text of the violated condition, so rewording that condition in
            // the code changes what is expected here.
            EXPECT_EQ("!path.empty() && !isRoot(path)", e.getMessage());
        }
    }
    EXPECT_TRUE(fs::exists(m_tree + "/a/b/c/deep.txt"));
}

// ---------------------------------------------------------------------------------------------
// Paths that climb out of their base

TEST(UtilPathEscapeTest, RelativePathsThatLeaveTheBase)
{
    ScratchDirectory scratch;
    const std::string base = scratch / "base";
    fs::create_directories(base + "/a/b");
    fs::create_directory(scratch / "elsewhere");
    // "l" has a harmless text but leads out of the base, while "inner" is a link with an absolute
    // target that stays inside. Telling them apart takes a look at the disk and not only at the
    // text.
    fs::create_directory_symlink(scratch / "elsewhere", base + "/l");
    fs::create_directory_symlink(base + "/a", base + "/inner");
    WorkingDirectoryGuard cwd(base);

    struct Case {
        const char* path;
        bool escapes;
    };
    // Each ".." is weighed against the levels entered before it: "a/../../x" goes to depth 1, 0
    // and then -1, which leaves the base, while "a/../b" comes back to 0 and stays. A path that
    // does not exist can only escape by its text, so "missing/x" does not.
    const Case cases[] = {
        {"../x", true},
        {"a/../../x", true},
        {"..", true},
        {"l/x", true},
        {"l", true},
        {"a/b", false},
        {"a/../b", false},
        {"x", false},
        {".", false},
        {"", false},
        {"inner/b", false},
        {"missing/x", false},
        {"a/b/../../..", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.escapes, Path::escapesBase(c.path)) << c.path;
    }

    std::vector<std::string> paths{"a", "../b", "c/../../d", "e", "l/f"};
    // Filters the vector in place and keeps the order of the rest: "../b" and "c/../../d" leave by
    // their text and "l/f" through the link.
    Path::removeEscapingPaths(paths);
    EXPECT_THAT(paths, ElementsAre("a", "e"));
}

} // namespace
