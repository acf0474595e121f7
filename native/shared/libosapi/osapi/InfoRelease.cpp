// The release, boot time and load queries of osapi::Info.
#include <osapi/Info.h>
#include <osapi/OsRelease.h>
#include <osapi/SystemIdentity.h>
#include <osapi/profiler/IProfiler.h>

#include <util/Log.h>

#include <fmt/format.h>

#include <fstream>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace osapi {

// Reports success in every case: a part that can't be read doesn't fail the query, and a failed
// architecture lookup becomes "Unknown".
util::Result Info::systemOsVersion(info::OsVersion& out) const
{
    out = info::OsVersion{};
    char buffer[256] = {};
    (void)readOsDescription(buffer, sizeof buffer, getEtcRoot());
    // The buffer is used twice, so the description has to be copied out before the kernel release
    // overwrites it.
    out.description = buffer;
    copyKernelRelease(buffer, sizeof buffer);
    out.kernelRelease = buffer;
    std::string architecture;
    out.architecture = systemArchitecture(architecture).isSuccess() ? architecture : "Unknown";
    return {};
}

// Derives the bitness from the machine name that uname reports for the running kernel; out stays 0
// when uname fails.
util::Result Info::systemOsBitness(std::int32_t& out) const
{
    out = 0;
    struct utsname name {};
    if (::uname(&name) != 0) {
        return util::Result::fromErrno("systemOsBitness: uname failed");
    }
    out = bitnessOfMachine(name.machine);
    return {};
}

// Computes the boot time as the current wall clock minus the uptime. Both are read anew on each
// call, so results can differ slightly and shift when the system clock is set. On failure out
// stays at the clock's epoch.
util::Result Info::systemTimeStartup(std::chrono::system_clock::time_point& out) const
{
    const auto scope = openProfilerScope("virtual util::Result osapi::Info::systemTimeStartup(std::"
                                         "chrono::_V2::system_clock::time_point&) const");
    out = std::chrono::system_clock::time_point{};
    const std::string path = fmt::format("{}uptime", getProcRoot());
    std::ifstream in(path);
    if (!in.is_open()) {
        return util::Result(fmt::format("Could not open '{}'", path));
    }
    double uptime = 0;
    double idle = 0;
    in >> uptime >> idle;
    util::Log* log = debugLog(debugbits::BOOT_TIME);
    const bool verbose = util::Log::isLoggable(log, util::Log::LEVEL_INFO);
    if (verbose) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "parseProcUptime: parsed uptimeSec={:.17g}, idletimeSec={:.17g}",
                                uptime, idle);
    }
    // Both numbers have to parse, although idle is used just for logging. The message above is
    // written first, so a failed parse shows up there too.
    if (in.fail()) {
        return util::Result(fmt::format("Could not parse '{}'", path));
    }
    if (verbose) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "parseProcUptime: converted to us: uptime={}, idletime={}",
                                uptime * 1'000'000, idle * 1'000'000);
    }
    const auto now = std::chrono::system_clock::now();
    // The double is scaled before the cast to keep the fraction: 12.5 seconds become
    // 12,500,000,000 ns.
    out = now - std::chrono::nanoseconds(static_cast<std::int64_t>(uptime * 1'000'000'000));
    if (verbose) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_INFO,
            "Info::systemTimeStartup: now={}, startuptime={}, difference={} sec",
            timePointMicrosecondsText(now), timePointMicrosecondsText(out), uptime);
    }
    return {};
}

util::Result Info::systemLoadAverage(info::LoadAverage& out) const
{
    out = info::LoadAverage{};
    struct sysinfo system {};
    if (::sysinfo(&system) != 0) {
        return util::Result(std::string("Unable to get system info"));
    }
    // sysinfo gives loads as integers scaled by 65536, so a raw 98304 stands for a load of 1.5.
    out.loadTime1min = loadFromFixedPoint(system.loads[0]);
    out.loadTime5min = loadFromFixedPoint(system.loads[1]);
    out.loadTime15min = loadFromFixedPoint(system.loads[2]);
    return {};
}

} // namespace osapi
