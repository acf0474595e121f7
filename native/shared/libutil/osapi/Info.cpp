#include <osapi/Info.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

/// Field 22 of /proc/self/stat (start time in clock ticks after boot). The command name in
/// field 2 may hold blanks and parentheses, so fields are counted from its last ')'.
bool readStartTimeTicks(unsigned long long& ticks)
{
    std::FILE* file = std::fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return false;
    }
    std::string text(4096, '\0');
    const std::size_t length = std::fread(text.data(), 1, text.size() - 1, file);
    std::fclose(file);
    text.resize(length);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // After ")" and one blank comes field 3; field 22 is 19 blanks further.
    std::size_t position = close + 2;
    for (int field = 3; field < 22; ++field) {
        position = text.find(' ', position);
        if (position == std::string::npos) {
            return false;
        }
        ++position;
    }
    if (position >= text.size()) {
        return false;
    }
    const char* begin = text.c_str() + position;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (errno != 0 || end == begin) {
        return false;
    }
    ticks = value;
    return true;
}

} // namespace

util::Result Info::threadCpuTimes(info::CpuTimes& out) const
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

util::Result Info::processCpuTimes(std::int64_t& userNanos, std::int64_t& systemNanos,
                                   std::int64_t& runningNanos) const
{
    userNanos = 0;
    systemNanos = 0;
    runningNanos = 0;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return util::Result::fromErrno("getrusage failed");
    }
    userNanos = toNanos(usage.ru_utime);
    systemNanos = toNanos(usage.ru_stime);

    struct sysinfo system {};
    if (sysinfo(&system) != 0) {
        return util::Result::fromErrno("sysinfo() failed");
    }
    unsigned long long startTicks = 0;
    if (!readStartTimeTicks(startTicks)) {
        return util::Result("processCpuTimes: cannot read the start time from /proc/self/stat");
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return util::Result::fromErrno("sysconf(_SC_CLK_TCK) failed");
    }
    const unsigned long long uptime = static_cast<unsigned long long>(system.uptime);
    const unsigned long long started = startTicks / static_cast<unsigned long long>(ticksPerSecond);
    // Whole seconds on both sides; a start read a moment after the uptime must not wrap.
    runningNanos =
        uptime > started ? static_cast<std::int64_t>(uptime - started) * NANOS_PER_SECOND : 0;
    return {};
}

} // namespace osapi
