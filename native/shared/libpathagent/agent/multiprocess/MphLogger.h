#pragma once

#include <util/Log.h>

namespace agent {
class PathAgent;
} // namespace agent

namespace agent::multiprocess {

/// The multi-process handler's log: every line goes to the agent log with the writing process's
/// pid and current role appended ("<message> pid(<pid>) processType(<role>)"), so that the lines
/// of master, watchdog, companion and workers can be told apart in one file. Pid and role are
/// looked up per line: a line written after a fork shows the child. A message that already ends
/// with this very text (the handler's lines that name the process) is passed on unchanged.
class MphLogger final : public util::Log {
public:
    /// `agent` may be null (the role then reads "null"); `target` must not be.
    MphLogger(PathAgent* agent, util::Log* target) noexcept;
    ~MphLogger() override;

    void log(const char* message, int level, int category) override;

private:
    PathAgent* m_agent;
    util::Log* m_target;
};

} // namespace agent::multiprocess
