#pragma once

#include <util/ParseNothing.h>
#include <util/Result.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace osapi::info {
struct Bios;
} // namespace osapi::info

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::hypervisor {

enum class HYPERVISOR_TYPE : std::uint8_t {
    UNKNOWN = 0,
    VMWARE = 1,
    XEN = 2,
    HYPERV = 3,
    VIRTUALBOX = 4,
    KVM = 5,
    QEMU = 6,
    /// LPAR and WPAR have names but no detection rule on this platform.
    LPAR = 7,
    WPAR = 8,
    AHV = 9,
    AWS_NITRO = 10,
    GVISOR = 11,
};

struct HYPERVISOR_DATA {
    HYPERVISOR_TYPE type = HYPERVISOR_TYPE::UNKNOWN;
};

/// "VMware", "Hyper-V", …; "unknown" for UNKNOWN and any value outside the enumeration.
const char* toString(HYPERVISOR_TYPE type) noexcept;
const char* toString(const HYPERVISOR_DATA& data) noexcept;

/// Reads the first line of a clock-source file (at most 1023 characters, terminated) into the
/// buffer that the clock-source stage then examines.
class IReadClocksource {
public:
    static constexpr std::size_t BUFFER_BYTES = 1024;

    virtual bool read(const char* path) = 0;
    virtual ~IReadClocksource() = default;

    /// The line of the last successful read.
    char* line() noexcept { return m_buffer.data(); }

protected:
    IReadClocksource() = default;
    IReadClocksource(const IReadClocksource&) = default;
    IReadClocksource& operator=(const IReadClocksource&) = default;

    std::array<char, BUFFER_BYTES> m_buffer{};
};

class ReadClocksource final : public IReadClocksource {
public:
    bool read(const char* path) override;
};

/// What the detection asks the machine directly; tests give their own.
struct HypervisorProbes {
    /// The processor identification of a leaf (sub-leaf 0): EAX, EBX, ECX, EDX, or an error.
    std::function<util::Result(std::uint32_t leaf, std::uint32_t& eax, std::uint32_t& ebx,
                               std::uint32_t& ecx, std::uint32_t& edx)>
        cpuId;
    /// klogctl(action, buffer, length).
    std::function<int(int action, char* buffer, int length)> kernelLog;

    /// The processor's own identification and the kernel's klogctl.
    static HypervisorProbes system();
};

/// The hypervisor the host runs under, from the processor identification, the BIOS, sysfs, the
/// kernel log, the clock sources and, on Cloud Run, the CPU statistics (files below the
/// platform file root); UNKNOWN when no stage finds one. Never throws; the debug log may be
/// null.
HYPERVISOR_DATA get_hypervisor_data(const util::DebugLog* debugLog);
HYPERVISOR_DATA get_hypervisor_data(const util::DebugLog* debugLog, const HypervisorProbes& probes);

/// The kernel-log stage over a writable, terminated text, which it cuts in place. A null text
/// throws util::IllegalArgumentException.
HYPERVISOR_TYPE parseDmesg(char* dmesg, const util::DebugLog* debugLog);
/// The clock-source stage.
HYPERVISOR_TYPE detectFromClocksource(const util::DebugLog* debugLog, IReadClocksource& reader);
/// The BIOS stage's rules.
HYPERVISOR_TYPE detectFromBios(const osapi::info::Bios& bios);

} // namespace virtualization::hypervisor

/// The type's name.
template <>
struct fmt::formatter<virtualization::hypervisor::HYPERVISOR_DATA> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const virtualization::hypervisor::HYPERVISOR_DATA& data, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "{}", virtualization::hypervisor::toString(data));
    }
};
