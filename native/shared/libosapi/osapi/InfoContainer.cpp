// The container queries of osapi::Info: the cgroup state and the readers behind it.

#include <osapi/Info.h>

#include <osapi/linux/CgroupInfo.h>
#include <osapi/linux/CgroupMounts.h>
#include <osapi/linux/detail/CgroupLog.h>

namespace osapi {

using linux::callCgroupInfoMethod;
using linux::CgroupInfo;

// The views point at string literals, so they never dangle. The vector itself is built during
// static initialization, so a static initializer in another source file must not rely on it as the
// default argument of containerState.
const std::vector<std::string_view> Info::CGROUP_CANDIDATE_ROOTS = {"/sys/fs/cgroup", "/cgroup"};

// Builds the mount table, lets initialize fill it from the roots, and hands it over only when that
// succeeded. On an error the local unique_ptr destroys the half-made table, so a caller gets
// either a usable state or the error.
tl::expected<std::unique_ptr<Info::ContainerState>, util::Result>
Info::containerState(util::Log* log, const util::RuntimeIntegerProperty& osApiBits,
                     ControllerExclusionFnType exclusionFn, const std::filesystem::path& procRoot,
                     const std::vector<std::string_view>& candidateRoots)
{
    // Covers the allocation, the detection and the hand-over, so a std::exception thrown by any of
    // them reaches the caller as an error value carrying the exception's text.
    try {
        auto mounts = std::make_unique<linux::CgroupMounts>(log, osApiBits, std::move(exclusionFn));
        util::Result result = mounts->initialize(procRoot, candidateRoots);
        if (result.isError()) {
            return tl::make_unexpected(std::move(result));
        }
        // Ownership passes to the caller under the base type. Deleting through that type works
        // because the destructor of InfoBase is virtual.
        return std::unique_ptr<ContainerState>(std::move(mounts));
    } catch (const std::exception& e) {
        return tl::make_unexpected(
            util::Result(fmt::format("{}: {}", ZQ_CGROUP_FUNCTION, e.what())));
    }
}

tl::expected<bool, util::Result> Info::containerized(const ContainerState* state) const
{
    // The cast gives null both for a null state and for an InfoBase of another dynamic type, such
    // as a plain Info, so the one check below covers both.
    const auto* mounts = dynamic_cast<const linux::CgroupMounts*>(state);
    if (mounts == nullptr) {
        return tl::make_unexpected(util::Result(
            fmt::format("{}: Failed to access Linux container state object", ZQ_CGROUP_FUNCTION)));
    }
    return mounts->isRunningInNamespace();
}

// Like the other figure queries below, this passes the log, the debug bits, the state and the path
// to callCgroupInfoMethod, with a pointer to the CgroupInfo method that does the reading. The
// result comes back unchanged.
tl::expected<info::ContainerCpuStats, util::Result>
Info::containerCpuStats(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerCpuStats);
}

tl::expected<info::ContainerCpuLimits, util::Result>
Info::containerCpuLimits(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerCpuLimits);
}

tl::expected<info::ContainerCpuShares, util::Result>
Info::containerCpuShares(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerCpuShares);
}

tl::expected<info::ContainerMemoryStats, util::Result>
Info::containerMemoryStats(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerMemoryStats);
}

tl::expected<info::ContainerMemoryLimits, util::Result>
Info::containerMemoryLimits(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerMemoryLimits);
}

// The four pressure queries share one result type, so the compiler can't notice a swapped method
// pointer: check the name when copying one of them.
tl::expected<info::ContainerPressureValues, util::Result>
Info::containerCpuPressure(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerCpuPressure);
}

tl::expected<info::ContainerPressureValues, util::Result>
Info::containerMemoryPressure(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerMemoryPressure);
}

tl::expected<info::ContainerPressureValues, util::Result>
Info::containerIoPressure(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerIoPressure);
}

tl::expected<info::ContainerPressureValues, util::Result>
Info::containerIrqPressure(const ContainerState* state, const std::string& cgroupPath) const
{
    return callCgroupInfoMethod(getLog(), getOsApiBits(), state, cgroupPath,
                                &CgroupInfo::containerIrqPressure);
}

} // namespace osapi
