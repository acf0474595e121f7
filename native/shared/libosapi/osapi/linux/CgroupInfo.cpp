/*
 * Answers the container queries by naming, for each one, a controller and a pair of readers, one
 * per cgroup version, and leaving the choice to callCgroupControllerFunction. That template asks
 * the mounts for the controller's version, runs the matching reader with the log, the mounts and
 * the cgroup path, and turns its exceptions into error results. The pressure queries put a local
 * stub in the v1 place, so they yield data only for controllers on v2.
 */
#include <osapi/linux/CgroupInfo.h>

#include <osapi/linux/cgroup/v1/Readers.h>
#include <osapi/linux/cgroup/v2/Pressure.h>
#include <osapi/linux/cgroup/v2/Readers.h>

namespace osapi::linux {

using cgroup::Controller;

namespace {

/// Cgroup v1 has no pressure files.
tl::expected<info::ContainerPressureValues, util::Result>
noV1PressureInfo(util::Log* log, const CgroupMounts&, const std::string&)
{
    // The signature matches CgroupControllerFunction so that the stub can stand in the v1 place.
    // Its error is the normal outcome on a v1 host, which is why it is logged at debug level only.
    constexpr const char* NO_PRESSURE = "CGroups v1 does not provide pressure information";
    detail::logDebug(log, "{}: {}", ZQ_CGROUP_SCOPE, NO_PRESSURE);
    return tl::make_unexpected(util::Result(NO_PRESSURE));
}

} // namespace

CgroupInfo::~CgroupInfo() = default;

tl::expected<info::ContainerCpuStats, util::Result>
CgroupInfo::containerCpuStats(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    // Both readers must return the same record type, so callers need not know which version served
    // them. The choice follows the version of the cpu controller alone, which matters on a hybrid
    // host where memory may be on the other version.
    return callCgroupControllerFunction<info::ContainerCpuStats>(
        debugLog(debugbits::CGROUP_CPU), mounts, Controller::cpu, cgroupPath,
        &cgroup::v1::cpu::stats, &cgroup::v2::cpu::stats);
}

tl::expected<info::ContainerCpuLimits, util::Result>
CgroupInfo::containerCpuLimits(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerCpuLimits>(
        debugLog(debugbits::CGROUP_CPU), mounts, Controller::cpu, cgroupPath,
        &cgroup::v1::cpu::limits, &cgroup::v2::cpu::limits);
}

tl::expected<info::ContainerCpuShares, util::Result>
CgroupInfo::containerCpuShares(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerCpuShares>(
        debugLog(debugbits::CGROUP_CPU), mounts, Controller::cpu, cgroupPath,
        &cgroup::v1::cpu::shares, &cgroup::v2::cpu::shares);
}

tl::expected<info::ContainerMemoryStats, util::Result>
CgroupInfo::containerMemoryStats(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerMemoryStats>(
        debugLog(debugbits::CGROUP_MEMORY), mounts, Controller::memory, cgroupPath,
        &cgroup::v1::memory::stats, &cgroup::v2::memory::stats);
}

tl::expected<info::ContainerMemoryLimits, util::Result>
CgroupInfo::containerMemoryLimits(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerMemoryLimits>(
        debugLog(debugbits::CGROUP_MEMORY), mounts, Controller::memory, cgroupPath,
        &cgroup::v1::memory::limits, &cgroup::v2::memory::limits);
}

tl::expected<info::ContainerPressureValues, util::Result>
CgroupInfo::containerCpuPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    // A controller without a version in the mounts fails before either reader is called, so the
    // caller then sees the version error and not the stub's message.
    return callCgroupControllerFunction<info::ContainerPressureValues>(
        debugLog(debugbits::CGROUP_PRESSURE), mounts, Controller::cpu, cgroupPath,
        &noV1PressureInfo, &cgroup::v2::cpu::pressureInfo);
}

tl::expected<info::ContainerPressureValues, util::Result>
CgroupInfo::containerMemoryPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerPressureValues>(
        debugLog(debugbits::CGROUP_PRESSURE), mounts, Controller::memory, cgroupPath,
        &noV1PressureInfo, &cgroup::v2::memory::pressureInfo);
}

tl::expected<info::ContainerPressureValues, util::Result>
CgroupInfo::containerIoPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    return callCgroupControllerFunction<info::ContainerPressureValues>(
        debugLog(debugbits::CGROUP_PRESSURE), mounts, Controller::io, cgroupPath, &noV1PressureInfo,
        &cgroup::v2::io::pressureInfo);
}

tl::expected<info::ContainerPressureValues, util::Result>
CgroupInfo::containerIrqPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const
{
    // A new query follows this same pattern: debug bit, controller that holds the data, v1 reader,
    // v2 reader. Swapping the two readers would still compile, as their types are equal.
    return callCgroupControllerFunction<info::ContainerPressureValues>(
        debugLog(debugbits::CGROUP_PRESSURE), mounts, Controller::irq, cgroupPath,
        &noV1PressureInfo, &cgroup::v2::irq::pressureInfo);
}

} // namespace osapi::linux
