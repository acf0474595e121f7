#include <virtualization/hypervisor/HypervisorDetection.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/paas/google/CloudRun.h>

#include <osapi/Info.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/SystemIdentity.h>
#include <util/DebugLog.h>
#include <util/HexDump.h>
#include <util/IllegalArgumentException.h>

#include <sys/klog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace virtualization::hypervisor {

namespace {

// klogctl actions.
constexpr int SYSLOG_ACTION_READ_ALL = 3;
constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;
// The text holds the kernel's whole buffer and some room, at least 16 KiB; a size above the
// largest buffer the kernel allows is not believed.
constexpr std::size_t KERNEL_LOG_EXTRA_BYTES = 4097;
constexpr std::size_t KERNEL_LOG_MIN_BYTES = 16385;
constexpr std::size_t KERNEL_LOG_MAX_BYTES = std::size_t{1} << 30;

constexpr std::size_t LINE_BUFFER_BYTES = 1024;

bool isRegister(std::uint32_t value, const char (&text)[5])
{
    return std::memcmp(&value, text, 4) == 0;
}

bool isXen(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx)
{
    return isRegister(ebx, "XenV") && isRegister(ecx, "MMXe") && isRegister(edx, "nVMM");
}

HYPERVISOR_TYPE fromCpuId(const HypervisorProbes& probes, const util::DebugLog* debugLog)
{
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
    if (probes.cpuId(1, eax, ebx, ecx, edx).isError() || (ecx & (1U << 31)) == 0) {
        return HYPERVISOR_TYPE::UNKNOWN;
    }
    if (probes.cpuId(0x40000000, eax, ebx, ecx, edx).isError()) {
        virtualization::detail::debug(debugLog, "Hypervisor detection: probable hypervisor detected, but doesn't support "
                        "cpuid(0x40000000)");
        return HYPERVISOR_TYPE::UNKNOWN;
    }
    if (isRegister(ebx, "VMwa") && isRegister(ecx, "reVM") && isRegister(edx, "ware")) {
        return HYPERVISOR_TYPE::VMWARE;
    }
    if (isRegister(ebx, "Micr") && isRegister(ecx, "osof") && isRegister(edx, "t Hv")) {
        // A Xen host may offer the Hyper-V interface first and its own further up.
        for (std::uint32_t leaf = 0x40000100; leaf < 0x40001000; leaf += 0x100) {
            std::uint32_t a = 0;
            std::uint32_t b = 0;
            std::uint32_t c = 0;
            std::uint32_t d = 0;
            if (probes.cpuId(leaf, a, b, c, d).isSuccess() && isXen(b, c, d)) {
                return HYPERVISOR_TYPE::XEN;
            }
        }
        return HYPERVISOR_TYPE::HYPERV;
    }
    if (isXen(ebx, ecx, edx)) {
        return HYPERVISOR_TYPE::XEN;
    }
    if ((isRegister(ebx, "KVMK") && isRegister(ecx, "VMKV")) ||
        (isRegister(ebx, "Aliy") && isRegister(ecx, "unKV"))) {
        return HYPERVISOR_TYPE::KVM;
    }
    if (isRegister(ebx, "VBox") && isRegister(ecx, "VBox") && isRegister(edx, "VBox")) {
        return HYPERVISOR_TYPE::VIRTUALBOX;
    }
    if (util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG)) {
        std::uint8_t signature[12];
        std::memcpy(signature, &ebx, 4);
        std::memcpy(signature + 4, &ecx, 4);
        std::memcpy(signature + 8, &edx, 4);
        virtualization::detail::debug(debugLog, "Hypervisor detection: probable hypervisor detected, but unknown: {}",
              util::toHexDump(signature, signature + sizeof signature, 4, 0, true, ' '));
    }
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE fromBios(const PlatformEndpoints& endpoints, const util::DebugLog* debugLog)
{
    const std::string sysRoot = endpoints.file("/sys/");
    osapi::Info info(debugLog != nullptr ? debugLog->getLog() : nullptr,
                     util::RuntimeIntegerProperty());
    info.setSysRoot(sysRoot);
    osapi::info::Bios bios;
    if (const util::Result result = info.systemBIOS(bios); result.isError()) {
        virtualization::detail::debug(debugLog, "Hypervisor detection: Error reading bios: {}", result.message());
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: BIOS Version: {}", bios.version);
    virtualization::detail::debug(debugLog, "Hypervisor detection: BIOS Vendor: {}", bios.vendor);
    if (bios.productName) {
        virtualization::detail::debug(debugLog, "Hypervisor detection: BIOS Product Name: {}", *bios.productName);
    }
    return detectFromBios(bios);
}

// The first line of a sysfs file, logged as read, then trimmed; null when unreadable.
const char* readSysfsLine(const std::string& path, std::array<char, LINE_BUFFER_BYTES>& buffer,
                          const util::DebugLog* debugLog, fmt::format_string<const char*> message)
{
    if (!osapi::readFirstLine(path.c_str(), buffer.data(), static_cast<int>(buffer.size()))) {
        return nullptr;
    }
    virtualization::detail::debug(debugLog, message, static_cast<const char*>(buffer.data()));
    return osapi::trimBlanks(buffer.data());
}

HYPERVISOR_TYPE fromSysfs(const PlatformEndpoints& endpoints, const util::DebugLog* debugLog)
{
    std::array<char, LINE_BUFFER_BYTES> buffer{};
    if (const char* type = readSysfsLine(endpoints.file("/sys/hypervisor/type"), buffer,
                                         debugLog, "Hypervisor detection: Type: {}");
        type != nullptr && std::string_view(type) == "xen") {
        return HYPERVISOR_TYPE::XEN;
    }
    bool bareMetal = false;
    if (const char* name = readSysfsLine(endpoints.file("/sys/class/dmi/id/product_name"), buffer,
                                         debugLog, "Hypervisor detection: Product name: {}")) {
        const std::string_view text(name);
        if (text.starts_with("VMware")) {
            return HYPERVISOR_TYPE::VMWARE;
        }
        if (text.starts_with("AHV")) {
            return HYPERVISOR_TYPE::AHV;
        }
        bareMetal = text.ends_with(".metal");
    }
    if (const char* vendor = readSysfsLine(endpoints.file("/sys/class/dmi/id/sys_vendor"), buffer,
                                           debugLog, "Hypervisor detection: Sys vendor: {}")) {
        const std::string_view text(vendor);
        if (text.starts_with("VMware")) {
            return HYPERVISOR_TYPE::VMWARE;
        }
        if (text.starts_with("Nutanix")) {
            return HYPERVISOR_TYPE::AHV;
        }
        if (text.starts_with("Xen")) {
            return HYPERVISOR_TYPE::XEN;
        }
        if (text.starts_with("Amazon EC2")) {
            // A bare-metal instance has no hypervisor of its own.
            if (bareMetal) {
                virtualization::detail::debug(debugLog, "Hypervisor detection: sysfs yielded nothing");
                return HYPERVISOR_TYPE::UNKNOWN;
            }
            return HYPERVISOR_TYPE::AWS_NITRO;
        }
    }
    if (const char* chassis =
            readSysfsLine(endpoints.file("/sys/class/dmi/id/chassis_vendor"), buffer, debugLog,
                          "Hypervisor detection: Chassis vendor: {}")) {
        const std::string_view text(chassis);
        if (text.starts_with("QEMU")) {
            return HYPERVISOR_TYPE::QEMU;
        }
        if (text.starts_with("Xen")) {
            return HYPERVISOR_TYPE::XEN;
        }
        if (text.starts_with("Amazon EC2") && !bareMetal) {
            return HYPERVISOR_TYPE::AWS_NITRO;
        }
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: sysfs yielded nothing");
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE fromKernelLog(const HypervisorProbes& probes, const util::DebugLog* debugLog)
{
    std::vector<char> text(1, '\0');
    const int size = probes.kernelLog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
    if (size > 0 && static_cast<std::size_t>(size) <= KERNEL_LOG_MAX_BYTES) {
        text.assign(std::max(static_cast<std::size_t>(size) + KERNEL_LOG_EXTRA_BYTES,
                             KERNEL_LOG_MIN_BYTES),
                    '\0');
        const int read = probes.kernelLog(SYSLOG_ACTION_READ_ALL, text.data(),
                                          static_cast<int>(text.size() - 1));
        const std::size_t length =
            read > 0 ? std::min(static_cast<std::size_t>(read), text.size() - 1) : 0;
        text[length] = '\0';
    }
    const HYPERVISOR_TYPE type = parseDmesg(text.data(), debugLog);
    if (type == HYPERVISOR_TYPE::UNKNOWN) {
        virtualization::detail::debug(debugLog, "Hypervisor detection: dmesg yielded nothing");
    }
    return type;
}

// Skips blanks, tabs and "<…>" and "[…]" prefixes; null when one of them is not closed.
char* skipPrefixes(char* line)
{
    for (;;) {
        if (*line == ' ' || *line == '\t') {
            ++line;
        } else if (*line == '<' || *line == '[') {
            char* close = std::strchr(line, *line == '<' ? '>' : ']');
            if (close == nullptr) {
                return nullptr;
            }
            line = close + 1;
        } else {
            return line;
        }
    }
}

HYPERVISOR_TYPE fromDmesgLine(char* line, const util::DebugLog* debugLog)
{
    const std::string_view whole(line);
    if ((whole.starts_with("VMware") && !whole.starts_with("VMware vmxnet")) ||
        whole.starts_with("Vendor: VMware")) {
        return HYPERVISOR_TYPE::VMWARE;
    }
    char* save = nullptr;
    const char* key = osapi::trimBlanks(::strtok_r(line, ":", &save));
    if (key == nullptr || *key == '\0') {
        return HYPERVISOR_TYPE::UNKNOWN;
    }
    const std::string_view keyText(key);
    if (keyText == "Xen" || keyText == "Xen version") {
        return HYPERVISOR_TYPE::XEN;
    }
    const char* value = osapi::trimBlanks(::strtok_r(nullptr, ":", &save));
    if (value == nullptr || *value == '\0') {
        return HYPERVISOR_TYPE::UNKNOWN;
    }
    const std::string_view valueText(value);
    if (keyText == "Hypervisor detected") {
        virtualization::detail::debug(debugLog, "Hypervisor detection: Dmesg line found Hypervisor detected: {}", value);
        if (valueText == "VMware") {
            return HYPERVISOR_TYPE::VMWARE;
        }
        if (valueText == "KVM") {
            return HYPERVISOR_TYPE::KVM;
        }
        if (valueText == "Microsoft HyperV" || valueText == "Microsoft Hyper-V") {
            return HYPERVISOR_TYPE::HYPERV;
        }
        virtualization::detail::debug(debugLog, "Hypervisor detection: hypervisor detected, but unknown: {}", value);
    } else if (keyText == "DMI") {
        virtualization::detail::debug(debugLog, "Hypervisor detection: Dmesg line found DMI: {}", value);
        if (valueText.starts_with("VMware") || valueText.starts_with("VMWare")) {
            return HYPERVISOR_TYPE::VMWARE;
        }
        if (valueText.starts_with("Nutanix") || valueText.starts_with("AHV")) {
            return HYPERVISOR_TYPE::AHV;
        }
    }
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE fromCpuStatistics(const PlatformEndpoints& endpoints,
                                  const util::DebugLog* debugLog)
{
    if (paas::google::cloudrun::isCloudRun()) {
        const std::string procRoot = endpoints.file("/proc/");
        osapi::Info info(debugLog != nullptr ? debugLog->getLog() : nullptr,
                         util::RuntimeIntegerProperty());
        info.setProcRoot(procRoot);
        osapi::info::CpuUsageTimePoint sample;
        // gVisor's sandbox shows a CPU line without time or ticks.
        if (info.systemCpuUsageNow(sample).isSuccess() && !sample.isValid()) {
            return HYPERVISOR_TYPE::GVISOR;
        }
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: envvarandcpustats yielded nothing");
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE detect(const util::DebugLog* debugLog, const HypervisorProbes& probes)
{
    HYPERVISOR_TYPE type = fromCpuId(probes, debugLog);
    virtualization::detail::debug(debugLog, "Hypervisor detection: preliminarily detected from CpuID: {}",
          toString(type));
    if (type != HYPERVISOR_TYPE::UNKNOWN) {
        return type;
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: cpuid yielded nothing");
    const PlatformEndpoints endpoints = PlatformEndpoints::current();
    if ((type = fromBios(endpoints, debugLog)) != HYPERVISOR_TYPE::UNKNOWN ||
        (type = fromSysfs(endpoints, debugLog)) != HYPERVISOR_TYPE::UNKNOWN ||
        (type = fromKernelLog(probes, debugLog)) != HYPERVISOR_TYPE::UNKNOWN) {
        return type;
    }
    ReadClocksource clocksource;
    if ((type = detectFromClocksource(debugLog, clocksource)) != HYPERVISOR_TYPE::UNKNOWN) {
        return type;
    }
    return fromCpuStatistics(endpoints, debugLog);
}

} // namespace

const char* toString(HYPERVISOR_TYPE type) noexcept
{
    switch (type) {
    case HYPERVISOR_TYPE::VMWARE:
        return "VMware";
    case HYPERVISOR_TYPE::XEN:
        return "Xen";
    case HYPERVISOR_TYPE::HYPERV:
        return "Hyper-V";
    case HYPERVISOR_TYPE::VIRTUALBOX:
        return "VirtualBox";
    case HYPERVISOR_TYPE::KVM:
        return "KVM";
    case HYPERVISOR_TYPE::QEMU:
        return "QEMU";
    case HYPERVISOR_TYPE::LPAR:
        return "LPAR";
    case HYPERVISOR_TYPE::WPAR:
        return "WPAR";
    case HYPERVISOR_TYPE::AHV:
        return "AHV";
    case HYPERVISOR_TYPE::AWS_NITRO:
        return "AWS_NITRO";
    case HYPERVISOR_TYPE::GVISOR:
        return "gVisor";
    case HYPERVISOR_TYPE::UNKNOWN:
        break;
    }
    return "unknown";
}

const char* toString(const HYPERVISOR_DATA& data) noexcept
{
    return toString(data.type);
}

bool ReadClocksource::read(const char* path)
{
    return osapi::readFirstLine(path, m_buffer.data(), static_cast<int>(m_buffer.size()));
}

HypervisorProbes HypervisorProbes::system()
{
    return {&osapi::getCpuId, &::klogctl};
}

HYPERVISOR_DATA get_hypervisor_data(const util::DebugLog* debugLog)
{
    return get_hypervisor_data(debugLog, HypervisorProbes::system());
}

HYPERVISOR_DATA get_hypervisor_data(const util::DebugLog* debugLog, const HypervisorProbes& probes)
{
    try {
        return {detect(debugLog, probes)};
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog, "Hypervisor detection: {}", util::getExceptionMessage(e));
    }
    return {};
}

HYPERVISOR_TYPE parseDmesg(char* dmesg, const util::DebugLog* debugLog)
{
    if (dmesg == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("dmesg != nullptr"));
    }
    char* save = nullptr;
    for (char* line = ::strtok_r(dmesg, "\n", &save); line != nullptr;
         line = ::strtok_r(nullptr, "\n", &save)) {
        char* content = skipPrefixes(line);
        if (content == nullptr) {
            continue;
        }
        if (const HYPERVISOR_TYPE type = fromDmesgLine(content, debugLog);
            type != HYPERVISOR_TYPE::UNKNOWN) {
            return type;
        }
    }
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE detectFromClocksource(const util::DebugLog* debugLog, IReadClocksource& reader)
{
    const std::string path = PlatformEndpoints::current().file(
        "/sys/devices/system/clocksource/clocksource0/available_clocksource");
    if (!reader.read(path.c_str())) {
        return HYPERVISOR_TYPE::UNKNOWN;
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: Available clocksource: {}",
          static_cast<const char*>(reader.line()));
    char* save = nullptr;
    for (const char* word = ::strtok_r(reader.line(), " ", &save); word != nullptr;
         word = ::strtok_r(nullptr, " ", &save)) {
        const std::string_view text(word);
        if (text.find("kvm") != std::string_view::npos) {
            return HYPERVISOR_TYPE::KVM;
        }
        if (text.find("xen") != std::string_view::npos) {
            return HYPERVISOR_TYPE::XEN;
        }
        if (text.starts_with("hyperv")) {
            return HYPERVISOR_TYPE::HYPERV;
        }
    }
    virtualization::detail::debug(debugLog, "Hypervisor detection: clocksource yielded nothing");
    return HYPERVISOR_TYPE::UNKNOWN;
}

HYPERVISOR_TYPE detectFromBios(const osapi::info::Bios& bios)
{
    const std::string_view vendor(bios.vendor);
    const std::string_view version(bios.version);
    const auto vendorIsVmware = [&vendor] {
        constexpr std::string_view prefix = "vmware";
        return vendor.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), vendor.begin(), [](char a, char b) {
                   return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
               });
    };
    if (vendorIsVmware() || version.starts_with("VMW")) {
        return HYPERVISOR_TYPE::VMWARE;
    }
    if (version.starts_with("Xen - ")) {
        return HYPERVISOR_TYPE::XEN;
    }
    if (version.starts_with("VRTUAL - ") || version.starts_with("Hyper-V")) {
        return HYPERVISOR_TYPE::HYPERV;
    }
    if (version.starts_with("VirtualBox") || version.starts_with("VBOX")) {
        return HYPERVISOR_TYPE::VIRTUALBOX;
    }
    if (vendor.starts_with("QEMU")) {
        return HYPERVISOR_TYPE::QEMU;
    }
    if (vendor.starts_with("KVM") || vendor.starts_with("Bochs") || version.starts_with("BOCHS")) {
        return HYPERVISOR_TYPE::KVM;
    }
    return HYPERVISOR_TYPE::UNKNOWN;
}

} // namespace virtualization::hypervisor
