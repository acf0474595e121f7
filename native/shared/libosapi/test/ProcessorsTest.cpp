#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include "OsapiTestSupport.h"
#include "ThreadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using osapi::info::CoreCount;
using osapi::info::Hardware;
using osapi::info::ProcessorSources;
using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;

/// A processor block of cpuinfo.
std::string block(int processor, int package, int siblings, int cores,
                  const std::string& vendor = "GenuineIntel",
                  const std::string& model = "Intel(R) Xeon(R) CPU @ 2.20GHz")
{
    std::string text = "processor\t: " + std::to_string(processor) + "\n";
    text += "vendor_id\t: " + vendor + "\n";
    text += "model name\t: " + model + "\n";
    if (package >= 0) {
        text += "physical id\t: " + std::to_string(package) + "\n";
    }
    if (siblings > 0) {
        text += "siblings\t: " + std::to_string(siblings) + "\n";
    }
    if (cores > 0) {
        text += "cpu cores\t: " + std::to_string(cores) + "\n";
    }
    return text + "flags\t\t: fpu vme\n\n";
}

CoreCount countOf(const std::string& cpuinfo)
{
    ScratchDirectory root;
    writeFile(root / "cpuinfo", cpuinfo);
    const std::string procRoot = root / "";
    osapi::Info info;
    info.setProcRoot(procRoot);
    CoreCount count;
    EXPECT_TRUE(info.systemCoreCount(count).isSuccess());
    return count;
}

TEST(ProcessorsTest, CoreCountsOverTheShapesOfCpuinfo)
{
    std::string twoPackages;
    for (int p = 0; p < 32; ++p) {
        twoPackages += block(p, p / 16, 16, 8);
    }
    std::string bare;
    for (int p = 0; p < 4; ++p) {
        bare += block(p, -1, 0, 0);
    }
    std::string onePackageListed;
    onePackageListed += block(0, 0, 4, 2);
    for (int p = 1; p < 8; ++p) {
        onePackageListed += block(p, -1, 0, 0);
    }
    const struct {
        const char* name;
        std::string cpuinfo;
        std::uint32_t real;
        std::uint32_t logical;
    } cases[] = {
        {"two packages of 8 cores and 16 siblings", twoPackages, 16, 32},
        {"no package, sibling or core lines", bare, 4, 4},
        {"one package with 4 siblings among 8 entries", onePackageListed, 2, 8},
        {"a package repeated in a later block adds nothing", block(0, 0, 2, 2) + block(1, 0, 2, 2),
         2, 2},
        {"no trailing empty line",
         "processor\t: 0\nphysical id\t: 0\nsiblings\t: 2\ncpu cores\t: 1\n"
         "processor\t: 1\n",
         1, 2},
    };
    for (const auto& c : cases) {
        const CoreCount count = countOf(c.cpuinfo);
        EXPECT_EQ(c.real, count.real) << c.name;
        EXPECT_EQ(c.real, count.physical) << c.name;
        EXPECT_EQ(c.logical, count.logical) << c.name;
    }
}

TEST(ProcessorsTest, CoreCountWithoutCpuinfoIsUnrecoverable)
{
    ScratchDirectory root;
    const std::string procRoot = root / "";
    osapi::Info info;
    info.setProcRoot(procRoot);
    CoreCount count;
    count.real = 9;
    const util::Result result = info.systemCoreCount(count);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(static_cast<int>(osapi::ErrorCode::UnrecoverableError), result.code());
    EXPECT_EQ("readCoreCountDataInternal: Failed to open '" + procRoot + "cpuinfo'",
              result.message());
    EXPECT_EQ(0U, count.real);
}

/// A /sys tree with the DMI and scaling files, and a processor directory tree.
struct HardwareTree {
    ScratchDirectory root;
    std::string procRoot = root / "proc/";
    std::string sysRoot = root / "sys/";
    ProcessorSources sources{root / "proc/cpuinfo", root / "sys/devices/system/cpu"};

    void dmi(const std::string& file, const std::string& text)
    {
        writeFile(sysRoot + "devices/virtual/dmi/id/" + file, text);
    }
    void cpu(const std::string& relative, const std::string& text)
    {
        writeFile(sources.cpuDirectory + "/" + relative, text);
    }
    void cache(int processor, int index, int level, const std::string& type,
               const std::string& size, const std::string& shared)
    {
        const std::string directory =
            "cpu" + std::to_string(processor) + "/cache/index" + std::to_string(index) + "/";
        cpu(directory + "level", std::to_string(level) + "\n");
        cpu(directory + "type", type + "\n");
        cpu(directory + "size", size + "\n");
        cpu(directory + "shared_cpu_list", shared + "\n");
    }
    osapi::Info info() const
    {
        osapi::Info info;
        info.setProcRoot(procRoot);
        info.setSysRoot(sysRoot);
        return info;
    }
};

TEST(ProcessorsTest, HardwareDescription)
{
    HardwareTree tree;
    tree.dmi("sys_vendor", "QEMU\n");
    tree.dmi("product_name", "Standard PC\n");
    tree.dmi("board_vendor", "Board Co\n");
    tree.cpu("cpu0/cpufreq/scaling_governor", "performance\n");
    tree.cpu("cpu0/cpufreq/scaling_min_freq", "800000\n");
    tree.cpu("cpu0/cpufreq/scaling_max_freq", "3500000\n");
    writeFile(tree.procRoot + "cpuinfo", block(0, 0, 2, 2) + block(1, 0, 2, 2) +
                                             block(2, 1, 2, 2, "AuthenticAMD", "AMD EPYC") +
                                             block(3, 1, 2, 2, "AuthenticAMD", "AMD EPYC"));
    // Socket 0: private level-1 data and instruction caches per processor, one shared level 3.
    for (int p = 0; p < 2; ++p) {
        tree.cache(p, 0, 1, "Data", "32K", std::to_string(p));
        tree.cache(p, 1, 1, "Instruction", "32K", std::to_string(p));
        tree.cache(p, 3, 3, "Unified", "8192K", "0-1");
    }
    tree.cache(2, 0, 2, "Unified", "512", "");
    tree.cache(3, 0, 2, "Unified", "512", "");
    tree.cache(2, 1, 3, "Unified", "32 K", "2-3");
    tree.cache(2, 2, 4, "Unified", "1G", "2-3");
    tree.cpu("cpu2/cache/notadirectory", "1\n");
    tree.cpu("cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    tree.cpu("cpu0/cpufreq/cpuinfo_min_freq", "x\n");
    tree.cpu("cpu2/cpufreq/cpuinfo_max_freq", "18446744073709552\n");

    Hardware hardware;
    ASSERT_TRUE(tree.info().systemHardware(hardware, tree.sources).isSuccess());
    EXPECT_EQ("QEMU", hardware.systemVendor);
    EXPECT_EQ("Standard PC", hardware.productName);
    EXPECT_EQ("Board Co", hardware.boardVendor);
    EXPECT_EQ("", hardware.chassisSerial);
    EXPECT_EQ("performance", hardware.scalingGovernor);
    EXPECT_EQ(800'000'000U, hardware.scalingMinFrequency);
    EXPECT_EQ(3'500'000'000U, hardware.scalingMaxFrequency);
    EXPECT_EQ("Intel(R) Xeon(R) CPU @ 2.20GHz", hardware.cpuModel);

    ASSERT_EQ(2U, hardware.processors.size());
    const auto& intel = hardware.processors[0];
    EXPECT_EQ("CPU0", intel.id);
    EXPECT_EQ("Intel", intel.vendor);
    EXPECT_EQ(2, intel.physicalCores);
    EXPECT_EQ(2, intel.virtualCores);
    EXPECT_EQ(131072U, intel.cacheL1);
    EXPECT_EQ(0U, intel.cacheL2);
    EXPECT_EQ(8388608U, intel.cacheL3);
    EXPECT_EQ(3'500'000'000U, intel.maxFrequency);
    EXPECT_FALSE(intel.minFrequency.has_value()) << "not a number";

    const auto& amd = hardware.processors[1];
    EXPECT_EQ("CPU1", amd.id);
    EXPECT_EQ("AMD", amd.vendor);
    EXPECT_EQ("AMD EPYC", amd.model);
    EXPECT_EQ(1024U, amd.cacheL2) << "an empty shared list stands for the processor itself";
    EXPECT_EQ(0U, amd.cacheL3) << "a blank before the unit makes the size 0";
    EXPECT_FALSE(amd.maxFrequency.has_value()) << "too large to be multiplied by 1000";
    EXPECT_FALSE(amd.minFrequency.has_value());
}

TEST(ProcessorsTest, HardwareOfAMachineWithoutPackageIds)
{
    HardwareTree tree;
    writeFile(tree.procRoot + "cpuinfo", block(0, -1, 0, 0, "HygonGenuine", "first") +
                                             block(1, -1, 0, 0, "HygonGenuine", "last"));
    Hardware hardware;
    ASSERT_TRUE(tree.info().systemHardware(hardware, tree.sources).isSuccess());
    ASSERT_EQ(1U, hardware.processors.size());
    EXPECT_EQ("CPU0", hardware.processors[0].id);
    EXPECT_EQ("HygonGenuine", hardware.processors[0].vendor);
    EXPECT_EQ("last", hardware.processors[0].model);
    EXPECT_FALSE(hardware.processors[0].physicalCores.has_value());
    EXPECT_TRUE(hardware.systemVendor.empty());
}

TEST(ProcessorsTest, HardwareFailsOnlyOnAScalingFrequencyThatIsNoNumber)
{
    HardwareTree tree;
    tree.dmi("sys_vendor", "QEMU\n");
    tree.cpu("cpu0/cpufreq/scaling_min_freq", "800000\n");
    tree.cpu("cpu0/cpufreq/scaling_max_freq", "fast\n");
    util::RuntimeConfig config;
    threadtest::CapturingLog log;
    osapi::Info info(&log, config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 128));
    info.setProcRoot(tree.procRoot);
    info.setSysRoot(tree.sysRoot);
    Hardware hardware;
    const util::Result result = info.systemHardware(hardware, tree.sources);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ("systemHardware: Could not convert frequency \"fast\"", result.message());
    EXPECT_EQ("QEMU", hardware.systemVendor) << "filled before the failure";
    EXPECT_EQ(800'000'000U, hardware.scalingMinFrequency);

    // A sign is no number either, and a kHz figure whose Hz don't fit is refused, not wrapped.
    for (const char* text : {"-800000\n", "18446744073709552\n"}) {
        HardwareTree other;
        other.cpu("cpu0/cpufreq/scaling_max_freq", text);
        osapi::Info plain;
        plain.setProcRoot(other.procRoot);
        plain.setSysRoot(other.sysRoot);
        Hardware refused;
        EXPECT_TRUE(plain.systemHardware(refused, other.sources).isError()) << text;
    }

    // With the debug bit, missing files are reported as info lines.
    bool reported = false;
    for (const auto& line : log.lines()) {
        reported |= line.text.find("Info::systemHardware: systemHardware: could not open") == 0;
    }
    EXPECT_TRUE(reported);
}

TEST(ProcessorsTest, LiveHardwareToleratesMissingFiles)
{
    const osapi::Info info;
    CoreCount count;
    ASSERT_TRUE(info.systemCoreCount(count).isSuccess());
    EXPECT_TRUE(count.isValid());
    EXPECT_GE(count.logical, count.real);

    Hardware hardware;
    ASSERT_TRUE(info.systemHardware(hardware, ProcessorSources{}).isSuccess());
    EXPECT_FALSE(hardware.processors.empty());
    EXPECT_FALSE(hardware.cpuModel.empty());
}

} // namespace
