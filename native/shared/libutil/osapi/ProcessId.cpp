#include <osapi/ProcessId.h>

#include <osapi/ProcStatReader.h>

#include <cstdio>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace osapi {

std::int32_t getProcessId() noexcept
{
    return static_cast<std::int32_t>(getpid());
}

util::Result isProcessRunning(std::int32_t pid, bool& running)
{
    running = false;
    if (pid <= 0) {
        return {}; // kill would address a process group (0, -n) or every process (-1)
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        running = true;
        return {};
    }
    switch (errno) {
    case ESRCH:
        return {};
    case EINVAL:
        return util::Result("Invalid signal");
    case EPERM:
        return util::Result("Insufficient permissions");
    default:
        return util::Result("Unknown error");
    }
}

bool getProcessStartTicks(std::int32_t pid, std::uint64_t& ticks) noexcept
{
    ticks = 0;
    if (pid <= 0) {
        return false;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const ProcStatReader stat(path);
    constexpr std::size_t START_TIME_FIELD = 22;
    return stat.parse(START_TIME_FIELD, ticks).isSuccess();
}

} // namespace osapi
