#pragma once

#include <osapi/InfoBase.h>
#include <osapi/linux/cgroup/Controller.h>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace osapi::linux {

/// The root directory of each detected controller.
using ControllersPathType = std::map<cgroup::Controller, std::string>;
using ControllersVersionType = std::map<cgroup::Controller, cgroup::Version>;

/// How the control groups are laid out as seen from this process, detected once by
/// `initialize`: the version serving each controller (v1, v2, or both on a hybrid host), the
/// root of each controller's hierarchy, and a fallback root for when no mount table can be
/// read. Afterwards it only answers queries; it is the container state object, which the
/// container readers resolve every control file through.
///
/// Not locked: the detection runs on the creating thread before the object is handed out;
/// the const queries may then run on any number of threads.
class CgroupMounts : public InfoBase {
public:
    /// Where the kernel lists its cgroup features; missing on kernels without cgroup
    /// namespaces.
    static constexpr std::string_view KERNEL_FEATURES = "/sys/kernel/cgroup/features";

    CgroupMounts(util::Log* log, util::RuntimeIntegerProperty osApiBits,
                 ControllerExclusionFnType exclusionFn);
    ~CgroupMounts() override;

    /// Detects once: fails when already initialised (and changes nothing), else `refresh`.
    util::Result initialize(const std::filesystem::path& procRoot,
                            const std::vector<std::string_view>& candidateRoots);
    /// Detects anew from <procRoot>/mounts, <procRoot>/cgroups and the v2 controllers file;
    /// the first non-empty candidate directory is the fallback root. A failure leaves the
    /// object empty.
    util::Result refresh(const std::filesystem::path& procRoot,
                         const std::vector<std::string_view>& candidateRoots);
    /// The v1 hierarchy roots and the v2 mount point of the mounts file; a missing file is
    /// no error (the v2 mount point is then the fallback root).
    util::Result getControllerMounts(const std::filesystem::path& mountsFile,
                                     ControllersPathType& v1Roots, std::string& v2MountPoint);
    /// The version of each controller, from the v2 controllers file and the cgroups table.
    util::Result getCgroupControllerVersions(const std::filesystem::path& cgroupsFile,
                                             const std::filesystem::path& controllersFile);
    /// The root of each controller whose version is known.
    util::Result setControllerMounts(const ControllersPathType& v1Roots,
                                     const std::string& v2MountPoint);

    /// access(F_OK); a missing path is success with `exists` false.
    util::Result isAccessible(const std::string& path, bool& exists) const;
    /// Whether the process runs in a cgroup namespace of its own (the container test); every
    /// failure answers false.
    bool isRunningInNamespace() const;

    tl::expected<cgroup::Version, util::Result> version() const;
    virtual tl::expected<cgroup::Version, util::Result>
    controllerVersion(cgroup::Controller controller) const;
    /// The controller's root, normalised, with a trailing '/'.
    tl::expected<std::filesystem::path, util::Result>
    controllerRoot(cgroup::Controller controller) const;
    /// The directory of `cgroupPath` (relative to the root; empty: the root itself) for the
    /// controller, with a trailing '/': v1 hierarchies add the controller's name.
    tl::expected<std::filesystem::path, util::Result>
    controllerPath(cgroup::Controller controller, const std::filesystem::path& cgroupPath) const;
    /// The cgroup of process `pid` for the controller, from <procRoot>/<pid>/cgroup.
    virtual tl::expected<std::filesystem::path, util::Result>
    hierarchyPath(cgroup::Controller controller, std::int32_t pid,
                  const std::filesystem::path& procRoot) const;

    void reset();
    util::Result validate() const;

    const ControllersPathType& getControllersPath() const noexcept { return m_controllersPath; }
    const ControllersVersionType& getControllersVersion() const noexcept
    {
        return m_controllersVersion;
    }
    const std::string& getProcPath() const noexcept { return m_procPath; }
    const std::string& getFallbackRoot() const noexcept { return m_fallbackRoot; }
    cgroup::Version getVersion() const noexcept { return m_version; }

    /// Tests point the kernel's feature list into a fixture tree. The text must outlive the
    /// object.
    void setKernelFeaturesPath(std::string_view path) noexcept { m_kernelFeaturesPath = path; }

private:
    ControllersPathType m_controllersPath;
    ControllersVersionType m_controllersVersion;
    std::string m_procPath; // non-empty: initialised
    std::string m_fallbackRoot;
    cgroup::Version m_version = cgroup::Version::unknown;
    ControllerExclusionFnType m_exclusionFn;
    std::string_view m_kernelFeaturesPath = KERNEL_FEATURES;
};

} // namespace osapi::linux

/// "{version: v2, controllersVersion: {cpu: v2}, controllersPath: {cpu: "/sys/fs/cgroup"}}"
template <>
struct fmt::formatter<osapi::linux::CgroupMounts> : util::ParseNothing {
    auto format(const osapi::linux::CgroupMounts& mounts, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};
