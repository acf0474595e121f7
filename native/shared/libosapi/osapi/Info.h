#pragma once

#include <osapi/Bytes.h>
#include <osapi/InfoBase.h>
#include <osapi/info/SystemFileDescriptors.h>

#include <osapi/FilterRules.h>
#include <osapi/Mounts.h>
#include <osapi/StringList.h>
#include <osapi/info/DiskDevice.h>
#include <osapi/info/DiskSet.h>
#include <osapi/info/NetworkInterface.h>

#include <map>

#include <cstdint>
#include <string>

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

    // Machine-wide facts (InfoSystemFileDescriptors.cpp).

    /// Handles in use and the kernel's maximum, from <proc>sys/fs/file-nr. Debug lines: bit
    /// FILE_DESCRIPTORS. A field converted before a later one failed keeps its value.
    virtual util::Result systemFileDescriptors(info::SystemFileDescriptors& out) const;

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
