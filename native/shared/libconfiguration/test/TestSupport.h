#pragma once

#include <util/Log.h>

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace configtest {

// The what() text of whatever the call throws, or "<no throw>".
inline std::string thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no throw>";
}

// Keeps the text and level of every message, from any thread.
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

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

} // namespace configtest
