#include <osapi/ProcessId.h>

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

} // namespace osapi
