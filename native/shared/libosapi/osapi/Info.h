#pragma once

#include <osapi/Bytes.h>
#include <osapi/InfoBase.h>
#include <osapi/info/SystemFileDescriptors.h>
#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/info/ContainerPressureValues.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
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
};

} // namespace osapi
