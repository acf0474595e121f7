#include "PathTestSupport.h"

#include <util/file/TrustedDirectory.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using util::file::checkTrustedDirectory;
using util::file::DirectoryTrust;

// An unprivileged owner for the planted entries (tests run as root, who may chown).
constexpr uid_t OTHER_USER = 65534;

void mkdirMode(const std::string& path, mode_t mode)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(UtilTrustedDirectoryTest, ChainOfOwnersModesAndLinksDecides)
{
    const pathtest::ScratchDirectory scratch;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const pathtest::ScratchDirectory&)> plant;
        std::string directory; // relative to the scratch directory
        DirectoryTrust trust;
        std::string reason; // the end of the reason, with the failing path before it
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"own private directory", [](auto& s) { mkdirMode(s / "own", 0755); }, "own",
         DirectoryTrust::TRUSTED, ""},
        {"missing directory", [](auto&) {}, "missing/deeper", DirectoryTrust::ABSENT, ""},
        {"below a file", [](auto& s) { pathtest::writeFile(s / "file", "x"); }, "file/below",
         DirectoryTrust::ABSENT, ""},
        {"group-writable", [](auto& s) { mkdirMode(s / "gw", 0775); }, "gw",
         DirectoryTrust::UNTRUSTED, "gw' is writable by group or others"},
        {"world-writable even when sticky", [](auto& s) { mkdirMode(s / "tmp", 01777); }, "tmp",
         DirectoryTrust::UNTRUSTED, "tmp' is writable by group or others"},
        {"below a sticky world-writable directory",
         [](auto& s) {
             mkdirMode(s / "sticky", 01777);
             mkdirMode(s / "sticky/mine", 0700);
         },
         "sticky/mine", DirectoryTrust::TRUSTED, ""},
        {"below a world-writable directory",
         [](auto& s) {
             mkdirMode(s / "open", 0777);
             mkdirMode(s / "open/mine", 0700);
         },
         "open/mine", DirectoryTrust::UNTRUSTED, "open' is writable by group or others"},
        {"a plain file", [](auto& s) { pathtest::writeFile(s / "plain", "x"); }, "plain",
         DirectoryTrust::UNTRUSTED, "plain' is not a directory"},
        {"a link to an own directory",
         [](auto& s) {
             mkdirMode(s / "target", 0755);
             fs::create_directory_symlink(s / "target", s / "link");
         },
         "link/.", DirectoryTrust::UNTRUSTED, "link' is a symbolic link"},
        {"below an own link into an open directory",
         [](auto& s) {
             mkdirMode(s / "wide", 0777);
             mkdirMode(s / "wide/inner", 0700);
             fs::create_directory_symlink(s / "wide", s / "via");
         },
         "via/inner", DirectoryTrust::UNTRUSTED, "wide' is writable by group or others"},
        {"below an own link into an own directory",
         [](auto& s) {
             mkdirMode(s / "closed", 0755);
             mkdirMode(s / "closed/inner", 0700);
             fs::create_directory_symlink(s / "closed", s / "via2");
         },
         "via2/inner", DirectoryTrust::TRUSTED, ""},
        {"created by another user",
         [](auto& s) {
             mkdirMode(s / "theirs", 0755);
             ASSERT_EQ(::chown((s / "theirs").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "theirs", DirectoryTrust::UNTRUSTED, "theirs' is owned by user 65534", true},
        {"below another user's directory",
         [](auto& s) {
             mkdirMode(s / "parent", 0755);
             mkdirMode(s / "parent/mine", 0700);
             ASSERT_EQ(::chown((s / "parent").c_str(), OTHER_USER, OTHER_USER), 0);
         },
         "parent/mine", DirectoryTrust::UNTRUSTED, "parent' is owned by user 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            continue;
        }
        c.plant(scratch);
        const auto check = checkTrustedDirectory(scratch / c.directory);
        EXPECT_EQ(check.trust, c.trust);
        if (c.reason.empty()) {
            EXPECT_EQ(check.reason, "");
        } else {
            EXPECT_TRUE(check.reason.ends_with(c.reason)) << check.reason;
            EXPECT_TRUE(check.reason.starts_with("'" + scratch.path().string() + "/"))
                << check.reason;
        }
    }
}

TEST(UtilTrustedDirectoryTest, EmptyAndRelativePaths)
{
    EXPECT_EQ(checkTrustedDirectory("").trust, DirectoryTrust::ABSENT);
    const pathtest::ScratchDirectory scratch;
    mkdirMode(scratch / "rel", 0700);
    mkdirMode(scratch / "relopen", 0777);
    const pathtest::WorkingDirectoryGuard cwd(scratch.path());
    EXPECT_EQ(checkTrustedDirectory("rel").trust, DirectoryTrust::TRUSTED);
    EXPECT_EQ(checkTrustedDirectory("./rel/").trust, DirectoryTrust::TRUSTED);
    EXPECT_EQ(checkTrustedDirectory("relopen").reason,
              "'" + (scratch / "relopen") + "' is writable by group or others");
}

} // namespace
