#include <agent/multiprocess/MphLogger.h>

#include <agent/PathAgent.h>

#include <fmt/format.h>

#include <unistd.h>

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
    std::string line;
    try {
        line = fmt::format("{} pid({}) processType({})", message != nullptr ? message : "",
                           static_cast<int>(::getpid()), role);
    } catch (...) {
        // Out of memory: the message without its suffix is better than none.
        m_target->log(message, level, category);
        return;
    }
    m_target->log(line.c_str(), level, category);
}

} // namespace agent::multiprocess
