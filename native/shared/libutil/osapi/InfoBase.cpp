#include <osapi/InfoBase.h>

#include <osapi/ProcStatReader.h>

#include <climits>
#include <cstring>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace osapi {

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

std::int64_t toNanos(const timeval& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * NANOS_PER_SECOND +
           static_cast<std::int64_t>(time.tv_usec) * 1000;
}

} // namespace

InfoBase::~InfoBase() = default;

util::Result InfoBase::threadCpuTimes(info::CpuTimes& out) const
{
    out = info::CpuTimes{};
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return util::Result::fromErrno("Info::threadCpuTimes: getrusage(RUSAGE_THREAD, ..)");
    }
    out.user = toNanos(usage.ru_utime);
    out.system = toNanos(usage.ru_stime);
    return {};
}

util::Result InfoBase::processTimeStartup(info::CpuTimes& out) const
{
    out = info::CpuTimes{};
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return util::Result::fromErrno("getrusage failed");
    }
    out.user = toNanos(usage.ru_utime);
    out.system = toNanos(usage.ru_stime);

    struct sysinfo system {};
    if (sysinfo(&system) != 0) {
        return util::Result::fromErrno("sysinfo() failed");
    }

    // <root>self/stat, built without allocating.
    constexpr std::string_view file = "self/stat";
    char path[PATH_MAX];
    if (m_procRoot.size() + file.size() >= sizeof path) {
        return util::Result("processTimeStartup: /proc root too long");
    }
    std::memcpy(path, m_procRoot.data(), m_procRoot.size());
    std::memcpy(path + m_procRoot.size(), file.data(), file.size());
    const ProcStatReader stat(std::string_view(path, m_procRoot.size() + file.size()));
    std::uint64_t startTicks = 0;
    util::Result parsed = stat.parse(22, startTicks);
    if (parsed.isError()) {
        return parsed;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return util::Result::fromErrno("sysconf(_SC_CLK_TCK) failed");
    }
    const std::uint64_t uptime = static_cast<std::uint64_t>(system.uptime);
    const std::uint64_t started = startTicks / static_cast<std::uint64_t>(ticksPerSecond);
    // Whole seconds on both sides; a start that reads later than the uptime must not wrap.
    out.elapsed =
        uptime > started ? static_cast<std::int64_t>(uptime - started) * NANOS_PER_SECOND : 0;
    return {};
}

} // namespace osapi
