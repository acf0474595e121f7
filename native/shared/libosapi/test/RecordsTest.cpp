#include <osapi/Bytes.h>
#include <osapi/info/Bios.h>
#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/info/ContainerPressureValues.h>
#include <osapi/info/CoreCount.h>
#include <osapi/info/CpuTimes.h>
#include <osapi/info/CpuUsagePercent.h>
#include <osapi/info/CpuUsageTimePoint.h>
#include <osapi/info/DiskSet.h>
#include <osapi/info/LoadAverage.h>
#include <osapi/info/MemoryUsage.h>
#include <osapi/info/NetworkInterface.h>
#include <osapi/info/Uptime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using osapi::Bytes;
namespace info = osapi::info;

TEST(OsapiRecordsTest, ContainerRecordsPrintTheirTemplates)
{
    info::ContainerCpuStats stats;
    stats.times = {1ns, 2ns, 3ns, 4ns};
    EXPECT_EQ(
        R"~({"times": {"user": "1ns", "system": "2ns", "total": "3ns", "throttled": "4ns"}})~",
        fmt::format("{}", stats));
    EXPECT_EQ(R"~({"quota": "150000000ns", "period": "100000000ns", "cpuset_cpus": "4"})~",
              fmt::format("{}", info::ContainerCpuLimits{150ms, 100ms, 4}));
    EXPECT_EQ(R"~({"weight": 1024})~", fmt::format("{}", info::ContainerCpuShares{1024}));
    EXPECT_EQ(
        R"~({"current": "1 B", "rss": "2 B", "cache": "3 B", "inactive_file": "4 B", "peak_job_memory_used": "-5 B"})~",
        fmt::format("{}",
                    info::ContainerMemoryStats{Bytes(1), Bytes(2), Bytes(3), Bytes(4), Bytes(-5)}));
    EXPECT_EQ(R"~({"max": "0 B"})~", fmt::format("{}", info::ContainerMemoryLimits{}));
    const info::ContainerPressureValues pressure({0.5, 1.25, 10, 42}, {0, 0, 0, 7});
    EXPECT_EQ(
        R"~({"some": {"average10": 0.5, "average60": 1.25, "average300": 10, "total": 42}, "full": {"average10": 0, "average60": 0, "average300": 0, "total": 7}})~",
        fmt::format("{}", pressure));
}

TEST(OsapiRecordsTest, HostRecordsPrintTheirTemplatesOrTheValidityText)
{
    const std::string invalid = R"~({"isValid()": false})~";

    EXPECT_EQ(R"~({"real": 4, "logical": 8, "physical": 1})~",
              fmt::format("{}", info::CoreCount{4, 8, 1}));
    EXPECT_EQ(invalid, fmt::format("{}", info::CoreCount{0, 8, 1}));

    info::CpuUsageTimePoint point;
    point.measuredTimePoint = std::chrono::steady_clock::time_point(5s);
    EXPECT_EQ(invalid, fmt::format("{}", point)) << "seven zero counters";
    point.guest = 9;
    EXPECT_EQ(
        R"~({"measuredTimePoint.time_since_epoch()": "5000000000ns", "user": 0, "system": 0, "idle": 0, "wait": 0, "steal": 0, "irq": 0, "guest": 9})~",
        fmt::format("{}", point));
    point.measuredTimePoint = {};
    EXPECT_FALSE(point.isValid()) << "no time point";

    info::CpuUsagePercent percent{1s, 10, 5, 84.6F, 0, 0, 0, 0, info::KernelHasIdleTimeBug::no};
    EXPECT_TRUE(percent.isValid()) << "99.6 is within 0.5 of 100";
    EXPECT_EQ(
        R"~({"duration": "1000000000ns", "user": 10, "system": 5, "idle": 84.6, "wait": 0, "steal": 0, "irq": 0, "guest": 0, "hasKernelIdleTimeBug": "no"})~",
        fmt::format("{}", percent));
    percent.idle = 84.4F;
    EXPECT_FALSE(percent.isValid()) << "99.4 is not";
    EXPECT_EQ(invalid, fmt::format("{}", percent));

    EXPECT_EQ(invalid, fmt::format("{}", info::MemoryUsage{}));
    EXPECT_EQ(
        R"~({"total()": "100 B", "free()": "10 B", "reclaimable()": "20 B", "available()": "30 B"})~",
        fmt::format("{}", info::MemoryUsage(Bytes(100), Bytes(10), Bytes(20), Bytes(30))));
    EXPECT_EQ(R"~({"loadTime1min": 0.5, "loadTime5min": 1, "loadTime15min": 2.25})~",
              fmt::format("{}", info::LoadAverage{0.5F, 1.0F, 2.25F}));
    EXPECT_EQ(R"~({"seconds.count()": 60})~", fmt::format("{}", info::Uptime{60s}));
    EXPECT_EQ(invalid, fmt::format("{}", info::Uptime{}));
}

TEST(OsapiRecordsTest, DiskRecordsPrintTheirTemplates)
{
    info::Disk disk;
    disk.mount = {"/", "/mnt", "sda1", "sda1s", "ext4", "rw", "8:1", 8, 1, 2, 3, 4, 5};
    disk.serial = "not printed";
    disk.space = {Bytes(100), Bytes(60), Bytes(40), 10, 6};
    disk.io = {Bytes(7), Bytes(8), 1, 2};
    disk.rawIo = {1, 2, 3, 4, 5, 6, 7, 8};
    disk.diskPerfErrorCode = 0;
    disk.flags.set(info::Disk::HasSpace).set(info::Disk::HasRawIo);
    const std::string expected =
        R"~({"mount": {"mountPoint": "/", "mountPath": "/mnt", "deviceName": "sda1", "deviceNameFromDiskStats": "sda1s", "fileSystemType": "ext4", "mountOptions": "rw", "diskId": "8:1", "diskIdMajor": "8", "diskIdMinor": "1", "deviceNumber": "2", "physicalDiskNumber": "3", "scsiPort": "4", "scsiLun": "5"}, )~"
        R"~("space": {"total": "100 B", "used": "60 B", "available": "40 B", "totalNodes": 10, "usedNodes": 6}, )~"
        R"~("io": {"bytesRead": "7 B", "bytesWritten": "8 B", "countRead": 1, "countWrite": 2}, )~"
        R"~("rawIo": {"readTimeTicks": 1, "writeTimeTicks": 2, "idleTimeTicks": 3, "queueDepth": 4, "readTime": 5, "writeTime": 6, "totalTime": 7, "totalTimeWeighted": 8}, )~"
        R"~("diskPerfErrorCode": 0, "flags[osapi::info::Disk::Flags::HasSpace]": true, "flags[osapi::info::Disk::Flags::HasIo]": false, "flags[osapi::info::Disk::Flags::HasRawIo]": true})~";
    EXPECT_EQ(expected, fmt::format("{}", disk));

    info::Disk other;
    other.mount.mountPoint = "/boot";
    const info::DiskSet disks{disk, other};
    const std::string text = fmt::format("{}", disks);
    EXPECT_EQ("[" + expected + ",\n" + fmt::format("{}", other) + "]", text)
        << "ordered by mount point: \"/\" before \"/boot\"";
    EXPECT_EQ("[]", fmt::format("{}", info::DiskSet{}));
}

TEST(OsapiRecordsTest, NetworkRecordsPrintTheirTemplatesAndAddresses)
{
    info::NetworkInterface interface;
    interface.name = "eth0";
    interface.speedBitsPerSecond = 1000;
    interface.mac.bytes = {0, 17, 34, 51, 68, 255};
    interface.ipList.emplace_back(::htonl(0x0a000001)); // 10.0.0.1
    info::IpAddress::V6 loopback{};
    loopback[15] = 1;
    interface.ipList.emplace_back(loopback);
    interface.hasIo = true;
    interface.io = {Bytes(1), Bytes(2)};
    EXPECT_EQ(
        R"~({"name": "eth0", "alias": "", "description": "", "speedBitsPerSecond": 1000, "mac": "0:17:34:51:68:255", )~"
        R"~("ipList": [{"v4()": "[10, 0, 0, 1]"}, {"v6()": "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]"}], )~"
        R"~("hasIo": true, "io": {"bytesRead": "1 B", "bytesWritten": "2 B"}})~",
        fmt::format("{}", interface));

    EXPECT_EQ("\"isValid()\"", fmt::format("{}", info::MacAddress{}));

    std::ostringstream out;
    out << interface.ipList[0] << ' ' << interface.ipList;
    EXPECT_EQ("10.0.0.1 [10.0.0.1, ::1]", out.str());
}

TEST(OsapiRecordsTest, KernelIdleTimeBugPresentations)
{
    using info::KernelHasIdleTimeBug;
    EXPECT_EQ("yes", fmt::format("{}", KernelHasIdleTimeBug::yes));
    EXPECT_EQ("yes", fmt::format("{:s}", KernelHasIdleTimeBug::yes));
    EXPECT_EQ("yes:1", fmt::format("{:S}", KernelHasIdleTimeBug::yes));
    EXPECT_EQ("KernelHasIdleTimeBug::yes", fmt::format("{:l}", KernelHasIdleTimeBug::yes));
    EXPECT_EQ("KernelHasIdleTimeBug::unknown:2",
              fmt::format("{:L}", KernelHasIdleTimeBug::unknown));
    EXPECT_EQ("0", fmt::format("{:n}", KernelHasIdleTimeBug::no));

    const auto bad = static_cast<KernelHasIdleTimeBug>(9);
    EXPECT_EQ("invalid KernelHasIdleTimeBug enum", fmt::format("{:l}", bad));
    EXPECT_EQ("invalid KernelHasIdleTimeBug enum:9", fmt::format("{:S}", bad));

    try {
        (void)fmt::format(fmt::runtime("{:x}"), KernelHasIdleTimeBug::yes);
        FAIL() << "no format error";
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ("unrecognized presentation for ZQ_ENUM formatter", e.what());
    }
    try {
        (void)fmt::format(fmt::runtime("{:x}"), info::CoreCount{});
        FAIL() << "no format error";
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ("ParseNothing: invalid format, not empty", e.what());
    }
}

TEST(OsapiRecordsTest, ContainerCpuDurationSplitsTheTotalByTheUserShare)
{
    using Times = info::ContainerCpuStats::Times;
    struct Case {
        const char* name;
        Times begin;
        Times end;
        Times expected;
    };
    const Case cases[] = {
        {"30:10 of 1000",
         {0ns, 0ns, 0ns, 0ns},
         {30ns, 10ns, 1000ns, 5ns},
         {750ns, 250ns, 1000ns, 5ns}},
        {"1.5 rounds to 2", {}, {1ns, 1ns, 3ns, 0ns}, {2ns, 1ns, 3ns, 0ns}},
        {"2.5 rounds to 2", {}, {1ns, 1ns, 5ns, 0ns}, {2ns, 3ns, 5ns, 0ns}},
        {"0.5 rounds to 0", {}, {1ns, 1ns, 1ns, 0ns}, {0ns, 1ns, 1ns, 0ns}},
        {"equal samples", {5ns, 5ns, 5ns, 5ns}, {5ns, 5ns, 5ns, 5ns}, {}},
        {"no total delta", {0ns, 0ns, 7ns, 0ns}, {10ns, 30ns, 7ns, 0ns}, {10ns, 30ns, 40ns, 0ns}},
        {"throttled went back", {0ns, 0ns, 0ns, 9ns}, {0ns, 0ns, 4ns, 3ns}, {4ns, 0ns, 4ns, 0ns}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = info::containerCpuDuration(c.begin, c.end);
        ASSERT_TRUE(result.has_value()) << result.error().toString();
        EXPECT_EQ(c.expected, *result);
    }

    const auto restarted = info::containerCpuDuration({0ns, 0ns, 10ns, 0ns}, {0ns, 0ns, 9ns, 0ns});
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(
        R"~(containerCpuDuration: Cannot calculate diff. begin={"user": "0ns", "system": "0ns", "total": "10ns", "throttled": "0ns"}, end={"user": "0ns", "system": "0ns", "total": "9ns", "throttled": "0ns"})~",
        restarted.error().message());
}

TEST(OsapiRecordsTest, EffectiveCpuCount)
{
    EXPECT_DOUBLE_EQ(1.5, (info::ContainerCpuLimits{150ms, 100ms, 4}.effectiveCpuCount()));
    EXPECT_DOUBLE_EQ(2.0, (info::ContainerCpuLimits{300ms, 100ms, 2}.effectiveCpuCount()));
    EXPECT_DOUBLE_EQ(4.0, (info::ContainerCpuLimits{0ns, 100ms, 4}.effectiveCpuCount()));
    EXPECT_DOUBLE_EQ(0.0, (info::ContainerCpuLimits{150ms, 0ns, 0}.effectiveCpuCount()));
    EXPECT_DOUBLE_EQ(2.5, (info::ContainerCpuLimits{250ms, 100ms, 0}.effectiveCpuCount()));
}

TEST(OsapiRecordsTest, CpuTimesSubtractAndBytesCount)
{
    info::CpuTimes later{50, 30, 2000};
    later -= info::CpuTimes{20, 10, 1000};
    EXPECT_EQ((info::CpuTimes{30, 20, 1000}), later);

    EXPECT_EQ("-3 B", fmt::format("{}", Bytes(2) - Bytes(5)));
    EXPECT_EQ(Bytes(8192), Bytes(2) * 4096L);
    EXPECT_LT(Bytes(1), Bytes(2));
}

} // namespace
