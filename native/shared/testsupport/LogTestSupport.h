#pragma once

// A log that keeps what the tests' code under test writes, shared by every component's tests.

#include <util/Log.h>

#include <mutex>
#include <string>
#include <vector>

namespace logtest {

// Keeps the text and level of every line the log writes, from any thread.
class RecordingLog : public util::Log {
public:
    struct Line {
        std::string text;
        int level;
        bool operator==(const Line&) const = default;
    };

    explicit RecordingLog(int level = LEVEL_FINEST) : Log(level) {}

    void write(const std::string& line, int level) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({line, level});
    }

    std::vector<Line> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    /// Whether a line has exactly this text and level.
    bool contains(const std::string& text, int level) const
    {
        for (const Line& line : lines()) {
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }

    /// The texts of the lines that contain the part.
    std::vector<std::string> containing(const std::string& part) const
    {
        std::vector<std::string> found;
        for (const Line& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line.text);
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

} // namespace logtest
