/*
 * Tests how CgroupMounts detects cgroup versions and root paths, using scratch trees that imitate
 * the proc and cgroup directories of v1, v2 and hybrid hosts. A test shapes its tree first and
 * then runs the detection, through tree.state() or through detect(), because initialize reads the
 * files at that moment. After that it checks versions, paths, error texts and the namespace test.
 * Some tests change the tree after detection to show which answers follow the files as they are
 * now.
 */
#include <osapi/linux/CgroupMounts.h>

#include "CgroupTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace {

using cgrouptest::CgroupTree;
using cgrouptest::Layout;
using cgrouptest::RecordingLog;
using osapi::linux::CgroupMounts;
using osapi::linux::cgroup::Controller;
using osapi::linux::cgroup::Version;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The state must not be null, so callers assert that first. A state of another type makes the
// reference cast throw std::bad_cast instead of giving a null pointer.
const CgroupMounts& mountsOf(const std::unique_ptr<osapi::Info::ContainerState>& state)
{
    return dynamic_cast<const CgroupMounts&>(*state);
}

/// A fresh object over the tree; the result of initialize in `result`.
std::unique_ptr<CgroupMounts> detect(const CgroupTree& tree, util::Result& result,
                                     util::Log* log = nullptr,
                                     osapi::InfoBase::ControllerExclusionFnType exclusion = {})
{
    auto mounts =
        std::make_unique<CgroupMounts>(log, util::RuntimeIntegerProperty{}, std::move(exclusion));
    // The object is returned whatever the result is, so that tests can also look at what a failed
    // detection leaves behind.
    result = mounts->initialize(tree.proc(), tree.candidates());
    return mounts;
}

// Names are checked in both directions. The short name and the qualified form "Controller::io" are
// both accepted, but matching is case-sensitive, and the v1 name "blkio" isn't taken as io.
TEST(CgroupNamesTest, ControllersAndVersionsHaveTheirNames)
{
    using osapi::linux::cgroup::controllerFromString;
    using osapi::linux::cgroup::toString;
    EXPECT_EQ("cpuacct", toString(Controller::cpuacct));
    EXPECT_EQ("irq", toString(Controller::irq));
    // 7 here and 4 below must lie outside the enumerators; an enumerator added with such a value
    // would turn these into valid names.
    EXPECT_EQ("invalid Controller enum", toString(static_cast<Controller>(7)));
    EXPECT_EQ("hybrid", toString(Version::hybrid));
    EXPECT_EQ("invalid Version enum", toString(static_cast<Version>(4)));
    // The format option "l" gives the name with its enum type in front; without it the short name
    // is written.
    EXPECT_EQ("Version::v2", fmt::format("{:l}", Version::v2));
    EXPECT_EQ("memory", fmt::format("{}", Controller::memory));

    EXPECT_EQ(Controller::cpuset, controllerFromString("cpuset"));
    EXPECT_EQ(Controller::io, controllerFromString("Controller::io"));
    EXPECT_EQ(std::nullopt, controllerFromString("CPU"));
    EXPECT_EQ(std::nullopt, controllerFromString("blkio"));
    // The prefix alone names no controller.
    EXPECT_EQ(std::nullopt, controllerFromString("Controller::"));

    EXPECT_TRUE(osapi::linux::cgroup::validateControllerVersion(Version::v1).isSuccess());
    // Hybrid describes a host that mixes versions. A single controller is on either v1 or v2, so
    // the value is refused here.
    const util::Result hybrid = osapi::linux::cgroup::validateControllerVersion(Version::hybrid);
    ASSERT_TRUE(hybrid.isError());
    EXPECT_EQ("Invalid controller version 'hybrid'", hybrid.message());
}

// On a pure v2 host all controllers share a single hierarchy, so each one has the same root and
// its paths carry no controller directory. The test also covers the namespace answer, the lookup
// of a process's cgroup and a second initialize.
TEST(CgroupMountsTest, DetectsAPureV2Host)
{
    CgroupTree tree(Layout::v2);
    // Written before the state is created. The kernel doesn't provide these two files in the real
    // root cgroup, so finding them at the mount's root points to a cgroup namespace.
    tree.write("cgroup.events", "populated 1\n");
    tree.write("cgroup.type", "domain\n");
    RecordingLog log;
    const auto state = tree.state(&log);
    ASSERT_NE(nullptr, state);
    const CgroupMounts& mounts = mountsOf(state);

    EXPECT_EQ(Version::v2, mounts.version().value());
    const std::string root = tree.cgroupRoot().string();
    for (Controller c : {Controller::cpu, Controller::cpuacct, Controller::cpuset,
                         Controller::memory, Controller::pids, Controller::io}) {
        EXPECT_EQ(Version::v2, mounts.controllerVersion(c).value()) << c;
        EXPECT_EQ(root, mounts.getControllersPath().at(c)) << c;
    }
    // Irq gets no version from the detection, although the enum has it.
    EXPECT_EQ(0U, mounts.getControllersVersion().count(Controller::irq));
    // Paths end in a slash, also for the empty cgroup path, where only the root is left.
    EXPECT_EQ(root + "/", mounts.controllerPath(Controller::memory, "").value().string());
    EXPECT_EQ(root + "/user.slice/",
              mounts.controllerPath(Controller::cpu, "/user.slice")->string());
    EXPECT_EQ(root + "/", mounts.controllerRoot(Controller::cpu)->string());
    EXPECT_EQ(1, log.count("osapi::linux::CgroupMounts::initialize: Initialization successful",
                           util::Log::LEVEL_INFO));

    // A cgroup namespace of its own: cgroup.type seen at the root.
    EXPECT_TRUE(mounts.isRunningInNamespace());
    const auto containerized = osapi::Info().containerized(state.get());
    ASSERT_TRUE(containerized.has_value());
    EXPECT_TRUE(*containerized);

    // The process's own cgroup: the v2 line serves every controller.
    osapitest::writeFile(tree.proc() / "4242/cgroup", "0::/system.slice/a.service\n");
    // The single "0::" line names no controllers, so memory and pids get the same answer from it.
    EXPECT_EQ("/system.slice/a.service",
              mounts.hierarchyPath(Controller::memory, 4242, tree.proc())->string());
    EXPECT_EQ("/system.slice/a.service",
              mounts.hierarchyPath(Controller::pids, 4242, tree.proc())->string());

    // Detection runs once.
    util::Result again =
        const_cast<CgroupMounts&>(mounts).initialize(tree.proc(), tree.candidates());
    // The second call fails, and its message carries the state already detected. The check at the
    // end shows that this state is unchanged.
    ASSERT_TRUE(again.isError());
    EXPECT_THAT(again.message(),
                HasSubstr("osapi::linux::CgroupMounts::initialize: Already successfully "
                          "initialized: {version: v2, controllersVersion: {cpu: v2, cpuacct: v2"));
    EXPECT_THAT(again.message(), HasSubstr("controllersPath: {cpu: \"" + root + "\""));
    EXPECT_EQ(Version::v2, mounts.version().value());
}

// The same object answers differently as files come and go, so the namespace answer must be worked
// out on each call and not be kept from the detection.
TEST(CgroupMountsTest, NamespaceTestOnV2FollowsTheControlFiles)
{
    CgroupTree tree(Layout::v2);
    const auto state = tree.state();
    ASSERT_NE(nullptr, state);
    auto& mounts = const_cast<CgroupMounts&>(mountsOf(state));
    EXPECT_FALSE(mounts.isRunningInNamespace()) << "no cgroup.events at the root";

    tree.write("cgroup.events", "populated 1\n");
    const std::string features = (tree.proc() / "kernel-features").string();
    // The path names a file that doesn't exist yet. cgroup.type is missing at this point, so the
    // answer depends on whether the kernel features can be seen: absent gives true, present gives
    // false.
    mounts.setKernelFeaturesPath(features);
    EXPECT_TRUE(mounts.isRunningInNamespace()) << "the host's kernel features are hidden";
    osapitest::writeFile(features, "nsdelegate\n");
    EXPECT_FALSE(mounts.isRunningInNamespace()) << "the host's own root";

    // With cgroup.events and cgroup.type both present the v2 host test gets true. Here the missing
    // self/ns/cgroup outweighs them, as a kernel without cgroup namespaces can't have put the
    // process into one.
    fs::remove(tree.proc() / "self/ns/cgroup");
    tree.write("cgroup.type", "domain\n");
    EXPECT_FALSE(mounts.isRunningInNamespace()) << "no cgroup namespaces at all";
}

// On v1 each controller has a directory of its own. The stored path is the common parent, and
// controllerPath adds the controller's name: root becomes root/memory/.
TEST(CgroupMountsTest, DetectsAClassicV1Host)
{
    CgroupTree tree(Layout::v1);
    util::Result result;
    const auto mounts = detect(tree, result);
    ASSERT_TRUE(result.isSuccess()) << result;

    const std::string root = tree.cgroupRoot().string();
    EXPECT_EQ(Version::v1, mounts->version().value());
    for (Controller c : {Controller::cpu, Controller::cpuacct, Controller::cpuset,
                         Controller::memory, Controller::pids}) {
        EXPECT_EQ(Version::v1, mounts->controllerVersion(c).value()) << c;
        EXPECT_EQ(root, mounts->getControllersPath().at(c)) << c;
    }
    EXPECT_EQ(5U, mounts->getControllersVersion().size()) << "blkio is no controller of ours";
    EXPECT_EQ(root + "/memory/", mounts->controllerPath(Controller::memory, "")->string());
    // The cgroup path gives the same result with and without a leading slash. That needs care in
    // the code under test, since joining an absolute std::filesystem path would discard everything
    // to its left.
    EXPECT_EQ(root + "/memory/user.slice/",
              mounts->controllerPath(Controller::memory, "user.slice")->string());
    EXPECT_EQ(root + "/memory/user.slice/",
              mounts->controllerPath(Controller::memory, "/user.slice")->string());

    const auto io = mounts->controllerVersion(Controller::io);
    ASSERT_FALSE(io.has_value());
    EXPECT_EQ("osapi::linux::CgroupMounts::controllerVersion: No cgroup version detected for "
              "controller io",
              io.error().message());
    // Both calls must report the same text, so the missing version is what the caller sees in
    // either case.
    EXPECT_EQ(io.error().message(), mounts->controllerRoot(Controller::io).error().message())
        << "a controller without version has no root";

    const std::string pid = std::to_string(::getpid());
    // One line can serve several controllers: "cpu,cpuacct" answers for both. No line lists pids
    // and there is no "0::" line to fall back on, so pids is an error that names the file relative
    // to proc.
    osapitest::writeFile(tree.proc() / pid / "cgroup",
                         "12:memory:/mem.slice\n4:cpu,cpuacct:/user.slice\n1:name=systemd:/x\n");
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    EXPECT_EQ("/user.slice", mounts->hierarchyPath(Controller::cpu, self, tree.proc())->string());
    EXPECT_EQ("/user.slice",
              mounts->hierarchyPath(Controller::cpuacct, self, tree.proc())->string());
    EXPECT_EQ("/mem.slice", mounts->hierarchyPath(Controller::memory, self, tree.proc())->string());
    const auto pids = mounts->hierarchyPath(Controller::pids, self, tree.proc());
    ASSERT_FALSE(pids.has_value());
    EXPECT_EQ("Could not find controller 'pids' in '" + pid + "/cgroup'", pids.error().message());
    // The tree has no directory for process 1, and the real /proc must not be consulted instead.
    EXPECT_FALSE(mounts->hierarchyPath(Controller::cpu, 1, tree.proc()).has_value())
        << "no such file";

    // v1 namespace test: systemd hierarchy present, its release agent hidden.
    EXPECT_FALSE(mounts->isRunningInNamespace()) << "no systemd directory";
    // The kernel shows release_agent only in the root of a v1 hierarchy. The order of steps
    // matters: removing the file again leaves the systemd directory in place, which is the state
    // that counts as a namespace.
    tree.write("systemd/release_agent", "");
    EXPECT_FALSE(mounts->isRunningInNamespace()) << "the host sees the release agent";
    tree.remove("systemd/release_agent");
    EXPECT_TRUE(mounts->isRunningInNamespace());
}

// The exclusion function receives a controller name and its mount point and can reject the mount.
// A rejected controller isn't lost: it gets the fallback root.
TEST(CgroupMountsTest, ExcludedV1ControllersFallBackToTheRoot)
{
    CgroupTree tree(Layout::v1);
    // Move the memory hierarchy elsewhere, then exclude it: the fallback root serves instead.
    const std::string root = tree.cgroupRoot().string();
    // Memory lies below /elsewhere, so a stored path of plain root can only come from the
    // fallback. The cpu mount lies directly below root and gives that path by itself.
    tree.writeMounts("cgroup " + root + "/cpu,cpuacct cgroup rw 0 0\n" + "cgroup " + root +
                     "/elsewhere/memory cgroup rw 0 0\n");
    // Declared before `mounts`, because the exclusion function handed to that object refers to it.
    std::vector<std::pair<std::string, std::string>> asked;
    util::Result result;
    const auto mounts =
        detect(tree, result, nullptr, [&](std::string_view name, const fs::path& mountPoint) {
            asked.emplace_back(name, mountPoint.string());
            return name == "memory";
        });
    ASSERT_TRUE(result.isSuccess()) << result;
    EXPECT_EQ(root, mounts->getControllersPath().at(Controller::memory));
    EXPECT_EQ(root, mounts->getControllersPath().at(Controller::cpu));
    // The shared cpu,cpuacct mount is asked about once for each of its two controllers, and memory
    // follows as the third question.
    ASSERT_EQ(3U, asked.size());
    EXPECT_EQ(std::make_pair(std::string("memory"), root + "/elsewhere/memory"), asked[2]);
}

// A hybrid host as a whole is "hybrid", while each controller still has one definite version: cpu
// is found in its v1 directory, memory below "unified".
TEST(CgroupMountsTest, DetectsAHybridHost)
{
    CgroupTree tree(Layout::hybrid);
    util::Result result;
    const auto mounts = detect(tree, result);
    ASSERT_TRUE(result.isSuccess()) << result;
    const std::string root = tree.cgroupRoot().string();
    EXPECT_EQ(Version::hybrid, mounts->version().value());
    EXPECT_EQ(Version::v1, mounts->controllerVersion(Controller::cpu).value());
    EXPECT_EQ(Version::v2, mounts->controllerVersion(Controller::memory).value());
    EXPECT_EQ(root + "/cpu/", mounts->controllerPath(Controller::cpu, "")->string());
    EXPECT_EQ(root + "/unified/", mounts->controllerPath(Controller::memory, "")->string());
    // The two files that make a pure v2 host count as namespaced don't do so here.
    tree.write("cgroup.events", "");
    tree.write("cgroup.type", "");
    EXPECT_FALSE(mounts->isRunningInNamespace());
}

// Cpu has hierarchy id 7 in the table, which alone would make it v1, but the controllers file
// lists it, so it is v2. Memory is v2 from that file alone, as the table lacks it. Pids is v1 by
// its table entry, and the mixture makes the host hybrid.
TEST(CgroupMountsTest, ControllerVersionsComeFromTheControllersFileFirst)
{
    CgroupTree tree(Layout::v2);
    // cpu listed in the controllers file stays v2 whatever the table says; a disabled
    // controller is left out; "00" is no hierarchy id 0.
    tree.writeCgroups({{"cpu", "7", "1"}, {"cpuacct", "0", "0"}, {"pids", "00", "1"}});
    // The two spaces are intended: splitting must not yield an empty controller name.
    tree.write("cgroup.controllers", "cpu  memory\n");
    RecordingLog log;
    util::Result result;
    const auto mounts = detect(tree, result, &log);
    ASSERT_TRUE(result.isSuccess()) << result;
    EXPECT_EQ(Version::v2, mounts->controllerVersion(Controller::cpu).value());
    EXPECT_EQ(Version::v2, mounts->controllerVersion(Controller::memory).value());
    EXPECT_EQ(Version::v1, mounts->controllerVersion(Controller::pids).value());
    EXPECT_EQ(Version::hybrid, mounts->version().value());
    // Disabled controllers get no version at all, so asking for one is an error; the log tells
    // why.
    EXPECT_FALSE(mounts->controllerVersion(Controller::cpuacct).has_value());
    EXPECT_EQ(1, log.count("Cgroup controller 'cpuacct' is disabled!", util::Log::LEVEL_INFO));
    EXPECT_EQ(1, log.count("Supported controllers found: {cpu: v2, memory: v2, pids: v1}",
                           util::Log::LEVEL_INFO));
}

// Each case damages a fresh v2 tree so that detection stops at a different step. After any failure
// the proc path, versions and controller paths must all be empty, so that no half-finished state
// can be taken for a result.
TEST(CgroupMountsTest, FailedDetectionLeavesTheObjectEmpty)
{
    struct Case {
        const char* name;
        std::function<void(CgroupTree&)> damage;
        std::string message; // "{root}" stands for the scratch tree's proc directory
    };
    const std::vector<Case> cases = {
        {"no cgroups table", [](CgroupTree& t) { fs::remove(t.proc() / "cgroups"); },
         "Failed to open file '{proc}/cgroups'"},
        {"no enabled controller",
         [](CgroupTree& t) {
             // The controllers file has to go as well, since its entries would count as v2
             // whatever the table says.
             t.writeCgroups({{"cpu", "0", "0"}});
             t.remove("cgroup.controllers");
         },
         "No active cgroup controller found version detection"},
        {"no root for a v1 controller",
         [](CgroupTree& t) {
             // Cpu is v1 by its id 3, but the mounts table has no cgroup line and the removed
             // directory leaves no fallback root, so its path stays empty.
             t.writeCgroups({{"cpu", "3", "1"}});
             t.remove("cgroup.controllers");
             t.writeMounts("proc /proc proc rw 0 0\n");
             fs::remove_all(t.cgroupRoot());
         },
         "Root path detected but empty for controller: (cpu, v1)"},
    };
    for (const Case& c : cases) {
        CgroupTree tree(Layout::v2);
        c.damage(tree);
        util::Result result;
        const auto mounts = detect(tree, result);
        ASSERT_TRUE(result.isError()) << c.name;
        std::string expected = c.message;
        // The tree's path is known only inside the loop, so the table holds a placeholder; 6 is
        // the length of "{proc}".
        if (const auto at = expected.find("{proc}"); at != std::string::npos) {
            expected.replace(at, 6, tree.proc().string());
        }
        EXPECT_EQ(expected, result.message()) << c.name;
        EXPECT_TRUE(mounts->getProcPath().empty()) << c.name;
        EXPECT_TRUE(mounts->getControllersVersion().empty()) << c.name;
        EXPECT_TRUE(mounts->getControllersPath().empty()) << c.name;
        const auto version = mounts->version();
        ASSERT_FALSE(version.has_value()) << c.name;
        EXPECT_EQ("osapi::linux::CgroupMounts::version: No cgroup version detected",
                  version.error().message());
        // Without a detected version the namespace test answers false and doesn't fail.
        EXPECT_FALSE(mounts->isRunningInNamespace()) << c.name;
    }
}

// A missing mounts table is tolerated, unlike a missing cgroups table: the versions are still
// known, and the controllers get the fallback root as their path.
TEST(CgroupMountsTest, MissingMountsFileLeavesTheFallbackRoot)
{
    CgroupTree tree(Layout::v1);
    fs::remove(tree.proc() / "mounts");
    util::Result result;
    const auto mounts = detect(tree, result);
    ASSERT_TRUE(result.isSuccess()) << result;
    EXPECT_EQ(tree.cgroupRoot().string(), mounts->getFallbackRoot());
    EXPECT_EQ(tree.cgroupRoot().string(), mounts->getControllersPath().at(Controller::memory));
}

// With no v2 mount there is no directory to look for cgroup.controllers in. Joining an empty path
// with that name would give a relative path, which the process resolves against its working
// directory.
TEST(CgroupMountsTest, WithoutV2MountNoControllersFileIsRead)
{
    CgroupTree tree(Layout::v1);
    const std::string root = tree.cgroupRoot().string();
    // The v1 mount still supplies the path for cpu and cpuacct, so detection succeeds although the
    // directories themselves are removed below.
    tree.writeMounts("cgroup " + root + "/cpu,cpuacct cgroup rw 0 0\n");
    tree.writeCgroups({{"cpu", "2", "1"}, {"cpuacct", "2", "1"}});
    fs::remove_all(tree.cgroupRoot()); // no fallback root either

    // A controllers file in the working directory must not count.
    osapitest::ScratchDirectory cwd;
    osapitest::writeFile(cwd / "cgroup.controllers", "memory\n");
    const fs::path previous = fs::current_path();
    fs::current_path(cwd.path());
    util::Result result;
    const auto mounts = detect(tree, result);
    // Restored before the first assertion: the working directory belongs to the whole process, and
    // a failed ASSERT returns at once, which would leave later tests in the scratch directory.
    fs::current_path(previous);

    ASSERT_TRUE(result.isSuccess()) << result;
    EXPECT_EQ(Version::v1, mounts->version().value());
    // Only the decoy file lists memory, so a version for it would show that the file had been
    // read.
    EXPECT_EQ(0U, mounts->getControllersVersion().count(Controller::memory));
}

// The object is never initialized, as isAccessible works on the given path alone. A missing file
// is a success with `exists` false.
TEST(CgroupMountsTest, AccessReportsOnlyRealErrors)
{
    CgroupTree tree(Layout::v2);
    const CgroupMounts mounts(nullptr, {}, {});
    // Starts as true so that the false expected next must have been written by the call.
    bool exists = true;
    EXPECT_TRUE(mounts.isAccessible(tree.cgroupRoot() / "missing", exists).isSuccess());
    EXPECT_FALSE(exists);
    EXPECT_TRUE(mounts.isAccessible(tree.cgroupRoot() / "cgroup.controllers", exists).isSuccess());
    EXPECT_TRUE(exists);
    // A regular file used as a directory gives ENOTDIR. Unlike a missing file this is reported as
    // an error with the errno as its code, and `exists` is reset to false.
    const util::Result error =
        mounts.isAccessible((tree.cgroupRoot() / "cgroup.controllers/below").string(), exists);
    ASSERT_TRUE(error.isError());
    EXPECT_EQ(ENOTDIR, error.code());
    EXPECT_EQ("osapi::linux::CgroupMounts::isAccessible: isAccessible error", error.message());
    EXPECT_FALSE(exists);
}

} // namespace
