/*
 * Pins how mount and swap tables are turned into mount points for disk devices. Single lines go
 * straight through the static parsers, while whole tables are written below a scratch root that a
 * reader loads with read(). Only after a successful read() are devices passed to assignMountPoint,
 * which looks them up in the loaded entries. The last test covers the mapping from file system
 * text to enumerator on its own.
 */
#include <osapi/MountinfoReader.h>

#include "ThreadTestSupport.h"
#include "OsapiTestSupport.h"

#include <gtest/gtest.h>

namespace {

using osapitest::ScratchDirectory;
using osapitest::writeFile;

TEST(OsapiMountinfoReaderTest, ParsesLines)
{
    osapi::MountinfoEntry entry;
    ASSERT_TRUE(osapi::MountinfoReader::parseLine(
                    "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root "
                    "rw,errors=continue",
                    entry)
                    .isSuccess());
    EXPECT_EQ("98:0", entry.device);
    EXPECT_EQ("/mnt1", entry.root);
    EXPECT_EQ("/mnt/parent", entry.mountPoint);
    EXPECT_EQ("ext3", entry.fileSystemType);
    EXPECT_EQ("/dev/root", entry.source);

    // The same entry is reused, so it still holds ext3 from the first parse. An empty type shows
    // that a line without the " - " separator clears the old value rather than leaving it.
    ASSERT_TRUE(osapi::MountinfoReader::parseLine("1 2 8:1 / /x rw", entry).isSuccess());
    EXPECT_EQ("", entry.fileSystemType) << "no separator";

    // The first line has a device without a colon, the second has a doubled space where the device
    // belongs, and the third stops after four columns.
    for (const char* bad :
         {"36 35 98 / /m rw - ext3 /dev/root rw", "36 35  / /m rw - ext3 x", "36 35 8:1 /"}) {
        SCOPED_TRACE(bad);
        const util::Result result = osapi::MountinfoReader::parseLine(bad, entry);
        ASSERT_TRUE(result.isError());
        // The blank after the closing quote is part of the message, and the comparison is exact.
        EXPECT_EQ("MountinfoReader: invalid mountinfo line format. Line: '" + std::string(bad) +
                      "' ",
                  result.message());
    }
    std::string device;
    // A tab ends the device name here, and a name with no further column is an error.
    ASSERT_TRUE(
        osapi::MountinfoReader::parseSwapLine("/dev/sda3\tpartition 1 0 -2", device).isSuccess());
    EXPECT_EQ("/dev/sda3", device);
    EXPECT_TRUE(osapi::MountinfoReader::parseSwapLine("/dev/sda3", device).isError());
}

osapi::info::DiskDevice device(std::uint32_t major, std::uint32_t minor, std::string path)
{
    osapi::info::DiskDevice d;
    d.major = major;
    d.minor = minor;
    d.devicePath = std::move(path);
    return d;
}

TEST(OsapiMountinfoReaderTest, AssignsMainOtherBindAndSwapMountPoints)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    // Eight lines, one of them malformed. Device 8:1 has two whole mounts (root "/") and one of
    // its subdirectory /data, which makes /srv/data a bind mount.
    writeFile(root + "1/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                    "21 20 8:1 /data /srv/data rw - ext4 /dev/sda1 rw\n"
                                    "22 20 8:1 / /mnt/x rw - ext4 /dev/sda1 rw\n"
                                    "garbage line\n"
                                    "23 20 8:5 / /old rw - xfs /dev/sdb1 rw\n"
                                    "24 20 8:5 / /new rw - xfs /dev/sdb1 rw\n"
                                    "25 20 0:50 / /home rw - ext4 /dev/mapper/vg-home rw\n"
                                    "26 20 0:51 / /net rw - nfs4 server:/e rw\n");
    writeFile(root + "swaps", "Filename Type Size Used Priority\n/dev/sda2 partition 1 0 -2\n");
    threadtest::CapturingLog log(util::Log::LEVEL_FINEST);
    osapi::MountinfoReader reader(&log, root);
    ASSERT_TRUE(reader.read().isSuccess());
    // Eight lines less the garbage one. A bad line is logged and skipped, and neither stops the
    // lines after it nor fails the read.
    EXPECT_EQ(7U, reader.entries().size());
    EXPECT_TRUE(log.contains("MountinfoReader: invalid mountinfo line format. Line: 'garbage "
                             "line' ",
                             util::Log::LEVEL_DEBUG));

    auto sda1 = device(8, 1, "/dev/sda1");
    reader.assignMountPoint(sda1);
    EXPECT_EQ("/mnt/x", sda1.mountPoint) << "the later whole mount wins";
    EXPECT_EQ(osapi::FileSystemType::ext4, sda1.fileSystemType);
    EXPECT_EQ((std::set<std::string>{"/"}), sda1.otherMountPoints);
    EXPECT_EQ((std::set<std::string>{"/srv/data"}), sda1.bindMountPoints);

    // With an empty path only the number 8:5 can match. Both mounts are whole, so /new becomes the
    // main one and /old moves to the others.
    auto sdb1 = device(8, 5, "");
    reader.assignMountPoint(sdb1);
    EXPECT_EQ("/new", sdb1.mountPoint);
    EXPECT_EQ((std::set<std::string>{"/old"}), sdb1.otherMountPoints);

    // The table lists this source under 0:50, so 253:0 matches nothing and the path has to decide.
    auto dm = device(253, 0, "/dev/mapper/vg-home");
    reader.assignMountPoint(dm);
    EXPECT_EQ("/home", dm.mountPoint) << "found by path";

    // The number 0:51 leads to the nfs4 line, whose type text has no enumerator.
    auto net = device(0, 51, "");
    reader.assignMountPoint(net);
    EXPECT_EQ(osapi::FileSystemType::unknown, net.fileSystemType);

    // No mountinfo line carries 8:2; the device is found by its path in the swaps file.
    auto swap = device(8, 2, "/dev/sda2");
    reader.assignMountPoint(swap);
    EXPECT_EQ("[SWAP]", swap.mountPoint);
    EXPECT_EQ(osapi::FileSystemType::swap, swap.fileSystemType);
}

TEST(OsapiMountinfoReaderTest, FailsOnlyWithoutBothFiles)
{
    ScratchDirectory scratch;
    const std::string root = scratch.path().string() + "/";
    osapi::MountinfoReader reader(nullptr, root);
    const util::Result none = reader.read();
    ASSERT_TRUE(none.isError());
    EXPECT_EQ("MountinfoReader: reading mountpoints information failed", none.message());

    // The header alone is enough: read() now succeeds although 1/mountinfo is still absent, and
    // the header is not taken for a swap device. The reader that failed before can be used again.
    writeFile(root + "swaps", "Filename Type Size Used Priority\n");
    ASSERT_TRUE(reader.read().isSuccess());
    EXPECT_TRUE(reader.swaps().empty());
    auto sda = device(8, 0, "/dev/sda");
    reader.assignMountPoint(sda);
    EXPECT_EQ("", sda.mountPoint);
}

TEST(OsapiMountinfoReaderTest, FileSystemTypeTexts)
{
    EXPECT_EQ(osapi::FileSystemType::ext4, osapi::fileSystemTypeFromText("ext4"));
    EXPECT_EQ(osapi::FileSystemType::nfs, osapi::fileSystemTypeFromText("FileSystemType::nfs"));
    EXPECT_EQ(osapi::FileSystemType::zfs, osapi::fileSystemTypeFromText("zfs"));
    // Matching is exact and case-sensitive, so neither nfs4 nor EXT4 falls back to a similar type.
    for (const char* none : {"nfs4", "overlay", "proc", "EXT4", ""}) {
        EXPECT_FALSE(osapi::fileSystemTypeFromText(none)) << none;
    }
}

} // namespace
