/*
 * Exercises how the library describes the host it runs on: distribution and kernel, bitness, load,
 * boot time, BIOS and DMI data, physical memory and CPUID. Where answers come from files, the
 * tests build small etc, proc and sys trees in a scratch directory and pass their roots to Info or
 * to the free functions, which makes texts and failures exact. Live readings are compared with
 * uname, sysconf and gethostname, or checked only for range and form. A root has to be set on an
 * Info object before the query that should use it.
 */
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/OsRelease.h>
#include <osapi/SystemIdentity.h>
#include <osapi/profiler/IProfiler.h>
#include <util/RuntimeConfig.h>

#include "ThreadTestSupport.h"
#include "OsapiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using osapitest::ScratchDirectory;
using osapitest::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// readOsDescription over an /etc tree of the given files.
std::string describe(std::initializer_list<std::pair<const char*, std::string>> files,
                     util::Result* result = nullptr, std::size_t size = 256)
{
    ScratchDirectory etc;
    for (const auto& [name, content] : files) {
        writeFile(etc / name, content);
    }
    // Filled with x and no terminator, so the returned text is only right if readOsDescription
    // terminates what it writes.
    std::vector<char> buffer(size, 'x');
    util::Result got = osapi::readOsDescription(buffer.data(), buffer.size(), etc / "");
    if (result != nullptr) {
        *result = std::move(got);
    }
    return buffer.data();
}

TEST(HostIdentityTest, DistributionDescriptionFromTheReleaseFiles)
{
    // The cases also fix which source wins. os-release beats debian_version when both exist,
    // VERSION beats VERSION_ID, and PRETTY_NAME is not used. Quotes are removed and runs of blanks
    // shrink to one. With several vendor files a single one is used, here centos-release before
    // gentoo-release.
    const struct {
        const char* name;
        std::initializer_list<std::pair<const char*, std::string>> files;
        std::string description;
    } cases[] = {
        {"os-release name and version",
         {{"os-release", "PRETTY_NAME=\"x\"\nNAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy "
                         "Jellyfish)\"\nVERSION_ID=\"22.04\"\n"},
          {"debian_version", "bookworm/sid\n"}},
         "Linux - Ubuntu 22.04.3 LTS (Jammy Jellyfish)"},
        {"os-release name and version id",
         {{"os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"}},
         "Linux - Debian GNU/Linux 12"},
        {"os-release name only", {{"os-release", "NAME=Arch\n"}}, "Linux - Arch"},
        {"runs of blanks and quotes",
         {{"os-release", "NAME=\"\"Red  Hat\"\"\nVERSION=\"\t9\"\n"}},
         "Linux - Red Hat 9"},
        {"lsb-release",
         {{"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"\"\n"
                          "DISTRIB_DESCRIPTION=\"Ubuntu 20.04.6 LTS\"\n"
                          "DISTRIB_DESCRIPTION=\"later\"\n"}},
         "Linux - Ubuntu 20.04.6 LTS"},
        // The line end stays: a stated quirk that callers have always seen.
        {"debian_version", {{"debian_version", "12.5\n"}}, "Linux - Debian 12.5\n"},
        {"vendor release file",
         {{"centos-release", "CentOS Linux release 7.9.2009 (Core)\n"},
          {"gentoo-release", "Gentoo\n"}},
         "Linux - CentOS Linux release 7.9.2009 (Core)\n"},
        {"no release file", {}, "Linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.description, describe(c.files)) << c.name;
    }
}

TEST(HostIdentityTest, DistributionDescriptionFailures)
{
    util::Result result;
    EXPECT_EQ("Linux", describe({}, &result));
    EXPECT_EQ("unable to get os distribution info", result.message());

    // The name alone has 300 characters and the buffer 256 bytes. Callers must be ready for a
    // success without a text.
    EXPECT_EQ("", describe({{"os-release", "NAME=" + std::string(300, 'a') + "\n"}}, &result));
    EXPECT_TRUE(result.isSuccess()) << "a text that doesn't fit leaves the buffer empty";

    // The fallback text is cut instead of dropped: 4 bytes hold three letters and the terminator.
    EXPECT_EQ("Lin", describe({}, &result, 4));
    EXPECT_EQ("", describe({{"debian_version", ""}}, &result));
    EXPECT_EQ("unable to read /etc/debian_version", result.message());

    ScratchDirectory etc;
    // A directory called os-release exists but can't be read as a file, so the call has to end in
    // an error and leave no old text in the buffer.
    std::filesystem::create_directories(etc / "os-release");
    char buffer[64] = "old";
    EXPECT_TRUE(osapi::readOsDescription(buffer, sizeof buffer, etc / "").isError());
    EXPECT_STREQ("", buffer);

    // A null buffer and a size of zero are refused with messages of their own.
    EXPECT_EQ("Uninitialized buffer", osapi::readOsDescription(nullptr, 10).message());
    EXPECT_EQ("Invalid buffer size", osapi::readOsDescription(buffer, 0).message());
}

TEST(HostIdentityTest, OsVersionUsesTheEtcRoot)
{
    ScratchDirectory etc;
    writeFile(etc / "os-release", "NAME=\"Test OS\"\nVERSION=\"1\"\n");
    const std::string etcRoot = etc / "";
    osapi::Info info;
    info.setEtcRoot(etcRoot);
    osapi::info::OsVersion version;
    ASSERT_TRUE(info.systemOsVersion(version).isSuccess());
    EXPECT_EQ("Linux - Test OS 1", version.description);
    // Only the description follows the etc root. Kernel release and architecture belong to the
    // running machine, so uname supplies the expected values.
    struct utsname name {};
    ASSERT_EQ(0, ::uname(&name));
    EXPECT_EQ(name.release, version.kernelRelease);
    EXPECT_EQ(name.machine, version.architecture);
    EXPECT_EQ(osapi::getKernelRelease(), version.kernelRelease);
    EXPECT_EQ(osapi::getMachineName(), version.architecture);
}

TEST(HostIdentityTest, BitnessOfMachineNames)
{
    // A search for "64" in the name would not be enough, since s390x is a 64-bit machine too.
    for (const char* wide : {"x86_64", "ppc64", "ppc64le", "s390x", "aarch64"}) {
        EXPECT_EQ(64, osapi::bitnessOfMachine(wide)) << wide;
    }
    // The name has to match as a whole: one trailing blank turns x86_64 into an unknown name, and
    // unknown names count as 32 bits.
    for (const char* narrow : {"i686", "armv7l", "x86_64 ", ""}) {
        EXPECT_EQ(32, osapi::bitnessOfMachine(narrow)) << narrow;
    }
    std::int32_t bits = 0;
    ASSERT_TRUE(osapi::Info().systemOsBitness(bits).isSuccess());
    EXPECT_EQ(64, bits);
}

TEST(HostIdentityTest, LoadFiguresAreFixedPoint)
{
    // The kernel's sysinfo call gives loads as integers scaled by 65536, so 32768 is a load of
    // 0.5. Both quotients are exact in binary, which allows comparing floats for equality.
    EXPECT_EQ(1.0F, osapi::loadFromFixedPoint(65536));
    EXPECT_EQ(0.5F, osapi::loadFromFixedPoint(32768));
    EXPECT_EQ(0.0F, osapi::loadFromFixedPoint(0));
    osapi::info::LoadAverage load;
    ASSERT_TRUE(osapi::Info().systemLoadAverage(load).isSuccess());
    // The real load is not predictable; it just can't be negative.
    EXPECT_GE(load.loadTime15min, 0.0F);
}

TEST(HostIdentityTest, BootTimeFromUptime)
{
    ScratchDirectory proc;
    writeFile(proc / "uptime", "12345.67 54321.00\n");
    const std::string procRoot = proc / "";
    util::RuntimeConfig config;
    threadtest::CapturingLog log;
    osapi::Info info(&log, config.registerInteger(osapi::InfoBase::DEBUG_BITS_PROPERTY, 4096));
    info.setProcRoot(procRoot);

    std::chrono::system_clock::time_point boot;
    // The boot time is the current time minus the uptime. The clock is read before and after the
    // call, so the result must lie between these two readings, each less the uptime.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(info.systemTimeStartup(boot).isSuccess());
    const auto after = std::chrono::system_clock::now();
    // 12345.67 seconds in nanoseconds. The microsecond of slack in the comparisons below allows
    // for rounding, as the fraction has no exact binary form.
    const std::chrono::nanoseconds uptime(12'345'670'000'000);
    EXPECT_LE(before - uptime - std::chrono::microseconds(1), boot);
    EXPECT_GE(after - uptime + std::chrono::microseconds(1), boot);
    EXPECT_TRUE(log.contains("parseProcUptime: parsed uptimeSec=12345.67, idletimeSec=54321",
                             util::Log::LEVEL_INFO));
    // This log line contains the current time and can't be compared as a whole, so the loop looks
    // for its fixed start and for the difference.
    bool difference = false;
    for (const auto& line : log.lines()) {
        difference |= line.text.find("Info::systemTimeStartup: now=") == 0 &&
                      line.text.find(", difference=12345.67 sec") != std::string::npos;
    }
    EXPECT_TRUE(difference);

    // A file without numbers is a parse error, and the time point goes back to the epoch instead
    // of keeping the earlier answer.
    writeFile(proc / "uptime", "soon\n");
    EXPECT_EQ("Could not parse '" + procRoot + "uptime'", info.systemTimeStartup(boot).message());
    EXPECT_EQ(0, boot.time_since_epoch().count());
    // The root is put in front of the file name as it stands, hence the slash at the end.
    const std::string missing = proc / "none/";
    info.setProcRoot(missing);
    EXPECT_EQ("Could not open '" + missing + "uptime'", info.systemTimeStartup(boot).message());
    std::string text = "old";
    EXPECT_TRUE(info.systemTimeStartupText(text).isError());
    EXPECT_EQ("", text);
}

TEST(HostIdentityTest, TimePointTexts)
{
    using std::chrono::nanoseconds;
    using TimePoint = std::chrono::system_clock::time_point;
    // 1,700,000,000.9 seconds after the epoch. The cast is needed because the tick of system_clock
    // differs between standard libraries.
    const TimePoint boot(
        std::chrono::duration_cast<TimePoint::duration>(nanoseconds(1'700'000'000'900'000'000)));
    // The fraction is cut, not rounded: 20.9 seconds stay 20.
    EXPECT_EQ("2023-11-14 22:13:20 UTC", osapi::timePointSecondsText(boot));
    EXPECT_EQ("2023-11-14 22:13:20.900000 UTC", osapi::timePointMicrosecondsText(boot));
    // A time before the epoch is not written as a date but as its plain count of nanoseconds.
    EXPECT_EQ("-5ns", osapi::timePointSecondsText(TimePoint(nanoseconds(-5))));

    // The boot time text of a live machine.
    std::string text;
    ASSERT_TRUE(osapi::Info().systemTimeStartupText(text).isSuccess());
    EXPECT_THAT(text, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC"));
}

/// Counts the scopes opened by name.
class CountingProfiler : public osapi::profiler::IProfiler {
public:
    // Stores the name as a string of its own, so the record doesn't depend on the lifetime of the
    // caller's text. Returning null also makes the calling code cope with a profiler that gives no
    // scope.
    std::unique_ptr<osapi::profiler::IScope> createScope(const char* name) override
    {
        names.emplace_back(name);
        return nullptr;
    }
    std::vector<std::string> names;
};

TEST(HostIdentityTest, BootTimeOpensAProfilerScope)
{
    CountingProfiler profiler;
    osapi::Info info;
    info.setProfiler(&profiler);
    std::chrono::system_clock::time_point boot;
    (void)info.systemTimeStartup(boot);
    ASSERT_EQ(1U, profiler.names.size());
    // The scope is named by the full signature as GCC spells it, including the inline namespace of
    // its standard library. Changing the parameters or the const of systemTimeStartup changes this
    // text.
    EXPECT_EQ("virtual util::Result osapi::Info::systemTimeStartup(std::chrono::_V2::system_clock::"
              "time_point&) const",
              profiler.names[0]);
}

TEST(HostIdentityTest, BiosAndDmiProductData)
{
    ScratchDirectory sys;
    const std::string sysRoot = sys / "";
    osapi::Info info;
    info.setSysRoot(sysRoot);
    osapi::info::Bios bios;
    // An old value shows that systemBIOS resets its output even when it fails.
    bios.productName = "stale";
    util::Result result = info.systemBIOS(bios);
    ASSERT_TRUE(result.isError());
    // The vendor file is the one named when the whole tree is missing, and the code holds the
    // errno of the open.
    EXPECT_EQ("systemBIOS: could not open '" + sysRoot + "class/dmi/id/bios_vendor'",
              result.message());
    EXPECT_EQ(ENOENT, result.code());
    EXPECT_FALSE(bios.productName.has_value());

    writeFile(sys / "class/dmi/id/bios_vendor", "SeaBIOS\n");
    writeFile(sys / "class/dmi/id/bios_version", "1.16.2\n");
    ASSERT_TRUE(info.systemBIOS(bios).isSuccess());
    EXPECT_EQ("SeaBIOS", bios.vendor);
    EXPECT_EQ("1.16.2", bios.version);
    // The product name is optional: a missing file leaves it without a value and is no error,
    // unlike the vendor file above.
    EXPECT_FALSE(bios.productName.has_value()) << "no product_name file";

    std::string vendor = "unchanged";
    // bios_vendor exists by now, but the system vendor comes from sys_vendor and still fails.
    // These free functions leave their output alone on failure, whereas systemBIOS clears its own.
    EXPECT_EQ("Cannot get", osapi::getSystemVendor(vendor, sysRoot).message());
    EXPECT_EQ("unchanged", vendor);
    std::string name = "unchanged";
    EXPECT_EQ("Cannot get product name", osapi::getProductName(name, sysRoot).message());
    // Blanks and tabs around the values have to be trimmed by the getters.
    writeFile(sys / "class/dmi/id/sys_vendor", "  Acme Corp \n");
    writeFile(sys / "class/dmi/id/product_version", "\tv2\n");
    writeFile(sys / "class/dmi/id/product_name", "");
    ASSERT_TRUE(osapi::getSystemVendor(vendor, sysRoot).isSuccess());
    EXPECT_EQ("Acme Corp", vendor);
    std::string version;
    ASSERT_TRUE(osapi::getProductVersion(version, sysRoot).isSuccess());
    EXPECT_EQ("v2", version);
    EXPECT_TRUE(osapi::getProductName(name, sysRoot).isError()) << "an empty file";

    writeFile(sys / "class/dmi/id/product_name", "Standard PC (Q35)\n");
    // The same Info object finds the new name, so systemBIOS must read the files again on a later
    // call.
    ASSERT_TRUE(info.systemBIOS(bios).isSuccess());
    EXPECT_EQ("Standard PC (Q35)", bios.productName);
}

TEST(HostIdentityTest, CommitFiguresDoNotExistHere)
{
    const osapi::Info info;
    // Starts at 5 to show that the unsupported query sets its output to zero.
    osapi::Bytes bytes(5);
    const util::Result limit = info.systemMemoryCommitLimit(bytes);
    EXPECT_EQ(0, bytes.get());
    // Compares addresses, because an error category is identified by its object and not by its
    // name.
    EXPECT_EQ(&osapi::getErrorCategory(), &limit.category());
    EXPECT_EQ(static_cast<int>(osapi::ErrorCode::NotImplemented), limit.code());
    // The message holds only the name of the query; toString adds the category's text and the
    // code.
    EXPECT_EQ("systemMemoryCommitLimit: not implemented on linux-x86-64 (osapi:1)",
              limit.toString());
    EXPECT_EQ("systemMemoryCommitTotal", info.systemMemoryCommitTotal(bytes).message());
}

TEST(HostIdentityTest, BufferFormsCutTheirText)
{
    // 4 bytes leave room for three characters and the terminator, so x86_64 becomes x86.
    char small[4] = "xxx";
    osapi::copyMachineName(small, sizeof small);
    EXPECT_EQ(osapi::getMachineName().substr(0, 3), small);
    // A size of zero and a null buffer must be ignored quietly. There is no result to compare; the
    // calls only have to return.
    osapi::copyKernelRelease(small, 0);
    osapi::copyKernelRelease(nullptr, 10);

    const std::string memory = std::to_string(::sysconf(_SC_PHYS_PAGES) * ::sysconf(_SC_PAGESIZE));
    // A cut number is still reported as a success, so a caller who needs the whole figure must
    // bring a large enough buffer.
    ASSERT_TRUE(osapi::getPhysicalMemoryText(small, sizeof small).isSuccess());
    EXPECT_EQ(memory.substr(0, 3), small);
    char whole[32];
    ASSERT_TRUE(osapi::getPhysicalMemoryText(whole, sizeof whole).isSuccess());
    EXPECT_EQ(memory, whole);
    EXPECT_EQ("Uninitialized buffer", osapi::getPhysicalMemoryText(nullptr, 4).message());
    EXPECT_EQ("Invalid buffer size", osapi::getPhysicalMemoryText(small, 0).message());
}

TEST(HostIdentityTest, LiveIdentity)
{
    std::string host;
    ASSERT_TRUE(osapi::getHostName(host).isSuccess());
    // One byte longer than the length passed to gethostname and zeroed, because POSIX leaves open
    // whether a cut name gets a terminator.
    char expected[257] = {};
    ASSERT_EQ(0, ::gethostname(expected, 256));
    EXPECT_EQ(expected, host);

    std::string architecture;
    ASSERT_TRUE(osapi::Info().systemArchitecture(architecture).isSuccess());
    EXPECT_EQ("x86_64", architecture);
    EXPECT_THAT(osapi::getOsDescription(), StartsWith("Linux"));

    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    // Leaf 0 returns the highest basic leaf in EAX, the first of the four registers.
    ASSERT_TRUE(osapi::getCpuId(0, a, b, c, d).isSuccess());
    EXPECT_GT(a, 0U) << "the highest basic leaf";
    std::uint32_t highest = 0;
    // Leaf 0x80000000 does the same for the extended range, so the leaf after the returned one is
    // out of range and must be refused without touching the outputs.
    ASSERT_TRUE(osapi::getCpuId(0x80000000, highest, b, c, d).isSuccess());
    std::uint32_t untouched = 77;
    EXPECT_EQ("Requesting CPU ID failed",
              osapi::getCpuId(highest + 1, untouched, b, c, d).message());
    EXPECT_EQ(77U, untouched);
    // Under a hypervisor (bit 31 of ECX in leaf 1) its leaf range lies above the basic range's
    // highest leaf and must still be read.
    std::uint32_t features = 0;
    ASSERT_TRUE(osapi::getCpuId(1, a, b, features, d).isSuccess());
    if ((features & (1U << 31)) != 0) {
        std::uint32_t hypervisorHighest = 0;
        EXPECT_TRUE(osapi::getCpuId(0x40000000, hypervisorHighest, b, c, d).isSuccess());
        EXPECT_GE(hypervisorHighest, 0x40000000U);
    }

    // DMI files are missing on some machines and containers: either answer is fine.
    std::string vendor;
    const util::Result result = osapi::getSystemVendor(vendor);
    EXPECT_TRUE(result.isSuccess() || result.message() == "Cannot get");
    // The answer depends on the machine, so it is dropped; the call just has to return.
    osapi::info::Bios bios;
    (void)osapi::Info().systemBIOS(bios);
}

} // namespace
