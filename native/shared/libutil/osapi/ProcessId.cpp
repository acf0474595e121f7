#include <osapi/ProcessId.h>

#include <unistd.h>

namespace osapi {

std::int32_t getProcessId() noexcept
{
    return static_cast<std::int32_t>(getpid());
}

} // namespace osapi
