#pragma once

#include <osapi/InfoBase.h>
#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/info/ContainerPressureValues.h>
#include <osapi/linux/CgroupMounts.h>
#include <osapi/linux/cgroup/Controller.h>
#include <osapi/linux/detail/CgroupLog.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <exception>
#include <string>

namespace osapi::linux {

class CgroupInfo;

/// A cgroup reader: (log or null, mounts, cgroup path) → its record.
template <typename R>
using CgroupControllerFunction = tl::expected<R, util::Result> (*)(util::Log*, const CgroupMounts&,
                                                                   const std::string&);

/// A member of CgroupInfo reading one record.
template <typename R>
using CgroupInfoMethodType =
    tl::expected<R, util::Result> (CgroupInfo::*)(const CgroupMounts&, const std::string&) const;

/// Serves one container query: picks the cgroup v1 or v2 reader by the version of the
/// controller that holds the data. Built on the stack for a single call.
class CgroupInfo : public InfoBase {
public:
    CgroupInfo(util::Log* log, util::RuntimeIntegerProperty osApiBits)
        : InfoBase(log, std::move(osApiBits))
    {
    }
    ~CgroupInfo() override;

    /// The v1 or v2 reader, as the controller's version says; the version errors when there
    /// is none. Nothing escapes: an exception of a reader becomes its error.
    template <typename R>
    static tl::expected<R, util::Result>
    callCgroupControllerFunction(util::Log* log, const CgroupMounts& mounts,
                                 cgroup::Controller controller, const std::string& cgroupPath,
                                 CgroupControllerFunction<R> v1Reader,
                                 CgroupControllerFunction<R> v2Reader)
    {
        try {
            const auto overall = mounts.version();
            if (!overall) {
                return tl::make_unexpected(overall.error());
            }
            const auto version = mounts.controllerVersion(controller);
            if (!version) {
                return tl::make_unexpected(version.error());
            }
            return *version == cgroup::Version::v1 ? v1Reader(log, mounts, cgroupPath)
                                                   : v2Reader(log, mounts, cgroupPath);
        } catch (const std::exception& e) {
            return tl::make_unexpected(
                util::Result(fmt::format("{}: {}", ZQ_CGROUP_FUNCTION, e.what())));
        }
    }

    tl::expected<info::ContainerCpuStats, util::Result>
    containerCpuStats(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerCpuLimits, util::Result>
    containerCpuLimits(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerCpuShares, util::Result>
    containerCpuShares(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerMemoryStats, util::Result>
    containerMemoryStats(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerMemoryLimits, util::Result>
    containerMemoryLimits(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerPressureValues, util::Result>
    containerCpuPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerPressureValues, util::Result>
    containerMemoryPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerPressureValues, util::Result>
    containerIoPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const;
    tl::expected<info::ContainerPressureValues, util::Result>
    containerIrqPressure(const CgroupMounts& mounts, const std::string& cgroupPath) const;
};

/// The member of a CgroupInfo built from the log and the debug bits, on the state when it is
/// a cgroup mount table; "Failed to access Linux container state object" otherwise.
template <typename R>
tl::expected<R, util::Result>
callCgroupInfoMethod(util::Log* log, const util::RuntimeIntegerProperty& osApiBits,
                     const InfoBase* state, const std::string& cgroupPath,
                     CgroupInfoMethodType<R> method)
{
    const auto* mounts = dynamic_cast<const CgroupMounts*>(state);
    if (mounts == nullptr) {
        return tl::make_unexpected(util::Result(
            fmt::format("{}: Failed to access Linux container state object", ZQ_CGROUP_FUNCTION)));
    }
    const CgroupInfo info(log, osApiBits);
    return (info.*method)(*mounts, cgroupPath);
}

} // namespace osapi::linux
