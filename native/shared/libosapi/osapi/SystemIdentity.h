#pragma once

// What identifies the machine: architecture, kernel release, host name, memory size,
// distribution, DMI product data and CPU identification. Buffer forms cut their text to
// size - 1 bytes and always end it with a NUL (size 0 writes nothing).

#include <util/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace osapi {

/// The machine (kernel release) field of uname, or "Unknown" when uname fails.
void copyMachineName(char* buffer, std::size_t size) noexcept;
void copyKernelRelease(char* buffer, std::size_t size) noexcept;
std::string getMachineName();
std::string getKernelRelease();

/// "Linux - <distribution>", "Linux" when none was found, empty when a release file exists
/// but can't be read or the text is longer than 255 bytes.
std::string getOsDescription();

/// The physical memory in bytes as decimal text ("Unknown" and an error when sysconf can't
/// tell).
util::Result getPhysicalMemoryText(char* buffer, std::size_t size) noexcept;

/// gethostname; "unknown" and the error text on failure.
util::Result getHostName(std::string& out);

/// The C library's words for errno (util::errorNumberText).
std::string getLastErrorText();

/// CPUID of `leaf` with sub-leaf 0 (EAX, EBX, ECX, EDX); "Requesting CPU ID failed" and the
/// outputs untouched when the processor's basic or extended range doesn't reach the leaf.
/// Leaves of the hypervisor range (0x40000000 to 0x7FFFFFFF) are read directly.
util::Result getCpuId(std::uint32_t leaf, std::uint32_t& eax, std::uint32_t& ebx,
                      std::uint32_t& ecx, std::uint32_t& edx) noexcept;

/// The trimmed first line of the DMI files sys_vendor, product_version and product_name
/// under <sysRoot>class/dmi/id/; `out` is left alone when the file is missing or empty.
util::Result getSystemVendor(std::string& out, std::string_view sysRoot = "/sys/");
util::Result getProductVersion(std::string& out, std::string_view sysRoot = "/sys/");
util::Result getProductName(std::string& out, std::string_view sysRoot = "/sys/");

/// Kernels 2.6.32-279 to 2.6.32-504 count idle time wrongly; the CPU usage corrects it.
bool releaseHasIdleTimeBug(const char* release, std::size_t length) noexcept;
bool kernelHasIdleTimeBug() noexcept;

} // namespace osapi
