#include <osapi/SystemIdentity.h>

#include <osapi/OsRelease.h>
#include <osapi/ReaderRoutines.h>
#include <util/Result.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace osapi {

namespace {

void copyCut(char* buffer, std::size_t size, const char* text) noexcept
{
    const std::size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

template <typename Field>
void copyUnameField(char* buffer, std::size_t size, Field field) noexcept
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    buffer[0] = '\0';
    struct utsname name {};
    copyCut(buffer, size, ::uname(&name) == 0 ? field(name) : "Unknown");
}

util::Result readDmiLine(std::string& out, std::string_view sysRoot, std::string_view file,
                         const char* failure)
{
    const std::string path = fmt::format("{}class/dmi/id/{}", sysRoot, file);
    char buffer[1024];
    if (!readFirstLine(path.c_str(), buffer, sizeof buffer)) {
        return util::Result(std::string(failure));
    }
    out = trimBlanks(buffer);
    return {};
}

} // namespace

void copyMachineName(char* buffer, std::size_t size) noexcept
{
    copyUnameField(buffer, size, [](const utsname& name) { return name.machine; });
}

void copyKernelRelease(char* buffer, std::size_t size) noexcept
{
    copyUnameField(buffer, size, [](const utsname& name) { return name.release; });
}

std::string getMachineName()
{
    char buffer[256];
    copyMachineName(buffer, sizeof buffer);
    return buffer;
}

std::string getKernelRelease()
{
    char buffer[256];
    copyKernelRelease(buffer, sizeof buffer);
    return buffer;
}

std::string getOsDescription()
{
    char buffer[256] = {};
    (void)readOsDescription(buffer, sizeof buffer);
    return buffer;
}

util::Result getPhysicalMemoryText(char* buffer, std::size_t size) noexcept
{
    if (buffer == nullptr) {
        return util::Result(std::string("Uninitialized buffer"));
    }
    if (size == 0) {
        return util::Result(std::string("Invalid buffer size"));
    }
    buffer[0] = '\0';
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    if (pages >= 0) {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize >= 0) {
            std::snprintf(buffer, size, "%ld", pages * pageSize);
            return {};
        }
    }
    copyCut(buffer, size, "Unknown");
    return util::Result(std::string("Unknown"));
}

util::Result getHostName(std::string& out)
{
    out.clear();
    char buffer[257] = {};
    if (::gethostname(buffer, 256) != 0) {
        const int error = errno;
        out = "unknown";
        return util::Result(util::errorNumberText(error));
    }
    out = buffer;
    return {};
}

std::string getLastErrorText()
{
    return util::errorNumberText(errno);
}

util::Result getCpuId(std::uint32_t leaf, std::uint32_t& eax, std::uint32_t& ebx,
                      std::uint32_t& ecx, std::uint32_t& edx) noexcept
{
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    // __get_cpuid checks the leaf against the basic range's highest leaf, which would refuse
    // every leaf of the hypervisor range: those are read directly.
    const bool hypervisorRange = leaf >= 0x40000000U && leaf <= 0x7FFFFFFFU;
    if (!hypervisorRange) {
        const unsigned highest = __get_cpuid_max(leaf & 0x80000000U, nullptr);
        if (highest == 0 || highest < leaf) {
            return util::Result(std::string("Requesting CPU ID failed"));
        }
    }
    __cpuid_count(leaf, 0, a, b, c, d);
    eax = a;
    ebx = b;
    ecx = c;
    edx = d;
    return {};
}

util::Result getSystemVendor(std::string& out, std::string_view sysRoot)
{
    return readDmiLine(out, sysRoot, "sys_vendor", "Cannot get");
}

util::Result getProductVersion(std::string& out, std::string_view sysRoot)
{
    return readDmiLine(out, sysRoot, "product_version", "Cannot get");
}

util::Result getProductName(std::string& out, std::string_view sysRoot)
{
    return readDmiLine(out, sysRoot, "product_name", "Cannot get product name");
}

bool releaseHasIdleTimeBug(const char* release, std::size_t length) noexcept
{
    constexpr std::string_view PREFIX = "2.6.32-";
    if (release == nullptr || length < PREFIX.size() ||
        std::string_view(release, PREFIX.size()) != PREFIX) {
        return false;
    }
    // atoi would run past `length` on a text without a NUL: read the digits ourselves.
    long number = 0;
    for (std::size_t i = PREFIX.size();
         i < length && release[i] >= '0' && release[i] <= '9' && number <= 100000; ++i) {
        number = number * 10 + (release[i] - '0');
    }
    return number >= 279 && number <= 504;
}

bool kernelHasIdleTimeBug() noexcept
{
    struct utsname name {};
    if (::uname(&name) != 0) {
        return false;
    }
    return releaseHasIdleTimeBug(name.release, std::strlen(name.release));
}

} // namespace osapi
