#pragma once

// What the native tests of the exports share: an agent log that keeps its lines.

#include <util/ForkableLog.h>

#include <mutex>
#include <string>
#include <vector>

namespace exporttestsupport {

/// The forkable agent log the technology requires, keeping every line (with its category)
/// instead of writing it.
class KeepingForkableLog final : public util::ForkableLog {
public:
    KeepingForkableLog() : ForkableLog(false)
    {
        setConsoleLogLevel(LEVEL_NONE);
        setFileLogLevel(LEVEL_FINEST);
    }

    void log(const char* message, int level, int category) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({message, level, category});
    }

    struct Line {
        std::string text;
        int level;
        int category;
    };

    std::vector<Line> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    std::vector<Line> containing(const std::string& part) const
    {
        std::vector<Line> found;
        for (const Line& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

} // namespace exporttestsupport
