/*
 * Collects messages with their levels in call order, guarded by a mutex, so that a test can look
 * at them while other threads are still logging. texts() and contains() work on the copy that
 * lines() returns and hold no lock while they go through it.
 */
#pragma once

#include <util/Log.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace correlationtest {

struct LogLine {
    std::string text;
    int level;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Keeps every message it is given, from any thread, without formatting.
class TestLog : public util::Log {
public:
    // The level goes to the base class only; log() below stores a message whatever its level.
    explicit TestLog(int level = LEVEL_INFO) : Log(level) {}

    void log(const char* message, int level, int /*category*/) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({message, level});
    }

    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const LogLine& line : lines()) {
            result.push_back(line.text);
        }
        return result;
    }

    /// Whether a logged text contains the part.
    bool contains(std::string_view part) const
    {
        for (const LogLine& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

} // namespace correlationtest
