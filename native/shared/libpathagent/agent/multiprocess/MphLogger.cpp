#include <agent/multiprocess/MphLogger.h>

#include <agent/PathAgent.h>

#include <fmt/format.h>

#include <unistd.h>

#include <string>
#include <string_view>

namespace agent::multiprocess {

MphLogger::MphLogger(PathAgent* agent, util::Log* target) noexcept
    : util::Log(LEVEL_NONE), m_agent(agent), m_target(target)
{
    setLevel(m_target->getLevel());
}

MphLogger::~MphLogger() = default;

void MphLogger::log(const char* message, int level, int category)
{
    const char* role = m_agent != nullptr ? m_agent->getProcessTypeName() : "null";
    const std::string_view text = message != nullptr ? message : "";
    std::string line;
    try {
        const std::string suffix =
            fmt::format(" pid({}) processType({})", static_cast<int>(::getpid()), role);
        // The handler's own lines often end with its process description already: once is
        // enough.
        if (text.ends_with(suffix) || text == std::string_view(suffix).substr(1)) {
            m_target->log(message, level, category);
            return;
        }
        line.reserve(text.size() + suffix.size());
        line.append(text).append(suffix);
    } catch (...) {
        // Out of memory: the message without its suffix is better than none.
        m_target->log(message, level, category);
        return;
    }
    m_target->log(line.c_str(), level, category);
}

} // namespace agent::multiprocess
