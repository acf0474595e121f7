#pragma once

#include <osapi/Bytes.h>
#include <osapi/InfoBase.h>
#include <osapi/info/Bios.h>
#include <osapi/info/CoreCount.h>
#include <osapi/info/CpuUsagePercent.h>
#include <osapi/info/CpuUsageTimePoint.h>
#include <osapi/info/Hardware.h>
#include <osapi/info/LoadAverage.h>
#include <osapi/info/MemoryUsage.h>
#include <osapi/info/OsVersion.h>
#include <osapi/info/SystemFileDescriptors.h>
#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/info/ContainerPressureValues.h>
#include <osapi/info/SystemMemory.h>

#include <osapi/FilterRules.h>
#include <osapi/Mounts.h>
#include <osapi/StringList.h>
#include <osapi/info/DiskDevice.h>
#include <osapi/info/DiskSet.h>
#include <osapi/info/NetworkInterface.h>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace osapi {

/// The one object through which the agent asks the operating system about the process, the
/// machine and the container. Every query is const, resets its out-parameters first and
/// reports failure as a util::Result: a failed system call with its errno (system category)
/// and a message naming the operation, a parse failure with code 0, an answer that can't
/// exist here with the "osapi" category. Ordinary failures never throw. Copies share the log,
/// the debug bits and the profiler.
///
/// The process and thread CPU times (processTimeStartup, threadCpuTimes) come from InfoBase,
/// where the utility library's self-monitoring reaches them.
class Info : public InfoBase {
public:
    /// A container state is an InfoBase whose dynamic type is the cgroup mount table.
    using ContainerState = InfoBase;

    Info() = default;
    Info(util::Log* log, util::RuntimeIntegerProperty osApiBits) noexcept
        : InfoBase(log, std::move(osApiBits))
    {
    }
    explicit Info(const InfoBase& base) : InfoBase(base) {}
    Info(const Info&) = default;
    Info& operator=(const Info&) = default;
    ~Info() override;

    /// getpid; always succeeds.
    virtual util::Result processId(std::int32_t& out) const;

    /// Resident set size (<proc>/self/statm, or <proc>/<pid>/statm), in bytes.
    virtual util::Result processMemoryWorkingSetSize(Bytes& out) const;
    virtual util::Result processMemoryWorkingSetSize(std::int32_t pid, Bytes& out) const;

    /// Field majflt of <proc>/<pid>/stat; pid 0 is the calling process ("self").
    virtual util::Result processMajorPageFaults(std::int32_t pid, std::uint64_t& out) const;
    virtual util::Result processMajorPageFaults(std::uint64_t& out) const;

    /// Entries of <proc>/<pid>/fd (the calling process counts the descriptor that reads it).
    virtual util::Result processOpenHandlesCount(std::int32_t pid, std::uint64_t& out) const;
    virtual util::Result processOpenHandlesCount(std::uint64_t& out) const;

    /// The effective user's name, or the user id as decimal text when it has none; always
    /// succeeds.
    virtual util::Result processUserName(std::string& out) const;

    /// User and system CPU time and the age of the calling process: processTimeStartup,
    /// overridable so that the process metrics can be tested with chosen figures.
    virtual util::Result processCpuTimes(info::CpuTimes& out) const
    {
        return processTimeStartup(out);
    }

    // Machine-wide facts (InfoSystemFileDescriptors.cpp).

    /// Handles in use and the kernel's maximum, from <proc>sys/fs/file-nr. Debug lines: bit
    /// FILE_DESCRIPTORS. A field converted before a later one failed keeps its value.
    virtual util::Result systemFileDescriptors(info::SystemFileDescriptors& out) const;

    // --- Container state (cgroups); implemented in InfoContainer.cpp ---------------------

    /// Where the container state looks for the cgroup layout in production.
    static constexpr std::string_view CGROUP_PROC_ROOT = "/proc";
    static const std::vector<std::string_view>
        CGROUP_CANDIDATE_ROOTS; // "/sys/fs/cgroup", "/cgroup"

    /// Detects the cgroup layout once and returns it as the container state that the
    /// container queries take (tests point the roots at a fixture tree). Fails with the
    /// detection's error, e.g. on a host without cgroup controllers.
    static tl::expected<std::unique_ptr<ContainerState>, util::Result>
    containerState(util::Log* log, const util::RuntimeIntegerProperty& osApiBits,
                   ControllerExclusionFnType exclusionFn,
                   const std::filesystem::path& procRoot = CGROUP_PROC_ROOT,
                   const std::vector<std::string_view>& candidateRoots = CGROUP_CANDIDATE_ROOTS);

    /// Whether the process runs in a cgroup namespace of its own.
    tl::expected<bool, util::Result> containerized(const ContainerState* state) const;

    /// The figures of the cgroup `cgroupPath` below the controller roots (empty: the root),
    /// from the cgroup v1 or v2 files as the controller's version says. Every query fails with
    /// "Failed to access Linux container state object" without a state.
    tl::expected<info::ContainerCpuStats, util::Result>
    containerCpuStats(const ContainerState* state, const std::string& cgroupPath) const;
    tl::expected<info::ContainerCpuLimits, util::Result>
    containerCpuLimits(const ContainerState* state, const std::string& cgroupPath) const;
    tl::expected<info::ContainerCpuShares, util::Result>
    containerCpuShares(const ContainerState* state, const std::string& cgroupPath) const;
    tl::expected<info::ContainerMemoryStats, util::Result>
    containerMemoryStats(const ContainerState* state, const std::string& cgroupPath) const;
    tl::expected<info::ContainerMemoryLimits, util::Result>
    containerMemoryLimits(const ContainerState* state, const std::string& cgroupPath) const;
    /// Pressure (cgroup v2 only).
    virtual tl::expected<info::ContainerPressureValues, util::Result>
    containerCpuPressure(const ContainerState* state, const std::string& cgroupPath) const;
    virtual tl::expected<info::ContainerPressureValues, util::Result>
    containerMemoryPressure(const ContainerState* state, const std::string& cgroupPath) const;
    virtual tl::expected<info::ContainerPressureValues, util::Result>
    containerIoPressure(const ContainerState* state, const std::string& cgroupPath) const;
    virtual tl::expected<info::ContainerPressureValues, util::Result>
    containerIrqPressure(const ContainerState* state, const std::string& cgroupPath) const;

    // Host facts: identity, release, boot time and load, processors, CPU usage, memory.
    // /proc, /sys and /etc files are read under the roots of InfoBase.

    /// The machine's total physical memory, read once per process (0 when that read failed).
    virtual Bytes immutableSystemMemoryPhysicalTotal() const;

    /// The machine field of uname.
    virtual util::Result systemArchitecture(std::string& out) const;
    /// Distribution description, kernel release, architecture; always succeeds.
    virtual util::Result systemOsVersion(info::OsVersion& out) const;
    /// BIOS vendor and version, and the product name when its file can be read (DMI, under the
    /// sys root).
    virtual util::Result systemBIOS(info::Bios& out) const;
    /// Cores and logical processors of <proc>/cpuinfo.
    virtual util::Result systemCoreCount(info::CoreCount& out) const;
    /// One sample of the first line of <proc>/stat with a steady-clock time stamp.
    virtual util::Result systemCpuUsageNow(info::CpuUsageTimePoint& out) const;
    /// The shares of each CPU state between two samples; `out.hasKernelIdleTimeBug` is the
    /// caller's cache of the kernel test.
    virtual util::Result systemCpuUsagePercent(const info::CpuUsageTimePoint& begin,
                                               const info::CpuUsageTimePoint& end,
                                               info::CpuUsagePercent& out) const;
    /// DMI identity, CPU model, frequency scaling and the sockets of `sources`. Missing files
    /// leave their fields empty; fails only on a scaling frequency that isn't a number.
    virtual util::Result systemHardware(info::Hardware& out,
                                        const info::ProcessorSources& sources) const;
    /// 1-, 5- and 15-minute load averages (sysinfo).
    virtual util::Result systemLoadAverage(info::LoadAverage& out) const;
    /// Reads <proc>/meminfo and <proc>/vmstat once into `out`; the queries below answer from
    /// it. Unreadable files give empty tables (the queries then fail), not an error.
    virtual util::Result systemMemory(info::SystemMemory& out) const;
    /// Not available on Linux: NotImplemented of the "osapi" category.
    virtual util::Result systemMemoryCommitLimit(Bytes& out) const;
    virtual util::Result systemMemoryCommitTotal(Bytes& out) const;
    /// "pgmajfault" of vmstat.
    virtual util::Result systemPageFaults(const info::SystemMemory& memory,
                                          std::uint64_t& out) const;
    virtual util::Result systemMemoryAvailableAndReclaimable(const info::SystemMemory& memory,
                                                             info::MemoryUsage& out) const;
    /// "MemAvailable", else sums of the free, reclaimable-slab, file and buffer figures.
    virtual util::Result systemMemoryPhysicalAvailable(const info::SystemMemory& memory,
                                                       Bytes& out) const;
    virtual util::Result systemMemoryPhysicalFree(const info::SystemMemory& memory,
                                                  Bytes& out) const;
    virtual util::Result systemMemoryPhysicalReclaimable(const info::SystemMemory& memory,
                                                         Bytes& out) const;
    virtual util::Result systemMemoryPhysicalTotal(const info::SystemMemory& memory,
                                                   Bytes& out) const;
    virtual util::Result systemMemorySwapFree(const info::SystemMemory& memory, Bytes& out) const;
    virtual util::Result systemMemorySwapTotal(const info::SystemMemory& memory, Bytes& out) const;
    virtual util::Result systemMemorySwap(const info::SystemMemory& memory,
                                          info::MemoryUsage& out) const;
    /// Wall-clock time of the last boot (now minus <proc>/uptime).
    virtual util::Result systemTimeStartup(std::chrono::system_clock::time_point& out) const;
    /// systemTimeStartup as "YYYY-MM-DD HH:MM:SS UTC".
    virtual util::Result systemTimeStartupText(std::string& out) const;
    /// 64 or 32, from the machine field of uname.
    virtual util::Result systemOsBitness(std::int32_t& out) const;

    // Disks and network (InfoMounts.cpp, InfoDiskDevices.cpp, InfoNetworkInterfaces.cpp).
    // Files are read under the /proc and /sys roots of InfoBase; debug lines: bits DISKS and
    // NETWORK.

    /// The mounted disks of <proc>mounts (else <etc>mtab) of the reported types, without the
    /// ones the rules filter, with space, I/O, serial and SCSI address; then the post-filters.
    virtual util::Result systemMounts(const MountsFlags& flags, const FilterRules& rules,
                                      const MountsSettings& settings, info::DiskSet& out) const;
    /// Space figures of the file system under the path (statvfs64).
    virtual util::Result systemDiskSpace(const std::string& path, info::Disk::Space& out) const;
    /// Whether the file system under the path is local (not NFS, SMB or the Xen one); `local`
    /// is written only on success.
    virtual util::Result systemDiskType(const std::string& path, bool& local) const;
    /// The block devices of <sys>block with their partitions, holders and mount points.
    virtual util::Result systemDiskDeviceList(info::DiskDeviceMap& out) const;
    /// Completes a device list with space figures and the I/O counters of <proc>diskstats.
    virtual util::Result systemDiskDeviceStats(info::DiskDeviceMap& devices) const;
    /// The interfaces that are up and not loopback, without the ones the rules filter, those
    /// without a hardware address and (when asked) those without a link speed. Callers take
    /// that flag from the boolean runtime property named below.
    static constexpr std::string_view IGNORE_ZERO_SPEED_PROPERTY =
        "debugIgnoreZeroSpeedNetifNative";
    virtual util::Result
    systemNetworkInterfaces(const FilterRules& rules, bool removeZeroSpeed,
                            std::map<std::string, info::NetworkInterface>& out) const;

private:
    util::Result readMountDataInternal(util::Log* log, const FilterRules& rules, const char* path,
                                       info::DiskSet& out, const MountsSettings& settings) const;
    util::Result readDiskstats(std::map<std::string, StringList>& out) const;
};

} // namespace osapi
