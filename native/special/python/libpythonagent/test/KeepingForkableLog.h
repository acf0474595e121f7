#pragma once

// A forkable agent log for the Python agent's tests that keeps its lines.

#include <util/ForkableLog.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pythonagenttest {

/// The agent requires a log whose rotation forked children share; this one also keeps its lines.
class KeepingForkableLog final : public util::ForkableLog {
public:
    KeepingForkableLog() : ForkableLog(false)
    {
        setConsoleLogLevel(LEVEL_NONE);
        setFileLogLevel(LEVEL_FINEST);
    }

    void log(const char* message, int level, int /*category*/) override
    {
        const std::lock_guard lock(m_mutex);
        m_lines.push_back({message, level});
    }

    /// The lines that contain the part, with their levels.
    std::vector<std::pair<std::string, int>> containing(const std::string& part) const
    {
        const std::lock_guard lock(m_mutex);
        std::vector<std::pair<std::string, int>> found;
        std::copy_if(
            m_lines.begin(), m_lines.end(), std::back_inserter(found),
            [&part](const auto& line) { return line.first.find(part) != std::string::npos; });
        return found;
    }

    /// Every line, in the order written.
    std::vector<std::string> lines() const
    {
        const std::lock_guard lock(m_mutex);
        std::vector<std::string> texts;
        for (const auto& line : m_lines) {
            texts.push_back(line.first);
        }
        return texts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_lines;
};

} // namespace pythonagenttest
