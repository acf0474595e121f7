#include <agent/ProcessType.h>

namespace agent {

const char* getProcessTypeName(ProcessType type) noexcept
{
    switch (type) {
    case ProcessType::DEFAULT:
        return "DEFAULT";
    case ProcessType::MASTER:
        return "MASTER";
    case ProcessType::COMPANION:
        return "COMPANION";
    case ProcessType::WORKER:
        return "WORKER";
    }
    return "INVALID";
}

} // namespace agent
