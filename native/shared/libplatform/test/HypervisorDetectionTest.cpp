/*
 * Exercises the sources from which a hypervisor is identified: processor leaves, BIOS, sysfs,
 * kernel log, clock sources and, on Cloud Run, CPU statistics. The fixture tests replace the
 * processor and the kernel log by the functions that probes() builds, and the system files by a
 * FixtureTree that an EndpointsScope makes current, and then call detect(). To examine one source
 * the earlier ones have to stay silent, which is why many cases offer a leaf 1 without the
 * hypervisor bit and a refused kernel log. The parsers for BIOS, kernel log and clock source are
 * also called directly with tables of text.
 */
#include <virtualization/hypervisor/HypervisorDetection.h>

#include "DetectionTestSupport.h"

#include <osapi/info/Bios.h>
#include <util/IllegalArgumentException.h>

#include <EnvironmentTestSupport.h>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace hypervisortest {

using platformtest::EndpointsScope;
using platformtest::FixtureTree;
using platformtest::KeptDebugLog;
using testing::HasSubstr;
using virtualization::hypervisor::HYPERVISOR_TYPE;
using virtualization::hypervisor::HypervisorProbes;
namespace hv = virtualization::hypervisor;

// All zero by default, so a leaf 1 given as empty braces can be read but has no hypervisor bit, as
// opposed to a leaf left out of the map, which fails.
struct Registers {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Takes exactly four characters and the terminator, enforced by the array size at compile time, so
// shorter pieces are padded with zero bytes. The bytes are copied in memory order: on a
// little-endian processor VMwa becomes 0x61774d56.
std::uint32_t reg(const char (&text)[5])
{
    std::uint32_t value = 0;
    std::memcpy(&value, text, 4);
    return value;
}

// The text is spread over EBX, ECX and EDX in that order, so VMwa, reVM and ware together read
// VMwareVMware. EAX is the same for each signature.
Registers signature(const char (&b)[5], const char (&c)[5], const char (&d)[5])
{
    return {0x40000010, reg(b), reg(c), reg(d)};
}

/// A processor with the given leaves (others fail) and a kernel log of the given text; a
/// negative size refuses klogctl as an unprivileged container does.
HypervisorProbes probes(std::map<std::uint32_t, Registers> leaves, std::string kernelLog = {},
                        int kernelLogSize = -1)
{
    HypervisorProbes p;
    p.cpuId = [leaves](std::uint32_t leaf, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                       std::uint32_t& d) {
        const auto it = leaves.find(leaf);
        // A leaf that is not in the map reports failure and leaves the four registers as the
        // caller set them.
        if (it == leaves.end()) {
            return util::Result(std::string("Requesting CPU ID failed"));
        }
        a = it->second.eax;
        b = it->second.ebx;
        c = it->second.ecx;
        d = it->second.edx;
        return util::Result();
    };
    p.kernelLog = [kernelLog, kernelLogSize](int action, char* buffer, int length) {
        if (kernelLogSize < 0) {
            errno = EPERM;
            return -1;
        }
        // Action 10 is the klogctl request for the buffer size; other actions are treated as a
        // read. The size is independent of the text, so a case can announce 4096 bytes and deliver
        // none.
        if (action == 10) {
            return kernelLogSize;
        }
        // Copies no more than the caller's buffer holds and adds no terminator, so the reader has
        // to go by the returned count.
        const int n = std::min(length, static_cast<int>(kernelLog.size()));
        std::memcpy(buffer, kernelLog.data(), static_cast<std::size_t>(n));
        return n;
    };
    return p;
}

// Bit 31 of ECX in leaf 1 is the flag that a hypervisor is present. Without it a signature is not
// believed, even if leaf 0x40000000 holds that of KVM.
const Registers HYPERVISOR_BIT{0, 0, 1U << 31, 0};

class HypervisorDetectionTest : public testing::Test {
protected:
    FixtureTree tree;
    EndpointsScope scope{tree};
    KeptDebugLog debug;
    envtest::ScopedVariables environment;

    void SetUp() override
    {
        // Cloud Run variables from the surrounding environment could turn an expected unknown into
        // gVisor, so they are unset before each test.
        environment.set("K_SERVICE", nullptr).set("K_REVISION", nullptr);
    }

    HYPERVISOR_TYPE detect(const HypervisorProbes& p)
    {
        return hv::get_hypervisor_data(&debug.log, p).type;
    }
};

TEST_F(HypervisorDetectionTest, ProcessorSignatures)
{
    // A Hyper-V signature does not end the search, because Xen may sit behind it: Xen is found at
    // 0x40000300, past a KVM signature at 0x40000100, but not at 0x40001000. KVM is recognised
    // without regard to EDX, as zzzz shows.
    const struct {
        const char* name;
        std::map<std::uint32_t, Registers> leaves;
        HYPERVISOR_TYPE expected;
    } cases[] = {
        {"VMware", {{1, HYPERVISOR_BIT}, {0x40000000, signature("VMwa", "reVM", "ware")}},
         HYPERVISOR_TYPE::VMWARE},
        {"Hyper-V", {{1, HYPERVISOR_BIT}, {0x40000000, signature("Micr", "osof", "t Hv")}},
         HYPERVISOR_TYPE::HYPERV},
        {"Xen behind Hyper-V",
         {{1, HYPERVISOR_BIT},
          {0x40000000, signature("Micr", "osof", "t Hv")},
          {0x40000100, signature("KVMK", "VMKV", "M\0\0\0")},
          {0x40000300, signature("XenV", "MMXe", "nVMM")}},
         HYPERVISOR_TYPE::XEN},
        {"Xen signature beyond the searched leaves",
         {{1, HYPERVISOR_BIT},
          {0x40000000, signature("Micr", "osof", "t Hv")},
          {0x40001000, signature("XenV", "MMXe", "nVMM")}},
         HYPERVISOR_TYPE::HYPERV},
        {"Xen", {{1, HYPERVISOR_BIT}, {0x40000000, signature("XenV", "MMXe", "nVMM")}},
         HYPERVISOR_TYPE::XEN},
        {"KVM with any EDX", {{1, HYPERVISOR_BIT}, {0x40000000, signature("KVMK", "VMKV", "zzzz")}},
         HYPERVISOR_TYPE::KVM},
        {"Alibaba KVM", {{1, HYPERVISOR_BIT}, {0x40000000, signature("Aliy", "unKV", "M\0\0\0")}},
         HYPERVISOR_TYPE::KVM},
        {"VirtualBox", {{1, HYPERVISOR_BIT}, {0x40000000, signature("VBox", "VBox", "VBox")}},
         HYPERVISOR_TYPE::VIRTUALBOX},
        {"no hypervisor bit", {{1, {}}, {0x40000000, signature("KVMK", "VMKV", "M\0\0\0")}},
         HYPERVISOR_TYPE::UNKNOWN},
        {"leaf 1 fails", {{0x40000000, signature("KVMK", "VMKV", "M\0\0\0")}},
         HYPERVISOR_TYPE::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(probes(c.leaves)), c.expected);
    }
    EXPECT_TRUE(debug.has("Hypervisor detection: preliminarily detected from CpuID: KVM"));
    EXPECT_TRUE(debug.has("Hypervisor detection: preliminarily detected from CpuID: unknown"));
}

TEST_F(HypervisorDetectionTest, PartialOrMissingSignatureIsLoggedAndPassedOn)
{
    EXPECT_EQ(detect(probes({{1, HYPERVISOR_BIT},
                             {0x40000000, signature("VMwa", "reVM", "wart")}})),
              HYPERVISOR_TYPE::UNKNOWN);
    // The registers are logged as bytes in text order, V being 56 and M being 4d, followed by the
    // text itself. For VMware the third register counts too, unlike for KVM: wart instead of ware
    // is enough to reject it.
    EXPECT_TRUE(debug.has("Hypervisor detection: probable hypervisor detected, but unknown: "
                          "564d7761 7265564d 77617274 VMwareVMwart"));
    EXPECT_TRUE(debug.has("Hypervisor detection: cpuid yielded nothing"));

    EXPECT_EQ(detect(probes({{1, HYPERVISOR_BIT}})), HYPERVISOR_TYPE::UNKNOWN);
    EXPECT_TRUE(debug.has("Hypervisor detection: probable hypervisor detected, but doesn't "
                          "support cpuid(0x40000000)"));
}

TEST(HypervisorBiosTest, RulesInOrder)
{
    // The vendor vmware, inc. matches in lower case, but the version prefix VMW does not. Some
    // rules need both fields: a Xen vendor is rejected with version 4.11.amazon, and SeaBIOS gives
    // KVM with a BOCHS version but not with rel-1.16.
    const struct {
        const char* vendor;
        const char* version;
        HYPERVISOR_TYPE expected;
    } cases[] = {
        {"vmware, inc.", "", HYPERVISOR_TYPE::VMWARE},
        {"Phoenix", "VMW71.00V", HYPERVISOR_TYPE::VMWARE},
        {"Phoenix", "vmw71", HYPERVISOR_TYPE::UNKNOWN},
        {"Xen", "Xen - 4.2", HYPERVISOR_TYPE::XEN},
        {"Xen", "4.11.amazon", HYPERVISOR_TYPE::UNKNOWN},
        {"American Megatrends", "VRTUAL - 1", HYPERVISOR_TYPE::HYPERV},
        {"Microsoft", "Hyper-V UEFI", HYPERVISOR_TYPE::HYPERV},
        {"innotek", "VirtualBox", HYPERVISOR_TYPE::VIRTUALBOX},
        {"innotek", "VBOX   - 1", HYPERVISOR_TYPE::VIRTUALBOX},
        {"QEMU", "1.0", HYPERVISOR_TYPE::QEMU},
        {"KVM", "", HYPERVISOR_TYPE::KVM},
        {"Bochs", "", HYPERVISOR_TYPE::KVM},
        {"SeaBIOS", "BOCHS  - 1", HYPERVISOR_TYPE::KVM},
        {"SeaBIOS", "rel-1.16", HYPERVISOR_TYPE::UNKNOWN},
        {"", "", HYPERVISOR_TYPE::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + "/" + c.version);
        EXPECT_EQ(hv::detectFromBios({c.vendor, c.version, "ignored"}), c.expected);
    }
}

TEST_F(HypervisorDetectionTest, BiosAndSysfsFromTheFixtureTree)
{
    const HypervisorProbes noProcessorHint = probes({{1, {}}});
    // Values are trimmed before they are compared, as the blanks around AHV show. A product name
    // ending in .metal keeps the chassis vendor from deciding: m5.metal with chassis QEMU stays
    // unknown, while the vendor Acme with the same chassis gives QEMU.
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        HYPERVISOR_TYPE expected;
    } cases[] = {
        {"bios", {{"/sys/class/dmi/id/bios_vendor", "QEMU\n"},
                  {"/sys/class/dmi/id/bios_version", "1.0\n"}},
         HYPERVISOR_TYPE::QEMU},
        {"hypervisor type", {{"/sys/hypervisor/type", "xen\n"}}, HYPERVISOR_TYPE::XEN},
        {"hypervisor type is compared whole", {{"/sys/hypervisor/type", "xenfs\n"}},
         HYPERVISOR_TYPE::UNKNOWN},
        {"product name", {{"/sys/class/dmi/id/product_name", "  AHV\n"}}, HYPERVISOR_TYPE::AHV},
        {"nitro", {{"/sys/class/dmi/id/product_name", "m5.large\n"},
                   {"/sys/class/dmi/id/sys_vendor", "Amazon EC2\n"}},
         HYPERVISOR_TYPE::AWS_NITRO},
        {"bare metal", {{"/sys/class/dmi/id/product_name", "m5.metal\n"},
                        {"/sys/class/dmi/id/sys_vendor", "Amazon EC2\n"},
                        {"/sys/class/dmi/id/chassis_vendor", "QEMU\n"}},
         HYPERVISOR_TYPE::UNKNOWN},
        {"vendor", {{"/sys/class/dmi/id/sys_vendor", "Nutanix\n"}}, HYPERVISOR_TYPE::AHV},
        {"chassis", {{"/sys/class/dmi/id/sys_vendor", "Acme\n"},
                     {"/sys/class/dmi/id/chassis_vendor", "QEMU\n"}},
         HYPERVISOR_TYPE::QEMU},
        {"chassis of a bare-metal name", {{"/sys/class/dmi/id/product_name", "x.metal\n"},
                                          {"/sys/class/dmi/id/chassis_vendor", "Amazon EC2\n"}},
         HYPERVISOR_TYPE::UNKNOWN},
        {"nothing", {}, HYPERVISOR_TYPE::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A tree for each case keeps its files out of the next one. caseScope is declared after
        // the tree and so is destroyed first, while the tree still exists.
        FixtureTree files;
        EndpointsScope caseScope(files);
        for (const auto& [path, content] : c.files) {
            files.write(path, content);
        }
        EXPECT_EQ(detect(noProcessorHint), c.expected);
    }
    EXPECT_TRUE(debug.has("Hypervisor detection: BIOS Vendor: QEMU"));
    // The path behind the quote depends on the temporary tree, so the expected text stops there.
    EXPECT_THAT(debug.all(), HasSubstr("Hypervisor detection: Error reading bios: systemBIOS: "
                                       "could not open '"));
    EXPECT_TRUE(debug.has("Hypervisor detection: sysfs yielded nothing"));
}

TEST_F(HypervisorDetectionTest, KernelLogAfterSysfsAndRefusedKlogctlFallsThrough)
{
    const std::string log = "<6>[    0.000000] Hypervisor detected: KVM\n";
    EXPECT_EQ(detect(probes({{1, {}}}, log, 4096)), HYPERVISOR_TYPE::KVM);

    // Refused (as for an unprivileged container): the clock sources decide.
    tree.write("/sys/devices/system/clocksource/clocksource0/available_clocksource",
               "tsc hyperv_clocksource_tsc_page acpi_pm\n");
    // The log text is the same as before, but with size -1 it is not delivered. The KVM line
    // therefore cannot count, and the hyperv word among the clock sources decides.
    EXPECT_EQ(detect(probes({{1, {}}}, log, -1)), HYPERVISOR_TYPE::HYPERV);
    EXPECT_TRUE(debug.has("Hypervisor detection: dmesg yielded nothing"));

    // A kernel that reports a size but reads nothing.
    EXPECT_EQ(detect(probes({{1, {}}}, "", 4096)), HYPERVISOR_TYPE::HYPERV);
}

TEST(HypervisorDmesgTest, LinesAfterTheirPrefixes)
{
    // Blanks, colons and closed angle or square bracket prefixes are skipped before a line is
    // compared; a bracket that is not closed spoils the line. The word VMware alone is not enough:
    // the Virtual Platform line matches, the vmxnet3 driver line does not. An unknown name such as
    // ACRN does not end the search, so KVM on the next line is still found.
    const struct {
        const char* text;
        HYPERVISOR_TYPE expected;
    } cases[] = {
        {"[    0.000000] Hypervisor detected: KVM", HYPERVISOR_TYPE::KVM},
        {"<6>[0.0] Hypervisor detected: Microsoft Hyper-V", HYPERVISOR_TYPE::HYPERV},
        {"Hypervisor detected: Microsoft HyperV", HYPERVISOR_TYPE::HYPERV},
        {"Hypervisor detected: VMware", HYPERVISOR_TYPE::VMWARE},
        {"<6>[    0.000000] DMI: VMware, Inc. VMware7,1/440BX, BIOS 6.00",
         HYPERVISOR_TYPE::VMWARE},
        {"[0.0] DMI: Nutanix AHV, BIOS 1.11", HYPERVISOR_TYPE::AHV},
        {"[0.0] DMI: QEMU Standard PC, BIOS 1.16", HYPERVISOR_TYPE::UNKNOWN},
        {"  \t<4>VMware Virtual Platform", HYPERVISOR_TYPE::VMWARE},
        {"[1.0] VMware vmxnet3 virtual NIC driver", HYPERVISOR_TYPE::UNKNOWN},
        {"Vendor: VMware   Model: Virtual disk", HYPERVISOR_TYPE::VMWARE},
        {"[0.0] Xen version: 4.11.4", HYPERVISOR_TYPE::XEN},
        {":::Xen", HYPERVISOR_TYPE::XEN},
        {"[0.0 Hypervisor detected: KVM", HYPERVISOR_TYPE::UNKNOWN},
        {"<6 Hypervisor detected: KVM", HYPERVISOR_TYPE::UNKNOWN},
        {"Hypervisor detected:   ", HYPERVISOR_TYPE::UNKNOWN},
        {"Hypervisor detected: ACRN\n[0.1] Hypervisor detected: KVM", HYPERVISOR_TYPE::KVM},
        {"\n\n[0.0] nothing here\n\n", HYPERVISOR_TYPE::UNKNOWN},
        {"", HYPERVISOR_TYPE::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // parseDmesg is given a writable buffer, so the literal is copied into a string first.
        std::string text = c.text;
        EXPECT_EQ(hv::parseDmesg(text.data(), nullptr), c.expected);
    }

    KeptDebugLog debug;
    std::string unknown = "Hypervisor detected: ACRN\n";
    EXPECT_EQ(hv::parseDmesg(unknown.data(), &debug.log), HYPERVISOR_TYPE::UNKNOWN);
    EXPECT_TRUE(debug.has("Hypervisor detection: hypervisor detected, but unknown: ACRN"));

    try {
        hv::parseDmesg(nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "dmesg != nullptr");
    }
}

// Takes the place of the file reader: it records the requested path and puts a fixed line into the
// buffer of the base class. A null line plays an unreadable file. The pointer is kept without a
// copy, so the text must outlive the object.
class FixedClocksource final : public hv::IReadClocksource {
public:
    explicit FixedClocksource(const char* line) : m_line(line) {}
    bool read(const char* path) override
    {
        paths.emplace_back(path);
        if (m_line == nullptr) {
            return false;
        }
        std::strncpy(m_buffer.data(), m_line, m_buffer.size() - 1);
        return true;
    }
    std::vector<std::string> paths;

private:
    const char* m_line;
};

TEST(HypervisorClocksourceTest, FirstMatchingWordDecides)
{
    FixtureTree tree;
    EndpointsScope scope(tree);
    // Words are examined from left to right, so xen wins over the hyperv word after it, while tsc,
    // hpet and acpi_pm decide nothing. my-hyperv does not match, although it contains the name.
    const struct {
        const char* line;
        HYPERVISOR_TYPE expected;
    } cases[] = {
        {"tsc hpet acpi_pm\n", HYPERVISOR_TYPE::UNKNOWN},
        {"kvm-clock tsc acpi_pm\n", HYPERVISOR_TYPE::KVM},
        {"tsc xen hyperv_clocksource_tsc_page\n", HYPERVISOR_TYPE::XEN},
        {"tsc hyperv_clocksource_tsc_page", HYPERVISOR_TYPE::HYPERV},
        {"tsc my-hyperv", HYPERVISOR_TYPE::UNKNOWN},
        {nullptr, HYPERVISOR_TYPE::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line != nullptr ? c.line : "unreadable");
        // With a new reader for each case, the path list must hold exactly one request, built from
        // the root of the fixture tree.
        FixedClocksource reader(c.line);
        EXPECT_EQ(hv::detectFromClocksource(nullptr, reader), c.expected);
        EXPECT_EQ(reader.paths,
                  std::vector<std::string>{
                      tree.root() +
                      "sys/devices/system/clocksource/clocksource0/available_clocksource"});
    }

    // The real reader takes one line of at most 1023 characters.
    tree.write("/long", std::string(2000, 'k') + "\nxen\n");
    hv::ReadClocksource reader;
    ASSERT_TRUE(reader.read((tree.root() + "long").c_str()));
    // The first line has 2000 characters; 1023 of them and the terminator make 1024 bytes, and the
    // rest is cut off.
    EXPECT_EQ(std::strlen(reader.line()), 1023U);
}

TEST_F(HypervisorDetectionTest, GvisorOnlyOnCloudRunWithEmptyCpuStatistics)
{
    // Zero counters are one half of the gVisor rule and the Cloud Run variables are the other. The
    // first call has only the counters and stays unknown; the last has the variables but counters
    // such as 10 and 100, and stays unknown too.
    tree.write("/proc/stat", "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0\n");
    EXPECT_EQ(detect(probes({{1, {}}})), HYPERVISOR_TYPE::UNKNOWN);
    EXPECT_TRUE(debug.has("Hypervisor detection: envvarandcpustats yielded nothing"));

    environment.set("K_SERVICE", "svc").set("K_REVISION", "svc-00001");
    EXPECT_EQ(detect(probes({{1, {}}})), HYPERVISOR_TYPE::GVISOR);
    tree.write("/proc/stat", "cpu  10 0 5 100 0 0 0 0 0 0\n");
    EXPECT_EQ(detect(probes({{1, {}}})), HYPERVISOR_TYPE::UNKNOWN);
}

TEST(HypervisorNamesTest, EveryValueHasItsText)
{
    // The position in this array is the value of the enumerator, so a new enumerator needs its
    // name at the matching place and the bound 12 in the loop raised.
    const char* names[] = {"unknown", "VMware", "Xen", "Hyper-V", "VirtualBox", "KVM",
                           "QEMU",    "LPAR",   "WPAR", "AHV",    "AWS_NITRO",  "gVisor"};
    for (int value = 0; value < 12; ++value) {
        EXPECT_STREQ(hv::toString(static_cast<HYPERVISOR_TYPE>(value)), names[value]);
    }
    // Numbers past the last enumerator, cast to the type, have to give a usable text as well.
    EXPECT_STREQ(hv::toString(static_cast<HYPERVISOR_TYPE>(12)), "unknown");
    EXPECT_STREQ(hv::toString(static_cast<HYPERVISOR_TYPE>(255)), "unknown");
    EXPECT_EQ(fmt::format("type {}", hv::HYPERVISOR_DATA{HYPERVISOR_TYPE::HYPERV}),
              "type Hyper-V");
}

} // namespace hypervisortest
