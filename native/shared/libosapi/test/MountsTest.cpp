/*
 * Runs the mount query against a fixture tree of mount table, diskstats and sysfs links, and
 * compares the resulting disks field by field. MountsFixture owns the tree, the settings and the
 * log; a test creates mount directories with dir(), writes the tables, then calls read() and picks
 * disks out with find(). Mount points must exist as real directories, because local ones are
 * resolved and measured on the running system. Further tests cover the SCSI address parser and the
 * space and type queries, and the last one queries the real machine.
 */
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include "ThreadTestSupport.h"
#include "OsapiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;

/// A /proc, /sys and mount-directory fixture with the settings' properties.
struct MountsFixture {
    ScratchDirectory scratch;
    std::string root = scratch.path().string() + "/";
    std::string proc = root + "proc/";
    std::string sys = root + "sys/";
    std::string etc = root + "etc/"; // the roots are views: they must outlive the Info
    // Must stay above settings: members are initialised in declaration order, and the initialisers
    // of settings register their properties here. Tests change values through this object later,
    // and the settings see the change at the next query.
    util::RuntimeConfig config;
    osapi::MountsSettings settings{
        config.registerBoolean(osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, false),
        config.registerString(osapi::MountsSettings::ALLOW_NETWORK_FILESYSTEM, ""),
        config.registerBoolean(osapi::MountsSettings::REPORT_DISK_SERIAL, false)};
    // Declared before info, which is given its address, so that it is destroyed after it.
    threadtest::CapturingLog log{util::Log::LEVEL_FINEST};
    osapi::Info info;

    MountsFixture()
    {
        config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0);
        // Turns on the debug messages about disks that several tests look for in the log.
        config.setInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, osapi::debugbits::DISKS,
                          util::RuntimeConfig::PRIORITY_DEFAULT, false);
        // Info is built here rather than in its member initialiser because the property must be
        // registered and set first. The roots follow the assignment, which replaces the whole
        // object and would discard them.
        info = osapi::Info(&log, config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 0));
        info.setProcRoot(proc);
        info.setSysRoot(sys);
        info.setEtcRoot(etc);
    }
    // Creates a real directory below the root and returns its absolute path, ready to be written
    // into a mount table.
    std::string dir(const std::string& name)
    {
        std::filesystem::create_directories(root + name);
        return root + name;
    }
    osapi::info::DiskSet read(std::uint8_t flags, const osapi::FilterRules& rules = {})
    {
        osapi::info::DiskSet out;
        const util::Result result = info.systemMounts({flags}, rules, settings, out);
        // A function that returns a value can't use the fatal ASSERT macros, so after a failed
        // query the caller goes on with whatever the set holds.
        EXPECT_TRUE(result.isSuccess()) << result.toString();
        return out;
    }
    // Searches by mountPath, not mountPoint. The pointer refers into the given set, so the set has
    // to outlive it; null means no match.
    const osapi::info::Disk* find(const osapi::info::DiskSet& disks, const std::string& path)
    {
        for (const osapi::info::Disk& d : disks) {
            if (d.mount.mountPath == path) {
                return &d;
            }
        }
        return nullptr;
    }
};

TEST(OsapiMountsTest, ReadsTypesSpaceDiskstatsAndDuplicates)
{
    MountsFixture f;
    const std::string a = f.dir("mnt/a");
    const std::string b = f.dir("mnt/b");
    // Seven lines leave three disks: sda1 on a, the nfs export on b/nfs and sdd1 on b. The proc
    // and XFS lines are rejected by type, sdc1 is overwritten by sdd1, and the last directory is
    // never created.
    writeFile(f.proc + "mounts",
              "/dev/sda1 " + a + " ext4 rw,relatime 0 0\n" +        //
                  "proc " + b + " proc rw 0 0\n" +                  //
                  "server:/export " + b + "/nfs nfs rw 0 0\n" +     //
                  "/dev/sdb1 " + b + " XFS ro 0 0\n" +              // unsupported case
                  "/dev/sdc1 " + b + " xfs rw 0 0\n" +              //
                  "/dev/sdd1 " + b + " xfs rw 0 0\n" +              // later line wins
                  "/dev/missing " + f.root + "gone ext4 rw 0 0\n"); // dropped
    writeFile(f.proc + "diskstats",
              "   8       1 sda1 10 2 300 4 20 5 600 7 0 9 11 12 13 14 15 16 17 18\n"
              "   8      49 sdd1 3 40 5 60\n"         // too short: never used
              "   8      49 sdd1 3 40 5 60 0 0 0\n"); // partition form
    osapi::FilterRules rules;
    const osapi::info::DiskSet disks = f.read(0, rules);
    ASSERT_EQ(3U, disks.size()) << fmt::format("{}", disks);

    const osapi::info::Disk* sda1 = f.find(disks, a);
    ASSERT_NE(nullptr, sda1);
    EXPECT_EQ(a, sda1->mount.mountPoint);
    EXPECT_EQ("ext4", sda1->mount.fileSystemType);
    EXPECT_EQ("rw,relatime", sda1->mount.mountOptions);
    EXPECT_EQ("8:1", sda1->mount.diskId);
    EXPECT_EQ(8U, sda1->mount.diskIdMajor);
    EXPECT_EQ(1U, sda1->mount.diskIdMinor);
    EXPECT_EQ("sda1", sda1->mount.deviceNameFromDiskStats);
    EXPECT_EQ(10U, sda1->io.countRead);
    // Diskstats counts sectors of 512 bytes: 300 sectors read are 153600 bytes, and 600 written
    // are 307200.
    EXPECT_EQ(300 * 512, sda1->io.bytesRead.get());
    EXPECT_EQ(20U, sda1->io.countWrite);
    EXPECT_EQ(600 * 512, sda1->io.bytesWritten.get());
    // The raw times are the diskstats columns unchanged: 4 for reads, 7 for writes, then 9 and 11
    // after the column of requests in flight.
    EXPECT_EQ(4U, sda1->rawIo.readTime);
    EXPECT_EQ(7U, sda1->rawIo.writeTime);
    EXPECT_EQ(9U, sda1->rawIo.totalTime);
    EXPECT_EQ(11U, sda1->rawIo.totalTimeWeighted);
    EXPECT_TRUE(sda1->flags[osapi::info::Disk::HasSpace]);
    EXPECT_GT(sda1->space.total.get(), 0);
    EXPECT_TRUE(sda1->flags[osapi::info::Disk::HasIo]);
    EXPECT_TRUE(sda1->flags[osapi::info::Disk::HasRawIo]);
    // The fixture has no class/block links here, and -1 stands for an unknown address.
    EXPECT_EQ(-1, sda1->mount.scsiPort);
    EXPECT_EQ(-1, sda1->mount.deviceNumber);

    const osapi::info::Disk* sdd1 = f.find(disks, b);
    ASSERT_NE(nullptr, sdd1);
    EXPECT_EQ("/dev/sdd1", sdd1->mount.deviceName) << "the later line wins";
    // The partition form holds reads, sectors read, writes and sectors written, so 40 sectors give
    // 20480 bytes. It has no times, which is why HasRawIo stays off.
    EXPECT_EQ(3U, sdd1->io.countRead);
    EXPECT_EQ(40 * 512, sdd1->io.bytesRead.get());
    EXPECT_EQ(5U, sdd1->io.countWrite);
    EXPECT_EQ(60 * 512, sdd1->io.bytesWritten.get());
    EXPECT_FALSE(sdd1->flags[osapi::info::Disk::HasRawIo]);
    EXPECT_TRUE(f.log.contains("readMountDataInternal: Mount point '" + b +
                                   "' is duplicated. Previous values which was '/dev/sdc1' [" + b +
                                   "] will be overwritten with '/dev/sdd1' [" + b + "]",
                               util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(f.log.contains("readMountDataInternal: Disk with fileSystemType 'proc' "
                               "unsupported, skipping",
                               util::Log::LEVEL_DEBUG));

    const osapi::info::Disk* nfs = f.find(disks, b + "/nfs");
    ASSERT_NE(nullptr, nfs);
    EXPECT_EQ(b + "/nfs", nfs->mount.mountPoint) << "as written: never resolved";
    EXPECT_FALSE(nfs->flags[osapi::info::Disk::HasSpace]);
    EXPECT_TRUE(f.log.contains("readMountDataInternal: 'HasSpace' flag not set for network FS "
                               "server:/export ",
                               util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(f.find(disks, f.root + "gone") == nullptr);

    // Everything but the drop of an unresolvable directory with enforcement off.
    f.config.setBoolean(osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, true,
                        util::RuntimeConfig::PRIORITY_DEFAULT, false);
    // proc and XFS now pass the type check, but sdd1 comes last and replaces them on the shared
    // directory. The nonexistent directory is still dropped.
    EXPECT_EQ(3U, f.read(0).size()) << "proc, XFS and xfs all land on " << b;
}

TEST(OsapiMountsTest, NetworkFileSystemsGetSpaceOnlyWhenAllowed)
{
    struct Case {
        const char* type;
        const char* allowed;
        bool space;
    };
    // The text is not compared entry by entry: "nfs4,cifs" admits nfs, while "nfs" does not admit
    // nfs4.
    for (const Case& c : {Case{"nfs", "", false}, Case{"nfs", "nfs4,cifs", true},
                          Case{"nfs4", "nfs", false}, Case{"cifs", "cifs", true}}) {
        SCOPED_TRACE(std::string(c.type) + " allowed by '" + c.allowed + "'");
        // A new fixture for each case keeps the setting and mount table of one from reaching the
        // next.
        MountsFixture f;
        const std::string dir = f.dir("net");
        writeFile(f.proc + "mounts", std::string("server:/e ") + dir + " " + c.type + " rw 0 0\n");
        f.config.setString(osapi::MountsSettings::ALLOW_NETWORK_FILESYSTEM, c.allowed,
                           util::RuntimeConfig::PRIORITY_DEFAULT, false);
        // With flags 3 a mount without space is dropped, so the size shows whether space was read.
        // With flags 0 the mount is listed in either case.
        EXPECT_EQ(c.space ? 1U : 0U, f.read(3).size());
        EXPECT_EQ(1U, f.read(0).size());
    }
}

TEST(OsapiMountsTest, FilterRulesAndPostFilters)
{
    MountsFixture f;
    const std::string shm = f.dir("dev/shm");
    const std::string user = f.dir("run/user/1000");
    const std::string ab = f.dir("a/b");
    const std::string cd = f.dir("c/d");
    const std::string data = f.dir("data");
    writeFile(f.proc + "mounts", "tmpfs " + user + " tmpfs rw 0 0\n" + "tmpfs " + shm +
                                     " tmpfs rw 0 0\n" + "/dev/x " + cd + " ext4 rw 0 0\n" +
                                     "/dev/x " + ab + " ext4 rw 0 0\n" + "/dev/y " + data +
                                     " ext4 rw 0 0\n");
    osapi::FilterRules rules;
    // The second argument holds the exclusions. The rule needs both type and directory to match,
    // so the two /dev/x mounts, also ext4, stay and four of five mounts remain.
    ASSERT_TRUE(rules.parse("", "disk(linux, ext4, " + data + ")", nullptr));
    const osapi::info::DiskSet all = f.read(0, rules);
    EXPECT_EQ(4U, all.size());
    EXPECT_TRUE(f.log.contains("readMountDataInternal: Disk with fileSystemType 'ext4' and mount "
                               "dir '" +
                                   data + "' filtered by filter rules",
                               util::Log::LEVEL_DEBUG));

    // The two tmpfs mounts count as one device, as do the two of /dev/x. In each pair the kept
    // mount is listed second in the table but has the path that sorts first, so being listed first
    // does not decide.
    const osapi::info::DiskSet one = f.read(osapi::MountsFlags::OneMountPerDevice, rules);
    ASSERT_EQ(2U, one.size());
    EXPECT_NE(nullptr, f.find(one, shm));
    EXPECT_NE(nullptr, f.find(one, ab));

    osapi::info::DiskSet spaceless = all;
    // A default disk has no HasSpace flag. It is the one entry the drop must remove, which brings
    // the set back to its former size.
    osapi::info::Disk without;
    without.mount.mountPoint = "/nowhere";
    spaceless.insert(without);
    osapi::dropMountsWithoutSpace(spaceless);
    EXPECT_EQ(all.size(), spaceless.size());
}

TEST(OsapiMountsTest, MountTableErrorsAndStrangeDiskstats)
{
    MountsFixture f;
    osapi::info::DiskSet out;
    // Left in the set on purpose: it must be gone afterwards even though the query fails.
    out.insert(osapi::info::Disk{});
    // Neither proc/mounts nor etc/mtab exists. The error names the file tried last and carries its
    // errno.
    const util::Result missing = f.info.systemMounts({0}, {}, f.settings, out);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ("failed to read " + f.root + "etc/mtab", missing.message()) << "falls back to mtab";
    EXPECT_EQ(ENOENT, missing.code());
    EXPECT_TRUE(out.empty());

    // Device numbers that aren't numbers are skipped, not thrown out of the query.
    const std::string a = f.dir("a");
    writeFile(f.proc + "mounts", "/dev/sda1 " + a + " ext4 rw 0 0\n");
    // The first line matches sda1, so its text is kept as the disk id while the numeric major
    // stays 0. The second has a major beyond 32 bits and belongs to another device; it must not
    // disturb the query.
    writeFile(f.proc + "diskstats", "x y sda1 1 2 3 4\n99999999999 1 sdb 1 2 3 4\n");
    const osapi::info::DiskSet disks = f.read(0);
    ASSERT_EQ(1U, disks.size());
    EXPECT_EQ("x:y", disks.begin()->mount.diskId);
    EXPECT_EQ(0U, disks.begin()->mount.diskIdMajor);
}

TEST(OsapiMountsTest, ScsiAddressFromTheSysTree)
{
    MountsFixture f;
    const std::string a = f.dir("a");
    const std::string b = f.dir("b");
    // Mirrors sysfs, where the directory above block is named host:channel:target:lun. From
    // 2:0:0:3 the port is 2 and the lun is 3.
    const std::string device = f.dir("sys/devices/pci0/host2/target2:0:0/2:0:0:3/block/sdq");
    std::filesystem::create_directories(f.sys + "class/block");
    std::filesystem::create_symlink(device, f.sys + "class/block/sdq");
    // The link is made before its target, which create_symlink allows; the directory follows on
    // the next line. The partition lies one level below its disk, not directly below block.
    std::filesystem::create_symlink(device + "/sdq1", f.sys + "class/block/sdq1");
    f.dir("sys/devices/pci0/host2/target2:0:0/2:0:0:3/block/sdq/sdq1");
    writeFile(f.proc + "mounts",
              "/dev/sdq " + a + " ext4 rw 0 0\n/dev/sdq1 " + b + " ext4 rw 0 0\n");
    const osapi::info::DiskSet disks = f.read(0);
    ASSERT_EQ(2U, disks.size());
    EXPECT_EQ(2, f.find(disks, a)->mount.scsiPort);
    EXPECT_EQ(3, f.find(disks, a)->mount.scsiLun);
    EXPECT_EQ(-1, f.find(disks, b)->mount.scsiPort) << "a partition has no address";

    using Address = std::optional<std::pair<int, int>>;
    // The result keeps the first and last of the four numbers. The middle two must be present and
    // numeric but are not returned.
    EXPECT_EQ(Address({0, 0}), osapi::parseScsiAddress("0:0:0:0"));
    EXPECT_EQ(Address({2, 3}), osapi::parseScsiAddress("2:0:0:3"));
    EXPECT_EQ(Address({-1, 3}), osapi::parseScsiAddress("-1:0:0:3"));
    // Exactly four numbers are needed, with nothing before or after them. A minus sign is accepted
    // above but a plus sign is not, and 99999999999 does not fit an int.
    for (const char* bad : {"2:0:0", "2:0:0:3:1", "a:0:0:1", "2::0:1", "2:0:0:3 ", "+2:0:0:1",
                            "2:0:0:99999999999", ""}) {
        EXPECT_FALSE(osapi::parseScsiAddress(bad)) << bad;
    }
}

TEST(OsapiMountsTest, DiskSpaceAndType)
{
    ScratchDirectory scratch;
    osapi::Info info;
    osapi::info::Disk::Space space;
    ASSERT_TRUE(info.systemDiskSpace(scratch.path().string(), space).isSuccess());
    EXPECT_GT(space.total.get(), 0);
    // Used space is whatever is not available, so the two always add up to the total.
    EXPECT_EQ(space.total.get() - space.used.get(), space.available.get());
    EXPECT_LE(space.usedNodes, space.totalNodes);

    const std::string missing = scratch.path().string() + "/missing";
    // A non-zero start value makes the reset on failure visible.
    space.total = osapi::Bytes(5);
    const util::Result error = info.systemDiskSpace(missing, space);
    ASSERT_TRUE(error.isError());
    EXPECT_EQ("statvfs64 failed on path '" + missing + "'", error.message());
    EXPECT_EQ(0, space.total.get());

    bool local = false;
    ASSERT_TRUE(info.systemDiskType(scratch.path().string(), local).isSuccess());
    EXPECT_TRUE(local);
    // Unlike the space query, this one leaves its output alone on failure, so the value set here
    // must survive.
    local = true;
    const util::Result typeError = info.systemDiskType(missing, local);
    ASSERT_TRUE(typeError.isError());
    EXPECT_EQ("systemDiskType: statfs(\"" + missing + "\") failed", typeError.message());
    EXPECT_EQ(ENOENT, typeError.code());
    EXPECT_TRUE(local) << "written only on success";
}

TEST(OsapiMountsTest, ReadsTheRealMachine)
{
    util::RuntimeConfig config;
    const osapi::MountsSettings settings{
        config.registerBoolean(osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, false),
        config.registerString(osapi::MountsSettings::ALLOW_NETWORK_FILESYSTEM, ""),
        config.registerBoolean(osapi::MountsSettings::REPORT_DISK_SERIAL, true)};
    osapi::info::DiskSet disks;
    // A default Info reads the machine's own tables. Flags 3 drop mounts without space, which is
    // why every disk left must have a total above 0. An empty set passes too, since a container
    // may have no suitable mount.
    const util::Result result = osapi::Info().systemMounts({3}, {}, settings, disks);
    ASSERT_TRUE(result.isSuccess()) << result.toString();
    for (const osapi::info::Disk& disk : disks) {
        EXPECT_GT(disk.space.total.get(), 0) << disk.mount.mountPoint;
    }
}

} // namespace
