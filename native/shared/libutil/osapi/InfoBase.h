#pragma once

// The base of the operating-system information object. It sits here, below the OS-interface
// component, with the two readings the utility library needs (process and thread CPU times
// for self-monitoring and timer profiling); osapi::Info (libosapi) derives from it and adds
// every other query. A copy of an InfoBase is a full stand-in for the osapi::Info it came
// from: Info adds no members.

#include <osapi/info/CpuTimes.h>
#include <osapi/profiler/IProfiler.h>
#include <util/Result.h>
#include <util/RuntimeProperty.h>

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace osapi {

namespace profiler {
class IProfiler;
} // namespace profiler

/// Debug areas of the runtime property "debugAgentOsApiBitsNative": a set bit switches on
/// the extra diagnostic lines of its area.
namespace debugbits {
inline constexpr int CGROUP_PRESSURE = 1;
inline constexpr int CGROUP_CPU = 2;
inline constexpr int CGROUP_MEMORY = 4;
inline constexpr int CGROUP_MOUNTS = 15; // any of the cgroup bits 1, 2, 4 and 8
inline constexpr int PROCESSORS = 128;
inline constexpr int CPU_USAGE = 256;
inline constexpr int DISKS = 512;
inline constexpr int SYSTEM_MEMORY = 1024;
inline constexpr int NETWORK = 2048;
inline constexpr int BOOT_TIME = 4096;
inline constexpr int FILE_DESCRIPTORS = 8192;
} // namespace debugbits

/// What every reader of the operating system carries: where it logs, which debug areas are
/// on, an optional self-profiler, optional simulated input, and the /proc root it reads.
/// Copies share the log, the property and the profiler, and clone the simulation data.
class InfoBase {
public:
    /// The runtime property that holds the debug bits.
    static constexpr std::string_view DEBUG_BITS_PROPERTY = "debugAgentOsApiBitsNative";
    /// Where /proc is mounted; readers append "self/…" or "<pid>/…".
    static constexpr std::string_view DEFAULT_PROC_ROOT = "/proc/";
    /// Where /sys and /etc are; readers append "class/dmi/…", "os-release", ….
    static constexpr std::string_view DEFAULT_SYS_ROOT = "/sys/";
    static constexpr std::string_view DEFAULT_ETC_ROOT = "/etc/";

    /// Given a cgroup controller's name and the mount point of a v1 hierarchy that serves it,
    /// true leaves that controller out of the v1 mount table (the container state's creator
    /// decides). May be empty.
    using ControllerExclusionFnType =
        std::function<bool(std::string_view controller, const std::filesystem::path& mountPoint)>;

    /// No log and debug bits of their own (0).
    InfoBase() = default;
    InfoBase(util::Log* log, util::RuntimeIntegerProperty osApiBits) noexcept
        : m_log(log), m_osApiBits(std::move(osApiBits))
    {
    }
    InfoBase(const InfoBase&) = default;
    InfoBase& operator=(const InfoBase&) = default;
    virtual ~InfoBase();

    /// The log when the current debug bits (read anew at each call) share a bit with `mask`,
    /// else null: diagnostic lines of an area go only through what this returns.
    util::Log* debugLog(int mask) const noexcept
    {
        return (m_osApiBits.get() & mask) != 0 ? m_log : nullptr;
    }

    util::Log* getLog() const noexcept { return m_log; }
    const util::RuntimeIntegerProperty& getOsApiBits() const noexcept { return m_osApiBits; }
    profiler::IProfiler* getProfiler() const noexcept { return m_profiler; }
    void setProfiler(profiler::IProfiler* profiler) noexcept { m_profiler = profiler; }
    /// A profiler scope for the rest of the caller's work, or null without a profiler. `name`
    /// must have static lifetime (the profiler tells scopes apart by its address).
    std::unique_ptr<profiler::IScope> openProfilerScope(const char* name) const
    {
        return m_profiler != nullptr ? m_profiler->createScope(name) : nullptr;
    }
    const std::any& getSimulationData() const noexcept { return m_simulationData; }
    void setSimulationData(std::any data) { m_simulationData = std::move(data); }

    /// The /proc root with its trailing '/'. The text is not copied: it must outlive every copy
    /// of this object (tests point it at a fixture tree; production keeps the default).
    std::string_view getProcRoot() const noexcept { return m_procRoot; }
    void setProcRoot(std::string_view root) noexcept { m_procRoot = root; }
    /// The /sys and /etc roots, with their trailing '/', under the same rule.
    std::string_view getSysRoot() const noexcept { return m_sysRoot; }
    void setSysRoot(std::string_view root) noexcept { m_sysRoot = root; }
    std::string_view getEtcRoot() const noexcept { return m_etcRoot; }
    void setEtcRoot(std::string_view root) noexcept { m_etcRoot = root; }

    /// User and system CPU time of the calling process (getrusage), and its age in whole
    /// seconds (uptime minus the start time, field 22 of <proc>/self/stat), all in
    /// nanoseconds. `out` is zeroed first; when only the age fails, the CPU times stay.
    util::Result processTimeStartup(info::CpuTimes& out) const;

    /// User and system CPU time of the calling thread (getrusage RUSAGE_THREAD); `elapsed`
    /// stays 0, and everything stays 0 on failure.
    util::Result threadCpuTimes(info::CpuTimes& out) const;

private:
    util::Log* m_log = nullptr;
    util::RuntimeIntegerProperty m_osApiBits;
    profiler::IProfiler* m_profiler = nullptr;
    std::any m_simulationData;
    std::string_view m_procRoot = DEFAULT_PROC_ROOT;
    std::string_view m_sysRoot = DEFAULT_SYS_ROOT;
    std::string_view m_etcRoot = DEFAULT_ETC_ROOT;
};

} // namespace osapi
