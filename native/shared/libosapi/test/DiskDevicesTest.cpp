/*
 * Checks how DiskDeviceReader builds a device map from sysfs, udev, mount and /dev data, and how
 * it then adds I/O counters from diskstats to that map. DeviceTree lays out small copies of those
 * trees in a scratch directory and points the reader at them. list must run first, because stats
 * fills in devices already in the map. Further tests call the single steps directly (numbers,
 * device kinds, device numbers, serials), and the last ones cover an empty or absent block
 * directory and the real machine.
 */
#include <osapi/DiskDeviceReader.h>
#include <osapi/Info.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

namespace {

using osapi::DiskDeviceType;
using osapitest::ScratchDirectory;
using osapitest::writeFile;
namespace fs = std::filesystem;

/// A /proc, /sys, /dev and udev fixture tree.
struct DeviceTree {
    // The order of these members matters: root is made from scratch, roots from root, and reader
    // from log and roots. The roots end in a slash because file names are appended to them
    // directly.
    ScratchDirectory scratch;
    std::string root = scratch.path().string() + "/";
    osapi::DiskDeviceReader::Roots roots{root + "proc/", root + "sys/", root + "dev/",
                                         root + "udev/"};
    threadtest::CapturingLog log{util::Log::LEVEL_FINEST};
    osapi::DiskDeviceReader reader{&log, roots};

    std::string block(const std::string& name) { return roots.sys + "block/" + name; }
    void file(const std::string& path, const std::string& content) { writeFile(path, content); }
    // Writes the attributes of one block device. dev is "major:minor" and sectors counts units of
    // 512 bytes; a partition is made by passing a directory inside its disk's directory.
    void device(const std::string& dir, const std::string& dev, std::uint64_t sectors)
    {
        file(dir + "/dev", dev + "\n");
        file(dir + "/size", std::to_string(sectors) + "\n");
        file(dir + "/ro", "0\n");
        file(dir + "/removable", "0\n");
        fs::create_directories(dir + "/holders");
    }
    void node(const std::string& relative)
    {
        fs::create_directories(fs::path(roots.dev + relative).parent_path());
        fs::create_symlink("../nowhere", roots.dev + relative); // a dangling link counts
    }
};

TEST(OsapiDiskDevicesTest, ListsDisksPartitionsAndHolders)
{
    DeviceTree t;
    // loop0 and sr0 have sizes above 0, so their absence from the result is due to their kind,
    // while sdz is dropped for its size of 0.
    t.device(t.block("loop0"), "7:0", 100);
    t.device(t.block("sda"), "8:0", 1000);
    t.file(t.block("sda") + "/device/type", "0\n");
    t.file(t.block("sda") + "/device/model", "DISK MODEL  \n");
    t.file(t.block("sda") + "/device/vendor", "ACME\n");
    t.device(t.block("sda") + "/sda1", "8:1", 400);
    t.device(t.block("sda") + "/sda2", "8:2", 600);
    // The link between sda2 and dm-0 is laid out from both ends: this entry feeds the holders of
    // sda2, and the slaves directory of dm-0 below makes its noSlaves false.
    fs::create_directories(t.block("sda") + "/sda2/holders/dm-0");
    t.device(t.block("sr0"), "11:0", 50);
    t.file(t.block("sr0") + "/device/type", "5\n");
    t.device(t.block("sdz"), "8:16", 0); // an empty card reader slot
    t.device(t.block("dm-0"), "253:0", 600);
    t.file(t.block("dm-0") + "/dm/name", "vg-root\n");
    t.file(t.block("dm-0") + "/dm/uuid", "LVM-abc\n");
    fs::create_directories(t.block("dm-0") + "/slaves/sda2");
    t.node("sda");
    t.node("sda1");
    t.node("mapper/vg-root");
    t.file(t.roots.udev + "b8:0", "E:ID_SERIAL=WDC_1\nE:ID_SERIAL_SHORT=1\n");
    // Mounts are matched by device number: 253:0 is dm-0 and 8:1 is sda1, whatever path the line
    // names as its source.
    t.file(t.roots.proc + "1/mountinfo", "20 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n"
                                         "21 20 8:1 / /boot rw - ext2 /dev/sda1 rw\n");
    t.file(t.roots.proc + "swaps", "Filename Type\n");

    osapi::info::DiskDeviceMap devices;
    ASSERT_TRUE(t.reader.list(devices).isSuccess());
    std::vector<std::string> names;
    for (const auto& [name, d] : devices) {
        names.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{"dm-0", "sda", "sda1", "sda2"}), names);

    const osapi::info::DiskDevice& sda = devices.at("sda");
    EXPECT_EQ(DiskDeviceType::ScsiDisk, sda.type);
    EXPECT_EQ(1000U * 512, sda.size);
    EXPECT_EQ(8U, sda.major);
    EXPECT_EQ(t.roots.dev + "sda", sda.devicePath);
    EXPECT_EQ("DISK MODEL", sda.model);
    EXPECT_EQ("ACME", sda.vendor);
    EXPECT_EQ("1", sda.serial) << "the short udev serial wins";
    EXPECT_TRUE(sda.noSlaves);
    // The holders directory of sda is empty, so these names come from its partition directories.
    // The order is left open because directory iteration has none.
    EXPECT_THAT(sda.holders, ::testing::UnorderedElementsAre("sda1", "sda2"));

    const osapi::info::DiskDevice& sda1 = devices.at("sda1");
    EXPECT_EQ(DiskDeviceType::Part, sda1.type);
    // There is no udev file b8:1 in the tree, so the partition takes the serial of its disk.
    EXPECT_EQ("1", sda1.serial);
    EXPECT_EQ("/boot", sda1.mountPoint);
    EXPECT_EQ(osapi::FileSystemType::ext2, sda1.fileSystemType);
    EXPECT_EQ("", devices.at("sda2").devicePath) << "no /dev node";
    EXPECT_EQ((std::vector<std::string>{"dm-0"}), devices.at("sda2").holders);

    const osapi::info::DiskDevice& dm = devices.at("dm-0");
    // The map key stays the kernel name dm-0, while name comes from dm/name and also forms the
    // path below /dev/mapper.
    EXPECT_EQ("vg-root", dm.name);
    EXPECT_EQ(t.roots.dev + "mapper/vg-root", dm.devicePath);
    EXPECT_EQ(DiskDeviceType::Lvm, dm.type);
    EXPECT_FALSE(dm.noSlaves);
    EXPECT_EQ("", dm.model);
    EXPECT_EQ("/", dm.mountPoint);

    // The I/O counters: by number, both layouts; a bad token keeps the ones before it.
    t.file(t.roots.proc + "diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
                                       "8 1 sda1 10 20 30 40\n"
                                       "8 2 sda2 x 2 3 4\n");
    // Succeeds although sda2 has a bad token and dm-0 has no line; a missing line is only logged.
    ASSERT_TRUE(t.reader.stats(devices).isSuccess());
    EXPECT_EQ(1U, devices.at("sda").io.countRead);
    // In the long layout, the numbers after the name hold sectors read in third and sectors
    // written in seventh place, so 3 gives 1536 bytes and 7 gives 3584. Values after the eleventh
    // are extra.
    EXPECT_EQ(3U * 512, devices.at("sda").io.bytesRead);
    EXPECT_EQ(7U * 512, devices.at("sda").io.bytesWritten);
    EXPECT_EQ(5U, devices.at("sda").io.countWrite);
    EXPECT_EQ(11U, devices.at("sda").io.totalTimeWeighted);
    // The short layout has just four numbers: reads, sectors read, writes, sectors written. Taken
    // as the long one, 30 would be the sectors read instead of 20.
    EXPECT_EQ(20U * 512, devices.at("sda1").io.bytesRead);
    EXPECT_EQ(40U * 512, devices.at("sda1").io.bytesWritten);
    EXPECT_TRUE(t.log.contains("DiskDeviceReader: IO stats for device 'dm-0' not found",
                               util::Log::LEVEL_DEBUG));
}

TEST(OsapiDiskDevicesTest, NumbersAreDigitsOnly)
{
    const struct {
        const char* text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"1000\n", true, 1000}, {"-8\n", false, 0}, // not 2^64 - 8 sectors
        {"+8\n", false, 0},     {"x\n", false, 0},  {"99999999999999999999999\n", false, 0},
    };
    for (const auto& c : cases) {
        DeviceTree t;
        t.file(t.block("sdy") + "/size", c.text);
        // Starts at a value no case expects, which shows that a refused text sets the output to 0
        // instead of leaving it alone. The number too large for 64 bits also ends as 0, not as the
        // largest value.
        std::uint64_t value = 7;
        const util::Result result = t.reader.readNumber(t.block("sdy") + "/size", value);
        EXPECT_EQ(c.ok, result.isSuccess()) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST(OsapiDiskDevicesTest, KindsOfDevices)
{
    struct Case {
        const char* name;
        const char* file; // relative to the device directory; empty: none
        const char* content;
        bool slaves;
        DiskDeviceType type;
    };
    // For dm devices the uuid text before the first dash decides, ignoring case and trailing
    // digits, so "part1-mpath-x" is Part. An md level such as raid15 that starts with raid but has
    // no type of its own gives RaidOther. A plain disk like vda is Disk only without slaves.
    const std::vector<Case> cases = {
        {"dm-1", "dm/uuid", "lvm-abc", false, DiskDeviceType::Lvm},
        {"dm-1", "dm/uuid", "CRYPT-LUKS2-x", false, DiskDeviceType::Crypt},
        {"dm-1", "dm/uuid", "part1-mpath-x", false, DiskDeviceType::Part},
        {"dm-1", "dm/uuid", "XYZ-1", false, DiskDeviceType::Dm},
        {"dm-1", "dm/uuid", "nodash", false, DiskDeviceType::Dm},
        {"dm-1", "", "", false, DiskDeviceType::Dm},
        {"md0", "md/level", "raid10", false, DiskDeviceType::Raid10},
        {"md0", "md/level", "raid", false, DiskDeviceType::Raid},
        {"md0", "md/level", "raid15", false, DiskDeviceType::RaidOther},
        {"md0", "md/level", "container", false, DiskDeviceType::Md},
        {"vda", "", "", false, DiskDeviceType::Disk},
        {"vda", "", "", true, DiskDeviceType::Unknown},
        {"nvme0n1", "", "", false, DiskDeviceType::NvmeDisk},
        {"sdb", "device/type", "0", false, DiskDeviceType::ScsiDisk},
        {"sdb", "device/type", "12", false, DiskDeviceType::Raid},
        {"xvda", "device/type", "5", false, DiskDeviceType::Rom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.content);
        // A fresh tree for each case, since the dm/uuid file of one dm-1 case would otherwise
        // still be there for the case that has none.
        DeviceTree t;
        const std::string dir = t.block(c.name);
        fs::create_directories(dir);
        if (*c.file != '\0') {
            t.file(dir + "/" + c.file, std::string(c.content) + "\n");
        }
        // determineType takes a flag for having no slaves, the opposite of the table's slaves
        // column, hence the negation.
        EXPECT_EQ(c.type, t.reader.determineType(dir, c.name, !c.slaves));
    }
    DeviceTree t;
    t.file(t.block("dm-1") + "/dm/uuid", "XYZ-1\n");
    // An unknown prefix still yields Dm, so the debug line is the one trace of it. The value is
    // logged without its line end.
    t.reader.determineType(t.block("dm-1"), "dm-1", true);
    EXPECT_TRUE(t.log.contains("DiskDeviceReader: cannot get dm uuid. Invalid format or "
                               "unrecognized value. File: '" +
                                   t.block("dm-1") + "/dm/uuid' . Read value: 'XYZ-1'",
                               util::Log::LEVEL_DEBUG));
}

TEST(OsapiDiskDevicesTest, DeviceNumbersAndUdevSerials)
{
    struct Numbers {
        const char* text;
        std::uint32_t major;
        std::uint32_t minor;
        const char* error; // empty: success
    };
    for (const Numbers& n :
         {Numbers{"8:1", 8, 1, ""}, Numbers{"8:", 0, 0, "Invalid format of file"},
          Numbers{"8:x", 8, 0, "Read value is: '8:x'"},
          Numbers{"x:1", 0, 0, "Read value is: 'x:1'"}}) {
        SCOPED_TRACE(n.text);
        DeviceTree t;
        t.file(t.block("sda") + "/dev", std::string(n.text) + "\n");
        // Both outputs are overwritten even on failure. "8:" fails the format check before any
        // conversion and leaves 0 and 0, whereas "8:x" keeps the major 8 already converted and
        // fails at the minor.
        std::uint32_t major = 99;
        std::uint32_t minor = 99;
        const util::Result result = t.reader.readDeviceNumbers(t.block("sda"), major, minor);
        EXPECT_EQ(n.major, major);
        EXPECT_EQ(n.minor, minor);
        if (*n.error == '\0') {
            EXPECT_TRUE(result.isSuccess());
        } else {
            EXPECT_THAT(result.message(), ::testing::HasSubstr(n.error));
        }
    }

    DeviceTree t;
    t.file(t.block("sda") + "/dev", "8:0\n");
    std::string serial;
    const util::Result missing = t.reader.readUdevSerial(t.block("sda"), serial);
    EXPECT_EQ("DiskDeviceReader: udev data file '" + t.roots.udev + "b8:0' does not exist",
              missing.message());
    // A serial of blanks alone does not count, so the search goes on to the next line, whose
    // trailing blank is trimmed.
    t.file(t.roots.udev + "b8:0", "S:disk/by-id/x\nE:ID_SERIAL=  \nE:ID_SERIAL=WDC_1 \n");
    ASSERT_TRUE(t.reader.readUdevSerial(t.block("sda"), serial).isSuccess());
    EXPECT_EQ("WDC_1", serial);
    t.file(t.roots.udev + "b8:0", "E:OTHER=1\n");
    EXPECT_EQ("DiskDeviceReader: serial not found in udev data file '" + t.roots.udev + "b8:0'",
              t.reader.readUdevSerial(t.block("sda"), serial).message());
}

TEST(OsapiDiskDevicesTest, EmptyBlockDirectoryFails)
{
    DeviceTree t;
    fs::create_directories(t.roots.sys + "block");
    osapi::info::DiskDeviceMap devices;
    // A directory that exists but lists nothing is an error with its own text. Once it is removed,
    // the failure carries the reason from the file system instead.
    const util::Result result = t.reader.list(devices);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ("systemDiskDeviceList: could not read /sys/block/ directory", result.message());

    fs::remove_all(t.roots.sys);
    const util::Result gone = t.reader.list(devices);
    ASSERT_TRUE(gone.isError());
    EXPECT_THAT(gone.message(), ::testing::StartsWith("systemDiskDeviceList: gathering disk "
                                                      "device information failed: "));
}

// A host without /sys/block/ fails so at every listing. The failure reads as the iteration's
// own exception does, but a child forked meanwhile must not inherit the C library's locale
// lock held (that exception's text is strerror_r's, made under it).
TEST(OsapiDiskDevicesTest, AMissingBlockDirectoryFailsWithoutTheLocaleLock)
{
    DeviceTree t;
    // The exception text contains the path, so this must match the reader's path down to the
    // trailing slash for the comparison below to hold.
    const std::string blockDir = t.roots.sys + "block/";
    std::string iterationText;
    try {
        fs::directory_iterator iteration(blockDir);
    } catch (const fs::filesystem_error& e) {
        iterationText = e.what();
    }
    // Guards the comparison: had the iteration not thrown, the text would be empty and there would
    // be no reference to compare with.
    ASSERT_FALSE(iterationText.empty());
    osapi::info::DiskDeviceMap devices;
    EXPECT_EQ("systemDiskDeviceList: gathering disk device information failed: " + iterationText,
              t.reader.list(devices).message());

    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            osapi::info::DiskDeviceMap listed;
            EXPECT_TRUE(t.reader.list(listed).isError());
        },
        // Takes the lock as a writer, as freelocale does.
        [] { return std::setlocale(LC_ALL, "C") != nullptr; }, 200);
    EXPECT_EQ(failing, 0) << "a child forked while the disks were listed did not end";
}

TEST(OsapiDiskDevicesTest, ReadsTheRealMachine)
{
    osapi::info::DiskDeviceMap devices;
    const osapi::Info info;
    const util::Result result = info.systemDiskDeviceList(devices);
    // A host or container may expose no block devices, which list reports as an error, so the test
    // is skipped rather than failed.
    if (result.isError()) {
        GTEST_SKIP() << "no block devices here: " << result.toString();
    }
    EXPECT_TRUE(info.systemDiskDeviceStats(devices).isSuccess());
    for (const auto& [name, device] : devices) {
        EXPECT_EQ(name, device.kernelName);
        // Devices of size 0 are left out when listing, so none may turn up here.
        EXPECT_GT(device.size, 0U);
    }
}

} // namespace
